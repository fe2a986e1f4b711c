/*
 * Two job commands that read the job registry through the calling workspace's database pool and
 * write the result as JSON. get_job answers one job's view by jobId, and list_active_jobs answers
 * the views of one project's active jobs.
 */
#include "commands/jobs.h"

#include "app/core.h"
#include "services/runtime/job_views.h"

namespace drawlark {

namespace {

Result<OJson> get_job(CommandContext& ctx) {
  const models::Job job = TRY(project_job(ctx.core.jobs(), *ctx.workspace().pool, ctx.text("jobId")));
  return models::write_view(job);
}

Result<OJson> list_active_jobs(CommandContext& ctx) {
  const auto jobs = TRY(project_active_jobs(ctx.core.jobs(), *ctx.workspace().pool, ctx.text("projectId")));
  return models::write_views(jobs);
}

}  // namespace

CommandTable job_commands() {
  static const std::vector<CommandSpec> rows = {
      {.name = "get_job", .args = {arg(ArgKind::Text, "jobId"), arg_guard()}, .body = get_job},
      {.name = "list_active_jobs", .args = {arg(ArgKind::Text, "projectId"), arg_guard()}, .body = list_active_jobs},
  };
  return rows;
}

}  // namespace drawlark
