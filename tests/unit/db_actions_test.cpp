// How a failing database step's error text is formed from its action, on a real SQLite file: the
// ": " form, the full-width colon form, the fixed form, through every helper that names a step;
// and a read transaction taken inside a transaction the caller holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db/sql.h"
#include "support/core_fixture.h"

namespace drawlark {
namespace {

class DbActions : public ::testing::Test {
 protected:
  DbActions() : db_((dir_.path() / "actions.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE) {
    db_.exec("CREATE TABLE items (name TEXT NOT NULL)");
  }

  std::int64_t count() { return db_.execAndGet("SELECT COUNT(*) FROM items").getInt64(); }

  testing::TempDir dir_;
  SQLite::Database db_;
};

TEST_F(DbActions, TheActionSaysHowTheTextIsFormed) {
  struct Case {
    DbAction action;
    std::string expected;
  };
  const std::string missing = "no such table: missing";
  const std::vector<Case> cases = {
      {DbAction("查询画风失败"), "查询画风失败: " + missing},
      {DbAction("查询项目图片数量失败："), "查询项目图片数量失败：" + missing},
      {DbAction::fixed("保存改写结果失败"), "保存改写结果失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action.text()));
    const auto read =
        with_db(db_, c.action, [](SQLite::Database& db) { return db.execAndGet("SELECT 1 FROM missing").getInt(); });
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, c.expected);
    EXPECT_EQ(read.error().code, ErrorCode::Error);
    EXPECT_EQ(db_failure(c.action, missing).message, c.expected) << "the same text without a statement";

    // A failing step of a write transaction: its own action's form, and nothing of it kept.
    const auto written = write_transaction(db_, TxActions{"开启事务失败", "提交失败"}, [&](DbTx& tx) -> Result<void> {
      TRY(tx.exec("写入失败", "INSERT INTO items (name) VALUES (?)", std::string("kept?")));
      TRY(tx.exec(c.action, "DELETE FROM missing"));
      return {};
    });
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, c.expected);
    EXPECT_EQ(count(), 0) << "the transaction rolled back";
  }
}

TEST_F(DbActions, AReadTransactionRunsInsideTheCallersTransaction) {
  const auto written = write_transaction(db_, TxActions{"写入失败"}, [&](DbTx& tx) -> Result<std::int64_t> {
    TRY(tx.exec("写入失败", "INSERT INTO items (name) VALUES (?)", std::string("a")));
    // Not a nested BEGIN (which SQLite refuses): the read sees this transaction's own row.
    return read_transaction(tx.db(), "读取失败", [](SQLite::Database& db) {
      return db.execAndGet("SELECT COUNT(*) FROM items").getInt64();
    });
  });
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, 1);
  EXPECT_EQ(count(), 1);

  // On its own, it opens and ends a transaction of its own, and its failures take its action.
  const auto alone = read_transaction(
      db_, "读取失败：", [](SQLite::Database& db) { return db.execAndGet("SELECT COUNT(*) FROM missing").getInt64(); });
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().message, "读取失败：no such table: missing");
  EXPECT_TRUE(db_.getHandle() != nullptr && sqlite3_get_autocommit(db_.getHandle()) != 0) << "no transaction left open";
}

}  // namespace
}  // namespace drawlark
