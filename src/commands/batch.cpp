#include "commands/batch.h"

#include <memory>

#include "app/core.h"
#include "models/job.h"
#include "services/batch_job.h"
#include "services/jobs.h"
#include "services/projects.h"

namespace drawlark {

namespace {

Result<OJson> generate_batch(CommandContext& ctx) {
  const std::string& project_id = ctx.text("projectId");
  const models::BatchGenerateIn& body = ctx.body<models::BatchGenerateIn>();
  const WorkspaceSession& ws = ctx.workspace();

  std::string style_prompt = TRY(load_project_style_prompt(*ws.pool, project_id));
  const bool has_shot = TRY(project_has_shots(*ws.pool, project_id));

  JobRegistry& jobs = ctx.core.jobs();
  const JobEntry entry = jobs.begin_batch_job(project_id, has_shot ? 1 : 0);
  BatchJobInput input{
      .pool = ws.pool,
      .storage_dir = ws.storage_dir,
      .job_id = entry.id,
      .project_id = project_id,
      .style_prompt = std::move(style_prompt),
      .aspect_ratio = body.aspect_ratio,
      .only_pending = body.only_pending,
      .seed = body.seed,
      .ref_strength = body.ref_strength,
      .token = ctx.opt_text("token"),
      .image_settings = default_image_generation_settings(ctx.core.settings().image_retry_unit),
  };
  // Held by the task itself: a task the pool drops without running it still fails the job.
  auto completion = std::make_shared<JobCompletion>(jobs, entry.id);
  TaskPool& tasks = ctx.core.tasks();
  tasks.post([&tasks, &jobs, completion, input = std::move(input)]() mutable {
    run_batch_job(tasks, jobs, std::move(input));
  });
  return models::write_view(job_ticket(entry));
}

}  // namespace

CommandTable batch_commands() {
  static const std::vector<CommandSpec> rows = {
      {.name = "generate_batch",
       .args = {arg(ArgKind::Text, "projectId"), arg_record("body", "BatchGenerateIn", models::read_batch_generate_in),
                arg(ArgKind::OptText, "token"), arg_guard()},
       .body = generate_batch},
  };
  return rows;
}

}  // namespace drawlark
