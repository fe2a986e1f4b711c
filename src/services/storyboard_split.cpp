/*
 * Runs one storyboard split job from start to finish. It reads the project's type, asks the cloud
 * chat model to split the script, and parses the answer into shot rows. It then replaces the
 * project's shots, segments and finished videos in one IMMEDIATE transaction. A settlement marker
 * is committed on its own before the replacement. Inside the transaction the replacement marks
 * that marker saved and posts the charge. Afterwards settle_storyboard is always forced, and a
 * recovery task is queued if it fails. Old storage files are removed only after the commit.
 * run_split_job wraps the whole run with the job's running and failed states.
 */
#include "services/storyboard_split.h"

#include <exception>
#include <utility>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "db/pool.h"
#include "db/sql.h"
#include "services/jobs.h"
#include "services/storage.h"
#include "services/storyboard_prompts.h"

namespace drawlark {

namespace {

// Used only as the tag of the warning that run_split_job logs.
constexpr std::string_view kLog = "app_lib::services::jobs";

constexpr const char* kProjectType = "SELECT type FROM projects WHERE id = ?";
constexpr const char* kProjectExists = "SELECT 1 FROM projects WHERE id = ?";
// UNION ALL keeps every row, duplicates included, so one key is collected per image, segment and
// clip row. The same project id is bound to all three placeholders.
constexpr const char* kOldStorageKeys =
    "SELECT si.storage_key FROM shot_images si JOIN shots s ON si.shot_id = s.id WHERE s.project_id = ? "
    "UNION ALL SELECT storage_key FROM video_segments WHERE project_id = ? "
    "UNION ALL SELECT storage_key FROM video_clips WHERE project_id = ?";
constexpr const char* kDeleteShots = "DELETE FROM shots WHERE project_id = ?";
constexpr const char* kDeleteSegments = "DELETE FROM video_segments WHERE project_id = ?";
constexpr const char* kDeleteClips = "DELETE FROM video_clips WHERE project_id = ?";
// The status is fixed to 'pending' in the SQL itself, so the statement has 14 placeholders, bound
// as 1 to 14 in insert_shot_rows.
constexpr const char* kInsertShot =
    "INSERT INTO shots (id, project_id, \"index\", content, prompt, status, start_ms, end_ms,\n"
    "                                 act_index, act_title, act_scene, act_mood, shot_size, camera, audio)\n"
    "               VALUES (?, ?, ?, ?, ?, 'pending', ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Applied only to video projects; comic projects keep the default chat options.
constexpr double kVideoTemperature = 0.6;

// Runs one statement with the project id bound to its only placeholder.
Result<void> delete_by_project(SQLite::Database& db, const char* sql, std::string_view project_id,
                               std::string_view action) {
  // exec_bound's changed-row count is dropped here; deleting nothing is not a failure.
  return db_step(action, [&] { exec_bound(db, sql, std::string(project_id)); });
}

// The project's type; "项目不存在" without a row.
Result<std::string> read_project_type(DbPool& pool, std::string_view project_id) {
  // The lambda answers nullopt for a missing row, so "no project" stays apart from a database
  // failure, which TRY passes up first.
  auto type = TRY(with_db(pool, "查询项目失败", [&](SQLite::Database& db) -> std::optional<std::string> {
    SQLite::Statement q(db, kProjectType);
    q.bind(1, std::string(project_id));
    if (!q.executeStep()) return std::nullopt;
    return q.getColumn(0).getString();
  }));
  if (!type) return fail("项目不存在", ErrorCode::Error);
  return std::move(*type);
}

// The marker of a run about to touch the storyboard: open (0), written now.
Result<void> insert_settlement_marker(DbPool& pool, const Uuid& request_id) {
  // Written through its own connection outside the replacement's transaction, so the marker stays
  // even when the replacement rolls back.
  return with_db(pool, "记录分镜结算失败", [&](SQLite::Database& db) {
    exec_bound(db, kInsertSettlementMarker, request_id.str());
  });
}

// Inside the storage transaction: the run is saved together with the new shots, unless it was
// voided meanwhile.
Result<void> mark_settlement_saved(SQLite::Database& db, const Uuid& request_id) {
  // changed stays 0 when the UPDATE matches no row. The failure then returns before the commit and
  // undoes the new shots.
  int changed = 0;
  TRY(db_step("记录分镜结算失败", [&] { changed = exec_bound(db, kMarkSettlementSaved, request_id.str()); }));
  if (changed == 0) return fail("本次分镜结算已取消，请重新生成", ErrorCode::Error);
  return {};
}

// The shot rows of the model's answer, read the way the project's type asks for.
Result<std::vector<SplitShotRow>> rows_of_answer(bool video, std::string_view answer) {
  // Video answers come as acts that are flattened into rows; every other type is read as comic
  // text.
  if (video) {
    auto acts = TRY(parse_video_answer(answer));
    return flatten_acts(acts);
  }
  auto texts = TRY(parse_comic_answer(answer));
  return comic_acts_to_rows(texts);
}

}  // namespace

Result<std::vector<std::string>> clear_project_storyboard(SQLite::Database& db, std::string_view project_id) {
  const std::string id(project_id);
  bool found = false;
  // Without this check, a missing project would delete nothing and insert orphan shots with no
  // error.
  TRY(db_step("查询项目失败", [&] {
    SQLite::Statement exists(db, kProjectExists);
    exists.bind(1, id);
    found = exists.executeStep();
  }));
  if (!found) return fail("项目不存在", ErrorCode::Error);
  std::vector<std::string> keys;
  // The keys must be read before the deletes below, because the rows that name them are gone
  // afterwards.
  TRY(db_step("收集旧分镜图失败", [&] {
    SQLite::Statement old_keys(db, kOldStorageKeys);
    old_keys.bind(1, id);
    old_keys.bind(2, id);
    old_keys.bind(3, id);
    while (old_keys.executeStep()) {
      const SQLite::Column key = old_keys.getColumn(0);
      keys.push_back(key.isNull() ? std::string() : key.getString());
    }
  }));
  TRY(delete_by_project(db, kDeleteShots, project_id, "清旧分镜失败"));
  TRY(delete_by_project(db, kDeleteSegments, project_id, "清旧视频分段失败"));
  TRY(delete_by_project(db, kDeleteClips, project_id, "清旧成片失败"));
  return keys;
}

Result<std::int64_t> insert_shot_rows(SQLite::Database& db, std::string_view project_id,
                                      std::span<const SplitShotRow> rows) {
  std::int64_t written = 0;
  // Any exception thrown mid-loop fails the whole step. The rows already inserted stay in the
  // caller's transaction until it rolls back.
  TRY(db_step("写入分镜失败", [&] {
    SQLite::Statement insert(db, kInsertShot);
    for (const SplitShotRow& row : rows) {
      // reset lets the one prepared statement run again for the next row. clearBindings drops the
      // previous row's values first.
      insert.reset();
      insert.clearBindings();
      insert.bind(1, Uuid::random_v4().str());
      insert.bind(2, std::string(project_id));
      // The running count doubles as the shot index. For three rows this gives indexes 0, 1 and 2
      // and returns 3.
      insert.bind(3, static_cast<int>(written));
      insert.bind(4, row.content);
      bind_or_null(insert, 5, row.prompt);
      // Every new shot starts with start_ms and end_ms at 0.
      insert.bind(6, 0);
      insert.bind(7, 0);
      bind_or_null(insert, 8, row.act_index);
      bind_or_null(insert, 9, row.act_title);
      bind_or_null(insert, 10, row.act_scene);
      bind_or_null(insert, 11, row.act_mood);
      bind_or_null(insert, 12, row.shot_size);
      bind_or_null(insert, 13, row.camera);
      bind_or_null(insert, 14, row.audio);
      insert.exec();
      ++written;
    }
  }));
  return written;
}

Result<std::int64_t> replace_storyboard(DbPool& pool, std::string_view project_id, std::span<const SplitShotRow> rows,
                                        const std::filesystem::path& storage_dir, std::string_view token,
                                        const Uuid& request_id, const SettlementSettings& settlement) {
  std::vector<std::string> old_keys;
  std::int64_t written = 0;
  {
    // The lease lives only inside this block, so the connection is handed back before any files
    // are removed.
    auto lease = pool.acquire();
    if (!lease) return fail(db_failure("开启分镜事务失败", lease.error().message));
    SQLite::Database& db = lease->db();
    // Kept in an optional so that db_step can build it inside its lambda. IMMEDIATE takes the
    // write lock at BEGIN, not at the first write.
    std::optional<SQLite::Transaction> tx;
    TRY(db_step("开启分镜事务失败", [&] { tx.emplace(db, SQLite::TransactionBehavior::IMMEDIATE); }));
    // Every return before the commit rolls back: the old storyboard, its files and the open
    // marker stay as they were.
    old_keys = TRY(clear_project_storyboard(db, project_id));
    written = TRY(insert_shot_rows(db, project_id, rows));
    TRY(mark_settlement_saved(db, request_id));
    // The write lock is held across the charge, so no settlement can void the marker between the
    // charge and the commit (and no other writer sees a half-replaced storyboard).
    TRY(post_storyboard_settlement(request_id, token, SettlementAction::Charge, settlement));
    TRY(db_step("提交分镜失败", [&] { tx->commit(); }));
  }
  // Reached only after the commit, since every failing TRY above returns first. Removal happens
  // after the rows are gone, so no committed row names a removed file.
  for (const std::string& key : old_keys) remove_storage_file(storage_dir, key);
  return written;
}

std::optional<std::string> run_storyboard_split(TaskPool& tasks, const SplitJobInput& input, const SplitCloud& cloud) {
  auto type = read_project_type(*input.pool, input.project_id);
  if (!type) return type.error().message;
  // The job id doubles as the settlement request id, both for the chat call and for the storyboard
  // marker and charge.
  const auto request_id = Uuid::parse(input.job_id);
  if (!request_id) return "分镜任务编号无效";
  const auto project_uuid = Uuid::parse(input.project_id);
  if (!project_uuid) return "项目编号无效";

  // Only the exact type "video" takes the video path and temperature; any other value takes the
  // comic path.
  const bool video = *type == "video";
  const std::vector<ChatMessage> messages = {
      {"system", std::string(split_system_prompt(*type))},
      {"user", split_user_message(input.script)},
  };
  ChatOptions options;
  if (video) options.temperature = kVideoTemperature;
  options.settlement = ChatSettlement{*request_id, *project_uuid};
  auto answer = cloud_llm_chat(input.token, messages, options, cloud.chat);
  if (!answer) return answer.error().message;

  auto rows = rows_of_answer(video, *answer);
  if (!rows) return rows.error().message;
  // An empty answer is refused before the marker is written, so nothing is marked, charged or
  // replaced.
  if (rows->empty()) return "分镜失败，请稍后重试或修改脚本";
  // The job total is set from the parsed row count before any row is written.
  set_job_total(input.job_id, static_cast<std::int64_t>(rows->size()));

  // From the marker on, the run ends finished or voided whatever happens next.
  if (auto marked = insert_settlement_marker(*input.pool, *request_id); !marked) return marked.error().message;
  auto replaced = replace_storyboard(*input.pool, input.project_id, *rows, input.storage_dir, input.token,
                                     *request_id, cloud.recovery.settlement);
  // This runs whether or not the replacement succeeded. The run's error is answered only after
  // settlement has been attempted or handed to the recovery task.
  if (!settle_storyboard(*request_id, input.token, *input.pool, /*force=*/true, cloud.recovery.settlement))
    settlement_recovery_task(tasks, input.token, input.pool, cloud.recovery);
  if (!replaced) return replaced.error().message;
  finish_split_job(input.job_id, *replaced);
  return std::nullopt;
}

void run_split_job(TaskPool& tasks, SplitJobInput input, SplitCloud cloud) {
  // Held for the whole call, on the success path and the failure path alike.
  JobCompletion completion(input.job_id);
  mark_job_running(input.job_id);
  // A failure message is both logged with the project id and stored on the job.
  if (auto failure = run_storyboard_split(tasks, input, cloud)) {
    spdlog::warn("[{}] 智能分镜任务失败(project {}): {}", kLog, input.project_id, *failure);
    fail_job(input.job_id, std::move(*failure));
  }
}

}  // namespace drawlark
