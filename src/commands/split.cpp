#include "commands/split.h"

#include <memory>
#include <optional>
#include <string>

#include "app/core.h"
#include "models/character.h"
#include "models/job.h"
#include "services/jobs.h"
#include "services/projects.h"
#include "services/script_limits.h"
#include "services/storyboard_split.h"

namespace drawlark {

namespace {

Result<OJson> split_storyboard(CommandContext& ctx) {
  const std::string& project_id = ctx.text("projectId");
  const models::SplitIn& body = ctx.body<models::SplitIn>();
  // Before any database access: a split never runs without a token.
  std::optional<std::string> token = ctx.opt_text("token");
  TRY(models::require_token(token, "请先登录后使用智能分镜"));
  const WorkspaceSession& ws = ctx.workspace();

  std::string stored = TRY(load_project_script(*ws.pool, project_id));
  // A script in the body is used for this run only, even a blank one; it is never stored.
  std::string script = body.script ? *body.script : std::move(stored);
  if (models::is_blank(script)) return fail("请先填写脚本再分镜", ErrorCode::MissingScript);
  TRY(check_script_length(script));
  TRY(load_project_style_prompt(*ws.pool, project_id));  // only a usable style is required

  JobRegistry& jobs = ctx.core.jobs();
  const JobEntry entry = TRY(jobs.begin_split_job(project_id));
  SplitJobInput input{
      .pool = ws.pool,
      .storage_dir = ws.storage_dir,
      .job_id = entry.id,
      .project_id = project_id,
      .script = std::move(script),
      .token = std::move(*token),
  };
  // Held by the task itself: a task the pool drops without running it still fails the job.
  auto completion = std::make_shared<JobCompletion>(jobs, entry.id);
  TaskPool& tasks = ctx.core.tasks();
  RecoveryWake& wake = ctx.core.recovery_wake();
  SplitCloud cloud{.recovery = default_recovery_settings(ctx.core.settings().settlement_pass_pause)};
  tasks.post([&tasks, &jobs, &wake, completion, input = std::move(input), cloud = std::move(cloud)]() mutable {
    run_split_job(tasks, jobs, wake, std::move(input), std::move(cloud));
  });
  return models::write_view(job_ticket(entry));
}

}  // namespace

CommandTable split_commands() {
  static const std::vector<CommandSpec> rows = {
      {.name = "split_storyboard",
       .args = {arg(ArgKind::Text, "projectId"), arg_record("body", "SplitIn", models::read_split_in),
                arg(ArgKind::OptText, "token"), arg_guard()},
       .body = split_storyboard},
  };
  return rows;
}

}  // namespace drawlark
