#include "commands/split.h"

#include <memory>
#include <optional>
#include <string>

#include <SQLiteCpp/Statement.h>

#include "app/core.h"
#include "db/pool.h"
#include "db/sql.h"
#include "models/character.h"
#include "models/job.h"
#include "services/jobs.h"
#include "services/projects.h"
#include "services/script_limits.h"
#include "services/storyboard_split.h"

namespace drawlark {

namespace {

constexpr const char* kProjectScript = "SELECT script FROM projects WHERE id = ?";

}  // namespace

Result<OJson> split_storyboard(CommandContext& ctx) {
  const std::string& project_id = ctx.text("projectId");
  auto body = models::read_split_in(ctx.value("body"));
  if (!body) return fail(AppError::internal(body.error()));  // the dispatcher has read it already
  // Before any database access: a split never runs without a token.
  std::optional<std::string> token = ctx.opt_text("token");
  TRY(models::require_token(token, "请先登录后使用智能分镜"));
  const WorkspaceSession& ws = ctx.workspace();

  auto stored = TRY(with_db(*ws.pool, "查询项目失败", [&](SQLite::Database& db) -> std::optional<std::string> {
    SQLite::Statement q(db, kProjectScript);
    q.bind(1, project_id);
    if (!q.executeStep()) return std::nullopt;
    return q.getColumn(0).getString();
  }));
  if (!stored) return fail("项目不存在", ErrorCode::NotFound);
  // A script in the body is used for this run only, even a blank one; it is never stored.
  std::string script = body->script ? std::move(*body->script) : std::move(*stored);
  if (models::is_blank(script)) return fail("请先填写脚本再分镜", ErrorCode::MissingScript);
  TRY(check_script_length(script));
  TRY(load_project_style_prompt(*ws.pool, project_id));  // only a usable style is required

  const JobEntry entry = TRY(begin_split_job(project_id));
  SplitJobInput input{
      .pool = ws.pool,
      .storage_dir = ws.storage_dir,
      .job_id = entry.id,
      .project_id = project_id,
      .script = std::move(script),
      .token = std::move(*token),
  };
  // Held by the task itself: a task the pool drops without running it still fails the job.
  auto completion = std::make_shared<JobCompletion>(entry.id);
  TaskPool& tasks = ctx.core.tasks();
  tasks.post([&tasks, completion, input = std::move(input)]() mutable { run_split_job(tasks, std::move(input)); });
  return models::write_view(job_ticket(entry));
}

}  // namespace drawlark
