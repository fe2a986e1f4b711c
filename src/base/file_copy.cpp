#include "base/file_copy.h"

#include <sys/stat.h>
#include <unistd.h>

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

int copy_contents(int source, int target) {
  struct stat st {};
  if (::fstat(source, &st) == 0 && S_ISREG(st.st_mode)) {
    for (;;) {
      const ssize_t n = ::copy_file_range(source, nullptr, target, nullptr, kKernelCopyChunk, 0);
      if (n > 0) continue;
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM) break;
      return errno;
    }
  }
  std::unique_ptr<char[]> buffer(new char[kCopyChunk]);
  for (;;) {
    const ssize_t n = ::read(source, buffer.get(), kCopyChunk);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (int err = write_all(target, buffer.get(), std::size_t(n))) return err;
  }
}

}  // namespace drawlark
