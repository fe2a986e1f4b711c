#include "base/held_folder.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <variant>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "base/file_lock.h"

namespace drawlark {

namespace fs = std::filesystem;

namespace {

// A folder of a run, locked (never waiting) when no running program holds it.
std::variant<LockedFile, LockRefused, OpenFailed> lock_folder(const fs::path& path) {
  return open_and_lock(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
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
    auto locked = lock_folder(pattern);
    auto* held = std::get_if<LockedFile>(&locked);
    if (!held) continue;  // swept before it was held
    if (still_there(held->fd, pattern)) return std::unique_ptr<HeldFolder>(new HeldFolder(fs::path(pattern), held->fd));
    ::close(held->fd);
  }
  spdlog::error("no working folder of this run can be held in {}", parent.string());
  return nullptr;
}

void sweep_unheld(const fs::path& parent) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(parent, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path entry = it->path();
    auto attempt = lock_folder(entry);
    if (std::holds_alternative<LockRefused>(attempt)) continue;  // a running program's folder
    // Not a folder, no longer held, or left by an older run: it goes (still locked, so that no
    // new holder takes it meanwhile).
    std::error_code removed;
    fs::remove_all(entry, removed);
    if (removed) spdlog::warn("the leftover {} cannot be removed: {}", entry.string(), removed.message());
    if (auto* held = std::get_if<LockedFile>(&attempt)) ::close(held->fd);
  }
  if (ec && ec != std::errc::no_such_file_or_directory)
    spdlog::warn("the folder {} cannot be swept: {}", parent.string(), ec.message());
}

}  // namespace drawlark
