/*
 * split_storyboard gives the job runtime, the workspace, the project id, the parsed SplitIn body
 * and the optional token to start_split_job. It answers at once with the ticket of the registered
 * job, not with the split itself. The row lists the optional token before arg_guard().
 */
#include "commands/split.h"

#include "app/core.h"
#include "models/job.h"
#include "services/runtime/jobs.h"
#include "services/storyboard/storyboard_split.h"

namespace drawlark {

namespace {

Result<OJson> split_storyboard(CommandContext& ctx) {
  const JobEntry entry = TRY(start_split_job(ctx.core.job_runtime(), ctx.workspace(), ctx.text("projectId"),
                                             ctx.body<models::SplitIn>(), ctx.opt_text("token")));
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
