// The small records a replacement project exchanges with the local model worker, the image upload
// service and the cloud replacement service, several of them kept as files of a clip folder. Each
// text reader takes the whole text (only spaces, tabs, CR and LF after the record); the error is the
// reader's description, never shown to the user.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/app_error.h"
#include "base/uuid_text.h"
#include "models/replacement_draft.h"

namespace drawlark::models {

// What the worker's analyze step finds; clip.json read where the id and name are not needed.
struct Clip {
  std::uint32_t frames = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> cuts;

  bool operator==(const Clip&) const = default;
};
std::expected<Clip, std::string> read_clip(std::string_view text);

// One progress line of the worker.
struct Progress {
  std::string stage;
  std::uint32_t frames = 0;
  std::uint32_t total = 0;

  bool operator==(const Progress&) const = default;
};
std::expected<Progress, std::string> read_progress(std::string_view line);
std::string write_progress(const Progress& progress);  // the event payload: stage, frames, total

// Where a marked person was found: one entry of track-positions.json.
struct TrackedPosition {
  std::uint32_t frame = 0;
  std::uint64_t track = 0;
  std::uint32_t x = 0;  // percent of the width
  std::uint32_t y = 0;  // percent of the height

  bool operator==(const TrackedPosition&) const = default;
};
// The file is a JSON array (only an array); an empty one is valid.
std::expected<std::vector<TrackedPosition>, std::string> read_tracked_positions(std::string_view text);

// runtime.json of the model package.
struct RuntimeManifest {
  std::string revision;
  std::string target;

  bool operator==(const RuntimeManifest&) const = default;
};
std::expected<RuntimeManifest, std::string> read_runtime_manifest(std::string_view text);

// selection.json: {"numbered":false,"personCount":N,"shots":[...]} with the keys of every object in
// ascending order, the shots written as the shot writer writes them.
std::string write_selection_file(const std::vector<ShotSelection>& shots, std::uint64_t person_count);

// The uploaded person images of one submission request (person-upload.json, upload-<id>.json).
struct PersonUploadUrls {
  std::vector<std::string> urls;  // Multiple: one address per image
};
struct LegacyPersonUploadUrl {
  std::string url;  // Legacy: the single image of an older one-person upload
};
struct PersonUpload {
  Uuid request_id;
  std::variant<PersonUploadUrls, LegacyPersonUploadUrl> images;
};
// Read from an object only: request_id, then `urls` (a list of texts) or else `url` (a text).
std::expected<PersonUpload, std::string> read_person_upload(std::string_view text);
std::string write_person_upload(const PersonUpload& upload);

// The body of the image upload service's answer.
struct MxapiUploadData {
  std::string url;

  bool operator==(const MxapiUploadData&) const = default;
};
struct MxapiUploadResponse {
  std::uint16_t code = 0;
  std::optional<MxapiUploadData> data;

  bool operator==(const MxapiUploadResponse&) const = default;
};
std::expected<MxapiUploadResponse, std::string> read_mxapi_upload_response(std::string_view text);

// The cloud service's answer to a replacement submission.
struct Started {
  std::string id;
  std::string status;

  bool operator==(const Started&) const = default;
};
std::expected<Started, std::string> read_started(std::string_view text);

// The role cues of a submission: where each new person is placed, per stretch of a shot.
struct RoleCueTarget {
  std::uint64_t image = 0;  // the person's number, from 1
  std::uint32_t frame = 0;  // counted from the submitted clip's first frame
  std::uint32_t x = 0;
  std::uint32_t y = 0;
};
struct RoleCueWindow {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::vector<RoleCueTarget> targets;
};
std::string write_role_cues(const std::vector<RoleCueWindow>& windows);

}  // namespace drawlark::models
