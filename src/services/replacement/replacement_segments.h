// The results of a batch of segments: caching one finished segment as an aligned part file of the
// batch folder, and joining the parts (and the clip's own picture for windows never submitted)
// into one result video with the source clip's sound.
//
//   <clip folder>/batch-<batch id>/part-<task id>-v2.mp4   one cached segment, end - start frames
//   <clip folder>/batch-<batch id>/source-<start>-v2.mp4   the clip's own picture for a window
//   <clip folder>/batch-<batch id>/concat.txt              the list of the last assembly
//   <clip folder>/result-<result id>.mp4                   an assembled result
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "base/uuid_text.h"
#include "models/replacement_draft.h"

namespace drawlark {

struct WorkspaceSession;

// The stored document of the replacement project `project_id`: load_replacement_draft and
// decode_project_draft; a project without one "当前项目没有这条生成记录" (code not_found).
Result<models::ProjectDraft> load_draft_row(const WorkspaceSession& session, std::string_view project_id);

struct SegmentCacheRequest {
  std::string project_id;
  std::string batch_id;
  std::uint64_t index = 0;
  std::string token;
  std::optional<std::string> refresh_token;
};

// Downloads the completed task of segment `index` from the cloud service at `base` (none: the
// program's cloud_api_base()) and keeps it aligned to the segment's window as part-<task>-v2.mp4.
// A part already there (size above 0) is kept without any download. The file lock is let go
// during the download.
Result<void> cache_replacement_segment(const WorkspaceSession& session, const SegmentCacheRequest& request,
                                       std::optional<std::string> base = std::nullopt);

struct AssembleRequest {
  std::string project_id;
  std::string batch_id;
  std::string result_id;
  // One entry per segment: the task whose cached part serves that window, or none to leave it out.
  std::vector<std::optional<Uuid>> tasks;
};

// Joins the batch's parts into result-<result id>.mp4 and answers its frame count. Afterwards
// stale results of the clip folder and parts no segment names any more are removed.
Result<std::uint32_t> assemble_replacement_video(const WorkspaceSession& session, const AssembleRequest& request);

// The sound of the assembled windows (clip frames, end exclusive): consecutive parts share one.
struct AudioWindow {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool operator==(const AudioWindow&) const = default;
};

// The audio arguments of the join for `windows` (at least one): one window "-map 1:a:0? -af ...";
// several, when the source has sound, "-filter_complex <graph> -map [audio]", else none.
std::vector<std::string> assembly_audio_arguments(const std::vector<AudioWindow>& windows, bool source_has_audio);

// What follows FFmpeg's hardened start to join the parts of `concat_list` (video copied) with the
// source's sound over `windows` into `output`.
std::vector<std::string> assembly_arguments(const std::filesystem::path& concat_list,
                                            const std::filesystem::path& source,
                                            const std::vector<AudioWindow>& windows, bool source_has_audio,
                                            const std::filesystem::path& output);

}  // namespace drawlark
