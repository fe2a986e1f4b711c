/*
 * Moves bytes between descriptors: the kernel copies between regular files in 64 MiB calls,
 * otherwise one 1 MiB buffer carries them, with write_all finishing each short write; both paths
 * count the limit down.
 */
#include "base/file_copy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace drawlark {

namespace {
constexpr std::size_t kCopyChunk = 1 << 20;
constexpr std::size_t kKernelCopyChunk = std::size_t(64) << 20;
}  // namespace

int write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= std::size_t(n);
  }
  return 0;
}

int copy_contents(int source, int target, std::uint64_t limit) {
  // Caps each request at what the limit leaves: with 100 bytes left, a 64 MiB request asks for
  // 100.
  const auto chunk = [&](std::size_t most) { return static_cast<std::size_t>(std::min<std::uint64_t>(most, limit)); };
  struct stat st {};
  if (::fstat(source, &st) == 0 && S_ISREG(st.st_mode)) {
    for (;;) {
      if (limit == 0) return 0;
      const ssize_t n = ::copy_file_range(source, nullptr, target, nullptr, chunk(kKernelCopyChunk), 0);
      if (n > 0) {
        limit -= static_cast<std::uint64_t>(n);
        continue;
      }
      // Zero means the source's end.
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      // The kernel cannot copy this pair; the buffer loop resumes where it stopped, as both file
      // positions have moved.
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM) break;
      return errno;
    }
  }
  std::unique_ptr<char[]> buffer(new char[kCopyChunk]);
  for (;;) {
    if (limit == 0) return 0;
    const ssize_t n = ::read(source, buffer.get(), chunk(kCopyChunk));
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (int err = write_all(target, buffer.get(), std::size_t(n))) return err;
    limit -= static_cast<std::uint64_t>(n);
  }
}

}  // namespace drawlark
