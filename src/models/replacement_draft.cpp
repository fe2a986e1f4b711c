/*
 * Reads and writes the replacement project document as JSON. Each record type has a rules table
 * that maps a key to a lambda filling one member, marked Required, Defaulted or Optional, and
 * read_record applies the table in the given Family (Stored or Argument). Shot lists get special
 * handling. A ShotListPacker, handed to the parser, turns shots or marks into packed bytes while
 * the text arrives. read_packed_list then unpacks that leading block before reading any further
 * elements as ordinary records. Writers emit compact JSON by hand through ObjectWriter in
 * declaration order, and derive_project_status reduces batch, submission and task to one status
 * word.
 */
#include "models/replacement_draft.h"

#include "models/replacement_json.h"

#include <cstring>
#include <span>
#include <stdexcept>
#include <variant>

namespace drawlark::models {

using namespace replacement_json;

namespace {

template <class R>
using Rules = RecordRules<R>;

// A nested record or list of records read into a member.
template <class N>
Fault read_into(const Rules<N>& rules, const Json& v, Family family, N& out) {
  // read_record yields either the record or an error; the error becomes the returned Fault, and an
  // empty Fault means success, so `out` is only replaced when the whole nested record read
  // cleanly.
  auto read = read_record(rules, v, family);
  if (!read) return std::move(read).error();
  out = std::move(*read);
  return std::nullopt;
}
template <class N>
Fault read_into_opt(const Rules<N>& rules, const Json& v, Family family, std::optional<N>& out) {
  // Same as read_into but engages the optional; on failure the optional keeps whatever it held
  // before.
  auto read = read_record(rules, v, family);
  if (!read) return std::move(read).error();
  out = std::move(*read);
  return std::nullopt;
}

template <class T, class Read>
Fault read_opt(const Json& v, std::optional<T>& out, Read&& read) {
  // Reading into a local first keeps `out` unset when the reader fails, so a bad value never
  // leaves a half-engaged optional behind.
  T value{};
  if (Fault bad = read(v, value)) return bad;
  out = std::move(value);
  return std::nullopt;
}

// All six keys are Required, and array_form is false, which matches the header's rule that a clip
// is read from an object only.
const Rules<ImportedClip> kImportedClip{
    "struct ImportedClip",
    {
        {"id", Need::Required, [](ImportedClip& o, const Json& v, Family) { return read_text(v, o.id); }},
        {"name", Need::Required, [](ImportedClip& o, const Json& v, Family) { return read_text(v, o.name); }},
        {"frames", Need::Required, [](ImportedClip& o, const Json& v, Family) { return read_u32(v, o.frames); }},
        {"width", Need::Required, [](ImportedClip& o, const Json& v, Family) { return read_u32(v, o.width); }},
        {"height", Need::Required, [](ImportedClip& o, const Json& v, Family) { return read_u32(v, o.height); }},
        {"cuts", Need::Required, [](ImportedClip& o, const Json& v, Family) { return read_u32_list(v, o.cuts); }},
    },
    /*array_form=*/false};

// person is Defaulted and Mark's initializer gives 1; box is the only reader here that takes the
// family, so its accepted form can differ between stored text and arguments.
const Rules<Mark> kMark{
    "struct Mark",
    {
        {"frame", Need::Required, [](Mark& o, const Json& v, Family) { return read_u32(v, o.frame); }},
        {"person", Need::Defaulted, [](Mark& o, const Json& v, Family) { return read_u64(v, o.person); }},
        {"track", Need::Optional, [](Mark& o, const Json& v, Family) { return read_opt(v, o.track, read_u64); }},
        {"automatic", Need::Optional,
         [](Mark& o, const Json& v, Family) { return read_opt(v, o.automatic, read_bool); }},
        {"box", Need::Required, [](Mark& o, const Json& v, Family f) { return read_box(v, f, o.box); }},
    }};

// ---- packed shot lists ----------------------------------------------------------------------------
// A document's shots, read as the text arrives, are kept as packed bytes (base/list_packing.h) until
// the document is read: a shot is its end and its number of marks, a mark its frame, person, which
// of track and automatic it has (and automatic's value), track, and box, each in the machine's own
// byte order; the bytes never leave the process. The marks of each shot are packed the same way as
// they arrive, so that a shot of many marks is never a tree of them either.

constexpr std::uint8_t kPackedShots = 0x53;
// These two subtypes tie the two directions together: packs() returns them and read_packed_list
// asks packed_head for the same value, so shot bytes and mark bytes are never unpacked as each
// other.
constexpr std::uint8_t kPackedMarks = 0x4D;
// Flag bits of a packed mark; kAutomatic only counts when kHasAutomatic is set. Example: track 5
// and automatic false give 1|2 = 3; no track and automatic true give 2|4 = 6.
constexpr std::uint8_t kHasTrack = 1;
constexpr std::uint8_t kHasAutomatic = 2;
constexpr std::uint8_t kAutomatic = 4;

// Copies the value's object representation, so byte order is the machine's own; this only works
// because the bytes are read back in the same process.
template <class T>
void put_raw(std::vector<std::uint8_t>& out, const T& value) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
  out.insert(out.end(), bytes, bytes + sizeof value);
}

template <class T>
T take_raw(std::span<const std::uint8_t>& in) {
  // A shortfall can only mean pack and unpack disagree, which is an internal error, hence
  // logic_error rather than a Fault. memcpy is used because the span gives no alignment guarantee.
  if (in.size() < sizeof(T)) throw std::logic_error("packed shots cut short");
  T value;
  std::memcpy(&value, in.data(), sizeof value);
  in = in.subspan(sizeof value);
  return value;
}

// Each field is written separately, so there is no padding: 4+8+1+8+32 bytes. track is written as
// 0 when absent so that every mark has the same size.
void pack_mark(const Mark& mark, std::vector<std::uint8_t>& out) {
  put_raw(out, mark.frame);
  put_raw(out, mark.person);
  const std::uint8_t flags = (mark.track ? kHasTrack : 0) | (mark.automatic ? kHasAutomatic : 0) |
                             (mark.automatic.value_or(false) ? kAutomatic : 0);
  put_raw(out, flags);
  put_raw(out, mark.track.value_or(0));
  put_raw(out, mark.box);
}

// 53 bytes per mark. This must match the field types and order in pack_mark, or the reserve in
// unpack_marks goes wrong.
constexpr std::size_t kPackedMarkBytes = sizeof(std::uint32_t) + sizeof(std::uint64_t) + sizeof(std::uint8_t) +
                                         sizeof(std::uint64_t) + sizeof(std::array<double, 4>);

// Must mirror pack_mark's order exactly. track is always taken, even when unflagged, to step over
// its 8 bytes.
void unpack_mark(std::span<const std::uint8_t>& in, Mark& mark) {
  mark.frame = take_raw<std::uint32_t>(in);
  mark.person = take_raw<std::uint64_t>(in);
  const auto flags = take_raw<std::uint8_t>(in);
  const auto track = take_raw<std::uint64_t>(in);
  // The optionals are only assigned when flagged; callers pass freshly created marks, so unflagged
  // ones stay empty and round-trip as absent.
  if (flags & kHasTrack) mark.track = track;
  if (flags & kHasAutomatic) mark.automatic = (flags & kAutomatic) != 0;
  mark.box = take_raw<std::array<double, 4>>(in);
}

// Layout is end (4 bytes), mark count widened to 8 bytes, then the marks. Example: a shot with 2
// marks takes 4+8+2×53 = 118 bytes.
void pack_shot(const ShotSelection& shot, std::vector<std::uint8_t>& out) {
  put_raw(out, shot.end);
  put_raw(out, static_cast<std::uint64_t>(shot.marks.size()));
  for (const Mark& mark : shot.marks) pack_mark(mark, out);
}

// Appends shots until the span is used up; a shot with no marks takes 12 bytes. The count sizes
// the marks first, and each is then filled in place.
void unpack_shots(std::span<const std::uint8_t> in, std::vector<ShotSelection>& out) {
  while (!in.empty()) {
    ShotSelection& shot = out.emplace_back();
    shot.end = take_raw<std::uint32_t>(in);
    shot.marks.resize(take_raw<std::uint64_t>(in));
    for (Mark& mark : shot.marks) unpack_mark(in, mark);
  }
}

// Packed marks carry no count, only back-to-back 53-byte records, so the size gives the count up
// front. Example: 530 bytes reserve 10 more marks.
void unpack_marks(std::span<const std::uint8_t> in, std::vector<Mark>& out) {
  out.reserve(out.size() + in.size() / kPackedMarkBytes);
  while (!in.empty()) unpack_mark(in, out.emplace_back());
}

// A list of records read by `rules`, the ones packed under `subtype` first.
template <class R>
Fault read_packed_list(const Rules<R>& rules, std::uint8_t subtype,
                       void (*unpack)(std::span<const std::uint8_t>, std::vector<R>&), const Json& v, Family family,
                       std::vector<R>& out) {
  // A non-array is a type error; `out` is cleared so that the result holds only this value's
  // elements.
  if (!v.is_array()) return invalid_type(v, "a sequence");
  out.clear();
  std::size_t first = 0;
  // When the parser packed this list, the packed block sits at index 0 and stands for every
  // element packed so far; any later elements are plain JSON and are read from index 1.
  if (const std::vector<std::uint8_t>* packed = packed_head(v, subtype)) {
    unpack(*packed, out);
    first = 1;
  }
  // The first bad element stops the read and returns its Fault, leaving `out` partly filled.
  for (std::size_t i = first; i < v.size(); ++i) {
    auto read = read_record(rules, v[i], family);
    if (!read) return std::move(read).error();
    out.push_back(std::move(*read));
  }
  return std::nullopt;
}

// marks goes through read_packed_list with kPackedMarks, so a shot's marks can arrive packed even
// when the shot itself does not.
const Rules<ShotSelection> kShotSelection{
    "struct ShotSelection",
    {
        {"end", Need::Required, [](ShotSelection& o, const Json& v, Family) { return read_u32(v, o.end); }},
        {"marks", Need::Required,
         [](ShotSelection& o, const Json& v, Family f) {
           return read_packed_list(kMark, kPackedMarks, unpack_marks, v, f, o.marks);
         }},
    }};

// The shots of a document: a list of ShotSelection records, the packed ones first.
Fault read_shot_list(const Json& v, Family family, std::vector<ShotSelection>& out) {
  // Shots use the kPackedShots subtype; the packer that produced them is chosen by the caller of
  // the parser.
  return read_packed_list(kShotSelection, kPackedShots, unpack_shots, v, family, out);
}

// Whether `step` names the member `key`, or its position `index` in the array form.
bool is_member(const JsonStep& step, std::string_view key, std::size_t index) {
  // A named step compares the key; otherwise the step is a position. Example: "shots" or position
  // 1 both match shots, and "marks" or 1 both match a shot's marks.
  if (const auto* name = std::get_if<std::string>(&step)) return *name == key;
  return std::get<std::size_t>(step) == index;
}

// Packs the shots of a document: its member "shots", or its second element in the array form; or,
// for a value that is itself the list of shots, that list. The marks of each shot there (its member
// "marks", or its second element) are packed too.
class ShotListPacker final : public ListPacker {
 public:
  ShotListPacker(Family family, bool whole_value) : family_(family), whole_value_(whole_value) {}

  // Paths are traced from the value the parser was given. With whole_value_ false, ["shots"] gives
  // kPackedShots, ["shots", 3, "marks"] and [1, 3, 1] give kPackedMarks, and ["people"] gives
  // nothing. With whole_value_ true, [] gives shots and [3, "marks"] gives marks.
  std::optional<std::uint8_t> packs(std::span<const JsonStep> path) const override {
    if (!whole_value_) {
      if (path.empty() || !is_member(path.front(), "shots", 1)) return std::nullopt;
      path = path.subspan(1);
    }
    if (path.empty()) return kPackedShots;
    // A shot's position in the list, then its marks.
    if (path.size() == 2 && std::holds_alternative<std::size_t>(path[0]) && is_member(path[1], "marks", 1))
      return kPackedMarks;
    return std::nullopt;
  }

  // The element is read with the same rules and family used for later reading, and bytes are
  // appended only on success, so `out` is untouched when false is returned.
  bool pack(std::uint8_t subtype, const Json& element, std::vector<std::uint8_t>& out) const override {
    if (subtype == kPackedMarks) {
      auto mark = read_record(kMark, element, family_);
      if (!mark) return false;
      pack_mark(*mark, out);
      return true;
    }
    // Any subtype other than kPackedMarks is treated as a shot, since packs() only hands out these
    // two.
    auto shot = read_record(kShotSelection, element, family_);
    if (!shot) return false;
    pack_shot(*shot, out);
    return true;
  }

 private:
  // The family used to validate elements while packing; it matches the family the packed list is
  // later read with.
  Family family_;
  // True when the parsed value is the shot list itself rather than a document holding it.
  bool whole_value_;
};

// One packer each for stored documents, `draft` arguments and bare `shots` arguments.
const ShotListPacker kStoredShotPacking(Family::Stored, false);
const ShotListPacker kArgumentShotPacking(Family::Argument, false);
const ShotListPacker kShotListArgumentPacking(Family::Argument, true);

// id and characterId are Optional; name is the only Required key.
const Rules<ReplacementPerson> kReplacementPerson{
    "struct ReplacementPerson",
    {
        {"id", Need::Optional,
         [](ReplacementPerson& o, const Json& v, Family) { return read_opt(v, o.id, read_uuid); }},
        {"name", Need::Required, [](ReplacementPerson& o, const Json& v, Family) { return read_text(v, o.name); }},
        {"characterId", Need::Optional,
         [](ReplacementPerson& o, const Json& v, Family) { return read_opt(v, o.character_id, read_text); }},
    }};

// A submission must carry id, duration and price; matchSourceDuration may be missing.
const Rules<Submission> kSubmission{
    "struct Submission",
    {
        {"id", Need::Required, [](Submission& o, const Json& v, Family) { return read_uuid(v, o.id); }},
        {"duration", Need::Required, [](Submission& o, const Json& v, Family) { return read_u32(v, o.duration); }},
        {"price", Need::Required, [](Submission& o, const Json& v, Family) { return read_u32(v, o.price); }},
        {"matchSourceDuration", Need::Optional,
         [](Submission& o, const Json& v, Family) { return read_opt(v, o.match_source_duration, read_bool); }},
    }};

// Only id and status are required; the other four keys are optional.
const Rules<ProjectTask> kProjectTask{
    "struct ProjectTask",
    {
        {"id", Need::Required, [](ProjectTask& o, const Json& v, Family) { return read_uuid(v, o.id); }},
        {"status", Need::Required, [](ProjectTask& o, const Json& v, Family) { return read_text(v, o.status); }},
        {"error", Need::Optional,
         [](ProjectTask& o, const Json& v, Family) { return read_opt(v, o.error, read_text); }},
        {"matchSourceDuration", Need::Optional,
         [](ProjectTask& o, const Json& v, Family) { return read_opt(v, o.match_source_duration, read_bool); }},
        {"localResult", Need::Optional,
         [](ProjectTask& o, const Json& v, Family) { return read_opt(v, o.local_result, read_bool); }},
        {"resultFrames", Need::Optional,
         [](ProjectTask& o, const Json& v, Family) { return read_opt(v, o.result_frames, read_u32); }},
    }};

// request and task are nested records read in the same family as the segment.
const Rules<ReplacementSegment> kReplacementSegment{
    "struct ReplacementSegment",
    {
        {"start", Need::Required, [](ReplacementSegment& o, const Json& v, Family) { return read_u32(v, o.start); }},
        {"end", Need::Required, [](ReplacementSegment& o, const Json& v, Family) { return read_u32(v, o.end); }},
        {"request", Need::Optional,
         [](ReplacementSegment& o, const Json& v, Family f) { return read_into_opt(kSubmission, v, f, o.request); }},
        {"task", Need::Optional,
         [](ReplacementSegment& o, const Json& v, Family f) { return read_into_opt(kProjectTask, v, f, o.task); }},
        {"cachedTask", Need::Optional,
         [](ReplacementSegment& o, const Json& v, Family) { return read_opt(v, o.cached_task, read_uuid); }},
        {"error", Need::Optional,
         [](ReplacementSegment& o, const Json& v, Family) { return read_opt(v, o.error, read_text); }},
    }};

// Segments are read as plain records with no packing; paused is Defaulted, and the struct's
// initializer is false.
const Rules<ReplacementBatch> kReplacementBatch{
    "struct ReplacementBatch",
    {
        {"id", Need::Required, [](ReplacementBatch& o, const Json& v, Family) { return read_uuid(v, o.id); }},
        {"segments", Need::Required,
         [](ReplacementBatch& o, const Json& v, Family f) {
           // Each segment is read with kReplacementSegment, so its request and task follow the
           // Submission and ProjectTask rules.
           return read_record_list(kReplacementSegment, v, f, o.segments);
         }},
        {"paused", Need::Defaulted, [](ReplacementBatch& o, const Json& v, Family) { return read_bool(v, o.paused); }},
    }};

// shots is the second rule, the same position 1 that ShotListPacker accepts for it in array form.
const Rules<ProjectDraft> kProjectDraft{
    "struct ProjectDraft",
    {
        {"clip", Need::Required,
         [](ProjectDraft& o, const Json& v, Family f) { return read_into(kImportedClip, v, f, o.clip); }},
        {"shots", Need::Required,
         [](ProjectDraft& o, const Json& v, Family f) { return read_shot_list(v, f, o.shots); }},
        {"people", Need::Defaulted,
         [](ProjectDraft& o, const Json& v, Family f) { return read_record_list(kReplacementPerson, v, f, o.people); }},
        {"person", Need::Optional,
         [](ProjectDraft& o, const Json& v, Family) { return read_opt(v, o.person, read_text); }},
        {"depthVersion", Need::Optional,
         [](ProjectDraft& o, const Json& v, Family) { return read_opt(v, o.depth_version, read_uuid); }},
        {"duration", Need::Required, [](ProjectDraft& o, const Json& v, Family) { return read_u32(v, o.duration); }},
        {"submission", Need::Optional,
         [](ProjectDraft& o, const Json& v, Family f) { return read_into_opt(kSubmission, v, f, o.submission); }},
        {"task", Need::Optional,
         [](ProjectDraft& o, const Json& v, Family f) { return read_into_opt(kProjectTask, v, f, o.task); }},
        {"batch", Need::Optional,
         [](ProjectDraft& o, const Json& v, Family f) { return read_into_opt(kReplacementBatch, v, f, o.batch); }},
    }};

// ---- writers ------------------------------------------------------------------------------------

void write_opt_text(std::string& out, const std::optional<std::string>& text) {
  // An absent value is written as an explicit null rather than by leaving out the key.
  if (text)
    write_text(out, *text);
  else
    out += "null";
}

void write_opt_uuid(std::string& out, const std::optional<Uuid>& id) {
  if (id)
    write_uuid(out, *id);
  else
    out += "null";
}

// Writes the four corners as a flat array, e.g. [0.1,0.2,0.5,0.9].
void write_box(std::string& out, const std::array<double, 4>& box) {
  out += '[';
  for (std::size_t i = 0; i < box.size(); ++i) {
    if (i) out += ',';
    write_f64(out, box[i]);
  }
  out += ']';
}

// Each key() returns the buffer that the value is written into, and close() ends the object. The
// 32-bit fields are widened for write_u64.
void write_clip_into(std::string& out, const ImportedClip& clip) {
  ObjectWriter w(out);
  write_text(w.key("id"), clip.id);
  write_text(w.key("name"), clip.name);
  write_u64(w.key("frames"), clip.frames);
  write_u64(w.key("width"), clip.width);
  write_u64(w.key("height"), clip.height);
  write_list(w.key("cuts"), clip.cuts, [](std::string& o, std::uint32_t cut) { write_u64(o, cut); });
  w.close();
}

// track and automatic are left out when unset rather than written as null, so reading the text
// back leaves them unset.
void write_mark(std::string& out, const Mark& mark) {
  ObjectWriter w(out);
  write_u64(w.key("frame"), mark.frame);
  write_u64(w.key("person"), mark.person);
  if (mark.track) write_u64(w.key("track"), *mark.track);
  if (mark.automatic) write_bool(w.key("automatic"), *mark.automatic);
  write_box(w.key("box"), mark.box);
  w.close();
}

// Marks are always written as plain records; packing only ever happens while reading.
void write_shot(std::string& out, const ShotSelection& shot) {
  ObjectWriter w(out);
  write_u64(w.key("end"), shot.end);
  write_list(w.key("marks"), shot.marks, write_mark);
  w.close();
}

// id and characterId are always present, as null when unset.
void write_person_into(std::string& out, const ReplacementPerson& person) {
  ObjectWriter w(out);
  write_opt_uuid(w.key("id"), person.id);
  write_text(w.key("name"), person.name);
  write_opt_text(w.key("characterId"), person.character_id);
  w.close();
}

// matchSourceDuration is left out when unset.
void write_submission(std::string& out, const Submission& s) {
  ObjectWriter w(out);
  write_uuid(w.key("id"), s.id);
  write_u64(w.key("duration"), s.duration);
  write_u64(w.key("price"), s.price);
  if (s.match_source_duration) write_bool(w.key("matchSourceDuration"), *s.match_source_duration);
  w.close();
}

// error is written as null when unset, while the three optional task fields are left out.
void write_task(std::string& out, const ProjectTask& t) {
  ObjectWriter w(out);
  write_uuid(w.key("id"), t.id);
  write_text(w.key("status"), t.status);
  write_opt_text(w.key("error"), t.error);
  if (t.match_source_duration) write_bool(w.key("matchSourceDuration"), *t.match_source_duration);
  if (t.local_result) write_bool(w.key("localResult"), *t.local_result);
  if (t.result_frames) write_u64(w.key("resultFrames"), *t.result_frames);
  w.close();
}

// Writes the value with `write`, or null when there is none.
template <class T, class Write>
void write_or_null(std::string& out, const std::optional<T>& value, Write&& write) {
  if (value)
    write(out, *value);
  else
    out += "null";
}

// A missing request or task is written as null, not left out.
void write_segment(std::string& out, const ReplacementSegment& s) {
  ObjectWriter w(out);
  write_u64(w.key("start"), s.start);
  write_u64(w.key("end"), s.end);
  write_or_null(w.key("request"), s.request, write_submission);
  write_or_null(w.key("task"), s.task, write_task);
  write_opt_uuid(w.key("cachedTask"), s.cached_task);
  write_opt_text(w.key("error"), s.error);
  w.close();
}

// paused is always written, even when false.
void write_batch(std::string& out, const ReplacementBatch& b) {
  ObjectWriter w(out);
  write_uuid(w.key("id"), b.id);
  write_list(w.key("segments"), b.segments, write_segment);
  write_bool(w.key("paused"), b.paused);
  w.close();
}

// person is only written when set, and batch is left out when absent, while submission and task
// are written as null.
void write_draft_into(std::string& out, const ProjectDraft& d) {
  ObjectWriter w(out);
  write_clip_into(w.key("clip"), d.clip);
  write_list(w.key("shots"), d.shots, write_shot);
  write_list(w.key("people"), d.people, write_person_into);
  if (d.person) write_text(w.key("person"), *d.person);
  write_opt_uuid(w.key("depthVersion"), d.depth_version);
  write_u64(w.key("duration"), d.duration);
  write_or_null(w.key("submission"), d.submission, write_submission);
  write_or_null(w.key("task"), d.task, write_task);
  if (d.batch) write_batch(w.key("batch"), *d.batch);
  w.close();
}

}  // namespace

// ---- readers ------------------------------------------------------------------------------------

std::expected<ProjectDraft, std::string> read_project_draft(std::string_view text) {
  // The stored packer lets the parser pack shot lists as it reads; the value is then read with the
  // Stored rules.
  auto value = parse_stored(text, &kStoredShotPacking);
  if (!value) return std::unexpected(std::move(value).error());
  return read_record(kProjectDraft, *value, Family::Stored);
}

std::expected<ProjectDraft, std::string> project_draft_arg(const Json& value) {
  // The host has already parsed the value, packing it with project_draft_packing.
  return read_record(kProjectDraft, value, Family::Argument);
}

const ListPacker& project_draft_packing() { return kArgumentShotPacking; }

std::expected<std::vector<ShotSelection>, std::string> shot_selections_arg(const Json& value) {
  std::vector<ShotSelection> shots;
  // An engaged Fault carries the message that becomes the error.
  if (Fault bad = read_shot_list(value, Family::Argument, shots)) return std::unexpected(std::move(*bad));
  return shots;
}

const ListPacker& shot_selections_packing() { return kShotListArgumentPacking; }

std::expected<ImportedClip, std::string> read_imported_clip(std::string_view text) {
  // No packer is passed because a clip has no shot list.
  auto value = parse_stored(text);
  if (!value) return std::unexpected(std::move(value).error());
  return read_record(kImportedClip, *value, Family::Stored);
}

// Moving out of an optional leaves it engaged, which is why reset follows.
void migrate_legacy_person(ProjectDraft& draft) {
  std::optional<std::string> person = std::move(draft.person);
  draft.person.reset();
  // The name is only kept when people is empty, and it becomes a person without id or character.
  // Otherwise the legacy name is dropped.
  if (person && draft.people.empty()) draft.people.push_back(ReplacementPerson{std::nullopt, std::move(*person), {}});
}

// ---- writers ------------------------------------------------------------------------------------

std::string write_project_draft(const ProjectDraft& draft) {
  std::string out;
  // This only sizes capacity, with 64 bytes assumed per shot; the output is the same either way.
  out.reserve(256 + draft.shots.size() * 64);
  write_draft_into(out, draft);
  return out;
}

std::string write_imported_clip(const ImportedClip& clip) {
  std::string out;
  write_clip_into(out, clip);
  return out;
}

std::string write_replacement_people(const std::vector<ReplacementPerson>& people) {
  std::string out;
  write_list(out, people, write_person_into);
  return out;
}

std::string write_replacement_project_view(std::string_view name, const ProjectDraft* draft, bool source_available) {
  std::string out;
  ObjectWriter w(out);
  write_text(w.key("name"), name);
  // A null pointer yields "draft":null.
  if (draft)
    write_draft_into(w.key("draft"), *draft);
  else
    w.key("draft") += "null";
  write_bool(w.key("sourceAvailable"), source_available);
  w.close();
  return out;
}

std::string write_submit_result(std::string_view id, std::string_view status) {
  std::string out;
  ObjectWriter w(out);
  write_text(w.key("id"), id);
  write_text(w.key("status"), status);
  w.close();
  return out;
}

// Builds a generic Json value instead of text. track and automatic are included only when set, as
// in write_mark.
Json write_shot_selection(const ShotSelection& shot) {
  Json marks = Json::array();
  for (const Mark& m : shot.marks) {
    Json mark = {
        {"frame", m.frame}, {"person", m.person}, {"box", Json::array({m.box[0], m.box[1], m.box[2], m.box[3]})}};
    if (m.track) mark["track"] = *m.track;
    if (m.automatic) mark["automatic"] = *m.automatic;
    marks.push_back(std::move(mark));
  }
  return Json{{"end", shot.end}, {"marks", std::move(marks)}};
}

// ---- derived columns ----------------------------------------------------------------------------

std::string_view derive_project_status(const ProjectDraft& draft) {
  // With no task the caller's fallback is returned; any status other than "failed" or "completed"
  // counts as generating.
  const auto by_task = [&](std::string_view none) -> std::string_view {
    if (!draft.task) return none;
    if (draft.task->status == "failed") return "failed";
    if (draft.task->status == "completed") return "completed";
    return "generating";
  };
  // Examples: a paused batch with no task gives "failed", and with a completed task "completed"; a
  // running batch is "generating" whatever the task. With no batch, a submission gives
  // "generating", and with nothing set the result is "draft".
  if (draft.batch) return draft.batch->paused ? by_task("failed") : "generating";
  if (draft.submission) return "generating";
  return by_task("draft");
}

// Example: clip id "abc" gives "abc_cover.jpg".
std::string replacement_cover_key(std::string_view clip_id) { return std::string(clip_id) + "_cover.jpg"; }

}  // namespace drawlark::models
