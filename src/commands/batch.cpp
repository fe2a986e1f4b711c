/*
 * Registers generate_batch, which starts the project's batch job through the job runtime and
 * answers the job's ticket at once. A failure to start ends the command through TRY.
 */
#include "commands/batch.h"

#include "app/core.h"
#include "models/job.h"
#include "services/runtime/jobs.h"
#include "services/shots/batch_job.h"

namespace drawlark {

namespace {

Result<OJson> generate_batch(CommandContext& ctx) {
  const JobEntry entry = TRY(start_batch_job(ctx.core.job_runtime(), ctx.workspace(), ctx.text("projectId"),
                                             ctx.body<models::BatchGenerateIn>(), ctx.opt_text("token")));
  return models::write_view(job_ticket(entry));
}

}  // namespace

CommandTable batch_commands() {
  // The table is built on the first call and then kept.
  static const std::vector<CommandSpec> rows = {
      {.name = "generate_batch",
       .args = {arg(ArgKind::Text, "projectId"), arg_record("body", "BatchGenerateIn", models::read_batch_generate_in),
                arg(ArgKind::OptText, "token"), arg_guard()},
       .body = generate_batch},
  };
  return rows;
}

}  // namespace drawlark
