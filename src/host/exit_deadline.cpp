/*
 * Starts a watcher thread that calls _exit with the given status after `after`, unless the
 * destructor first sets done_ under the mutex and wakes it.
 */
#include "host/exit_deadline.h"

#include <unistd.h>

#include <spdlog/spdlog.h>

namespace drawlark {

ExitDeadline::ExitDeadline(std::chrono::milliseconds after, int status) {
  watcher_ = std::thread([this, after, status] {
    std::unique_lock lock(mutex_);
    if (disarmed_.wait_for(lock, after, [this] { return done_; })) return;
    spdlog::warn("stopping: commands still running after {} ms; the program ends now", after.count());
    // _exit runs no destructors, so without this flush the warning could be lost.
    spdlog::default_logger()->flush();
    ::_exit(status);
  });
}

ExitDeadline::~ExitDeadline() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  disarmed_.notify_all();
  watcher_.join();
}

}  // namespace drawlark
