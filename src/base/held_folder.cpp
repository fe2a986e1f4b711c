#include "base/held_folder.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

namespace drawlark {

namespace fs = std::filesystem;

namespace {

int open_folder(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int lock(int fd, int how) {
  int done;
  do {
    done = ::flock(fd, how);
  } while (done != 0 && errno == EINTR);
  return done;
}

// Whether `fd` is still the folder at `path`: a sweep may have taken the folder between its
// making and its lock.
bool still_there(int fd, const fs::path& path) {
  struct stat held {
  }, named{};
  return ::fstat(fd, &held) == 0 && held.st_nlink > 0 && ::lstat(path.c_str(), &named) == 0 &&
         named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

}  // namespace

HeldFolder::~HeldFolder() {
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (ec) spdlog::warn("the working folder {} cannot be removed: {}", path_.string(), ec.message());
  ::close(fd_);
}

std::unique_ptr<HeldFolder> HeldFolder::make(const fs::path& parent) {
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) {
    spdlog::error("the folder {} cannot be made: {}", parent.string(), ec.message());
    return nullptr;
  }
  ::chmod(parent.c_str(), 0700);
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string pattern = (parent / "run-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      spdlog::error("no working folder can be made in {}: {}", parent.string(), std::strerror(errno));
      return nullptr;
    }
    const int fd = open_folder(pattern);
    if (fd < 0) continue;  // swept before it was held
    if (lock(fd, LOCK_EX | LOCK_NB) == 0 && still_there(fd, pattern))
      return std::unique_ptr<HeldFolder>(new HeldFolder(fs::path(pattern), fd));
    ::close(fd);
  }
  spdlog::error("no working folder of this run can be held in {}", parent.string());
  return nullptr;
}

void sweep_unheld(const fs::path& parent) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(parent, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path entry = it->path();
    const int fd = open_folder(entry);
    if (fd >= 0 && lock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);  // a running program's folder
      continue;
    }
    // Not a folder, no longer held, or left by an older run: it goes (still locked, so that no
    // new holder takes it meanwhile).
    std::error_code removed;
    fs::remove_all(entry, removed);
    if (removed) spdlog::warn("the leftover {} cannot be removed: {}", entry.string(), removed.message());
    if (fd >= 0) ::close(fd);
  }
  if (ec && ec != std::errc::no_such_file_or_directory)
    spdlog::warn("the folder {} cannot be swept: {}", parent.string(), ec.message());
}

}  // namespace drawlark
