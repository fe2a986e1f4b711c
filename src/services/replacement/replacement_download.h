// The result of a single submission: the cloud task's video with the source clip's sound, kept as
// result.mp4 of the clip folder beside the marker result-task that names its task.
//
//   <clip folder>/.download-<16 hex digits>.mp4   the downloaded video, while the command runs
//   <clip folder>/.tmpXXXXXX.mp4                  FFmpeg's output, while the command runs
//   (both recorded in the workspace's ledger while they exist, for the sweep after a kill)
//   <clip folder>/result.mp4           the result
//   <clip folder>/result-task          the task id, lowercase hyphenated, nothing else
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/app_error.h"

namespace drawlark {

struct WorkspaceSession;

struct ResultDownloadRequest {
  std::string draft_id;  // the clip id
  std::string task_id;
  bool match_source_duration = false;
  std::string token;
  std::optional<std::string> refresh_token;
};

// Downloads the task's video from the cloud service at `base` (none: the program's
// cloud_api_base()) and writes result.mp4: fitted to exactly the clip's frame count when asked, the
// cloud video copied otherwise. Nothing is done when result.mp4 already belongs to the task. The
// marker is removed before the new result.mp4 takes its name and written afterwards through a
// temporary file, so a marker never names another task's result.
Result<void> download_replacement_video(const WorkspaceSession& session, const ResultDownloadRequest& request,
                                        std::optional<std::string> base = std::nullopt);

// FFmpeg's arguments after the fixed first ones: `frames` set fits the video to that many frames.
std::vector<std::string> result_download_arguments(const std::string& cloud_result, const std::string& source,
                                                   const std::string& working, std::optional<std::uint32_t> frames);

}  // namespace drawlark
