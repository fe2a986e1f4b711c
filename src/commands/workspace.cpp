/*
 * Registers the workspace commands with their arguments and bodies. open_workspace signs in with
 * the token and the expected user id and returns the opened workspace as JSON. ping_db runs the
 * database check on the workspace's pool.
 */
#include "commands/workspace.h"

#include "app/core.h"
#include "services/runtime/jobs.h"
#include "services/runtime/self_check.h"
#include "services/runtime/workspace.h"

namespace drawlark {

namespace {

Result<OJson> open_workspace(CommandContext& ctx) {
  auto opened = TRY(sign_in_workspace(ctx.state(), ctx.core.job_runtime(), ctx.text("token"),
                                      ctx.text("expectedUserId"), ctx.opt_bool("importLegacy")));
  return open_workspace_result_json(opened);
}

Result<OJson> ping_db(CommandContext& ctx) {
  auto value = TRY(check_database(*ctx.workspace().pool));
  return OJson(value);
}

}  // namespace

CommandTable workspace_commands() {
  // rows is a function-local static, so it is built on the first call only.
  static const std::vector<CommandSpec> rows = {
      {.name = "open_workspace",
       .args = {arg_state(), arg(ArgKind::Text, "token"), arg(ArgKind::Text, "expectedUserId"),
                arg(ArgKind::OptBool, "importLegacy")},
       .body = open_workspace},
      {.name = "ping_db", .args = {arg_guard()}, .body = ping_db},
  };
  return rows;
}

}  // namespace drawlark
