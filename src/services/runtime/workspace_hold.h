// One program's hold on an account's workspace: an exclusive lock on a file in the account's folder,
// taken by the first open of the account in a program and kept while that program has it open.
// The start-up upkeep of a workspace (the sweeps of what a run left, the resets of work cut off, the
// seeding of the system styles, the settlement recovery) and its jobs assume that no other program
// works on the account at the same time; a second program's open is refused while the hold is
// taken. The system lets the lock go however the holder ends, a kill included, so the next open
// still finds and sweeps what a killed program left.
#pragma once

#include <filesystem>
#include <memory>

#include "base/app_error.h"

namespace drawlark {

// The message of an open refused because another program holds the account.
inline constexpr const char* kWorkspaceHeldElsewhere = "该账号已在另一个窗口中打开，请先关闭那个窗口再重试";

// The lock file's name in the account folder.
inline constexpr const char* kWorkspaceHoldFile = "workspace.lock";

class WorkspaceHold {
 public:
  ~WorkspaceHold();
  WorkspaceHold(const WorkspaceHold&) = delete;
  WorkspaceHold& operator=(const WorkspaceHold&) = delete;

  // Takes the hold of the account whose folder this is (made when missing). Fails with
  // kWorkspaceHeldElsewhere while another program holds it, or with the workspace error when the
  // lock file cannot be made.
  static Result<std::shared_ptr<const WorkspaceHold>> take(const std::filesystem::path& account_dir);

 private:
  explicit WorkspaceHold(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace drawlark
