// The cloud video service's answers on any bytes: the submission, task and renewal readers, the
// task-status check and the error mapping never crash, and what they accept holds what they promise
// (a status answer names the task asked for; an accepted task id is one the paths may carry).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "providers/cloud.h"
#include "providers/cloud_video.h"

using namespace drawlark;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "video answer broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto started = decode_started(body)) (void)is_video_task_id(started->id);
  if (auto out = decode_task_out(body)) {
    (void)video_task_phase(out->status);
    auto same = read_task_status(out->id, body);
    check(same.has_value() && same->id == out->id, "a task answer does not read as its own task");
  }
  auto other = read_task_status("task-fuzz", body);
  check(!other || other->id == "task-fuzz", "a status answer for another task was taken");
  (void)decode_refreshed(body);
  const std::uint16_t status = size > 0 ? static_cast<std::uint16_t>(400 + data[0] % 200) : 500;
  const AppError error = map_cloud_error(status, body, "fallback", ErrorCode::VideoProviderError);
  check(!error.message.empty(), "an error without a message");
  return 0;
}
