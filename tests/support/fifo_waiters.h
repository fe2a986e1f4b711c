// FIFOs laid where a file is expected, and a way to tell "answered at once" from "waits on the
// FIFO" without leaving the test hanging: a FIFO opened for reading and writing at once never
// waits, and lets every opener waiting on either end go on (a reader then sees its end).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

namespace drawlark::testing {

// A FIFO at `path`; false when it could not be made.
inline bool make_fifo(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

// Whether `answer` came within `limit`. When it did not, whatever waits on one of `fifos` is let
// go, again and again, until the answer comes, so that the test ends and reports the wait.
template <class T>
bool answered_within(std::future<T>& answer, std::chrono::seconds limit,
                     const std::vector<std::filesystem::path>& fifos) {
  if (answer.wait_for(limit) == std::future_status::ready) return true;
  // A writer let go may find its reader gone: that is its error, not the end of the tests.
  ::signal(SIGPIPE, SIG_IGN);
  while (answer.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    for (const auto& fifo : fifos) {
      const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::close(fd);
      }
    }
  }
  return false;
}

}  // namespace drawlark::testing
