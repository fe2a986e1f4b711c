// The document of a replacement project: the imported clip, its shots with the boxes that mark the
// people to replace, the new people, the current grey preview and the state of cloud generation
// (single submission, task, batch of segments). Read from stored text or from a command argument,
// in object or array form; written as compact JSON in declaration order.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "base/list_packing.h"
#include "base/uuid_text.h"

namespace drawlark::models {

// The imported source video. `id` names its folder; any text is accepted here, the commands that
// use it require a UUID. Read from an object only.
struct ImportedClip {
  std::string id;
  std::string name;
  std::uint32_t frames = 0;  // at 24 frames a second
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> cuts;  // frames where the shot changes

  bool operator==(const ImportedClip&) const = default;
};

// One box drawn on one frame around a person of the source video.
struct Mark {
  std::uint32_t frame = 0;
  std::uint64_t person = 1;            // the replacement person, from 1
  std::optional<std::uint64_t> track;  // none: the same number as person
  std::optional<bool> automatic;       // the person number was assigned automatically
  std::array<double, 4> box{};         // x0, y0, x1, y1 as fractions of the frame

  bool operator==(const Mark&) const = default;
};

// One shot: frames [end of the previous shot, end).
struct ShotSelection {
  std::uint32_t end = 0;
  std::vector<Mark> marks;

  bool operator==(const ShotSelection&) const = default;
};

struct ReplacementPerson {
  std::optional<Uuid> id;  // names person-<id>.jpg; none for a legacy document's person.jpg
  std::string name;
  std::optional<std::string> character_id;  // the saved character it was made from

  bool operator==(const ReplacementPerson&) const = default;
};

// A request to the cloud replacement service.
struct Submission {
  Uuid id;
  std::uint32_t duration = 0;  // seconds
  std::uint32_t price = 0;
  std::optional<bool> match_source_duration;

  bool operator==(const Submission&) const = default;
};

// The task whose result belongs to the project or to a segment.
struct ProjectTask {
  Uuid id;
  std::string status;
  std::optional<std::string> error;
  std::optional<bool> match_source_duration;
  std::optional<bool> local_result;  // assembled locally from a batch
  std::optional<std::uint32_t> result_frames;

  bool operator==(const ProjectTask&) const = default;
};

// One window [start, end) of a batch.
struct ReplacementSegment {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::optional<Submission> request;
  std::optional<ProjectTask> task;
  std::optional<Uuid> cached_task;  // part-<id>-v2.mp4 of the batch folder
  std::optional<std::string> error;

  bool operator==(const ReplacementSegment&) const = default;
};

// The segment-by-segment generation of a long clip.
struct ReplacementBatch {
  Uuid id;  // names batch-<id>
  std::vector<ReplacementSegment> segments;
  bool paused = false;  // the user paused it

  bool operator==(const ReplacementBatch&) const = default;
};

struct ProjectDraft {
  ImportedClip clip;
  std::vector<ShotSelection> shots;
  std::vector<ReplacementPerson> people;  // person 1 first
  std::optional<std::string> person;      // legacy single person's name; moved into people on decoding
  std::optional<Uuid> depth_version;      // the grey preview that belongs to the current marks
  std::uint32_t duration = 0;             // seconds asked of a single submission
  std::optional<Submission> submission;   // the pending single submission
  std::optional<ProjectTask> task;        // the project's current result
  std::optional<ReplacementBatch> batch;

  bool operator==(const ProjectDraft&) const = default;
};

// ---- readers ------------------------------------------------------------------------------------

// The stored text: one JSON value (object or array form) with only spaces, tabs, CR and LF around
// it, nested less than 128 levels, no key of a record given twice. The error is the reader's
// description ("missing field `clip`"), for logs and tests only.
std::expected<ProjectDraft, std::string> read_project_draft(std::string_view text);

// The `draft` argument of a command, already parsed: an array or an object, else
// "invalid type: …, expected struct ProjectDraft".
std::expected<ProjectDraft, std::string> project_draft_arg(const Json& value);
// The lists of a `draft` argument that the host packs as it reads the body (its shots), for
// project_draft_arg.
const ListPacker& project_draft_packing();
// A whole `shots` argument, packed or not, each element read as a ShotSelection record; and the
// packing of such a list that the host applies as it reads the body.
std::expected<std::vector<ShotSelection>, std::string> shot_selections_arg(const Json& value);
const ListPacker& shot_selections_packing();

// An ImportedClip from text (the import's clip.json); the same rules as inside the document.
std::expected<ImportedClip, std::string> read_imported_clip(std::string_view text);

// Moves a legacy `person` into an empty `people` list (as a person without ids) and drops it.
void migrate_legacy_person(ProjectDraft& draft);

// ---- writers ------------------------------------------------------------------------------------

std::string write_project_draft(const ProjectDraft& draft);
std::string write_imported_clip(const ImportedClip& clip);
// A JSON array of people, each as in the document (the answer of the people selection).
std::string write_replacement_people(const std::vector<ReplacementPerson>& people);
// The answer of get_replacement_project: name, draft (null when none), sourceAvailable.
std::string write_replacement_project_view(std::string_view name, const ProjectDraft* draft, bool source_available);
// The answer of a submission: id, status.
std::string write_submit_result(std::string_view id, std::string_view status);

// A shot as a generic JSON object (keys in ascending order when dumped), `automatic` included when
// set; for selection.json.
Json write_shot_selection(const ShotSelection& shot);

// ---- derived columns ----------------------------------------------------------------------------

// "draft", "generating", "completed" or "failed", from batch, submission and task.
std::string_view derive_project_status(const ProjectDraft& draft);

// The cover's asset key "<clip id>_cover.jpg", for a clip folder that holds cover.jpg.
std::string replacement_cover_key(std::string_view clip_id);

}  // namespace drawlark::models
