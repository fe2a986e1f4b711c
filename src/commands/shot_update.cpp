/*
 * update_shot reads the shot id and the parsed ShotUpdate body, saves the edit through the
 * workspace's database pool and answers the updated shot view. A service failure returns through
 * TRY unchanged.
 */
#include "commands/shot_update.h"

#include "services/runtime/sessions.h"
#include "services/shots/shot_update.h"

namespace drawlark {

namespace {

Result<OJson> update_shot(CommandContext& ctx) {
  const models::ShotUpdate& body = ctx.body<models::ShotUpdate>();
  auto view = TRY(save_shot_edit(*ctx.workspace().pool, ctx.text("shotId"), body));
  return models::write_view(view);
}

}  // namespace

CommandTable shot_update_commands() {
  static const std::vector<CommandSpec> rows = {
      {.name = "update_shot",
       .args = {arg(ArgKind::Text, "shotId"), arg_record("body", "ShotUpdate", models::read_shot_update), arg_guard()},
       .body = update_shot},
  };
  return rows;
}

}  // namespace drawlark
