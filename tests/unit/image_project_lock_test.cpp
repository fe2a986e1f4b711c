// The per-project image lock (exclusive, never waiting, owned by the open file so it also keeps
// two processes apart) and the reference version of a project's reference list.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "services/projects/image_project_lock.h"
#include "support/core_fixture.h"

// posix_spawn takes the environment explicitly; the child gets the test's own.
extern char** environ;

namespace drawlark {
namespace {

namespace fs = std::filesystem;

// Fixed ids, so each project's lock file has a known name under the storage folder.
const Uuid kProject = *Uuid::parse("3f2a1b4c-5d6e-4f70-8a9b-0c1d2e3f4a5b");
const Uuid kOther = *Uuid::parse("9e8d7c6b-5a49-4382-b716-a5f4e3d2c1b0");

enum class Outcome { Held, Busy, Error };

// Turns the three possible answers of try_lock_image_project into a value that EXPECT_EQ can
// compare.
Outcome outcome_of(const std::variant<ImageProjectLock, ImageProjectBusy, AppError>& v) {
  if (std::holds_alternative<ImageProjectLock>(v)) return Outcome::Held;
  if (std::holds_alternative<ImageProjectBusy>(v)) return Outcome::Busy;
  return Outcome::Error;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets its own temporary folder, so storage starts out absent and lock files never pass
// from one test to another.
class ImageProjectLockTest : public ::testing::Test {
 protected:
  fs::path storage() const { return dir_.path() / "storage"; }
  // Where a project's lock file is expected: one file per project, named by the id's text, inside
  // a hidden folder under storage.
  fs::path lock_file(const Uuid& id) const { return storage() / ".image-project-locks" / id.str(); }

  drawlark::testing::TempDir dir_;
};

TEST_F(ImageProjectLockTest, SameProjectIsBusyOtherProjectsAreNot) {
  auto first = lock_image_project(storage(), kProject);
  ASSERT_TRUE(first) << first.error().message;

  EXPECT_EQ(outcome_of(try_lock_image_project(storage(), kProject)), Outcome::Busy)
      << "a second handle of the same process is refused";
  // lock_image_project reports the same busy state as an error with this exact message and code,
  // rather than as a Busy answer.
  auto second = lock_image_project(storage(), kProject);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), AppError::make("项目正在处理图片，请稍后重试", "error"));

  {
    // Held only inside this block, so it is released before the move checks below.
    auto other = lock_image_project(storage(), kOther);
    EXPECT_TRUE(other) << "another project is not blocked";
  }

  // Moving the held lock keeps it held; destroying the last owner releases it.
  std::optional<ImageProjectLock> moved(std::move(*first));
  EXPECT_EQ(outcome_of(try_lock_image_project(storage(), kProject)), Outcome::Busy);
  // first stays alive, moved from, until the test ends, so the Held answer after moved is reset
  // also shows that first no longer owns the lock.
  moved.reset();
  EXPECT_EQ(outcome_of(try_lock_image_project(storage(), kProject)), Outcome::Held);
}

TEST_F(ImageProjectLockTest, LockFileIsMadeOnceKeptAndNeverTruncated) {
  {
    auto held = lock_image_project(storage(), kProject);
    ASSERT_TRUE(held);
    EXPECT_TRUE(fs::is_regular_file(lock_file(kProject))) << "made for a project no database knows";
  }
  EXPECT_TRUE(fs::is_regular_file(lock_file(kProject))) << "outlives the lock";
  // Zero bytes: taking the lock writes nothing into the file.
  EXPECT_EQ(fs::file_size(lock_file(kProject)), 0u);

  // A file left behind by an earlier run (here with content) neither makes the project busy nor is
  // it emptied.
  std::ofstream(lock_file(kOther), std::ios::binary) << "left";
  // The content left in the file neither blocks the lock nor is cleared by taking it.
  auto held = lock_image_project(storage(), kOther);
  EXPECT_TRUE(held);
  EXPECT_EQ(read_file(lock_file(kOther)), "left");
}

TEST_F(ImageProjectLockTest, LockFolderThatCannotBeMadeIsAnError) {
  fs::create_directories(storage());
  // A plain file sits at the lock folder's path, so the folder cannot be made.
  std::ofstream(storage() / ".image-project-locks") << "a file where the folder belongs";
  auto r = lock_image_project(storage(), kProject);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "error");
  EXPECT_TRUE(r.error().message.starts_with("无法锁定图片项目：")) << r.error().message;
  EXPECT_GT(r.error().message.size(), std::string("无法锁定图片项目：").size()) << "carries the system's text";
}

// Another process holding the lock (util-linux flock, an independent user of the same primitive)
// makes the project busy until that process ends.
TEST_F(ImageProjectLockTest, AnotherProcessHoldingTheLockMakesItBusy) {
  if (!fs::exists("/usr/bin/flock")) GTEST_SKIP() << "flock(1) is not installed";
  {
    // Makes the lock file and releases the lock at once, so the child below opens an existing file
    // at the expected path.
    auto made = lock_image_project(storage(), kProject);
    ASSERT_TRUE(made);
  }

  // to_child feeds the child's standard input, and from_child carries its standard output back.
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  // The child closes the pipe ends it does not use, so its input reaches end of file once the test
  // closes the write end.
  posix_spawn_file_actions_addclose(&actions, to_child[1]);
  posix_spawn_file_actions_addclose(&actions, from_child[0]);
  const std::string file = lock_file(kProject).string();
  // -n makes flock fail at once instead of waiting. Once the lock is held, the shell prints locked
  // and then blocks reading a line, keeping the lock until its input ends.
  const char* argv[] = {"/usr/bin/flock", "-n", file.c_str(), "-c", "echo locked; read line", nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(to_child[0]);
  // The parent drops its copies of the ends the child uses, so only the child holds them.
  close(from_child[1]);

  char buf[16] = {};
  // Returns once the child has printed, which means it holds the lock; the buffer keeps a zero
  // byte at the end for the string below.
  ASSERT_GT(read(from_child[0], buf, sizeof buf - 1), 0);
  EXPECT_EQ(std::string(buf), "locked\n");
  EXPECT_EQ(outcome_of(try_lock_image_project(storage(), kProject)), Outcome::Busy);

  close(to_child[1]);  // the child's read ends, the child exits, its lock ends
  int status = 0;
  // Waiting for the child to exit ensures its lock is gone before the next try.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(from_child[0]);
  EXPECT_EQ(outcome_of(try_lock_image_project(storage(), kProject)), Outcome::Held);
}

TEST(ReferenceVersion, SipHashOfCountAndTerminatedTexts) {
  // Expected values come from an independent SipHash-1-3 (zero keys).
  struct Case {
    const char* why;
    std::vector<std::string> list;
    const char* version;
  };
  const std::vector<Case> cases = {
      {"empty list: the eight zero bytes alone", {}, "bd60acb658c79e45"},
      {"one text", {"a"}, "80903a464d365419"},
      {"(ab, c)", {"ab", "c"}, "64241341c1f46890"},
      {"(a, bc) differs from (ab, c)", {"a", "bc"}, "dc305eaf0fed5b19"},
      {"UTF-8 bytes of Chinese text", {"参考", "x"}, "a82d89e0ce16db9a"},
  };
  // Each version is compared as exact text against the expected 16-character lower-case hex value.
  for (const Case& c : cases) EXPECT_EQ(reference_version(c.list), c.version) << c.why;

  const std::vector<std::string> ab = {"k1.png", "k2.png"};
  const std::vector<std::string> ba = {"k2.png", "k1.png"};
  // The same texts in swapped order give different versions.
  EXPECT_NE(reference_version(ab), reference_version(ba)) << "order counts";
}

TEST(ReferenceVersion, CheckComparesExactly) {
  const std::vector<std::string> stored = {"ab", "c"};
  struct Case {
    const char* why;
    std::string sent;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"the current version", "64241341c1f46890", true},
      {"upper case letters", "64241341C1F46890", false},
      {"the version of another list", "dc305eaf0fed5b19", false},
      {"a prefix", "64241341c1f4689", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    // Only an exact match passes. Upper case, another list's version, a prefix and the empty text
    // all fail with the same stale_image_references error.
    auto r = check_reference_version(stored, c.sent);
    EXPECT_EQ(r.has_value(), c.ok) << c.why;
    if (!r) {
      EXPECT_EQ(r.error(), AppError::make("参考图已更新，请核对后重试", "stale_image_references")) << c.why;
    }
  }
}

}  // namespace
}  // namespace drawlark
