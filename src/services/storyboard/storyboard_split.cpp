/*
 * Runs a storyboard split from request to stored shots. start_split_job checks the request,
 * registers the job and posts run_split_job, which calls run_storyboard_split. That function reads
 * the project type, asks the cloud chat model with the matching system prompt, turns the answer
 * into shot rows and writes a settlement marker. It then replaces the storyboard in one write
 * transaction that also sends the charge, and settles the run afterwards whatever the outcome. Old
 * media keys are gathered inside the transaction, but their files are removed only after the
 * commit.
 */
#include "services/storyboard/storyboard_split.h"
#include "services/storyboard/storyboard_split_db.h"

#include <exception>
#include <utility>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "db/pool.h"
#include "db/sql.h"
#include "models/character.h"
#include "services/projects/projects.h"
#include "services/projects/projects_db.h"
#include "services/runtime/jobs.h"
#include "services/runtime/sessions.h"
#include "services/runtime/storage.h"
#include "services/runtime/task_pool.h"
#include "services/shots/shot_writes.h"
#include "services/storyboard/script_limits.h"
#include "services/storyboard/storyboard_prompts.h"

namespace drawlark {

namespace {

// Tag at the start of the warning logged for a failed split job.
constexpr std::string_view kLog = "services.storyboard_split";

constexpr const char* kProjectType = "SELECT type FROM projects WHERE id = ?";
constexpr const char* kProjectExists = "SELECT 1 FROM projects WHERE id = ?";
// Each of the three branches has its own project-id placeholder, so the id is bound three times;
// UNION ALL keeps every key, including repeats.
constexpr const char* kOldStorageKeys =
    "SELECT si.storage_key FROM shot_images si JOIN shots s ON si.shot_id = s.id WHERE s.project_id = ? "
    "UNION ALL SELECT storage_key FROM video_segments WHERE project_id = ? "
    "UNION ALL SELECT storage_key FROM video_clips WHERE project_id = ?";
constexpr const char* kDeleteShots = "DELETE FROM shots WHERE project_id = ?";
constexpr const char* kDeleteSegments = "DELETE FROM video_segments WHERE project_id = ?";
constexpr const char* kDeleteClips = "DELETE FROM video_clips WHERE project_id = ?";

// Set only for video projects; comic splits leave the chat options' temperature at its default.
constexpr double kVideoTemperature = 0.6;

// Runs one statement with the project id bound to its only placeholder.
Result<void> delete_by_project(SQLite::Database& db, const char* sql, std::string_view project_id,
                               std::string_view action) {
  return with_db(db, action, [&](SQLite::Database& conn) { exec_bound(conn, sql, std::string(project_id)); });
}

// The project's type; "项目不存在" without a row.
Result<std::string> read_project_type(DbPool& pool, std::string_view project_id) {
  // The lambda yields nullopt when the project has no row, which is then turned into "项目不存在".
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
  return with_db(pool, "记录分镜结算失败",
                 [&](SQLite::Database& db) { exec_bound(db, kInsertSettlementMarker, request_id.str()); });
}

// Inside the storage transaction: the run is saved together with the new shots, unless it was
// voided meanwhile.
Result<void> mark_settlement_saved(SQLite::Database& db, const Uuid& request_id) {
  // exec_bound gives the count of changed rows. Zero makes the transaction return an error, so the
  // new shots roll back with it.
  const int changed = TRY(with_db(db, "记录分镜结算失败", [&](SQLite::Database& conn) {
    return exec_bound(conn, kMarkSettlementSaved, request_id.str());
  }));
  if (changed == 0) return fail("本次分镜结算已取消，请重新生成", ErrorCode::Error);
  return {};
}

// The shot rows of the model's answer, read the way the project's type asks for.
Result<std::vector<SplitShotRow>> rows_of_answer(bool video, std::string_view answer) {
  // Video answers give one row per shot, so two acts of 3 and 2 shots make 5 rows. Comic answers
  // give one row per act text.
  if (video) {
    auto acts = TRY(parse_video_answer(answer));
    return flatten_acts(acts);
  }
  auto texts = TRY(parse_comic_answer(answer));
  return comic_acts_to_rows(texts);
}

}  // namespace

// The existence check comes first, so a missing project fails before anything is read or deleted.
// The keys are collected before kDeleteShots because the shot_images branch joins through shots.
Result<std::vector<std::string>> clear_project_storyboard(SQLite::Database& db, std::string_view project_id) {
  const std::string id(project_id);
  const auto found = TRY(with_db(db, "查询项目失败", [&](SQLite::Database& conn) {
    return query_row(
        conn, kProjectExists, [](SQLite::Statement&) { return true; }, id);
  }));
  if (!found) return fail("项目不存在", ErrorCode::Error);
  auto keys = TRY(with_db(db, "收集旧分镜图失败", [&](SQLite::Database& conn) {
    // A NULL key (a segment or clip without a file) reads as "".
    const auto read_key = [](SQLite::Statement& q) {
      const SQLite::Column key = q.getColumn(0);
      return key.isNull() ? std::string() : key.getString();
    };
    return query_rows(conn, kOldStorageKeys, read_key, id, id, id);
  }));
  TRY(delete_by_project(db, kDeleteShots, project_id, "清旧分镜失败"));
  TRY(delete_by_project(db, kDeleteSegments, project_id, "清旧视频分段失败"));
  TRY(delete_by_project(db, kDeleteClips, project_id, "清旧成片失败"));
  return keys;
}

Result<std::int64_t> insert_shot_rows(SQLite::Database& db, std::string_view project_id,
                                      std::span<const SplitShotRow> rows) {
  // written is also the stored index of each row, so indexes run 0, 1, 2 in the order of rows. On
  // success it equals rows.size().
  std::int64_t written = 0;
  TRY(with_db(db, "写入分镜失败", [&](SQLite::Database& conn) {
    SQLite::Statement insert(conn, kInsertShot);
    for (const SplitShotRow& row : rows) {
      // One prepared statement serves every row; reset readies it for the next binding.
      insert.reset();
      bind_all(insert, Uuid::random_v4().str(), std::string(project_id), static_cast<int>(written), row.content,
               row.prompt, 0, 0, row.act_index, row.act_title, row.act_scene, row.act_mood, row.shot_size, row.camera,
               row.audio);
      insert.exec();
      ++written;
    }
  }));
  return written;
}

Result<std::int64_t> replace_storyboard(DbPool& pool, std::string_view project_id, std::span<const SplitShotRow> rows,
                                        const std::filesystem::path& storage_dir, std::string_view token,
                                        const Uuid& request_id, const SettlementSettings& settlement) {
  // Filled inside the transaction. It is used only when write_transaction succeeded, because TRY
  // returns before the removal loop otherwise.
  std::vector<std::string> old_keys;
  std::int64_t written = 0;
  TRY(write_transaction(pool, {"开启分镜事务失败", "提交分镜失败"}, [&](DbTx& tx) -> Result<void> {
    // Every return before the commit rolls back: the old storyboard, its files and the open
    // marker stay as they were.
    old_keys = TRY(clear_project_storyboard(tx.db(), project_id));
    written = TRY(insert_shot_rows(tx.db(), project_id, rows));
    TRY(mark_settlement_saved(tx.db(), request_id));
    // The write lock is held across the charge, so no settlement can void the marker between the
    // charge and the commit (and no other writer sees a half-replaced storyboard).
    TRY(post_storyboard_settlement(request_id, token, SettlementAction::Charge, settlement));
    return {};
  }));
  // Files are removed only after the commit, so a rolled-back run leaves every media file in
  // place.
  for (const std::string& key : old_keys) remove_storage_file(storage_dir, key);
  return written;
}

std::optional<std::string> run_storyboard_split(TaskPool& tasks, JobRegistry& jobs, RecoveryWake& wake,
                                                const SplitJobInput& input, const SplitCloud& cloud) {
  // Failures up to the marker return before anything is written or charged.
  auto type = read_project_type(*input.pool, input.project_id);
  if (!type) return type.error().message;
  const auto request_id = Uuid::parse(input.job_id);
  if (!request_id) return "分镜任务编号无效";
  const auto project_uuid = Uuid::parse(input.project_id);
  if (!project_uuid) return "项目编号无效";

  // Only the exact text "video" picks the shot-script path; any other type gets the comic path.
  const bool video = *type == "video";
  const std::vector<ChatMessage> messages = {
      {"system", std::string(split_system_prompt(*type))},
      {"user", split_user_message(input.script)},
  };
  ChatOptions options;
  if (video) options.temperature = kVideoTemperature;
  // Ties the chat call to this run, using the job id as the request id together with the project
  // id.
  options.settlement = ChatSettlement{*request_id, *project_uuid};
  auto answer = cloud_llm_chat(input.token, messages, options, cloud.chat);
  if (!answer) return answer.error().message;

  auto rows = rows_of_answer(video, *answer);
  if (!rows) return rows.error().message;
  // An empty row list stops the run before the marker, so nothing is charged.
  if (rows->empty()) return "分镜失败，请稍后重试或修改脚本";
  // The job total is the row count, set before storage begins.
  jobs.set_job_total(input.job_id, static_cast<std::int64_t>(rows->size()));

  // From the marker on, the run ends finished or voided whatever happens next.
  if (auto marked = insert_settlement_marker(*input.pool, *request_id); !marked) return marked.error().message;
  auto replaced = replace_storyboard(*input.pool, input.project_id, *rows, input.storage_dir, input.token, *request_id,
                                     cloud.recovery.settlement);
  // Settlement runs whether the replacement succeeded or failed: finish after a commit, void
  // otherwise. When it cannot complete, the recovery task is started to retry it.
  if (!settle_storyboard(*request_id, input.token, *input.pool, /*force=*/true, cloud.recovery.settlement))
    settlement_recovery_task(tasks, jobs, wake, input.token, input.pool, cloud.recovery);
  // A storage failure is reported only after the settlement attempt above.
  if (!replaced) return replaced.error().message;
  // Finishes the job with the number of shots written.
  jobs.finish_split_job(input.job_id, *replaced);
  return std::nullopt;
}

void run_split_job(TaskPool& tasks, JobRegistry& jobs, RecoveryWake& wake, SplitJobInput input, SplitCloud cloud) {
  // Fails the job if the task leaves this function any other way than the paths below.
  JobCompletion completion(jobs, input.job_id);
  jobs.mark_job_running(input.job_id);
  if (auto failure = run_storyboard_split(tasks, jobs, wake, input, cloud)) {
    spdlog::warn("[{}] 智能分镜任务失败(project {}): {}", kLog, input.project_id, *failure);
    jobs.fail_job(input.job_id, std::move(*failure));
  }
}

Result<JobEntry> start_split_job(const JobRuntime& runtime, const WorkspaceSession& ws, const std::string& project_id,
                                 const models::SplitIn& body, const std::optional<std::string>& token) {
  // Runs before any database access, so a missing token never touches the workspace.
  TRY(models::require_token(token, "请先登录后使用智能分镜"));

  std::string stored = TRY(load_project_script(*ws.pool, project_id));
  // The body's script wins even when blank, which then fails as MissingScript without falling
  // back. The stored script is still loaded, and an error there fails the request even when the
  // body supplied one.
  std::string script = body.script ? *body.script : std::move(stored);
  if (models::is_blank(script)) return fail("请先填写脚本再分镜", ErrorCode::MissingScript);
  TRY(check_script_length(script));
  // The loaded style itself is discarded; only an error from loading it matters.
  TRY(load_project_style_prompt(*ws.pool, project_id));  // only a usable style is required

  JobRegistry& jobs = runtime.jobs;
  JobEntry entry = TRY(jobs.begin_split_job(project_id));
  SplitJobInput input{
      .pool = ws.pool,
      .storage_dir = ws.storage_dir,
      .job_id = entry.id,
      .project_id = project_id,
      .script = std::move(script),
      .token = *token,
  };
  TaskPool& tasks = runtime.tasks;
  RecoveryWake& wake = runtime.wake;
  // Chat settings keep their defaults; only the recovery settings take the runtime's settlement
  // pass pause.
  SplitCloud cloud{.recovery = default_recovery_settings(runtime.settings.settlement_pass_pause)};
  return post_job_task(tasks, jobs, std::move(entry),
                       [&tasks, &jobs, &wake, input = std::move(input), cloud = std::move(cloud)]() mutable {
                         run_split_job(tasks, jobs, wake, std::move(input), std::move(cloud));
                       });
}

}  // namespace drawlark
