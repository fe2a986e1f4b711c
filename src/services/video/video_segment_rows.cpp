/*
 * Keeps a project's video_segments rows in step with a segment plan and records segment failures.
 * A full run reads every row, keeps "done" rows that still fit their planned group, deletes the
 * rest in one write transaction, removes their files once that commits, and then inserts one
 * "pending" row per unkept group, each in its own call. A regeneration does its read and its
 * upsert inside one transaction so the group's row is reset in place. The failure writers either
 * mark a row failed with a shortened message or write a saved row's columns back.
 */
#include "services/video/video_segment_rows.h"

#include <algorithm>

#include <SQLiteCpp/Statement.h>

#include "base/text_codec.h"
#include "base/uuid_text.h"
#include "db/pool.h"
#include "db/sql.h"
#include "models/rows.h"
#include "services/runtime/storage.h"

namespace drawlark {

namespace {

// Ordered by group_index, which is what puts kept_groups in group order.
const std::string kProjectSegments =
    select_from(models::kVideoSegmentColumns, "video_segments WHERE project_id = ? ORDER BY group_index");
// No LIMIT, so a duplicated group shows up as several rows and can be refused.
const std::string kGroupSegments =
    select_from(models::kVideoSegmentColumns, "video_segments WHERE project_id = ? AND group_index = ?");
constexpr const char* kDeleteSegment = "DELETE FROM video_segments WHERE id = ?";
constexpr const char* kInsertSegment =
    "INSERT INTO video_segments (id, project_id, group_index, shot_ids, status, prompt_hash) "
    "VALUES (?, ?, ?, ?, 'pending', ?)";
// A conflict on id resets the row in place. storage_key and created_at are not in the SET list, so
// the old video and creation time stay.
constexpr const char* kUpsertSegment =
    "INSERT INTO video_segments (id, project_id, group_index, shot_ids, status, prompt_hash) "
    "VALUES (?, ?, ?, ?, 'pending', ?) ON CONFLICT(id) DO UPDATE SET shot_ids = excluded.shot_ids, "
    "status = 'pending', prompt_hash = excluded.prompt_hash, cloud_task_id = NULL, error = NULL, "
    "updated_at = strftime('%Y-%m-%dT%H:%M:%SZ','now')";
// Only status, error and updated_at change; storage_key and cloud_task_id keep their values.
constexpr const char* kMarkFailed =
    "UPDATE video_segments SET status = 'failed', error = ?, updated_at = strftime('%Y-%m-%dT%H:%M:%SZ','now') "
    "WHERE id = ?";
// Writes every saved column back in one statement; updated_at becomes the time of the restore.
constexpr const char* kRestore =
    "UPDATE video_segments SET shot_ids = ?, status = ?, storage_key = ?, prompt_hash = ?, cloud_task_id = ?, "
    "error = ?, updated_at = strftime('%Y-%m-%dT%H:%M:%SZ','now') WHERE id = ?";

// A finished row that still belongs to its planned group: same shots, and the plan's prompt hash
// or none (rows older than the column).
bool keeps(const models::VideoSegment& row, std::span<const SegmentPlan> plans) {
  // A row is kept only if its status is "done" and the first plan with the same group_index passes
  // segment_matches_plan. Its prompt hash must be NULL or equal to the plan's. Example: a done row
  // for group 2 with hash h1 against a plan with h2 is deleted.
  if (row.status != "done") return false;
  const auto plan = std::ranges::find(plans, row.group_index, &SegmentPlan::group_index);
  if (plan == plans.end() || !segment_matches_plan(row, *plan)) return false;
  return !row.prompt_hash || *row.prompt_hash == plan->prompt_hash;
}

// The plan is copied into the run, so the run does not depend on the caller's span.
SegmentRun run_of(std::string segment_id, const SegmentPlan& plan) {
  return SegmentRun{.segment_id = std::move(segment_id), .group_index = plan.group_index, .plan = plan};
}

}  // namespace

Result<PreparedSegmentRows> prepare_segment_rows(DbPool& pool, std::string_view project_id,
                                                 const std::filesystem::path& storage_dir,
                                                 std::span<const SegmentPlan> plans) {
  const std::string project(project_id);
  // Read before any write and outside a transaction; every decision below uses this snapshot.
  const auto rows = TRY(with_db(pool, "查询视频分段失败", [&](SQLite::Database& db) {
    return query_rows(db, kProjectSegments, models::read_video_segment, project);
  }));

  PreparedSegmentRows prepared;
  std::vector<std::string> doomed_ids;
  std::vector<std::string> doomed_keys;
  for (const models::VideoSegment& row : rows) {
    if (keeps(row, plans)) {
      prepared.kept_groups.push_back(row.group_index);
      continue;
    }
    doomed_ids.push_back(row.id);
    // Rows without a storage key are deleted with no file to remove.
    if (row.storage_key) doomed_keys.push_back(*row.storage_key);
  }

  if (!doomed_ids.empty()) {
    // All deletions share one transaction, so if any fails none of them is committed and no file
    // is touched.
    TRY(write_transaction(pool, TxActions("开启事务失败", "提交清理失败"), [&](DbTx& tx) -> Result<void> {
      for (const std::string& id : doomed_ids) TRY(tx.exec("清理旧分段失败", kDeleteSegment, id));
      return {};
    }));
    // Files go only after the commit; the outcome of each removal is not checked.
    for (const std::string& key : doomed_keys) remove_storage_file(storage_dir, key);
  }

  for (const SegmentPlan& plan : plans) {
    // Groups with a kept row get no new row and no run.
    if (std::ranges::find(prepared.kept_groups, plan.group_index) != prepared.kept_groups.end()) continue;
    std::string id = Uuid::random_v4().str();
    // Each insert is its own write; a failure returns here and leaves the deletions and earlier
    // inserts in place.
    TRY(with_db(pool, "写入分段失败", [&](SQLite::Database& db) {
      exec_bound(db, kInsertSegment, id, project, plan.group_index, models::shot_ids_text(plan.shot_ids),
                 plan.prompt_hash);
    }));
    prepared.runs.push_back(run_of(std::move(id), plan));
  }
  return prepared;
}

Result<PreparedRegeneration> prepare_group_regeneration(DbPool& pool, std::string_view project_id,
                                                        const SegmentPlan& plan) {
  const std::string project(project_id);
  return write_transaction(
      pool, TxActions("开启事务失败", "提交分段失败"), [&](DbTx& tx) -> Result<PreparedRegeneration> {
        auto rows = TRY(tx.step("查询视频分段失败", [&](SQLite::Database& db) {
          return query_rows(db, kGroupSegments, models::read_video_segment, project, plan.group_index);
        }));
        // Two or more rows for one group are refused rather than choosing one of them.
        if (rows.size() > 1) return fail("该分段记录重复，请先重新加载项目", ErrorCode::Error);
        std::optional<models::VideoSegment> previous;
        if (!rows.empty()) previous = std::move(rows.front());
        // The existing row's id is reused so the upsert hits its conflict clause; a group without
        // a row gets a new id and an insert.
        std::string id = previous ? previous->id : Uuid::random_v4().str();
        TRY(tx.exec("准备视频分段失败", kUpsertSegment, id, project, plan.group_index,
                    models::shot_ids_text(plan.shot_ids), plan.prompt_hash));
        // previous holds the row as read before the reset, which restore_segment_row can write
        // back later.
        return PreparedRegeneration{.run = run_of(std::move(id), plan), .previous = std::move(previous)};
      });
}

void mark_segment_failed(DbPool& pool, std::string_view segment_id, std::string_view message) {
  // Cut to the first 240 characters by utf8_prefix, not bytes, so a multibyte character is not
  // split.
  const std::string error(utf8_prefix(message, kSegmentErrorChars));
  const std::string id(segment_id);
  (void)with_db(pool, "标记分段失败", [&](SQLite::Database& db) { exec_bound(db, kMarkFailed, error, id); });
}

// Unlike mark_segment_failed, the message is stored whole, and the status goes back to whatever
// previous held.
Result<void> restore_segment_row(DbPool& pool, const models::VideoSegment& previous, std::string_view message) {
  const std::string error(message);
  return with_db(pool, "恢复原视频失败", [&](SQLite::Database& db) {
    exec_bound(db, kRestore, previous.shot_ids, previous.status, previous.storage_key, previous.prompt_hash,
               previous.cloud_task_id, error, previous.id);
  });
}

}  // namespace drawlark
