#include "commands/jobs.h"

#include <vector>

#include "app/core.h"
#include "services/jobs.h"
#include "services/shot_lookups.h"

namespace drawlark {

namespace {

Result<OJson> get_job(CommandContext& ctx) {
  auto entry = ctx.core.jobs().find_job(ctx.text("jobId"));
  if (!entry || !entry->project_id) return fail("任务不存在", ErrorCode::NotFound);
  TRY(ensure_project_exists(*ctx.workspace().pool, *entry->project_id));
  return models::write_view(job_snapshot(*entry));
}

Result<OJson> list_active_jobs(CommandContext& ctx) {
  const std::string& project_id = ctx.text("projectId");
  TRY(ensure_project_exists(*ctx.workspace().pool, project_id));
  std::vector<models::Job> jobs;
  for (const JobEntry& entry : ctx.core.jobs().active_jobs(project_id)) jobs.push_back(job_snapshot(entry));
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
