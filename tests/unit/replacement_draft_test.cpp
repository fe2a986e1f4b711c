// The replacement project document: both readers (stored text and command argument) on both forms,
// the writer's exact bytes, the legacy person, and the derived status and cover of a stored row.
#include <gtest/gtest.h>

#include <fstream>

#include "models/replacement_draft.h"
#include "services/replacement/replacement_drafts.h"
#include "services/runtime/sessions.h"
#include "support/core_fixture.h"
#include "support/json_text.h"

namespace drawlark::models {
namespace {

namespace fs = std::filesystem;

// The clip in object form with no cuts. The view test expects write_imported_clip to give back
// exactly this text, so its keys stand in the writer's order.
constexpr std::string_view kClip = R"({"id":"c1","name":"a.mp4","frames":120,"width":640,"height":360,"cuts":[]})";
// A lowercase hyphenated UUID. The writer cases expect the uppercase, braced, unhyphenated and urn
// forms of the same value to be written back in this form.
constexpr std::string_view kId = "5b1c7a2e-8d4f-4e6a-9b3c-2d1e0f9a8b7c";

// A document object with the clip, one empty shot, duration 5 and `rest` appended.
std::string doc(std::string_view rest = "", std::string_view shots = R"([{"end":120,"marks":[]}])") {
  // Keys come out in the order clip, shots, duration. The extra text is appended after duration,
  // so doc(R"("person":"x")") gives {...,"duration":5,"person":"x"}. Callers that give shots twice
  // rely on this order to test duplicate keys.
  std::string out = "{\"clip\":" + std::string(kClip) + ",\"shots\":" + std::string(shots) + ",\"duration\":5";
  // The separating comma is added only for non-empty `rest`, so doc() ends right after
  // "duration":5 with no dangling comma.
  if (!rest.empty()) out += "," + std::string(rest);
  return out + "}";
}
// Builds one shot ending at frame 120 whose marks list is exactly `mark`. Callers pass a single
// mark in either object or array form, or a value that is no mark at all.
std::string shot_with_mark(std::string_view mark) { return R"([{"end":120,"marks":[)" + std::string(mark) + "]}]"; }

// What the writer gives for doc() with `middle` in place of people..task and `tail` after task.
std::string written(std::string_view shots = R"([{"end":120,"marks":[]}])", std::string_view people = "[]",
                    std::string_view depth = "null", std::string_view submission = "null",
                    std::string_view task = "null", std::string_view tail = "") {
  // The key order is fixed: clip, shots, people, depthVersion, duration, submission, task, then
  // `tail`. No separator is added before `tail`, so a tail such as the batch must begin with its
  // own comma. With all defaults this is what the writer gives for doc().
  return "{\"clip\":" + std::string(kClip) + ",\"shots\":" + std::string(shots) + ",\"people\":" + std::string(people) +
         ",\"depthVersion\":" + std::string(depth) + ",\"duration\":5,\"submission\":" + std::string(submission) +
         ",\"task\":" + std::string(task) + std::string(tail) + "}";
}

// Both families read `text`; an error of nullptr means it reads.
struct ReadCase {
  // Names the case in every failure message.
  const char* why;
  std::string text;
  // The message expected from read_project_draft. A null pointer means the text must read.
  const char* stored_error;
  // The message expected from project_draft_arg, checked for both the plain and the packed parse.
  const char* arg_error;
};

// Each case is read three ways: the stored reader on the raw text, the argument reader on a parsed
// value, and the argument reader on a value parsed with the document's packing. The two families
// differ in only two kinds of case. A key given twice is refused only by the stored reader,
// because a parsed value already holds a single key. An array longer than its record gets a
// different message from each family.
TEST(ReplacementDocumentReaders, OneMessagePerFamilyInBothForms) {
  // A segment holding only start and end, the least a batch segment needs in order to read.
  const std::string seg_ok = R"({"start":0,"end":400})";
  // In array form every record is positional: a document has 9 elements, a mark 5, a shot 2, a
  // person 3, a submission 4, a task 6, a segment 6 and a batch 3. A batch of two elements still
  // reads, with paused false. Integral floats such as 12.0 or 1e3 are refused where integers are
  // expected, and 1e3 is reported as `1000.0`. Frame 4294967295, the largest u32, reads, while a
  // duration of 4294967296 is refused. A clip is refused in array form even in the document's
  // array form.
  const std::vector<ReadCase> cases = {
      {"the minimal document", doc(), nullptr, nullptr},
      {"no clip", R"({"shots":[],"duration":5})", "missing field `clip`", "missing field `clip`"},
      {"no shots", R"({"clip":)" + std::string(kClip) + R"(,"duration":5})", "missing field `shots`",
       "missing field `shots`"},
      {"shots null", R"({"clip":)" + std::string(kClip) + R"(,"shots":null,"duration":5})",
       "invalid type: null, expected a sequence", "invalid type: null, expected a sequence"},
      {"people null", doc(R"("people":null)"), "invalid type: null, expected a sequence",
       "invalid type: null, expected a sequence"},
      {"no duration", R"({"clip":)" + std::string(kClip) + R"(,"shots":[]})", "missing field `duration`",
       "missing field `duration`"},
      {"duration 5.5", R"({"clip":)" + std::string(kClip) + R"(,"shots":[],"duration":5.5})",
       "invalid type: floating point `5.5`, expected u32", "invalid type: floating point `5.5`, expected u32"},
      {"duration -1", R"({"clip":)" + std::string(kClip) + R"(,"shots":[],"duration":-1})",
       "invalid value: integer `-1`, expected u32", "invalid value: integer `-1`, expected u32"},
      {"duration 4294967296", R"({"clip":)" + std::string(kClip) + R"(,"shots":[],"duration":4294967296})",
       "invalid value: integer `4294967296`, expected u32", "invalid value: integer `4294967296`, expected u32"},
      {"frame 12.0", doc("", shot_with_mark(R"({"frame":12.0,"box":[0,0,1,1]})")),
       "invalid type: floating point `12.0`, expected u32", "invalid type: floating point `12.0`, expected u32"},
      {"frame 1e3", doc("", shot_with_mark(R"({"frame":1e3,"box":[0,0,1,1]})")),
       "invalid type: floating point `1000.0`, expected u32", "invalid type: floating point `1000.0`, expected u32"},
      {"frame 4294967295", doc("", shot_with_mark(R"({"frame":4294967295,"box":[0,0,1,1]})")), nullptr, nullptr},
      {"person -1", doc("", shot_with_mark(R"({"frame":1,"person":-1,"box":[0,0,1,1]})")),
       "invalid value: integer `-1`, expected usize", "invalid value: integer `-1`, expected usize"},
      {"track 2.0", doc("", shot_with_mark(R"({"frame":1,"track":2.0,"box":[0,0,1,1]})")),
       "invalid type: floating point `2.0`, expected usize", "invalid type: floating point `2.0`, expected usize"},
      {"automatic a string", doc("", shot_with_mark(R"({"frame":1,"automatic":"yes","box":[0,0,1,1]})")),
       "invalid type: string \"yes\", expected a boolean", "invalid type: string \"yes\", expected a boolean"},
      {"box of three", doc("", shot_with_mark(R"({"frame":1,"box":[0,0,1]})")),
       "invalid length 3, expected an array of length 4", "invalid length 3, expected an array of length 4"},
      {"box of five", doc("", shot_with_mark(R"({"frame":1,"box":[0,0,1,1,1]})")),
       "trailing characters: array longer than its record", "invalid length 5, expected fewer elements in array"},
      {"box with a text", doc("", shot_with_mark(R"({"frame":1,"box":[0,"a",1,1]})")),
       "invalid type: string \"a\", expected f64", "invalid type: string \"a\", expected f64"},
      {"box an object", doc("", shot_with_mark(R"({"frame":1,"box":{}})")),
       "invalid type: map, expected an array of length 4", "invalid type: map, expected an array of length 4"},
      {"mark without box", doc("", shot_with_mark(R"({"frame":1})")), "missing field `box`", "missing field `box`"},
      {"mark array with only a frame", doc("", shot_with_mark("[5]")),
       "invalid length 2, expected struct Mark with 5 elements",
       "invalid length 2, expected struct Mark with 5 elements"},
      {"mark array of five", doc("", shot_with_mark("[5,2,null,null,[0,0,1,1]]")), nullptr, nullptr},
      {"mark a string", doc("", shot_with_mark(R"("m")")), "invalid type: string \"m\", expected struct Mark",
       "invalid type: string \"m\", expected struct Mark"},
      {"shot array of one", doc("", "[[120]]"), "invalid length 1, expected struct ShotSelection with 2 elements",
       "invalid length 1, expected struct ShotSelection with 2 elements"},
      {"shot marks null", doc("", R"([{"end":120,"marks":null}])"), "invalid type: null, expected a sequence",
       "invalid type: null, expected a sequence"},
      {"document array of two", "[" + std::string(kClip) + ",[]]",
       "invalid length 3, expected struct ProjectDraft with 9 elements",
       "invalid length 3, expected struct ProjectDraft with 9 elements"},
      {"document array of nine", "[" + std::string(kClip) + ",[],[],null,null,5,null,null,null]", nullptr, nullptr},
      {"document array of ten", "[" + std::string(kClip) + ",[],[],null,null,5,null,null,null,null]",
       "trailing characters: array longer than its record", "invalid length 10, expected fewer elements in array"},
      {"document a number", "5", "invalid type: integer `5`, expected struct ProjectDraft",
       "invalid type: integer `5`, expected struct ProjectDraft"},
      {"clip as an array", R"({"clip":["c1","a",1,1,1,[]],"shots":[],"duration":5})",
       "invalid type: sequence, expected struct ImportedClip", "invalid type: sequence, expected struct ImportedClip"},
      {"clip as an array at position 0", R"([["c1","a",1,1,1,[]],[],[],null,null,5,null,null,null])",
       "invalid type: sequence, expected struct ImportedClip", "invalid type: sequence, expected struct ImportedClip"},
      {"clip without id and name", R"({"clip":{"frames":1},"shots":[],"duration":5})", "missing field `id`",
       "missing field `id`"},
      {"clip without name", R"({"clip":{"id":"c"},"shots":[],"duration":5})", "missing field `name`",
       "missing field `name`"},
      {"clip without cuts", R"({"clip":{"id":"c","name":"n","frames":1,"width":1,"height":1},"shots":[],"duration":5})",
       "missing field `cuts`", "missing field `cuts`"},
      {"clip given twice", R"({"clip":{"id":"x"},"clip":)" + std::string(kClip) + R"(,"shots":[],"duration":5})",
       "duplicate field `clip`", nullptr},
      {"an unknown key twice is passed over", doc(R"("future":1,"future":2)"), nullptr, nullptr},
      {"depthVersion not a UUID", doc(R"("depthVersion":"nope")"), "UUID parsing failed: ", "UUID parsing failed: "},
      {"depthVersion a number", doc(R"("depthVersion":123)"),
       "invalid type: integer `123`, expected a formatted UUID string",
       "invalid type: integer `123`, expected a formatted UUID string"},
      {"person id not a UUID", doc(R"("people":[{"id":"p1","name":"n"}])"),
       "UUID parsing failed: ", "UUID parsing failed: "},
      {"person without name", doc(R"("people":[{"id":null}])"), "missing field `name`", "missing field `name`"},
      {"person array of two", doc(R"("people":[[null,"n"]])"),
       "invalid length 2, expected struct ReplacementPerson with 3 elements",
       "invalid length 2, expected struct ReplacementPerson with 3 elements"},
      {"submission a string", doc(R"("submission":"x")"), "invalid type: string \"x\", expected struct Submission",
       "invalid type: string \"x\", expected struct Submission"},
      {"submission array of three", doc(R"("submission":[")" + std::string(kId) + R"(",5,1])"),
       "invalid length 3, expected struct Submission with 4 elements",
       "invalid length 3, expected struct Submission with 4 elements"},
      {"submission price 1e3", doc(R"("submission":{"id":")" + std::string(kId) + R"(","duration":5,"price":1e3})"),
       "invalid type: floating point `1000.0`, expected u32", "invalid type: floating point `1000.0`, expected u32"},
      {"task without status", doc(R"("task":{"id":")" + std::string(kId) + R"("})"), "missing field `status`",
       "missing field `status`"},
      {"task array of five", doc(R"("task":[")" + std::string(kId) + R"(","queued",null,null,null])"),
       "invalid length 5, expected struct ProjectTask with 6 elements",
       "invalid length 5, expected struct ProjectTask with 6 elements"},
      {"batch a number", doc(R"("batch":1)"), "invalid type: integer `1`, expected struct ReplacementBatch",
       "invalid type: integer `1`, expected struct ReplacementBatch"},
      {"batch array of one", doc(R"("batch":[")" + std::string(kId) + R"("])"),
       "invalid length 1, expected struct ReplacementBatch with 3 elements",
       "invalid length 1, expected struct ReplacementBatch with 3 elements"},
      {"batch array of two is not paused", doc(R"("batch":[")" + std::string(kId) + R"(",[]])"), nullptr, nullptr},
      {"batch paused null", doc(R"("batch":{"id":")" + std::string(kId) + R"(","segments":[],"paused":null})"),
       "invalid type: null, expected a boolean", "invalid type: null, expected a boolean"},
      {"batch segments null", doc(R"("batch":{"id":")" + std::string(kId) + R"(","segments":null})"),
       "invalid type: null, expected a sequence", "invalid type: null, expected a sequence"},
      {"segment without end", doc(R"("batch":{"id":")" + std::string(kId) + R"(","segments":[{"start":0}]})"),
       "missing field `end`", "missing field `end`"},
      {"segment without start and end", doc(R"("batch":{"id":")" + std::string(kId) + R"(","segments":[{}]})"),
       "missing field `start`", "missing field `start`"},
      {"segment a string", doc(R"("batch":{"id":")" + std::string(kId) + R"(","segments":["s"]})"),
       "invalid type: string \"s\", expected struct ReplacementSegment",
       "invalid type: string \"s\", expected struct ReplacementSegment"},
      {"segment array of five",
       doc(R"("batch":{"id":")" + std::string(kId) + R"(","segments":[[0,1,null,null,null]]})"),
       "invalid length 5, expected struct ReplacementSegment with 6 elements",
       "invalid length 5, expected struct ReplacementSegment with 6 elements"},
      {"an unreadable request makes the document unreadable",
       doc(R"("batch":{"id":")" + std::string(kId) + R"(","segments":[{"start":0,"end":1,"request":{"id":"r"}}]})"),
       "UUID parsing failed: ", "UUID parsing failed: "},
      {"segment cachedTask not a UUID",
       doc(R"("batch":{"id":")" + std::string(kId) + R"(","segments":[{"start":0,"end":1,"cachedTask":7}]})"),
       "invalid type: integer `7`, expected a formatted UUID string",
       "invalid type: integer `7`, expected a formatted UUID string"},
      {"a segment with only start and end",
       doc(R"("batch":{"id":")" + std::string(kId) + R"(","segments":[)" + seg_ok + "]}"), nullptr, nullptr},
      // Shots read one at a time as the text arrives: the first that does not read, wherever it
      // stands, and everything after it, are refused as a whole list would be.
      {"several shots in both forms",
       doc("", R"([{"end":40,"marks":[{"frame":1,"box":[0,0,1,1]},[2,1,3,true,[0.5,0,1,1]]]},[80,[]],)"
               R"({"end":120,"marks":[[90,2,null,false,[0,0.25,1,1]]]}])"),
       nullptr, nullptr},
      {"the first shot unreadable", doc("", R"([{"end":"40","marks":[]},{"end":120,"marks":[]}])"),
       "invalid type: string \"40\", expected u32", "invalid type: string \"40\", expected u32"},
      {"a shot in the middle unreadable",
       doc("", R"([{"end":40,"marks":[]},{"end":80,"marks":[{"frame":41}]},{"end":120,"marks":[7]}])"),
       "missing field `box`", "missing field `box`"},
      {"the last shot unreadable", doc("", R"([{"end":40,"marks":[]},{"end":80,"marks":[]},[120]])"),
       "invalid length 1, expected struct ShotSelection with 2 elements",
       "invalid length 1, expected struct ShotSelection with 2 elements"},
      {"a shot that is no record", doc("", R"([{"end":40,"marks":[]},null])"),
       "invalid type: null, expected struct ShotSelection", "invalid type: null, expected struct ShotSelection"},
      {"a shot's end given twice", doc("", R"([{"end":40,"marks":[]},{"end":1,"end":120,"marks":[]}])"),
       "duplicate field `end`", nullptr},
      {"the shots given twice", doc(R"("shots":[{"end":120,"marks":[]}])", R"([{"end":7,"marks":[]}])"),
       "duplicate field `shots`", nullptr},
      {"the clip's fault comes before the shots'",
       R"({"clip":{"id":"c"},"shots":[{"end":40,"marks":[]},{"end":"x","marks":[]}],"duration":5})",
       "missing field `name`", "missing field `name`"},
      {"shots of the array form, one unreadable",
       "[" + std::string(kClip) + R"(,[[40,[]],[80,[[41,1,null,null,[0,0,1]]]]],[],null,null,5,null,null,null])",
       "invalid length 3, expected an array of length 4", "invalid length 3, expected an array of length 4"},
      // The marks of each shot are read one at a time too: the first that does not read, and
      // everything after it, are refused as a whole list would be, whether its shot reads or not.
      {"a mark after readable marks unreadable",
       doc("", R"([{"end":40,"marks":[{"frame":1,"box":[0,0,1,1]},[2,1,3,true,[0.5,0,1,1]],{"frame":3}]}])"),
       "missing field `box`", "missing field `box`"},
      {"an unreadable mark before readable ones",
       doc("", R"([{"end":40,"marks":[[2,1,3,true,[0.5,0,1]],{"frame":1,"box":[0,0,1,1]}]}])"),
       "invalid length 3, expected an array of length 4", "invalid length 3, expected an array of length 4"},
      {"an unreadable mark in a shot after an unreadable shot",
       doc("", R"([{"end":40,"marks":[]},{"end":"x","marks":[{"frame":1,"box":[0,0,1,1]},{"frame":"2"}]}])"),
       "invalid type: string \"x\", expected u32", "invalid type: string \"x\", expected u32"},
      {"marks of a shot that is read as it is", doc("", R"([{"end":"x","marks":[{"frame":1,"box":[0,0,1,1]}]}])"),
       "invalid type: string \"x\", expected u32", "invalid type: string \"x\", expected u32"},
      {"a mark's frame given twice after a readable mark",
       doc("", R"([{"end":40,"marks":[{"frame":1,"box":[0,0,1,1]},{"frame":2,"frame":3,"box":[0,0,1,1]}]}])"),
       "duplicate field `frame`", nullptr},
      {"the marks given twice", doc("", R"([{"end":40,"marks":[[1,1,null,null,[0,0,1,1]]],"marks":[]}])"),
       "duplicate field `marks`", nullptr},
      {"marks of the array form, one unreadable",
       "[" + std::string(kClip) + R"(,[[40,[[1,1,null,null,[0,0,1,1]],[2,1,null,null,[0,0,1,1]],[3]]]],[],null,)" +
           "null,5,null,null,null]",
       "invalid length 2, expected struct Mark with 5 elements",
       "invalid length 2, expected struct Mark with 5 elements"},
      {"another list of the document is read as it is", doc(R"("people":[{"name":"n"},{"name":7}])"),
       "invalid type: integer `7`, expected a string", "invalid type: integer `7`, expected a string"},
  };
  // The cases run in order and each checks all three reads, so one failing family does not hide
  // the others.
  for (const ReadCase& c : cases) {
    // `family` labels which read produced the failure. The text streamed after an assertion is
    // built only when that assertion fails, so r.error() is called only when r holds an error.
    const auto check = [&](const std::expected<ProjectDraft, std::string>& r, const char* error, const char* family) {
      if (!error) {
        EXPECT_TRUE(r) << c.why << " (" << family << "): " << r.error();
        return;
      }
      // ASSERT inside the lambda returns from the lambda only, so the other families of the same
      // case are still checked.
      ASSERT_FALSE(r) << c.why << " (" << family << ")";
      // UUID parsing messages go on to describe the particular fault. The table therefore gives
      // only their fixed start, ending in ": ", and those are compared as prefixes; every other
      // message must match exactly.
      if (std::string_view(error).ends_with(": "))
        EXPECT_TRUE(r.error().starts_with(error)) << c.why << " (" << family << "): " << r.error();
      else
        EXPECT_EQ(r.error(), error) << c.why << " (" << family << ")";
    };
    // The stored family sees the raw bytes, so it alone can notice duplicate keys, trailing text
    // or over-long arrays at the text level.
    check(read_project_draft(c.text), c.stored_error, "stored");
    // The argument family receives an already parsed value. That is why cases with duplicate keys
    // carry a null argument error: the parsed value has kept just one of the keys.
    const Json arg = Json::parse(c.text);
    const auto plain = project_draft_arg(arg);
    check(plain, c.arg_error, "argument");
    // The same argument as a host reads it from a body, its shots packed on the way.
    const auto packed_arg = parse_json_bounded(c.text, kMaxJsonDepth, {}, &project_draft_packing());
    // The bounded parse must succeed for every case, even those the reader refuses, so each
    // refusal checked below comes from project_draft_arg and not from the parse.
    ASSERT_TRUE(packed_arg) << c.why;
    const auto packed = project_draft_arg(*packed_arg);
    check(packed, c.arg_error, "argument read from a body");
    // When both argument reads succeed, packing must not change the result: the packed value reads
    // to the same draft as the plain one.
    if (plain && packed) {
      EXPECT_EQ(*packed, *plain) << c.why;
    }
  }
}

// One shot of very many marks in a body: read mark by mark into packed bytes, so that a long
// shot of readable marks costs no more than its text, and refused as too large to read when its
// marks are values that stay a tree, in both commands' bodies (a document, a list of shots).
TEST(ReplacementDocumentReaders, AShotOfManyMarksReadsWithinTheBudget) {
  // 200000 marks, enough that a plain tree of them would pass the budget while their packed form
  // stays within it.
  constexpr std::size_t kMarks = 200'000;  // 12 MiB of text; as a tree of objects 110 MiB, past the budget
  // Even counts give array-form marks and odd counts give object-form marks with person 2 and
  // track 3. For example, count 3 gives "[0,1,null,true,...],{"frame":1,...},[2,1,null,true,...]",
  // so both forms are packed side by side.
  const auto marks_upto = [](std::size_t count) {
    std::string out;
    for (std::size_t f = 0; f < count; ++f) {
      // A comma goes before every mark except the first, so the list stays valid JSON.
      if (f) out += ',';
      out += f % 2 ? "{\"frame\":" + std::to_string(f) + ",\"person\":2,\"track\":3,\"box\":[0.125,0.25,0.625,0.75]}"
                   : "[" + std::to_string(f) + ",1,null,true,[0.5,0.25,0.75,1]]";
    }
    return out;
  };
  const std::string marks = marks_upto(kMarks);
  // One empty object-form shot comes first, then an array-form shot ending at frame kMarks that
  // holds all the marks. Packing therefore has to carry on past a shot already read, and it has to
  // handle both shot forms.
  const std::string document = doc("", "[{\"end\":120,\"marks\":[]},[" + std::to_string(kMarks) + ",[" + marks + "]]]");
  // Must succeed: readable marks are packed, so they stay within the budget.
  const auto packed = parse_json_bounded(document, kMaxJsonDepth, {}, &project_draft_packing());
  ASSERT_TRUE(packed);
  const auto read = project_draft_arg(*packed);
  ASSERT_TRUE(read) << read.error();
  // The same document parsed as a plain tree, used as the baseline the packed read must equal.
  const auto plain = project_draft_arg(Json::parse(document));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*read, *plain);
  // Two shots, and every mark lands in the second one.
  ASSERT_EQ(read->shots.size(), 2u);
  EXPECT_EQ(read->shots[1].marks.size(), kMarks);
  // The stored reader, working straight from the text, agrees with both argument reads on the same
  // large document.
  const auto stored = read_project_draft(document);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, *plain);

  // Three million tiny values, small as text but far larger as a tree.
  constexpr std::size_t kValues = 3'000'000;  // 9 MiB of text, 290 MiB as a tree
  struct Refusal {
    const char* why;
    std::string body;
    // A reference to the packer for the body's kind: project_draft_packing for a whole document,
    // shot_selections_packing for a bare list of shots.
    const ListPacker& packing;
  };
  // None of these marks can be packed: empty lists, empty objects (including after 10 readable
  // marks), and a mark that is one huge list of zeros. They stay tree values, so each body must be
  // refused as too large rather than read.
  const Refusal refusals[] = {
      {"a document whose shot's marks are empty lists",
       doc("", "[{\"end\":120,\"marks\":[" + drawlark::testing::repeated_values("[]", kValues) + "]}]"),
       project_draft_packing()},
      {"a document whose shot's marks are empty objects, after readable marks",
       doc("", "[{\"end\":120,\"marks\":[" + marks_upto(10) + "," + drawlark::testing::repeated_values("{}", kValues) +
                   "]}]"),
       project_draft_packing()},
      {"a list of shots whose marks are empty objects",
       "[{\"end\":120,\"marks\":[" + drawlark::testing::repeated_values("{}", kValues) + "]}]",
       shot_selections_packing()},
      {"a list of shots whose marks are lists of many values",
       "[[120,[[" + drawlark::testing::repeated_values("0", 2 * kValues) + "]]]]", shot_selections_packing()},
  };
  for (const Refusal& r : refusals) {
    // Names the body in any failure inside this iteration.
    SCOPED_TRACE(r.why);
    const auto refused = parse_json_bounded(r.body, kMaxJsonDepth, {}, &r.packing);
    ASSERT_FALSE(refused);
    // The refusal must be TooLarge specifically, not a syntax or shape error.
    EXPECT_EQ(refused.error(), JsonParseFailure::TooLarge);
  }
}

TEST(ReplacementDocumentReaders, StoredTextAloneRefusesWhatJsonLetsThrough) {
  // nested(d) gives d opening brackets followed by d closing ones. nested(126), placed under
  // "deep", adds the document's own object to reach 127 levels, which reads. nested(127) reaches
  // 128 levels, which is refused. Because "deep" is an unknown key, the depth limit holds even for
  // values the reader skips.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    const char* why;
    std::string text;
    bool reads;
  };
  // Outside the document only space, tab, CR and LF are allowed. Trailing text, a second document,
  // a byte order mark and empty text are all refused. Invalid UTF-8 is refused even inside a
  // skipped value. Duplicate keys are refused in the clip, a mark and the batch, but not inside an
  // unknown value, which is passed over unchecked.
  const std::vector<Case> cases = {
      {"spaces, tabs, CR and LF around it", " \t\r\n" + doc() + "\r\n\t ", true},
      {"a letter after it", doc() + " x", false},
      {"a second document after it", doc() + doc(), false},
      {"a byte order mark before it", "\xEF\xBB\xBF" + doc(), false},
      {"empty text", "", false},
      {"127 levels of nesting", doc(R"("deep":)" + nested(126)), true},
      {"128 levels of nesting", doc(R"("deep":)" + nested(127)), false},
      {"invalid UTF-8 in a skipped value", doc("\"x\":\"\xC3\x28\""), false},
      {"the clip's id given twice", doc().replace(doc().find("\"id\""), 0, "\"id\":\"z\","), false},
      {"a mark's frame given twice", doc("", shot_with_mark(R"({"frame":1,"frame":2,"box":[0,0,1,1]})")), false},
      {"a batch's paused given twice",
       doc(R"("batch":{"id":")" + std::string(kId) + R"(","segments":[],"paused":true,"paused":false})"), false},
      {"a key twice inside an unknown value", doc(R"("future":{"k":1,"k":2})"), true},
  };
  for (const Case& c : cases) {
    auto r = read_project_draft(c.text);
    // The reader's own message is added only when it refused, to show why a case that should read
    // did not.
    EXPECT_EQ(r.has_value(), c.reads) << c.why << (r ? "" : ": " + r.error());
  }
  // The argument reads the later of two keys, as the request's JSON value holds it.
  auto arg = project_draft_arg(
      Json::parse(R"({"clip":{"id":"x"},"clip":)" + std::string(kClip) + R"(,"shots":[],"duration":5})"));
  ASSERT_TRUE(arg) << arg.error();
  EXPECT_EQ(arg->clip.id, "c1");
}

// Every case is read by both families, written, and read again. The expected bytes therefore pin
// the writer's key order, defaults and number format, and prove that what is written reads back
// unchanged.
TEST(ReplacementDocumentWriter, WritesTheStoredBytesFromEitherReader) {
  struct Case {
    const char* why;
    std::string text;
    std::string expected;
  };
  const std::string id = std::string(kId);
  // kId in uppercase. The writer must lowercase it.
  const std::string upper = "5B1C7A2E-8D4F-4E6A-9B3C-2D1E0F9A8B7C";
  // From these cases: unknown keys are dropped. A mark with no person is written with person 1.
  // Track and automatic are written only when given, in the order frame, person, track, automatic,
  // box. Box numbers are written as shortest doubles, with integral values ending in ".0" (so 1
  // becomes 1.0 and 0.00001 becomes 1e-5). A person's missing ids are written as null. The legacy
  // person is written after people. A submission's matchSourceDuration is left out when absent or
  // null. A task's error is always written. A batch is written after task, with paused false by
  // default and null segment fields.
  const std::vector<Case> cases = {
      {"only clip, shots and duration", doc(), written()},
      {"unknown keys are dropped", doc(R"("future":{"x":[1]},"theme":"dark")"), written()},
      {"a mark without person, track and automatic; integer box",
       doc("", shot_with_mark(R"({"frame":3,"box":[0,0,1,1]})")),
       written(R"([{"end":120,"marks":[{"frame":3,"person":1,"box":[0.0,0.0,1.0,1.0]}]}])")},
      {"a mark in array form", doc("", shot_with_mark("[5,2,null,null,[0.25,0.5,0.75,1]]")),
       written(R"([{"end":120,"marks":[{"frame":5,"person":2,"box":[0.25,0.5,0.75,1.0]}]}])")},
      {"track and automatic kept, shortest doubles",
       doc("", shot_with_mark(
                   R"({"automatic":false,"track":3,"person":2,"frame":7,"box":[0.1,0.00001,0.3333333333333333,1e0]})")),
       written(
           R"([{"end":120,"marks":[{"frame":7,"person":2,"track":3,"automatic":false,"box":[0.1,1e-5,0.3333333333333333,1.0]}]}])")},
      {"a person without ids", doc(R"("people":[{"name":"小明"}])"),
       written(R"([{"end":120,"marks":[]}])", R"([{"id":null,"name":"小明","characterId":null}])")},
      {"text escapes and UTF-8",
       doc(R"("people":[{"id":")" + upper + R"(","name":"a\"b\\c\n\u0001é","characterId":"ch"}])"),
       written(R"([{"end":120,"marks":[]}])",
               R"([{"id":")" + id + R"(","name":"a\"b\\c\n\u0001é","characterId":"ch"}])")},
      {"uuid without hyphens", doc(R"("depthVersion":"5b1c7a2e8d4f4e6a9b3c2d1e0f9a8b7c")"),
       written(R"([{"end":120,"marks":[]}])", "[]", "\"" + id + "\"")},
      {"uuid in braces", doc(R"("depthVersion":"{)" + upper + R"(}")"),
       written(R"([{"end":120,"marks":[]}])", "[]", "\"" + id + "\"")},
      {"uuid with the urn prefix", doc(R"("depthVersion":"urn:uuid:)" + id + R"(")"),
       written(R"([{"end":120,"marks":[]}])", "[]", "\"" + id + "\"")},
      {"the legacy person stays until decoded", doc(R"("person":"老王")"),
       "{\"clip\":" + std::string(kClip) +
           R"(,"shots":[{"end":120,"marks":[]}],"people":[],"person":"老王","depthVersion":null,"duration":5,"submission":null,"task":null})"},
      {"submission without matchSourceDuration",
       doc(R"("submission":{"id":")" + upper + R"(","duration":5,"price":9})"),
       written(R"([{"end":120,"marks":[]}])", "[]", "null", R"({"id":")" + id + R"(","duration":5,"price":9})")},
      {"submission with matchSourceDuration false", doc(R"("submission":[")" + id + R"(",5,9,false])"),
       written(R"([{"end":120,"marks":[]}])", "[]", "null",
               R"({"id":")" + id + R"(","duration":5,"price":9,"matchSourceDuration":false})")},
      {"submission array ending in null", doc(R"("submission":[")" + id + R"(",5,9,null])"),
       written(R"([{"end":120,"marks":[]}])", "[]", "null", R"({"id":")" + id + R"(","duration":5,"price":9})")},
      {"task with nothing optional", doc(R"("task":{"status":"queued","id":")" + id + R"("})"),
       written(R"([{"end":120,"marks":[]}])", "[]", "null", "null",
               R"({"id":")" + id + R"(","status":"queued","error":null})")},
      {"task with everything, resultFrames 0", doc(R"("task":[")" + id + R"(","failed","boom",true,true,0])"),
       written(
           R"([{"end":120,"marks":[]}])", "[]", "null", "null",
           R"({"id":")" + id +
               R"(","status":"failed","error":"boom","matchSourceDuration":true,"localResult":true,"resultFrames":0})")},
      {"batch without paused; a segment of start and end",
       doc(R"("batch":{"segments":[{"end":9,"start":0,"extra":1}],"id":")" + upper + R"("})"),
       written(
           R"([{"end":120,"marks":[]}])", "[]", "null", "null", "null",
           R"(,"batch":{"id":")" + id +
               R"(","segments":[{"start":0,"end":9,"request":null,"task":null,"cachedTask":null,"error":null}],"paused":false})")},
      {"the whole document in array form",
       "[" + std::string(kClip) + R"(,[[120,[]]],[[")" + upper + R"(","p",null]],null,")" + upper +
           R"(",5,null,null,null])",
       written(R"([{"end":120,"marks":[]}])", R"([{"id":")" + id + R"(","name":"p","characterId":null}])",
               "\"" + id + "\"")},
  };
  for (const Case& c : cases) {
    // The stored reader must accept each input, since the expected bytes are derived from its
    // result.
    auto stored = read_project_draft(c.text);
    ASSERT_TRUE(stored) << c.why << ": " << stored.error();
    EXPECT_EQ(write_project_draft(*stored), c.expected) << c.why;
    // The argument family must read the same text to an equal draft, so the writer's output does
    // not depend on which reader produced the draft.
    auto arg = project_draft_arg(Json::parse(c.text));
    ASSERT_TRUE(arg) << c.why << ": " << arg.error();
    EXPECT_EQ(*arg, *stored) << c.why << ": both families read the same document";
    // What is written reads back to the same document.
    auto again = read_project_draft(c.expected);
    ASSERT_TRUE(again) << c.why << ": " << again.error();
    EXPECT_EQ(*again, *stored) << c.why;
  }
}

// The writers for the project view, a single clip, the people list and the submit answer, checked
// for their exact bytes.
TEST(ReplacementDocumentWriter, ViewPeopleClipAndSubmitAnswers) {
  // doc() is the minimal document the first test shows reading, so the result is dereferenced
  // directly.
  ProjectDraft draft = *read_project_draft(doc());
  // A null draft pointer is written as "draft":null, and the name is written as given, UTF-8
  // included.
  EXPECT_EQ(write_replacement_project_view("项目", nullptr, false),
            R"({"name":"项目","draft":null,"sourceAvailable":false})");
  // A draft is embedded as exactly the bytes write_project_draft gives, between name and
  // sourceAvailable.
  EXPECT_EQ(write_replacement_project_view("n", &draft, true),
            R"({"name":"n","draft":)" + written() + R"(,"sourceAvailable":true})");
  EXPECT_EQ(write_imported_clip(draft.clip), kClip);
  // An empty Uuid and an empty characterId are each written as null, while set ones are written in
  // place.
  EXPECT_EQ(
      write_replacement_people({ReplacementPerson{Uuid::parse(kId), "甲", "c9"}, ReplacementPerson{{}, "乙", {}}}),
      R"([{"id":")" + std::string(kId) +
          R"(","name":"甲","characterId":"c9"},{"id":null,"name":"乙","characterId":null}])");
  EXPECT_EQ(write_submit_result("t1", "queued"), R"({"id":"t1","status":"queued"})");

  // The keys arrive out of order and include "extra". The writer restores its own order and drops
  // the unknown key.
  auto clip =
      read_imported_clip(R"({"cuts":[0,48],"height":2,"width":1,"frames":96,"name":"v.mp4","id":"x","extra":true})");
  ASSERT_TRUE(clip) << clip.error();
  EXPECT_EQ(write_imported_clip(*clip), R"({"id":"x","name":"v.mp4","frames":96,"width":1,"height":2,"cuts":[0,48]})");
  // Unlike the document readers, read_imported_clip refuses the array form of a clip.
  EXPECT_FALSE(read_imported_clip(R"(["x","v.mp4",96,1,2,[]])")) << "a clip is read from an object only";
}

TEST(ReplacementDocumentWriter, ShotForTheSelectionFileHasSortedKeys) {
  // Marks are built in the order frame, person, track, automatic, box. The second mark leaves
  // track and automatic empty and has person 1.
  ShotSelection shot{120, {Mark{5, 2, 3, true, {0, 0.5, 1, 1}}, Mark{6, 1, {}, {}, {0, 0, 0.5, 0.5}}}};
  // The selection file's value is a JSON tree whose dump sorts keys alphabetically, so automatic
  // and box come before frame. The empty track and automatic of the second mark are left out,
  // while its person 1 is still written.
  EXPECT_EQ(write_shot_selection(shot).dump(),
            R"({"end":120,"marks":[{"automatic":true,"box":[0.0,0.5,1.0,1.0],"frame":5,"person":2,"track":3},)"
            R"({"box":[0.0,0.0,0.5,0.5],"frame":6,"person":1}]})");
}

// decode_project_draft gives an error for unreadable text, otherwise an optional draft. The legacy
// person becomes the only entry in people only when people is empty; otherwise it is dropped.
// Either way the person field is cleared afterwards.
TEST(ReplacementDocumentDecode, LegacyPersonMovesIntoAnEmptyPeopleList) {
  struct Case {
    const char* why;
    std::string text;
    std::string people;  // as written after decoding
  };
  const std::vector<Case> cases = {
      {"person with no people", doc(R"("person":"老王")"), R"([{"id":null,"name":"老王","characterId":null}])"},
      {"person with people: dropped", doc(R"("person":"老王","people":[{"name":"甲"}])"),
       R"([{"id":null,"name":"甲","characterId":null}])"},
      {"no person", doc(), "[]"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_project_draft(c.text);
    // Both layers must hold a value before the draft is used: the outer read succeeded and the
    // inner optional is set.
    ASSERT_TRUE(decoded && decoded->has_value()) << c.why;
    const ProjectDraft& d = **decoded;
    EXPECT_FALSE(d.person.has_value()) << c.why;
    // Each decoded draft is checked through the writer, so the moved person shows up with null id
    // and characterId.
    EXPECT_EQ(write_project_draft(d), written(R"([{"end":120,"marks":[]}])", c.people)) << c.why;
  }
  // Trailing text makes the stored text unreadable. Decoding reports that as a fixed application
  // error with kind "error", not as the reader's own message.
  auto bad = decode_project_draft(doc() + "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), AppError::make("视频换人项目的数据无法读取", "error"));
}

// As the table shows, a batch decides first. An unpaused batch is always generating. A paused
// batch gives completed or failed from its task, generating for any other task status, and failed
// when there is no task. Without a batch, a submission means generating. Otherwise the task
// decides: failed and completed pass through, matched case-sensitively, any other status is
// generating, and no task at all is draft.
TEST(ReplacementDocumentStatus, DerivedFromBatchSubmissionAndTask) {
  const std::string id(kId);
  const std::string sub = R"("submission":{"id":")" + id + R"(","duration":5,"price":1})";
  // A task with only the two required fields, id and status, as the table needs.
  const auto task = [&](const char* status) { return R"("task":{"id":")" + id + R"(","status":")" + status + "\"}"; };
  // A batch with no segments. Only its paused flag varies across cases.
  const auto batch = [&](bool paused) {
    return R"("batch":{"id":")" + id + R"(","segments":[],"paused":)" + (paused ? "true" : "false") + "}";
  };
  struct Case {
    std::string rest;
    const char* status;
  };
  const std::vector<Case> cases = {
      {sub, "generating"},
      {sub + "," + task("failed"), "generating"},
      {"", "draft"},
      {task("failed"), "failed"},
      {task("completed"), "completed"},
      {task("Completed"), "generating"},
      {task("running"), "generating"},
      {batch(false), "generating"},
      {batch(false) + "," + task("completed"), "generating"},
      {batch(true), "failed"},
      {batch(true) + "," + sub, "failed"},
      {batch(true) + "," + task("failed"), "failed"},
      {batch(true) + "," + task("completed"), "completed"},
      {batch(true) + "," + task("queued"), "generating"},
  };
  for (const Case& c : cases) {
    // Each extra part is appended to the minimal document, so only batch, submission and task
    // differ between cases.
    auto d = read_project_draft(doc(c.rest));
    ASSERT_TRUE(d) << c.rest << ": " << d.error();
    EXPECT_EQ(derive_project_status(*d), c.status) << c.rest;
  }
}

// encode_project_draft gives the row to store: the writer's text, the derived status, and a cover
// key. The key is set only when the project's folder, named by the clip id under
// video_replacement_dir, holds a regular file cover.jpg; the key is then the clip id followed by
// "_cover.jpg".
TEST(ReplacementDocumentStatus, EncodedRowCarriesTextStatusAndCover) {
  // The temporary directory keeps the project folders out of any real workspace.
  drawlark::testing::TempDir dir;
  WorkspaceSession session;
  session.video_replacement_dir = dir.path() / "video-replacement";
  ProjectDraft d = *read_project_draft(doc());
  // The clip id names the project's folder and starts the cover key, so it is set to kId to match
  // the folder made on the next line.
  d.clip.id = std::string(kId);
  // The project folder exists but holds no cover yet, so the first row must have no cover key.
  fs::create_directories(session.video_replacement_dir / kId);

  auto without = encode_project_draft(session, d);
  ASSERT_TRUE(without);
  EXPECT_EQ(without->text, write_project_draft(d));
  // A minimal document with no batch, submission or task derives draft.
  EXPECT_EQ(without->status, "draft");
  EXPECT_EQ(without->cover_key, std::nullopt) << "no cover.jpg";

  // Making a child "x" forces cover.jpg to be created as a directory, which must not count as a
  // cover.
  fs::create_directories(session.video_replacement_dir / kId / "cover.jpg" / "x");
  auto folder = encode_project_draft(session, d);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->cover_key, std::nullopt) << "a folder named cover.jpg is no cover";
  // The directory is removed so a regular file of the same name can be created next.
  fs::remove_all(session.video_replacement_dir / kId / "cover.jpg");

  // The temporary stream writes and closes at the end of the statement, so the file is complete
  // before encoding looks for it.
  std::ofstream(session.video_replacement_dir / kId / "cover.jpg") << "jpg";
  auto with = encode_project_draft(session, d);
  ASSERT_TRUE(with);
  // The key joins the clip id and "_cover.jpg" with an underscore, not the folder path.
  EXPECT_EQ(with->cover_key, std::string(kId) + "_cover.jpg");
}

}  // namespace
}  // namespace drawlark::models
