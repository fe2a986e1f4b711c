// Writes committed in groups, on a real database file: callers that arrive while a commit runs share
// the next one, a caller whose steps fail leaves nothing and costs the others nothing, and a failing
// commit fails every caller of its group.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "db/write_group.h"
#include "support/core_fixture.h"

namespace drawlark {
namespace {

using testing::TempDir;

// The file change counter of the database header: one more for every committed write transaction.
std::uint32_t change_counter(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  unsigned char bytes[28] = {};
  in.read(reinterpret_cast<char*>(bytes), sizeof bytes);
  return (std::uint32_t{bytes[24]} << 24) | (std::uint32_t{bytes[25]} << 16) | (std::uint32_t{bytes[26]} << 8) |
         bytes[27];
}

class GroupedWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    SQLite::Database db(file(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE rows (id INTEGER PRIMARY KEY, note TEXT NOT NULL)");
  }
  std::filesystem::path file() const { return dir_.path() / "group.db"; }
  std::vector<std::int64_t> stored_ids() {
    SQLite::Database db(file());
    SQLite::Statement q(db, "SELECT id FROM rows ORDER BY id");
    std::vector<std::int64_t> ids;
    while (q.executeStep()) ids.push_back(q.getColumn(0).getInt64());
    return ids;
  }

  // Runs `callers` grouped writes at once while another connection holds the write lock, so that
  // they queue up behind it; the lock is let go after they had time to arrive. Caller i inserts row
  // i and answers the number of rows its own transaction sees; callers for which `fails(i)` holds
  // then insert row 0 again, which the primary key refuses.
  std::vector<Result<int>> burst(DbPool& pool, int callers, const std::function<bool(int)>& fails) {
    SQLite::Database holder(file(), SQLite::OPEN_READWRITE);
    holder.exec("BEGIN IMMEDIATE");
    std::vector<Result<int>> answers(callers, fail(AppError::internal("not run")));
    std::vector<std::thread> threads;
    for (int i = 1; i <= callers; ++i)
      threads.emplace_back([&, i] {
        answers[i - 1] = grouped_write(pool, "写入失败", [&](DbTx& tx) -> Result<int> {
          TRY(tx.exec("插入失败", "INSERT INTO rows (id, note) VALUES (?, 'x')", i));
          if (fails(i)) TRY(tx.exec("重复插入失败", "INSERT INTO rows (id, note) VALUES (0, 'x'), (0, 'y')"));
          return tx.step("读取失败",
                         [](SQLite::Database& db) { return db.execAndGet("SELECT count(*) FROM rows").getInt(); });
        });
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holder.exec("ROLLBACK");  // it wrote nothing: letting go needs no lock of its own
    for (auto& t : threads) t.join();
    return answers;
  }

  TempDir dir_;
};

TEST_F(GroupedWrite, CallersThatArriveTogetherShareCommitsAndAFailedOneLeavesNothing) {
  auto pool = DbPool::open(file());
  const std::uint32_t before = change_counter(file());
  const auto fails = [](int i) { return i % 7 == 0; };
  const auto answers = burst(*pool, 40, fails);

  std::vector<std::int64_t> expected;
  for (int i = 1; i <= 40; ++i) {
    const Result<int>& answer = answers[i - 1];
    if (fails(i)) {
      ASSERT_FALSE(answer) << i;
      // The step's own action names the failure; its first insert went with it.
      EXPECT_TRUE(answer.error().message.starts_with("重复插入失败: ")) << answer.error().message;
    } else {
      ASSERT_TRUE(answer) << i << ": " << answer.error().message;
      EXPECT_GE(*answer, 1);  // its own row, seen inside the group
      expected.push_back(i);
    }
  }
  EXPECT_EQ(stored_ids(), expected);
  // Forty callers queued behind one lock: a handful of commits, not forty.
  const std::uint32_t commits = change_counter(file()) - before;
  EXPECT_GE(commits, 1u);
  EXPECT_LE(commits, 5u);
}

TEST_F(GroupedWrite, AFailingCommitFailsEveryCallerOfTheGroupAndKeepsNothing) {
  // A reader that keeps its read lock makes COMMIT wait for it until the busy time-out passes.
  PoolSettings settings;
  settings.busy_timeout = std::chrono::milliseconds(400);
  auto pool = DbPool::open(file(), settings);
  SQLite::Database reader(file(), SQLite::OPEN_READONLY);
  reader.exec("BEGIN");
  EXPECT_EQ(reader.execAndGet("SELECT count(*) FROM rows").getInt(), 0);

  const auto answers = burst(*pool, 6, [](int) { return false; });
  for (const Result<int>& answer : answers) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "写入失败: database is locked");
  }
  reader.exec("COMMIT");
  EXPECT_TRUE(stored_ids().empty());

  // The pool is usable afterwards: a lone caller commits alone.
  auto alone = grouped_write(
      *pool, "写入失败", [](DbTx& tx) { return tx.exec("插入失败", "INSERT INTO rows (id, note) VALUES (7, 'z')"); });
  ASSERT_TRUE(alone) << alone.error().message;
  EXPECT_EQ(stored_ids(), std::vector<std::int64_t>{7});
}

}  // namespace
}  // namespace drawlark
