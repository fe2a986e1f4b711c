// The one guarded way to open a file that a record or an address names below a folder of ours:
// stored media, clip files, export temporaries. Nothing outside the folder, no link, no FIFO or
// device is ever opened, and nothing waits.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace drawlark {

// How open_file_beneath walks the path: by the kernel in one call where it can (falling back when
// it cannot), or one component at a time.
enum class PathWalk { Best, ByComponent };

// Opens <root>/<relative> for reading, never following a symbolic link in any component of
// `relative` and never leaving `root`; `relative` must be plain names ("." / ".." / absolute refused).
// Never blocks on a FIFO or device: only a regular file is opened. Returns the descriptor (with
// its size in `size`, from fstat), or -1 for everything refused or missing, with errno set: the
// kernel's (ELOOP for a link, ENOENT for a missing name), EISDIR for a folder, ENOENT for a FIFO
// or device.
int open_file_beneath(const std::filesystem::path& root, const std::filesystem::path& relative, std::uint64_t& size,
                      PathWalk walk = PathWalk::Best);

// A descriptor of open_file_beneath, closed when it goes; its size as fstat gave it at the open.
class FileBeneath {
 public:
  FileBeneath() = default;
  FileBeneath(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~FileBeneath();
  FileBeneath(FileBeneath&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)),
        size_(std::exchange(other.size_, 0)),
        error_(std::exchange(other.error_, 0)) {}
  FileBeneath& operator=(FileBeneath&& other) noexcept;
  FileBeneath(const FileBeneath&) = delete;
  FileBeneath& operator=(const FileBeneath&) = delete;

  // Opens <root>/<relative> through open_file_beneath; an object without a descriptor when refused.
  static FileBeneath open(const std::filesystem::path& root, const std::filesystem::path& relative);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  // Why the open was refused (an errno, see open_file_beneath); 0 when open.
  int error() const { return error_; }
  // A path by which this very file opens again as a new open file (its own position): the
  // process's descriptor link under /proc/<pid>/fd, valid while this object lives, also for a
  // child process. For readers that take a path and read at their own pace.
  std::filesystem::path reopen_path() const;

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  int error_ = 0;
};

// Reads the whole of <root>/<relative>, opened by open_file_beneath, but never more than the size
// fstat gave at the open nor more than `limit` bytes: a file over the limit is refused (EFBIG), a
// file that shrank meanwhile is what remains. A refused open gives its errno (see open_file_beneath).
std::expected<std::string, std::error_code> read_file_beneath(const std::filesystem::path& root,
                                                              const std::filesystem::path& relative,
                                                              std::uint64_t limit);

}  // namespace drawlark
