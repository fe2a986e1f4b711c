// The program's settings that the environment may change, read once when the program starts and
// handed down from the core to the parts that use them. Tests shorten the waits through them; the
// program itself never changes them after start.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace drawlark {

struct Settings {
  // The account check's whole exchange. DRAWLARK_ACCOUNT_CHECK_TIMEOUT_MS: a positive whole
  // number of milliseconds.
  std::chrono::milliseconds account_check_timeout{std::chrono::seconds(15)};
  // Between two passes of the settlement recovery. DRAWLARK_SETTLEMENT_PASS_PAUSE_MS: a positive
  // whole number of milliseconds.
  std::chrono::milliseconds settlement_pass_pause{std::chrono::seconds(65)};
  // One unit of the image generation's waits after HTTP 429. DRAWLARK_IMAGE_RETRY_UNIT_MS: a whole
  // number of milliseconds from 0 to 1000.
  std::chrono::milliseconds image_retry_unit{std::chrono::seconds(1)};
  // One unit of a video job's poll waits (60, 30 and 1200 units; 2 and 5 while a task is queued).
  // DRAWLARK_VIDEO_POLL_UNIT_MS: a positive whole number of milliseconds.
  std::chrono::milliseconds video_poll_unit{std::chrono::seconds(1)};
  // The longest silence of the local model worker, in place of its own limits (90 s, 1800 s for a
  // render). DRAWLARK_WORKER_SILENCE_SECONDS: a positive whole number of seconds.
  std::optional<std::chrono::milliseconds> worker_silence;

  // A variable's value, or null when it is not set.
  using Lookup = std::function<const char*(const char* name)>;

  // The defaults, each replaced by its variable when that holds a valid value; an absent, empty or
  // invalid value leaves the default.
  static Settings from_variables(const Lookup& lookup);
  // from_variables over the process environment.
  static Settings from_environment();
};

}  // namespace drawlark
