/*
 * Opens a file and takes a non-blocking exclusive flock on it, telling a failed open apart from a
 * refused lock.
 */
#include "base/file_lock.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace drawlark {

std::variant<LockedFile, LockRefused, OpenFailed> open_and_lock(const std::filesystem::path& path, int flags,
                                                                mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return OpenFailed{std::error_code(errno, std::generic_category())};
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) return LockedFile{fd};
  // The error is saved before close, which may overwrite errno; a refused lock leaves no
  // descriptor open.
  const std::error_code error(errno, std::generic_category());
  ::close(fd);
  return LockRefused{error};
}

}  // namespace drawlark
