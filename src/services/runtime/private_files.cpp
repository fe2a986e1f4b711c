#include "services/runtime/private_files.h"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace drawlark {

namespace fs = std::filesystem;

std::error_code create_private_folders(const fs::path& folder) {
  if (folder.empty()) return {};
  // The missing tail of the path, outermost first.
  std::vector<fs::path> missing;
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {  // a folder that exists may be reached through a link
      if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
      break;
    }
    if (errno != ENOENT) return {errno, std::generic_category()};
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), kPrivateFolderMode) != 0) {
      if (errno == EEXIST) continue;  // made by someone else in between: left as it is
      return {errno, std::generic_category()};
    }
    // The umask only ever takes bits away; this gives the owner's back should it have taken those.
    ::chmod(it->c_str(), kPrivateFolderMode);
  }
  return {};
}

int create_private_file(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  if (::fchmod(fd, kPrivateFileMode) != 0) {
    const int saved = errno;
    ::close(fd);
    ::unlink(path.c_str());
    errno = saved;
    return -1;
  }
  return fd;
}

void narrow_to_owner(const fs::path& path) {
  // Opened without following a link and without waiting on a FIFO, so the mode changes on what
  // was checked.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) && (st.st_mode & 077) != 0)
    ::fchmod(fd, st.st_mode & 07700);
  ::close(fd);
}

namespace {

void narrow_with_child_folders(const fs::path& folder) {
  narrow_to_owner(folder);
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) narrow_to_owner(it->path());
}

}  // namespace

void narrow_workspace_tree(const fs::path& data_dir, const fs::path& account_dir, const fs::path& root,
                           const fs::path& database) {
  narrow_to_owner(data_dir);
  // The folders between the data folder and the account folder ("accounts").
  const fs::path relative = account_dir.lexically_relative(data_dir);
  if (!relative.empty() && *relative.begin() != "..") {
    fs::path step = data_dir;
    for (const auto& part : relative) {
      step /= part;
      narrow_to_owner(step);
    }
  }
  narrow_with_child_folders(account_dir);
  if (root != account_dir) narrow_with_child_folders(root);
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    fs::path file = database;
    file += suffix;
    narrow_to_owner(file);
  }
}

}  // namespace drawlark
