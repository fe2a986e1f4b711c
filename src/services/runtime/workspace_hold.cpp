#include "services/runtime/workspace_hold.h"

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "services/runtime/private_files.h"
#include "services/runtime/workspace.h"

namespace drawlark {

namespace fs = std::filesystem;

WorkspaceHold::~WorkspaceHold() { ::close(fd_); }

Result<std::shared_ptr<const WorkspaceHold>> WorkspaceHold::take(const fs::path& account_dir) {
  if (auto ec = create_private_folders(account_dir))
    return fail(workspace_io_error(account_dir.string() + ": " + ec.message()));
  const fs::path path = account_dir / kWorkspaceHoldFile;
  // Close-on-exec: a child process that outlives the program must not keep the account held.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return fail(workspace_io_error(path.string() + ": " + std::error_code(errno, std::generic_category()).message()));
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int lock_errno = errno;
    ::close(fd);
    if (lock_errno == EWOULDBLOCK) return fail(kWorkspaceHeldElsewhere, ErrorCode::Error);
    return fail(
        workspace_io_error(path.string() + ": " + std::error_code(lock_errno, std::generic_category()).message()));
  }
  return std::shared_ptr<const WorkspaceHold>(new WorkspaceHold(fd));
}

}  // namespace drawlark
