// The bound on a stop: once the program has been told to end, running commands get a stop request
// and a short while to finish; what is still running then (a system call that no request reaches,
// a wait that only a kill ends) does not keep the program up. The process ends at the deadline
// with the given status, as a kill would end it: what was committed stays, nothing half-done is
// written. Disarmed when destroyed in time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace drawlark {

class ExitDeadline {
 public:
  ExitDeadline(std::chrono::milliseconds after, int status);
  ~ExitDeadline();
  ExitDeadline(const ExitDeadline&) = delete;
  ExitDeadline& operator=(const ExitDeadline&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable disarmed_;
  bool done_ = false;
  std::thread watcher_;
};

// How long a stopping program waits for its commands before it ends regardless.
inline constexpr std::chrono::milliseconds kStopDeadline{1500};

}  // namespace drawlark
