/*
 * Keeps the installed stop source in function-local statics behind one mutex. The queries copy a
 * token or a flag under that lock, and each install guard saves the source it displaced and puts
 * it back when it ends.
 */
#include "base/process_stop.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace drawlark {

namespace {

std::mutex& stop_mutex() {
  static std::mutex m;
  return m;
}

std::optional<std::stop_source>& installed() {
  static std::optional<std::stop_source> source;
  return source;
}

}  // namespace

std::stop_token process_stop_token() {
  std::lock_guard lock(stop_mutex());
  return installed() ? installed()->get_token() : std::stop_token();
}

bool pause_unless_stopping(std::chrono::milliseconds length) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The token is taken once, so the wait and the answer both come from the same source even if an
  // install changes meanwhile.
  const std::stop_token stop = process_stop_token();
  // The wait answers its predicate, never whether the stop came: ask the token itself.
  cv.wait_for(lock, stop, length, [] { return false; });
  return !stop.stop_requested();
}

bool process_stop_requested() {
  std::lock_guard lock(stop_mutex());
  return installed() && installed()->stop_requested();
}

ProcessStopInstall::ProcessStopInstall(std::stop_source source) : previous_(std::nostopstate) {
  std::lock_guard lock(stop_mutex());
  if (installed()) {
    previous_ = *installed();
    had_previous_ = true;
  }
  installed() = std::move(source);
}

ProcessStopInstall::~ProcessStopInstall() {
  std::lock_guard lock(stop_mutex());
  if (had_previous_)
    installed() = previous_;
  else
    installed().reset();
}

}  // namespace drawlark
