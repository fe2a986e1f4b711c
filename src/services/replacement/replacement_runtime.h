// The local model worker as the replacement commands use it: the package installed into the
// program's data folder, one run on one clip folder, its progress sent to the page as an event.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"

namespace drawlark {

class HostHandle;

// Where a worker run finds its package and runtime, and whom it tells about its progress.
struct ModelRuntimePlace {
  HostHandle* host = nullptr;                           // none: progress lines are dropped
  std::filesystem::path data_dir;                       // the runtime is <data_dir>/video-replacement/<revision>
  std::vector<std::filesystem::path> resource_folders;  // where resources/video-replacement is looked for
  std::optional<std::chrono::milliseconds> silence;     // replaces the worker's own silence limits
  std::optional<std::chrono::milliseconds> run_limit;   // replaces the whole run's limit from its frames
  std::stop_token cancel;                               // a stop request kills the worker's group
  std::mutex* install_lock = nullptr;                   // the core's lock of the runtime's install; required
};

// "video-replacement-progress-<operation id>".
std::string replacement_progress_event(std::string_view operation_id);

// Installs the package when needed, then runs `command` ("analyze" or "render") on the clip folder;
// with an event name each progress line is emitted under it with the Progress record as payload.
// The run may take worker_run_limit(frames) in all, `frames` being the clip's (or its estimate).
Result<void> run_model_worker(const ModelRuntimePlace& place, std::string_view command,
                              const std::filesystem::path& clip_dir, const std::optional<std::string>& event_name,
                              std::uint64_t frames = 0);

}  // namespace drawlark
