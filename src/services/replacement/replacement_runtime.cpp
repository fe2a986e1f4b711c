/*
 * Runs the local model worker for one command on one clip folder. The runtime is installed first
 * under the place's install lock. A WorkerLaunch is then filled from the place and the command and
 * handed to run_worker_process. Progress records reach the page only when both an event name and a
 * host are given.
 */
#include "services/replacement/replacement_runtime.h"

#include <nlohmann/json.hpp>

#include "providers/ffmpeg.h"
#include "providers/model_runtime.h"
#include "services/runtime/host_handle.h"

namespace drawlark {

std::string replacement_progress_event(std::string_view operation_id) {
  return "video-replacement-progress-" + std::string(operation_id);
}

Result<void> run_model_worker(const ModelRuntimePlace& place, std::string_view command,
                              const std::filesystem::path& clip_dir, const std::optional<std::string>& event_name,
                              std::uint64_t frames) {
  // Checked before installing, because the install needs the lock: a place without one fails as an
  // internal error, and nothing is installed or run.
  if (!place.install_lock) return fail(AppError::internal("the model runtime's place names no install lock"));
  const std::filesystem::path runtime =
      TRY(install_model_runtime(place.resource_folders, place.data_dir, *place.install_lock));
  WorkerLaunch launch;
  launch.runtime_dir = runtime;
  launch.command = std::string(command);
  launch.clip_dir = clip_dir;
  launch.ffmpeg = locate_ffmpeg();
  launch.silence = worker_silence_limit(command, place.silence);
  // A fixed run limit on the place wins; otherwise the limit grows with the frame count, and the
  // default 0 frames gives worker_run_limit(0).
  launch.run_limit = place.run_limit ? *place.run_limit : worker_run_limit(frames);
  launch.cancel = place.cancel;
  if (event_name && place.host) {
    HostHandle* host = place.host;
    // The lambda keeps its own copies of the host pointer and the event name, so it does not
    // depend on event_name after this call. The host must still outlive the run.
    launch.on_progress = [host, name = *event_name](const models::Progress& progress) {
      // The payload is the record as its writer spells it: stage, frames, total and nothing else.
      OJson payload = OJson::object();
      payload["stage"] = progress.stage;
      payload["frames"] = progress.frames;
      payload["total"] = progress.total;
      host->emit(name, payload);
    };
  }
  return run_worker_process(launch);
}

}  // namespace drawlark
