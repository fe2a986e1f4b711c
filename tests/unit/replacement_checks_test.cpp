// The checks of a replacement document and its marks, and whether the grey preview on disk still
// belongs to a document's marks and people.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>

#include "models/replacement_records.h"
#include "services/replacement/replacement_checks.h"
#include "support/core_fixture.h"

namespace drawlark {
namespace {

using models::ImportedClip;
using models::Mark;
using models::ProjectDraft;
using models::ReplacementPerson;
using models::ReplacementSegment;
using models::ShotSelection;
using models::Submission;

const AppError kBadSelection = AppError::make("人物选择或镜头分界无效，请重新标记", "error");
const AppError kNoMark = AppError::make("请先框选需要更换的人物", "error");
const AppError kTooManyPeople = AppError::make("人物参考图最多 5 张", "invalid_image");
const AppError kBadDuration = AppError::make("视频换人项目的成片时长或报价无效", "error");
const AppError kBadBatch = AppError::make("长视频的生成记录无效，请重新导入视频", "error");

// Builds a clip with only the frame count varying, so each case changes nothing else about the
// clip.
ImportedClip clip_of(std::uint32_t frames) { return ImportedClip{"c", "a.mp4", frames, 640, 360, {}}; }

// The defaults give a valid mark: person 1, no track, and a box from 0.1 to 0.5 on both axes, so a
// case changes only the field it tests. The empty fourth field is the automatic flag, left unset.
Mark mark(std::uint32_t frame, std::uint64_t person = 1, std::optional<std::uint64_t> track = {},
          std::array<double, 4> box = {0.1, 0.1, 0.5, 0.5}) {
  return Mark{frame, person, track, {}, box};
}

ShotSelection shot(std::uint32_t end, std::vector<Mark> marks = {}) { return ShotSelection{end, std::move(marks)}; }

// Puts one mark on each of frames 0 to count-1, all for person 1 and without a track, so the
// frames rise and only the number of marks is tested.
std::vector<Mark> marks_on_frames(std::uint32_t count) {
  std::vector<Mark> out;
  for (std::uint32_t f = 0; f < count; ++f) out.push_back(mark(f));
  return out;
}

// Each case builds a clip of the given frame count and checks its shots against the given people
// count. The cases show the rules: at least 120 frames; at least one shot; at most five people;
// shot ends strictly rising and the last equal to the clip's frame count; at most 12 marks per
// shot; each mark's frame from the previous shot's end up to but not including its own end; a
// person from 1 up to the people count, or only person 1 when there are no people; tracks 1 to 5.
TEST(ReplacementShotChecks, EveryRuleOfTheShotsAndMarks) {
  struct Case {
    const char* why;
    std::uint32_t frames;
    std::vector<ShotSelection> shots;
    std::uint64_t people;
    bool ok;
  };
  // More cases show further rules: within one shot a track belongs to one person, but another shot
  // may reuse it; marks rise by frame, and on the same frame by track, with no repeated frame and
  // track; a box is at least 0.01 wide and high, lies within 0 to 1, has its corners in order and
  // holds no NaN.
  const std::vector<Case> cases = {
      {"120 frames in one shot", 120, {shot(120)}, 0, true},
      {"119 frames", 119, {shot(119)}, 0, false},
      {"no shot", 120, {}, 0, false},
      {"six people", 120, {shot(120)}, 6, false},
      {"five people", 120, {shot(120)}, 5, true},
      {"shots stop before the clip's end", 200, {shot(100), shot(199)}, 0, false},
      {"a shot past the clip's end", 200, {shot(100), shot(201)}, 0, false},
      {"a shot ending where the previous ended", 200, {shot(100), shot(100), shot(200)}, 0, false},
      {"12 marks in a shot", 120, {shot(120, marks_on_frames(12))}, 0, true},
      {"13 marks in a shot", 120, {shot(120, marks_on_frames(13))}, 0, false},
      {"a mark on the shot's end frame", 120, {shot(60, {mark(60)}), shot(120)}, 0, false},
      {"a mark before the shot's first frame", 120, {shot(60), shot(120, {mark(59)})}, 0, false},
      {"a mark on the shot's first frame", 120, {shot(60), shot(120, {mark(60)})}, 0, true},
      {"no people: person 1", 120, {shot(120, {mark(0, 1)})}, 0, true},
      {"no people: person 2", 120, {shot(120, {mark(0, 2)})}, 0, false},
      {"three people: person 3", 120, {shot(120, {mark(0, 3)})}, 3, true},
      {"three people: person 4", 120, {shot(120, {mark(0, 4)})}, 3, false},
      {"person 0", 120, {shot(120, {mark(0, 0, 1)})}, 1, false},
      {"track 5", 120, {shot(120, {mark(0, 1, 5)})}, 1, true},
      {"track 6", 120, {shot(120, {mark(0, 1, 6)})}, 1, false},
      {"track 0", 120, {shot(120, {mark(0, 1, 0)})}, 1, false},
      {"persons 1 and 2 without tracks", 120, {shot(120, {mark(0, 1), mark(0, 2)})}, 2, true},
      {"track 1 for person 2 after person 1 on track 1", 120, {shot(120, {mark(0, 1, 1), mark(5, 2, 1)})}, 2, false},
      {"the same in another shot", 120, {shot(60, {mark(0, 1, 1)}), shot(120, {mark(65, 2, 1)})}, 2, true},
      {"the same frame and track twice", 120, {shot(120, {mark(3, 1, 1), mark(3, 1, 1)})}, 1, false},
      {"the same frame, tracks 2 then 1", 120, {shot(120, {mark(3, 2, 2), mark(3, 1, 1)})}, 2, false},
      {"the same frame, tracks 1 then 2", 120, {shot(120, {mark(3, 1, 1), mark(3, 2, 2)})}, 2, true},
      {"an earlier frame after a later one", 120, {shot(120, {mark(9), mark(3)})}, 1, false},
      {"a box exactly 0.01 wide and high", 120, {shot(120, {mark(0, 1, {}, {0, 0, 0.01, 0.01})})}, 0, true},
      {"a box narrower than 0.01", 120, {shot(120, {mark(0, 1, {}, {0, 0, 0.0099, 0.5})})}, 0, false},
      {"a box lower than 0.01", 120, {shot(120, {mark(0, 1, {}, {0, 0, 0.5, 0.0099})})}, 0, false},
      {"a coordinate of 1.0", 120, {shot(120, {mark(0, 1, {}, {0, 0, 1.0, 1.0})})}, 0, true},
      {"a coordinate of 1.0001", 120, {shot(120, {mark(0, 1, {}, {0, 0, 1.0001, 1.0})})}, 0, false},
      {"a negative coordinate", 120, {shot(120, {mark(0, 1, {}, {-0.1, 0, 0.5, 0.5})})}, 0, false},
      {"corners swapped", 120, {shot(120, {mark(0, 1, {}, {0.5, 0.5, 0.1, 0.1})})}, 0, false},
      {"not a number", 120, {shot(120, {mark(0, 1, {}, {std::nan(""), 0, 0.5, 0.5})})}, 0, false},
  };
  // Every failing case expects the same error, so the check does not report which rule failed.
  for (const Case& c : cases) {
    auto r = check_shot_selections(clip_of(c.frames), c.shots, c.people);
    EXPECT_EQ(r.has_value(), c.ok) << c.why;
    if (!r) {
      EXPECT_EQ(r.error(), kBadSelection) << c.why;
    }
  }
}

// Valid shots with no mark in any shot give the missing-mark error. A clip of 119 frames gives the
// selection error instead, so the shot rules are checked first. One mark on frame 61 of the second
// shot is enough to pass.
TEST(ReplacementShotChecks, MarkedPersonRequiredAfterTheShotRules) {
  EXPECT_EQ(require_marked_person(clip_of(120), {shot(60), shot(120)}, 1).error(), kNoMark);
  EXPECT_EQ(require_marked_person(clip_of(119), {shot(119)}, 1).error(), kBadSelection) << "the shot rules come first";
  EXPECT_TRUE(require_marked_person(clip_of(120), {shot(60), shot(120, {mark(61)})}, 1));
}

// A long clip's document: people, shots and duration valid; the batch as given.
struct Plan {
  std::uint32_t frames;
  std::vector<ShotSelection> shots;
};

// Each request gets a fresh random id unless one is passed in, so two requests share an id only
// where a case passes the same one. The price defaults to 10.
Submission request(std::uint32_t duration, std::uint32_t price = 10, std::optional<Uuid> id = {}) {
  return Submission{id.value_or(Uuid::random_v4()), duration, price, {}};
}

// A segment covers frames from start to end. Its request is left empty unless given, and its
// remaining fields stay empty.
ReplacementSegment segment(std::uint32_t start, std::uint32_t end, std::optional<Submission> req = {}) {
  return ReplacementSegment{start, end, std::move(req), {}, {}, {}};
}

// The draft's duration is 10, which lies inside the accepted range of 5 to 15. A batch is attached
// only when segments are passed, with a fresh id each time.
ProjectDraft draft_of(const Plan& plan, std::optional<std::vector<ReplacementSegment>> segments = {}) {
  ProjectDraft d;
  d.clip = clip_of(plan.frames);
  d.shots = plan.shots;
  d.duration = 10;
  if (segments) d.batch = models::ReplacementBatch{Uuid::random_v4(), *segments, false};
  return d;
}

// Six people give the people error even though the shots are cleared, so the people count is
// checked before the shots. The marks are then checked against the draft's own people count. A
// submission must match the draft's duration and have a non-zero price.
TEST(ReplacementDraftValidation, PeopleDurationAndSubmission) {
  const Plan plain{120, {shot(120, {mark(0)})}};
  struct Case {
    const char* why;
    std::function<void(ProjectDraft&)> change;
    std::optional<AppError> error;
  };
  const std::vector<Case> cases = {
      {"valid", [](ProjectDraft&) {}, std::nullopt},
      {"five people",
       [](ProjectDraft& d) {
         d.people.assign(5, ReplacementPerson{{}, "p", {}});
       },
       std::nullopt},
      {"six people, before the shots are looked at",
       [](ProjectDraft& d) {
         d.people.assign(6, ReplacementPerson{{}, "p", {}});
         d.shots.clear();
       },
       kTooManyPeople},
      {"the shot check with the people count", [](ProjectDraft& d) { d.shots[0].marks[0].person = 2; }, kBadSelection},
      {"two people allow person 2",
       [](ProjectDraft& d) {
         d.people.assign(2, ReplacementPerson{{}, "p", {}});
         d.shots[0].marks[0].person = 2;
       },
       std::nullopt},
      {"duration 5", [](ProjectDraft& d) { d.duration = 5; }, std::nullopt},
      {"duration 15", [](ProjectDraft& d) { d.duration = 15; }, std::nullopt},
      {"duration 4", [](ProjectDraft& d) { d.duration = 4; }, kBadDuration},
      {"duration 16", [](ProjectDraft& d) { d.duration = 16; }, kBadDuration},
      {"a submission of the same duration", [](ProjectDraft& d) { d.submission = request(10); }, std::nullopt},
      {"a submission of another duration", [](ProjectDraft& d) { d.submission = request(9); }, kBadDuration},
      {"a submission priced 0", [](ProjectDraft& d) { d.submission = request(10, 0); }, kBadDuration},
  };
  for (const Case& c : cases) {
    // Every case starts from a fresh draft, so no change carries over into the next case.
    ProjectDraft d = draft_of(plain);
    c.change(d);
    auto r = validate_project_draft(d);
    if (!c.error) {
      // The message after EXPECT_TRUE is only built when the check fails, so r.error() is read
      // only when r holds an error.
      EXPECT_TRUE(r) << c.why << ": " << r.error().message;
      continue;
    }
    // ASSERT_FALSE ends the whole test on failure, so r.error() is never read from a result that
    // holds a value.
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error(), *c.error) << c.why;
  }
}

// The cases pair each segment's frame span with an exact request duration: 200 frames with 9, 161
// with 7, 360 with 15, 140 with 6, 50 with 5 and 350 with 15. Giving 8 for 200 frames or 5 for 140
// is refused. A segment ends at a shot end within its reach. Only the 500-frame clip, with no shot
// end before frame 500, is cut inside a shot, at 360.
TEST(ReplacementDraftValidation, BatchPlans) {
  const Plan p361{361, {shot(200, {mark(0)}), shot(361, {mark(200)})}};
  const Plan p500{500, {shot(500, {mark(0)})}};
  const Plan p400{400, {shot(50, {mark(0)}), shot(400, {mark(60)})}};
  const Plan p400_second_marked{400, {shot(50), shot(400, {mark(60)})}};
  const Plan p360{360, {shot(360, {mark(0)})}};
  const Plan p400_unmarked{400, {shot(50), shot(400)}};
  // One id reused by both requests of the shared-id case. Every other request gets its own random
  // id.
  const Uuid same = Uuid::random_v4();
  struct Case {
    const char* why;
    Plan plan;
    std::vector<ReplacementSegment> segments;
    std::function<void(ProjectDraft&)> change;
    bool ok;
  };
  // The change for cases whose plan and segments alone are under test.
  const auto none = [](ProjectDraft&) {};
  // Each segment that holds marks needs a request. An unmarked one must carry no request, task or
  // cached task. Segments start at 0 and end exactly at the clip's last frame, with no empty one
  // after it. Request ids must differ, prices must be non-zero, a batch may not sit beside a
  // submission, and a 360-frame clip takes no batch.
  const std::vector<Case> cases = {
      {"361 frames, shots 200 and 361", p361, {segment(0, 200, request(9)), segment(200, 361, request(7))}, none, true},
      {"361 frames with a wrong duration",
       p361,
       {segment(0, 200, request(8)), segment(200, 361, request(7))},
       none,
       false},
      {"361 frames cut inside a shot", p361, {segment(0, 180, request(8)), segment(180, 361, request(8))}, none, false},
      {"500 frames in one shot", p500, {segment(0, 360, request(15)), segment(360, 500, request(6))}, none, true},
      {"500 frames with the second request lasting 5",
       p500,
       {segment(0, 360, request(15)), segment(360, 500, request(5))},
       none,
       false},
      {"400 frames, shots 50 and 400", p400, {segment(0, 50, request(5)), segment(50, 400, request(15))}, none, true},
      {"400 frames, the window may not skip the first shot end",
       p400,
       {segment(0, 360, request(15)), segment(360, 400, request(5))},
       none,
       false},
      {"an unmarked segment has no request",
       p400_second_marked,
       {segment(0, 50), segment(50, 400, request(15))},
       none,
       true},
      {"an unmarked segment with a request",
       p400_second_marked,
       {segment(0, 50, request(5)), segment(50, 400, request(15))},
       none,
       false},
      {"a marked segment without a request", p400, {segment(0, 50), segment(50, 400, request(15))}, none, false},
      {"an unmarked segment with a task",
       p400_second_marked,
       {segment(0, 50), segment(50, 400, request(15))},
       [](ProjectDraft& d) {
         // A queued task placed on the unmarked first segment, which must make the batch invalid.
         d.batch->segments[0].task = models::ProjectTask{Uuid::random_v4(), "queued", {}, {}, {}, {}};
       },
       false},
      {"an unmarked segment with a cached task",
       p400_second_marked,
       {segment(0, 50), segment(50, 400, request(15))},
       [](ProjectDraft& d) { d.batch->segments[0].cached_task = Uuid::random_v4(); },
       false},
      {"a request priced 0", p500, {segment(0, 360, request(15, 0)), segment(360, 500, request(6))}, none, false},
      {"two requests share an id",
       p500,
       {segment(0, 360, request(15, 10, same)), segment(360, 500, request(6, 10, same))},
       none,
       false},
      {"a batch on a 360-frame clip", p360, {segment(0, 360, request(15))}, none, false},
      {"a batch beside a submission",
       p500,
       {segment(0, 360, request(15)), segment(360, 500, request(6))},
       [](ProjectDraft& d) { d.submission = request(10); },
       false},
      {"the first segment starts at 1",
       p500,
       {segment(1, 360, request(15)), segment(360, 500, request(6))},
       none,
       false},
      {"segments stop before the clip's end", p500, {segment(0, 360, request(15))}, none, false},
      {"a segment after the clip's end",
       p500,
       {segment(0, 360, request(15)), segment(360, 500, request(6)), segment(500, 500)},
       none,
       false},
      {"no segments", p500, {}, none, false},
      {"no shot marked: no request anywhere", p400_unmarked, {segment(0, 50), segment(50, 400)}, none, false},
  };
  for (const Case& c : cases) {
    // The batch is built from the plan and segments first. The change is applied after, so it can
    // reach into d.batch.
    ProjectDraft d = draft_of(c.plan, c.segments);
    c.change(d);
    auto r = validate_project_draft(d);
    EXPECT_EQ(r.has_value(), c.ok) << c.why;
    if (!r) {
      // Every batch failure expects the same error, whichever rule is broken.
      EXPECT_EQ(r.error(), kBadBatch) << c.why;
    }
  }
}

// The keys come out in sorted order, numbered is written as false, and whole-number box values are
// printed with ".0". A shot without marks is written with an empty list.
TEST(ReplacementSelectionFile, WrittenWithSortedKeys) {
  const std::vector<ShotSelection> shots = {shot(60, {Mark{3, 2, 1, false, {0, 0.25, 1, 1}}}), shot(120)};
  EXPECT_EQ(
      models::write_selection_file(shots, 2),
      R"({"numbered":false,"personCount":2,"shots":[{"end":60,"marks":[{"automatic":false,"box":[0.0,0.25,1.0,1.0],"frame":3,"person":2,"track":1}]},{"end":120,"marks":[]}]})");
}

TEST(ReplacementSelectionFile, CurrentOnlyForTheDocumentsMarksAndPeople) {
  const std::vector<ShotSelection> shots = {shot(60, {mark(3, 1)}), shot(120, {mark(70, 2, 2)})};
  // Differs only in its automatic flag, which the currency check must ignore.
  std::vector<ShotSelection> automatic = shots;
  automatic[0].marks[0].automatic = true;
  // Differs only in one box coordinate, which must make the file stale.
  std::vector<ShotSelection> moved = shots;
  moved[1].marks[0].box[2] = 0.6;
  std::vector<ShotSelection> one_person = {shot(60, {mark(3, 1)}), shot(120)};
  // Builds the older file form: a bare JSON array of shots with no wrapping object, no people
  // count and no numbered flag.
  const std::string bare = [&] {
    std::string out = "[";
    for (std::size_t i = 0; i < one_person.size(); ++i)
      out += (i ? "," : "") + models::write_shot_selection(one_person[i]).dump();
    return out + "]";
  }();
  struct Case {
    const char* why;
    std::string file;
    // A reference is enough here, since the vectors it points to are declared before the cases and
    // outlive the loop.
    const std::vector<ShotSelection>& document;
    std::uint64_t people;
    bool current;
  };
  // The cases show the rules: a people count of 0 and one of 1 count as equal, but other counts
  // must match. numbered must be the boolean false, so a missing flag or 0 fails. The bare list is
  // current for 0 or 1 people only. Text that is not a JSON object, or not JSON at all, reads as
  // not current rather than raising an error.
  const std::vector<Case> cases = {
      {"written for these marks and people", models::write_selection_file(shots, 2), shots, 2, true},
      {"only the automatic flags differ", models::write_selection_file(automatic, 2), shots, 2, true},
      {"another box", models::write_selection_file(moved, 2), shots, 2, false},
      {"another people count with two people", models::write_selection_file(shots, 3), shots, 2, false},
      {"the file counted two, the document one", models::write_selection_file(one_person, 2), one_person, 1, false},
      {"counts of 0 and 1 are not compared", models::write_selection_file(one_person, 0), one_person, 1, true},
      {"numbered true", R"({"numbered":true,"personCount":2,"shots":[]})", shots, 2, false},
      {"numbered missing", R"({"personCount":1,"shots":[]})", one_person, 1, false},
      {"numbered 0", R"({"numbered":0,"personCount":1,"shots":[]})", one_person, 1, false},
      {"an older bare list with one person", bare, one_person, 1, true},
      {"an older bare list with no person", bare, one_person, 0, true},
      {"an older bare list with two people", bare, one_person, 2, false},
      {"an older bare list of other marks", bare, shots, 1, false},
      {"not JSON", "{", shots, 2, false},
      {"a number", "5", shots, 2, false},
  };
  for (const Case& c : cases) EXPECT_EQ(selection_text_is_current(c.file, c.document, c.people), c.current) << c.why;

  // The directory form reads selection.json inside the given directory. When that file is missing,
  // it gives false.
  drawlark::testing::TempDir dir;
  EXPECT_FALSE(selection_is_current(dir.path(), shots, 2)) << "no selection.json";
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before the next check reads it.
  std::ofstream(dir.path() / "selection.json") << models::write_selection_file(shots, 2);
  EXPECT_TRUE(selection_is_current(dir.path(), shots, 2));
  // The same file judged against the moved box is stale, so the directory form compares the marks
  // just as the text form does.
  EXPECT_FALSE(selection_is_current(dir.path(), moved, 2));
}

}  // namespace
}  // namespace drawlark
