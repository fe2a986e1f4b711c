#include "commands/workspace.h"

#include <chrono>

#include "app/core.h"
#include "base/config.h"
#include "providers/cloud.h"
#include "services/self_check.h"
#include "services/settlements.h"
#include "services/workspace.h"

namespace drawlark {

namespace {

// Asks the cloud service whose token this is, within `timeout` (Settings::account_check_timeout).
Result<VerifiedUser> verify_account(const std::string& token, std::chrono::milliseconds timeout) {
  auto account = TRY(fetch_account(cloud_api_base(), token, timeout));
  return VerifiedUser{std::move(account.id), std::move(account.phone)};
}

Result<OJson> open_workspace(CommandContext& ctx) {
  AppState& state = ctx.state();
  auto generation = TRY(state.current_generation());
  auto user = TRY(verify_account(ctx.text("token"), ctx.core.settings().account_check_timeout));
  auto user_id = Uuid::parse(user.id);
  if (!user_id) return fail(workspace_unavailable());
  auto expected = Uuid::parse(ctx.text("expectedUserId"));
  if (!expected || *expected != *user_id) return fail("登录账号已切换", ErrorCode::Cancelled);
  auto opened = TRY(open_account_workspace(state, *user_id, user, generation, ctx.opt_bool("importLegacy")));
  // Every successful open settles what earlier runs left unsettled, in a task nothing waits for.
  // The import offer has no session, and a session a reload already cleared starts nothing.
  if (opened.session_id)
    if (auto id = Uuid::parse(*opened.session_id))
      if (auto session = state.find_session(*id))
        settlement_recovery_task(ctx.core.tasks(), ctx.core.jobs(), ctx.core.recovery_wake(), ctx.text("token"),
                                 session->pool, default_recovery_settings(ctx.core.settings().settlement_pass_pause));
  return open_workspace_result_json(opened);
}

Result<OJson> ping_db(CommandContext& ctx) {
  auto value = TRY(check_database(*ctx.workspace().pool));
  return OJson(value);
}

}  // namespace

CommandTable workspace_commands() {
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
