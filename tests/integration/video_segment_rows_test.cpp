// The video_segments rows of a video job on a real account database: a full run's keep, delete and
// insert, a one-group regeneration's reset in place, marking a failed segment and restoring a
// regenerated one, with database failures raised by triggers.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/text_codec.h"
#include "base/uuid_text.h"
#include "db/sql.h"
#include "models/rows.h"
#include "models/video.h"
#include "services/runtime/storage.h"
#include "services/video/video_segment_rows.h"
#include "support/migrated_db.h"

namespace drawlark {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<std::string>;

// Every row these tests insert belongs to this project, whose row the fixture constructor creates.
constexpr const char* kProject = "0b7e2f8a-3c4d-4e5f-8a9b-0c1d2e3f4a5b";

// The prompt follows from the group and the hash is given, so each test controls whether a stored
// row's hash matches its plan.
SegmentPlan plan(std::int64_t group, Ids shots, std::string hash) {
  return SegmentPlan{.shot_ids = std::move(shots),
                     .prompt = "第" + std::to_string(group) + "段",
                     .prompt_hash = std::move(hash),
                     .group_index = group};
}

// A row as written straight into the table; empty optionals bind NULL. Brace-initialised cases
// fill the fields in order: id, group, shots, status, key, hash, task, error.
struct Row {
  std::string id;
  std::int64_t group = 0;
  Ids shots;
  std::string status;
  std::optional<std::string> key;
  std::optional<std::string> hash;
  std::optional<std::string> task;
  std::optional<std::string> error;
};

class SegmentRowsTest : public ::testing::Test {
 protected:
  // dir_ is declared before storage_, so the temporary directory exists before storage_ is built
  // from its path.
  SegmentRowsTest() : storage_(dir_.path() / "storage") {
    fs::create_directories(storage_);
    exec("INSERT INTO projects (id, name) VALUES ('" + std::string(kProject) + "', 'v')");
  }

  DbPool& pool() { return db_.pool(); }

  // Runs raw SQL on a pooled connection; the ASSERT returns from the helper early if no lease is
  // given.
  void exec(const std::string& sql) {
    auto lease = pool().acquire();
    ASSERT_TRUE(lease);
    lease->db().exec(sql);
  }

  // A stored file for a row.
  std::string file() {
    // Writes a small file under a fresh key straight into storage_, so tests can check whether the
    // code under test deleted it.
    const std::string key = new_storage_key("mp4");
    std::ofstream(storage_ / key) << "video";
    return key;
  }

  void insert(const Row& r) {
    auto lease = pool().acquire();
    ASSERT_TRUE(lease);
    // Both timestamps are fixed, so a changed updated_at shows that the code under test wrote the
    // row.
    exec_bound(lease->db(),
               "INSERT INTO video_segments (id, project_id, group_index, shot_ids, status, storage_key, prompt_hash, "
               "cloud_task_id, error, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
               "'2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')",
               r.id, std::string(kProject), r.group, models::shot_ids_text(r.shots), r.status, r.key, r.hash, r.task,
               r.error);
  }

  // Reads every row with the model's own reader, keyed by id, so tests compare whole models and
  // before and after maps.
  std::map<std::string, models::VideoSegment> rows() {
    auto lease = pool().acquire();
    std::map<std::string, models::VideoSegment> out;
    for (auto& row : query_rows(lease->db(), select_from(models::kVideoSegmentColumns, "video_segments"),
                                models::read_video_segment))
      out.emplace(row.id, row);
    return out;
  }

  testing::TempDir dir_;
  testing::MigratedDb db_;
  fs::path storage_;
};

// ---- full run ---------------------------------------------------------------------------------

TEST_F(SegmentRowsTest, AFullRunKeepsMatchingDoneRowsAndReplacesTheRest) {
  // Four planned groups: 0 and 1 have a matching done row below, 2 and 3 do not.
  const std::vector<SegmentPlan> plans = {plan(0, {"a", "b"}, "00000000000000a0"), plan(1, {"c"}, "00000000000000c0"),
                                          plan(2, {"d", "e"}, "00000000000000d0"), plan(3, {"f"}, "00000000000000f0")};
  struct Case {
    const char* why;
    Row row;
    bool kept;
  };
  // A row is kept only when it is done, its group is in the plan and its shots match, and its hash
  // matches or is NULL. Every other row is deleted along with any stored file. That includes
  // failed rows that have a file and rows of groups not in the plan, such as 7 and -1.
  const std::vector<Case> cases = {
      {"done, same shots and hash", {"keep-hash", 0, {"a", "b"}, "done", file(), "00000000000000a0"}, true},
      {"done, same shots, no hash (an older row)", {"keep-null", 1, {"c"}, "done", file(), std::nullopt}, true},
      {"done, changed prompt hash", {"hash", 2, {"d", "e"}, "done", file(), "ffffffffffffffff"}, false},
      {"done, changed shots", {"shots", 3, {"f", "g"}, "done", file(), "00000000000000f0"}, false},
      {"done, no such group", {"gone", 7, {"x"}, "done", file(), "0000000000000070"}, false},
      {"done, a negative group", {"negative", -1, {"a", "b"}, "done", file(), std::nullopt}, false},
      {"pending", {"pending", 2, {"d", "e"}, "pending", std::nullopt, "00000000000000d0"}, false},
      {"queued", {"queued", 2, {"d", "e"}, "queued", file(), "00000000000000d0"}, false},
      {"processing", {"processing", 3, {"f"}, "processing", std::nullopt, "00000000000000f0"}, false},
      {"failed with its file", {"failed", 3, {"f"}, "failed", file(), "00000000000000f0"}, false},
      {"stale", {"stale", -1, {"a"}, "stale", file(), std::nullopt}, false},
  };
  for (const Case& c : cases) insert(c.row);

  // Gives the kept groups and one run for each group still to generate.
  auto prepared = prepare_segment_rows(pool(), kProject, storage_, plans);
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_EQ(prepared->kept_groups, (std::vector<std::int64_t>{0, 1}));

  const auto after = rows();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A kept row stays with its file; any other row disappears, and so does its file if it had
    // one.
    EXPECT_EQ(after.contains(c.row.id), c.kept);
    if (c.row.key) {
      EXPECT_EQ(fs::exists(storage_ / *c.row.key), c.kept);
    }
    if (c.kept) {
      // A kept row is not written at all, so updated_at keeps the inserted value.
      EXPECT_EQ(after.at(c.row.id).updated_at, "2024-01-01T00:00:00Z");
    }
  }

  // Groups 2 and 3 get new runs, in plan order.
  ASSERT_EQ(prepared->runs.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const SegmentRun& run = prepared->runs[i];
    const SegmentPlan& expected = plans[i + 2];
    EXPECT_EQ(run.group_index, expected.group_index);
    EXPECT_EQ(run.plan, expected);
    // New ids parse as UUIDs and are already in canonical text form.
    EXPECT_TRUE(Uuid::parse(run.segment_id));
    EXPECT_EQ(run.segment_id, Uuid::parse(run.segment_id)->str());
    const models::VideoSegment& row = after.at(run.segment_id);
    EXPECT_EQ(row.project_id, kProject);
    EXPECT_EQ(row.group_index, expected.group_index);
    // Shot ids are stored as compact JSON arrays.
    EXPECT_EQ(row.shot_ids, i == 0 ? R"(["d","e"])" : R"(["f"])");
    EXPECT_EQ(row.status, "pending");
    EXPECT_EQ(row.prompt_hash, expected.prompt_hash);
    EXPECT_FALSE(row.storage_key);
    EXPECT_FALSE(row.cloud_task_id);
    EXPECT_FALSE(row.error);
  }
  // Of eleven rows, two were kept and nine deleted, and two new rows were added: four in all.
  EXPECT_EQ(after.size(), 4u);
}

TEST_F(SegmentRowsTest, AFullRunOverFinishedRowsChangesNothing) {
  const std::vector<SegmentPlan> plans = {plan(0, {"a"}, "1111111111111111"), plan(1, {"b"}, "2222222222222222")};
  insert({"r0", 0, {"a"}, "done", file(), "1111111111111111", "t0"});
  // A done row with no key and no hash is still kept; keeping depends on status, shots and hash,
  // not on a stored file.
  insert({"r1", 1, {"b"}, "done", std::nullopt, std::nullopt});
  const auto before = rows();

  auto prepared = prepare_segment_rows(pool(), kProject, storage_, plans);
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_EQ(prepared->kept_groups, (std::vector<std::int64_t>{0, 1}));
  EXPECT_TRUE(prepared->runs.empty());
  // Nothing was written, so every row equals its earlier copy.
  EXPECT_EQ(rows(), before);
}

TEST_F(SegmentRowsTest, AFailedDeletionLeavesRowsAndFiles) {
  const std::string key = file();
  insert({"old", 0, {"a"}, "failed", key, std::nullopt});
  // The trigger makes every delete fail, with the message the error carries after its prefix.
  exec("CREATE TRIGGER no_delete BEFORE DELETE ON video_segments BEGIN SELECT RAISE(ABORT, 'locked rows'); END");
  const auto before = rows();

  auto prepared = prepare_segment_rows(pool(), kProject, storage_, std::vector{plan(0, {"a"}, "1111111111111111")});
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), AppError("清理旧分段失败: locked rows", ErrorCode::Error));
  // When the delete is refused, neither the row nor its file is removed.
  EXPECT_EQ(rows(), before);
  EXPECT_TRUE(fs::exists(storage_ / key));
}

TEST_F(SegmentRowsTest, AFailedInsertKeepsTheDeletionsAndEarlierRows) {
  const std::string key = file();
  insert({"old", 0, {"a"}, "failed", key, std::nullopt});
  // Only the insert for group 1 is refused.
  exec(
      "CREATE TRIGGER no_second BEFORE INSERT ON video_segments WHEN NEW.group_index = 1 "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");

  const std::vector<SegmentPlan> plans = {plan(0, {"a"}, "1111111111111111"), plan(1, {"b"}, "2222222222222222"),
                                          plan(2, {"c"}, "3333333333333333")};
  // Afterwards, group 0's new pending row stays, and the old failed row and its file are already
  // gone. Group 2 is never written. The steps are not undone together.
  auto prepared = prepare_segment_rows(pool(), kProject, storage_, plans);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), AppError("写入分段失败: disk full", ErrorCode::Error));
  const auto after = rows();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after.begin()->second.group_index, 0);
  EXPECT_EQ(after.begin()->second.status, "pending");
  EXPECT_FALSE(fs::exists(storage_ / key));
}

TEST_F(SegmentRowsTest, AFailedReadChangesNothing) {
  insert({"old", 0, {"a"}, "failed", std::nullopt, std::nullopt});
  // Renaming the table makes the first query fail; the error is the query prefix plus SQLite's
  // message, and only the prefix is checked.
  exec("ALTER TABLE video_segments RENAME TO video_segments_moved");
  auto prepared = prepare_segment_rows(pool(), kProject, storage_, std::vector{plan(0, {"a"}, "1111111111111111")});
  ASSERT_FALSE(prepared);
  EXPECT_TRUE(prepared.error().message.starts_with("查询视频分段失败: ")) << prepared.error().message;
  EXPECT_EQ(prepared.error().code, ErrorCode::Error);
}

// ---- regeneration -----------------------------------------------------------------------------

TEST_F(SegmentRowsTest, ARegenerationResetsTheGroupsRowInPlace) {
  const std::string key = file();
  const Row done{"r1", 1, {"b"}, "done", key, "2222222222222222", "task-1", "旧错误"};
  insert(done);
  // A row of another group, which the regeneration must leave untouched.
  insert({"r0", 0, {"a"}, "failed", std::nullopt, std::nullopt, std::nullopt, "别的分段"});
  const auto before = rows();

  const SegmentPlan p = plan(1, {"b", "c"}, "3333333333333333");
  // Reuses the group's existing row id and gives back that row as it was before, for restoring it
  // if the new run fails.
  auto prepared = prepare_group_regeneration(pool(), kProject, p);
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_EQ(prepared->run, (SegmentRun{"r1", 1, p}));
  ASSERT_TRUE(prepared->previous);
  EXPECT_EQ(*prepared->previous, before.at("r1"));

  const auto after = rows();
  const models::VideoSegment& row = after.at("r1");
  EXPECT_EQ(row.status, "pending");
  EXPECT_EQ(row.shot_ids, R"(["b","c"])");
  EXPECT_EQ(row.prompt_hash, "3333333333333333");
  // The old key and its file stay; the task id and error are cleared.
  EXPECT_EQ(row.storage_key, key);
  EXPECT_FALSE(row.cloud_task_id);
  EXPECT_FALSE(row.error);
  EXPECT_EQ(row.created_at, "2024-01-01T00:00:00Z");
  // The row is updated in place: created_at stays and updated_at changes.
  EXPECT_NE(row.updated_at, "2024-01-01T00:00:00Z");
  EXPECT_EQ(after.at("r0"), before.at("r0"));
  EXPECT_TRUE(fs::exists(storage_ / key));
}

TEST_F(SegmentRowsTest, ARegenerationOfAGroupWithoutARowMakesOne) {
  const SegmentPlan p = plan(2, {"c"}, "3333333333333333");
  auto prepared = prepare_group_regeneration(pool(), kProject, p);
  ASSERT_TRUE(prepared) << prepared.error().message;
  // No earlier row, so nothing to restore; a new pending row is made under a fresh id.
  EXPECT_FALSE(prepared->previous);
  EXPECT_EQ(prepared->run.plan, p);
  EXPECT_EQ(prepared->run.group_index, 2);
  ASSERT_TRUE(Uuid::parse(prepared->run.segment_id));
  const auto after = rows();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after.at(prepared->run.segment_id).status, "pending");
  EXPECT_EQ(after.at(prepared->run.segment_id).shot_ids, R"(["c"])");
}

TEST_F(SegmentRowsTest, ARegenerationRefusesTwoRowsOfOneGroup) {
  insert({"x", 1, {"b"}, "done", file(), std::nullopt});
  insert({"y", 1, {"b"}, "failed", std::nullopt, std::nullopt});
  const auto before = rows();
  // Two rows in one group are refused, and neither row is touched.
  auto prepared = prepare_group_regeneration(pool(), kProject, plan(1, {"b"}, "2222222222222222"));
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), AppError("该分段记录重复，请先重新加载项目", ErrorCode::Error));
  EXPECT_EQ(rows(), before);
}

TEST_F(SegmentRowsTest, AFailedRegenerationUpsertChangesNothing) {
  insert({"x", 1, {"b"}, "done", file(), std::nullopt});
  exec("CREATE TRIGGER no_update BEFORE UPDATE ON video_segments BEGIN SELECT RAISE(ABORT, 'read only'); END");
  const auto before = rows();
  // A refused update leaves the row as it was and is reported under its own prefix.
  auto prepared = prepare_group_regeneration(pool(), kProject, plan(1, {"b"}, "2222222222222222"));
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), AppError("准备视频分段失败: read only", ErrorCode::Error));
  EXPECT_EQ(rows(), before);
}

// ---- after a failure --------------------------------------------------------------------------

TEST_F(SegmentRowsTest, MarkingFailedKeepsTheFirst240Characters) {
  const std::string key = file();
  insert({"x", 0, {"a"}, "processing", key, std::nullopt, "task-9"});
  std::string message;
  // Alternates one-byte and three-byte characters, 300 in all. The stored error keeps the first
  // 240 characters, not 240 bytes.
  for (int i = 0; i < 300; ++i) message += i % 2 ? "失" : "e";
  mark_segment_failed(pool(), "x", message);
  const models::VideoSegment row = rows().at("x");
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.error, std::string(utf8_prefix(message, 240)));
  EXPECT_EQ(char_count(*row.error), 240u);
  // Only status, error and updated_at change; the key and task id stay.
  EXPECT_EQ(row.storage_key, key);
  EXPECT_EQ(row.cloud_task_id, "task-9");
  EXPECT_NE(row.updated_at, "2024-01-01T00:00:00Z");

  // A row that is gone, or a database that refuses, is no error of its own.
  mark_segment_failed(pool(), "no-such-row", "x");
  exec("DROP TABLE video_segments");
  mark_segment_failed(pool(), "x", "y");
}

TEST_F(SegmentRowsTest, RestoringPutsThePreviousRowBackWithTheWholeMessage) {
  const std::string key = file();
  insert({"r1", 1, {"b"}, "done", key, "2222222222222222", "task-1"});
  auto prepared = prepare_group_regeneration(pool(), kProject, plan(1, {"b", "c"}, "3333333333333333"));
  ASSERT_TRUE(prepared && prepared->previous);
  // The regenerated run has moved on before it fails, so restoring must overwrite these changes.
  exec("UPDATE video_segments SET status = 'processing', cloud_task_id = 'task-2' WHERE id = 'r1'");

  const std::string message(300, 'm');
  // Every field of the saved row is written back. The error takes the message whole, unlike
  // mark_segment_failed's 240-character cut.
  ASSERT_TRUE(restore_segment_row(pool(), *prepared->previous, message));
  const models::VideoSegment row = rows().at("r1");
  EXPECT_EQ(row.shot_ids, R"(["b"])");
  EXPECT_EQ(row.status, "done");
  EXPECT_EQ(row.storage_key, key);
  EXPECT_EQ(row.prompt_hash, "2222222222222222");
  EXPECT_EQ(row.cloud_task_id, "task-1");
  EXPECT_EQ(row.error, message);

  exec("CREATE TRIGGER no_update BEFORE UPDATE ON video_segments BEGIN SELECT RAISE(ABORT, 'read only'); END");
  // Unlike marking a row failed, a refused restore is reported as an error with its own prefix.
  auto refused = restore_segment_row(pool(), *prepared->previous, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AppError("恢复原视频失败: read only", ErrorCode::Error));
}

}  // namespace
}  // namespace drawlark
