// scripts/install-deps as a newcomer's first start meets it on a busy machine: another package
// manager run holds the lock for a while, so it waits (with a time-out and a clear message) rather
// than fail at once; and a second start with the same package list checks nothing again. apt-get,
// dpkg-query and sudo are stand-ins on PATH that log their calls.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "providers/child_process.h"
#include "support/build_paths.h"
#include "support/core_fixture.h"
#include "support/test_files.h"

namespace drawlark {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class InstallDeps : public ::testing::Test {
 protected:
  InstallDeps() {
    fs::create_directories(bin());
    // apt-get refuses with the lock error while the lock file holds a number above 0, counting down.
    tool("apt-get", R"sh(echo "apt-get $*" >>"$CALLS"
left=$(cat "$LOCK")
if [ "$left" -gt 0 ]; then
  echo $((left - 1)) >"$LOCK"
  echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)" >&2
  exit 100
fi
exit 0)sh");
    tool("dpkg-query", R"(echo "dpkg-query" >>"$CALLS"
exit 1)");  // nothing is installed
    tool("sudo", R"(exec "$@")");
    tool("sleep", "exit 0");  // the waits between tries take no time here
  }

  void tool(const std::string& name, const std::string& body) {
    std::ofstream(bin() / name) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(bin() / name, fs::perms::owner_all);
  }
  fs::path bin() const { return dir_.path() / "bin"; }

  struct Run {
    ChildResult result;
    std::string calls;
  };
  Run run(int lock_held_for, const std::string& wait_seconds) {
    std::ofstream(dir_.path() / "lock") << lock_held_for << "\n";
    fs::remove(dir_.path() / "calls");
    std::ofstream(dir_.path() / "calls").close();
    ChildOptions options;
    options.argv = {(build_paths::source_dir() / "scripts/install-deps").string()};
    options.stderr_tail = 1 << 16;
    options.env = {{"PATH", bin().string() + ":/usr/bin:/bin"},
                   {"CALLS", (dir_.path() / "calls").string()},
                   {"LOCK", (dir_.path() / "lock").string()},
                   {"DRAWLARK_DEPS_STAMP", (dir_.path() / "stamp").string()},
                   {"DRAWLARK_APT_LOCK_WAIT", wait_seconds}};
    options.timeout = std::chrono::seconds(60);
    auto result = run_child(options);
    EXPECT_TRUE(result) << result.error().message;
    return {std::move(*result), testing::read_file(dir_.path() / "calls")};
  }

  testing::TempDir dir_;
};

TEST_F(InstallDeps, WaitsForAnotherRunsLockThenInstallsAndASecondRunChecksNothing) {
  const Run first = run(/*lock_held_for=*/2, "900");
  EXPECT_TRUE(first.result.succeeded()) << first.result.stdout_text << first.result.stderr_tail;
  EXPECT_THAT(first.result.stdout_text, HasSubstr("another package manager run holds the lock; waiting for it"));
  std::istringstream lines(first.calls);
  std::string line;
  int updates = 0, installs = 0;
  while (std::getline(lines, line)) {
    if (line.starts_with("apt-get")) {
      EXPECT_THAT(line, HasSubstr("-o DPkg::Lock::Timeout=900"));
    }
    updates += line.find(" update") != std::string::npos;
    installs += line.find(" install") != std::string::npos;
  }
  EXPECT_EQ(updates, 3) << "refused twice, then run: " << first.calls;
  EXPECT_EQ(installs, 1) << first.calls;

  const Run second = run(0, "900");
  EXPECT_TRUE(second.result.succeeded());
  EXPECT_EQ(second.calls, "") << "the same package list is not checked again";
}

TEST_F(InstallDeps, GivesUpWithAClearMessageWhenTheLockStaysHeld) {
  const Run run_result = run(/*lock_held_for=*/1000, "0");
  EXPECT_FALSE(run_result.result.succeeded());
  EXPECT_THAT(run_result.result.stderr_tail, HasSubstr("another package manager run still holds its lock after 0 s"));
  EXPECT_FALSE(fs::exists(dir_.path() / "stamp")) << "nothing was installed: the next run checks again";
}

}  // namespace
}  // namespace drawlark
