// The locks by which one program keeps what it works on from other programs on the same data
// folder: the hold on an account's workspace and the working folders of a run in a shared folder.
// Each open of a lock file is its own holder, as another program's would be.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>

#include "base/held_folder.h"
#include "providers/child_process.h"
#include "services/runtime/workspace_hold.h"
#include "support/core_fixture.h"
#include "support/test_files.h"

namespace drawlark {
namespace {

namespace fs = std::filesystem;

TEST(WorkspaceHold, OneHolderAtATimeAndAChildNeverKeepsIt) {
  testing::TempDir data;
  const fs::path account = data.path() / "accounts" / "a";
  auto first = WorkspaceHold::take(account);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(fs::is_regular_file(account / kWorkspaceHoldFile));
  EXPECT_EQ((fs::status(account).permissions() & fs::perms::all), fs::perms::owner_all);

  auto second = WorkspaceHold::take(account);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, kWorkspaceHeldElsewhere);
  EXPECT_TRUE(WorkspaceHold::take(data.path() / "accounts" / "b")) << "another account is free";

  // A child started while the hold is taken (a worker, FFmpeg) outlives its holder: the hold goes
  // with the holder all the same.
  ChildOptions options;
  options.argv = {"sleep", "30"};
  auto child = ChildProcess::start(options);
  ASSERT_TRUE(child) << child.error().message;
  first->reset();
  auto after = WorkspaceHold::take(account);
  EXPECT_TRUE(after) << "a child kept the hold";
  child->stop(SIGKILL);
}

TEST(HeldFolder, TheSweepTakesWhatNoRunHolds) {
  testing::TempDir shared;
  const fs::path parent = shared.path() / "host-uploads";
  auto mine = HeldFolder::make(parent);
  ASSERT_TRUE(mine);
  auto other = HeldFolder::make(parent);  // another running program's
  ASSERT_TRUE(other);
  EXPECT_NE(mine->path(), other->path());
  fs::create_directories(mine->path() / "dialog-1");
  fs::create_directories(other->path() / "dialog-1");
  fs::create_directories(parent / "dialog-old");
  testing::write_file(mine->path() / "dialog-1" / "clip.mp4", "mine");
  testing::write_file(other->path() / "dialog-1" / "clip.mp4", "theirs");
  // What ended runs and older programs left.
  fs::create_directories(parent / "run-Ab3xYz" / "dialog-2");
  testing::write_file(parent / "dialog-old" / "left.mp4", "left");
  testing::write_file(parent / "stray.txt", "left");

  sweep_unheld(parent);
  EXPECT_EQ(testing::read_file(mine->path() / "dialog-1" / "clip.mp4"), "mine");
  EXPECT_EQ(testing::read_file(other->path() / "dialog-1" / "clip.mp4"), "theirs");
  EXPECT_FALSE(fs::exists(parent / "run-Ab3xYz"));
  EXPECT_FALSE(fs::exists(parent / "dialog-old"));
  EXPECT_FALSE(fs::exists(parent / "stray.txt"));

  const fs::path theirs = other->path();
  other.reset();  // the other run ends: its folder goes with it
  EXPECT_FALSE(fs::exists(theirs));
  EXPECT_TRUE(fs::exists(mine->path()));
}

}  // namespace
}  // namespace drawlark
