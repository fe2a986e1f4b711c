/*
 * Checks a replacement document before it is adopted or saved, and decides whether a preview's
 * selection.json still matches a document. shots_fit walks the shots in order, each covering the
 * frames from the previous shot's end up to its own end, and checks every mark through mark_fits.
 * batch_fits then replays the segment plan against those shot ends, so validate_project_draft runs
 * it only after the shot check has passed. selection_text_is_current parses the file, checks its
 * form and people count, and compares its shots with the document's shots written out again, with
 * "automatic" dropped from marks on both sides.
 */
#include "services/replacement/replacement_checks.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unordered_set>

#include "base/json_errors.h"
#include "base/uuid_text.h"
#include "models/replacement_records.h"
#include "services/replacement/replacement_folders.h"

namespace drawlark {
namespace {

using models::ImportedClip;
using models::Mark;
using models::ProjectDraft;
using models::ShotSelection;

constexpr std::uint64_t kMaxPeople = 5;
constexpr std::uint32_t kMinClipFrames = 120;
constexpr std::size_t kMaxMarksPerShot = 12;
// Also sizes the per-shot track table in shots_fit: mark_fits keeps every track within 1..5 before
// it is used there as an index.
constexpr std::uint64_t kMaxTrack = 5;
constexpr double kMinBoxSide = 0.01;
constexpr std::uint32_t kMinDuration = 5;
constexpr std::uint32_t kMaxDuration = 15;
constexpr std::uint32_t kSegmentFrames = 360;  // a batch only for longer clips; windows of at most this
// Turns a segment's frame count into whole seconds, rounded up, for the duration its request must
// carry.
constexpr std::uint32_t kFramesPerSecond = 24;

constexpr std::string_view kBadSelection = "人物选择或镜头分界无效，请重新标记";
constexpr std::string_view kNoMark = "请先框选需要更换的人物";
constexpr std::string_view kTooManyPeople = "人物参考图最多 5 张";
constexpr std::string_view kBadDuration = "视频换人项目的成片时长或报价无效";
constexpr std::string_view kBadBatch = "长视频的生成记录无效，请重新导入视频";

bool in_unit(double v) { return v >= 0.0 && v <= 1.0; }  // false for a value that is not a number

// A mark must sit in [start, end), name a person from 1 up to people, and use a track (its person
// when unset) from 1 to 5. Its box needs four coordinates in [0, 1], at least 0.01 wide and tall:
// x0 0.2 and x1 0.205 fails.
bool mark_fits(const Mark& mark, std::uint32_t start, std::uint32_t end, std::uint64_t people) {
  if (mark.frame < start || mark.frame >= end) return false;
  // With people at zero, person 1 is still accepted.
  if (mark.person < 1 || mark.person > std::max<std::uint64_t>(people, 1)) return false;
  const std::uint64_t track = mark.track.value_or(mark.person);
  if (track < 1 || track > kMaxTrack) return false;
  if (!std::ranges::all_of(mark.box, in_unit)) return false;
  const auto& [x0, y0, x1, y1] = mark.box;
  return x1 - x0 >= kMinBoxSide && y1 - y0 >= kMinBoxSide;
}

bool shots_fit(const ImportedClip& clip, const std::vector<ShotSelection>& shots, std::uint64_t people) {
  // Shot ends must strictly increase, so each shot takes at least one frame and there can be no
  // more shots than frames.
  if (people > kMaxPeople || shots.empty() || clip.frames < kMinClipFrames || shots.size() > clip.frames) return false;
  std::uint32_t previous_end = 0;
  for (const ShotSelection& shot : shots) {
    if (shot.end <= previous_end || shot.end > clip.frames) return false;
    if (shot.marks.size() > kMaxMarksPerShot) return false;
    std::array<std::uint64_t, kMaxTrack> slots{};  // the person of each track in this shot; 0: unused
    const Mark* before = nullptr;
    for (const Mark& mark : shot.marks) {
      if (!mark_fits(mark, previous_end, shot.end, people)) return false;
      const std::uint64_t track = mark.track.value_or(mark.person);
      if (before) {
        const std::uint64_t before_track = before->track.value_or(before->person);
        // Marks must be sorted by (frame, track) with no repeats: (10, 2) may follow (10, 1), but
        // (10, 1) may not follow (10, 2) or itself.
        if (std::pair(mark.frame, track) <= std::pair(before->frame, before_track)) return false;
      }
      std::uint64_t& slot = slots[track - 1];
      // Within one shot a track stays with one person: track 3 used for person 1 and then person 2
      // fails.
      if (slot != 0 && slot != mark.person) return false;
      slot = mark.person;
      before = &mark;
    }
    previous_end = shot.end;
  }
  // The last shot must end exactly at the clip's last frame.
  return previous_end == clip.frames;
}

// The segment plan of a batch against the clip's shots (which have passed the shot check).
bool batch_fits(const ProjectDraft& draft) {
  const auto& batch = *draft.batch;
  const std::uint32_t frames = draft.clip.frames;
  // A batch only goes with clips longer than one window and never alongside a single pending
  // submission.
  if (draft.submission || frames <= kSegmentFrames) return false;
  std::vector<std::uint32_t> ends;
  ends.reserve(draft.shots.size());
  for (const ShotSelection& shot : draft.shots) ends.push_back(shot.end);

  std::unordered_set<Uuid, UuidHash> request_ids;
  std::uint32_t s = 0;
  bool any_request = false;
  for (const auto& segment : batch.segments) {
    const std::uint32_t window_end =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{s} + kSegmentFrames, frames));
    // The last shot end inside (s, window_end], else the window's end.
    std::uint32_t boundary = window_end;
    auto after = std::ranges::upper_bound(ends, window_end);
    // With ends {100, 300, 500, 800} and 800 frames, the segments must be [0, 300), [300, 500) and
    // [500, 800). Each cut is the last shot end inside its 360-frame window.
    if (after != ends.begin() && *std::prev(after) > s) boundary = *std::prev(after);
    if (segment.start != s || segment.end <= s || segment.end != boundary) return false;
    const std::uint32_t needed =
        std::max<std::uint32_t>(kMinDuration, (boundary - s + kFramesPerSecond - 1) / kFramesPerSecond);
    // Shot i covers [end of shot i-1, end of shot i): the shots overlapping [s, boundary) start at the
    // first shot ending after s.
    bool marked = false;
    for (auto it = std::ranges::upper_bound(ends, s); it != ends.end() && !marked; ++it) {
      const std::size_t i = static_cast<std::size_t>(it - ends.begin());
      const std::uint32_t shot_start = i == 0 ? 0 : ends[i - 1];
      if (shot_start >= boundary) break;
      marked = !draft.shots[i].marks.empty();
    }
    // A segment carries a request exactly when one of its overlapping shots has a mark. An
    // unmarked segment may hold no task either.
    if (marked != segment.request.has_value()) return false;
    if (segment.request) {
      const auto& request = *segment.request;
      if (request.price == 0 || request.duration != needed) return false;
      // Request ids must not repeat across segments.
      if (!request_ids.insert(request.id).second) return false;
      any_request = true;
    } else if (segment.task || segment.cached_task) {
      return false;
    }
    s = segment.end;
  }
  // Segments must reach the clip's end, and at least one must ask for generation.
  return s == frames && any_request;
}

// Copies the shots unchanged, except that each mark object loses its "automatic" key.
std::vector<Json> shots_without_automatic(const Json& shots) {
  std::vector<Json> out;
  for (Json shot : shots) {
    if (shot.is_object()) {
      auto marks = shot.find("marks");
      if (marks != shot.end() && marks->is_array())
        for (Json& mark : *marks)
          if (mark.is_object()) mark.erase("automatic");
    }
    out.push_back(std::move(shot));
  }
  return out;
}

}  // namespace

Result<void> check_shot_selections(const ImportedClip& clip, const std::vector<ShotSelection>& shots,
                                   std::uint64_t people_count) {
  if (!shots_fit(clip, shots, people_count)) return fail(kBadSelection, ErrorCode::Error);
  return {};
}

Result<void> require_marked_person(const ImportedClip& clip, const std::vector<ShotSelection>& shots,
                                   std::uint64_t people_count) {
  TRY(check_shot_selections(clip, shots, people_count));
  if (std::ranges::none_of(shots, [](const ShotSelection& shot) { return !shot.marks.empty(); }))
    return fail(kNoMark, ErrorCode::Error);
  return {};
}

Result<void> validate_project_draft(const ProjectDraft& draft) {
  // Too many people is reported here with the image code, before the shot check could reject it
  // with the selection message.
  if (draft.people.size() > kMaxPeople) return fail(kTooManyPeople, ErrorCode::InvalidImage);
  TRY(check_shot_selections(draft.clip, draft.shots, draft.people.size()));
  if (draft.duration < kMinDuration || draft.duration > kMaxDuration) return fail(kBadDuration, ErrorCode::Error);
  // A pending submission must ask for the document's own duration and carry a nonzero price.
  if (draft.submission && (draft.submission->duration != draft.duration || draft.submission->price == 0))
    return fail(kBadDuration, ErrorCode::Error);
  if (!draft.batch) return {};
  if (!batch_fits(draft)) return fail(kBadBatch, ErrorCode::Error);
  return {};
}

bool selection_text_is_current(std::string_view text, const std::vector<ShotSelection>& shots,
                               std::uint64_t people_count) {
  const auto read = parse_json_bounded(text);
  if (!read) return false;
  const Json& file = *read;
  const Json* file_shots = nullptr;
  std::optional<std::uint64_t> file_people;
  if (file.is_object()) {
    auto numbered = file.find("numbered");
    // The object form is accepted only when "numbered" is present and exactly false.
    if (numbered == file.end() || *numbered != Json(false)) return false;
    auto found = file.find("shots");
    if (found == file.end() || !found->is_array()) return false;
    file_shots = &*found;
    auto count = file.find("personCount");
    if (count == file.end() || !count->is_number_unsigned()) return false;
    file_people = count->get<std::uint64_t>();
  } else if (file.is_array()) {
    // A bare list carries no people count, so it is accepted only for fewer than two people.
    if (people_count >= 2) return false;
    file_shots = &file;
  } else {
    return false;
  }
  // File personCount 3 against a document of 1 fails. Counts 1 and 0 pass, since neither side
  // reaches two.
  if ((people_count >= 2 || file_people.value_or(0) >= 2) && file_people != people_count) return false;

  Json document = Json::array();
  for (const ShotSelection& shot : shots) document.push_back(models::write_shot_selection(shot));
  return shots_without_automatic(*file_shots) == shots_without_automatic(document);
}

bool selection_is_current(const std::filesystem::path& clip_dir, const std::vector<ShotSelection>& shots,
                          std::uint64_t people_count) {
  const std::optional<std::string> text = read_clip_file_if_there(clip_dir / "selection.json");
  return text && selection_text_is_current(*text, shots, people_count);
}

}  // namespace drawlark
