// Exclusive locks on files that never wait (flock). A lock belongs to the open file: a second open
// of the same file in this process is refused just as another process's is, and the system lets
// the lock go when that open file is closed, however its holder ends.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <system_error>
#include <variant>

namespace drawlark {

// Open and locked: closing the descriptor lets the lock go.
struct LockedFile {
  int fd;
};
// Opened but not locked (and closed again).
struct LockRefused {
  std::error_code error;
  // Another open file holds the lock.
  bool busy() const { return error == std::errc::operation_would_block; }
};
// Not opened.
struct OpenFailed {
  std::error_code error;
};

// Opens `path` with `flags` and close-on-exec (`mode` when O_CREAT makes it), then locks it
// exclusively without waiting. Calls a signal interrupts are made again.
std::variant<LockedFile, LockRefused, OpenFailed> open_and_lock(const std::filesystem::path& path, int flags,
                                                                mode_t mode = 0);

}  // namespace drawlark
