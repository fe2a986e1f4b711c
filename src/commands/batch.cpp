#include "commands/batch.h"

#include <memory>

#include <SQLiteCpp/Statement.h>

#include "app/core.h"
#include "db/pool.h"
#include "db/sql.h"
#include "models/job.h"
#include "services/batch_job.h"
#include "services/jobs.h"
#include "services/projects.h"

namespace drawlark {

namespace {

constexpr const char* kAnyShot = "SELECT 1 FROM shots WHERE project_id = ? LIMIT 1";

}  // namespace

Result<OJson> generate_batch(CommandContext& ctx) {
  const std::string& project_id = ctx.text("projectId");
  auto body = models::read_batch_generate_in(ctx.value("body"));
  if (!body) return fail(AppError::internal(body.error()));  // the dispatcher has read it already
  const WorkspaceSession& ws = ctx.workspace();

  std::string style_prompt = TRY(load_project_style_prompt(*ws.pool, project_id));
  const bool has_shot = TRY(with_db(*ws.pool, "查询分镜失败", [&](SQLite::Database& db) {
    SQLite::Statement q(db, kAnyShot);
    q.bind(1, project_id);
    return q.executeStep();
  }));

  const JobEntry entry = begin_batch_job(project_id, has_shot ? 1 : 0);
  BatchJobInput input{
      .pool = ws.pool,
      .storage_dir = ws.storage_dir,
      .job_id = entry.id,
      .project_id = project_id,
      .style_prompt = std::move(style_prompt),
      .aspect_ratio = body->aspect_ratio,
      .only_pending = body->only_pending,
      .seed = body->seed,
      .ref_strength = body->ref_strength,
      .token = ctx.opt_text("token"),
  };
  // Held by the task itself: a task the pool drops without running it still fails the job.
  auto completion = std::make_shared<JobCompletion>(entry.id);
  TaskPool& tasks = ctx.core.tasks();
  tasks.post([&tasks, completion, input = std::move(input)]() mutable { run_batch_job(tasks, std::move(input)); });
  return models::write_view(job_ticket(entry));
}

}  // namespace drawlark
