/*
 * Takes an account's workspace hold by creating the account folder, then opening and locking the
 * hold file inside it. Each outcome of open_and_lock maps to one result: a shared hold that owns
 * the descriptor, the held-elsewhere refusal, or a workspace I/O error naming the path.
 */
#include "services/runtime/workspace_hold.h"

#include <string>
#include <system_error>
#include <variant>

#include <fcntl.h>
#include <unistd.h>

#include "base/file_lock.h"
#include "services/runtime/private_files.h"
#include "services/runtime/workspace.h"

namespace drawlark {

namespace fs = std::filesystem;

WorkspaceHold::~WorkspaceHold() { ::close(fd_); }

Result<std::shared_ptr<const WorkspaceHold>> WorkspaceHold::take(const fs::path& account_dir) {
  if (auto ec = create_private_folders(account_dir))
    return fail(workspace_io_error(account_dir.string() + ": " + ec.message()));
  const fs::path path = account_dir / kWorkspaceHoldFile;
  // Opened close-on-exec: a child process that outlives the program must not keep the account held.
  auto attempt = open_and_lock(path, O_RDWR | O_CREAT | O_NOFOLLOW, kPrivateFileMode);
  if (auto* held = std::get_if<LockedFile>(&attempt))
    return std::shared_ptr<const WorkspaceHold>(new WorkspaceHold(held->fd));
  std::error_code error;
  if (auto* refused = std::get_if<LockRefused>(&attempt)) {
    // Only a busy lock means another program holds the account; any other refusal is reported as a
    // file error, the same way as a failed open.
    if (refused->busy()) return fail(kWorkspaceHeldElsewhere, ErrorCode::Error);
    error = refused->error;
  } else {
    error = std::get<OpenFailed>(attempt).error;
  }
  return fail(workspace_io_error(path.string() + ": " + error.message()));
}

}  // namespace drawlark
