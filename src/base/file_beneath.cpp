#include "base/file_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace drawlark {

namespace {

// Closes a descriptor when it goes out of scope.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// The names of `relative`, or nothing when any of them is not a plain name.
std::optional<std::vector<std::string>> plain_names(const std::filesystem::path& relative) {
  if (relative.empty() || relative.has_root_path()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& part : relative) {
    const std::string name = part.string();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    names.push_back(name);
  }
  return names;
}

constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// The kernel's own walk: -1 with errno set; ENOSYS, EPERM or E2BIG mean "not available here".
int open_by_kernel(int root_fd, const std::filesystem::path& relative) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(kFileFlags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, root_fd, relative.c_str(), &how, sizeof how);
    if (fd < 0 && errno == EINTR) continue;
    return static_cast<int>(fd);
  }
}

int open_by_component(int root_fd, const std::vector<std::string>& names) {
  FdGuard dir;
  int at = root_fd;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    int next = ::openat(at, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    if (dir.fd >= 0) ::close(dir.fd);
    dir.fd = at = next;
  }
  return ::openat(at, names.back().c_str(), kFileFlags);
}

}  // namespace

int open_file_beneath(const std::filesystem::path& root, const std::filesystem::path& relative, std::uint64_t& size,
                      PathWalk walk) {
  auto names = plain_names(relative);
  if (!names) {
    errno = ENOENT;
    return -1;
  }
  // The folder itself may be reached through a link; nothing below it may.
  FdGuard root_fd{::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (root_fd.fd < 0) return -1;
  FdGuard file;
  if (walk == PathWalk::Best) {
    file.fd = open_by_kernel(root_fd.fd, relative);
    if (file.fd < 0 && errno != ENOSYS && errno != EPERM && errno != E2BIG) return -1;
  }
  if (file.fd < 0) file.fd = open_by_component(root_fd.fd, *names);
  if (file.fd < 0) return -1;
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : ENOENT;  // a FIFO or device reads as missing
    return -1;
  }
  // Reads of a regular file never wait anyway; the descriptor is handed to readers that expect
  // ordinary blocking reads.
  int flags = ::fcntl(file.fd, F_GETFL);
  if (flags < 0 || ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
  size = static_cast<std::uint64_t>(st.st_size);
  return file.release();
}

FileBeneath::~FileBeneath() {
  if (fd_ >= 0) ::close(fd_);
}

FileBeneath& FileBeneath::operator=(FileBeneath&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
    error_ = std::exchange(other.error_, 0);
  }
  return *this;
}

FileBeneath FileBeneath::open(const std::filesystem::path& root, const std::filesystem::path& relative) {
  std::uint64_t size = 0;
  const int fd = open_file_beneath(root, relative, size);
  if (fd < 0) {
    FileBeneath refused;
    refused.error_ = errno != 0 ? errno : ENOENT;
    return refused;
  }
  return FileBeneath(fd, size);
}

std::filesystem::path FileBeneath::reopen_path() const {
  // By the process id rather than "self", so that a child process (FFmpeg) opens it the same way.
  return std::filesystem::path("/proc") / std::to_string(::getpid()) / "fd" / std::to_string(fd_);
}

std::expected<std::string, std::error_code> read_file_beneath(const std::filesystem::path& root,
                                                              const std::filesystem::path& relative,
                                                              std::uint64_t limit) {
  const FileBeneath file = FileBeneath::open(root, relative);
  if (!file.is_open()) return std::unexpected(std::error_code(file.error(), std::generic_category()));
  if (file.size() > limit) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  std::string bytes(static_cast<std::size_t>(file.size()), '\0');
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t n = ::pread(file.fd(), bytes.data() + have, bytes.size() - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  return bytes;
}

}  // namespace drawlark
