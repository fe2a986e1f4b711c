/*
 * reorder_shots picks one of two order services from the shape of the parsed body. Either way, it
 * answers the project's shot views.
 */
#include "commands/shot_order.h"

#include "app/core.h"
#include "services/runtime/sessions.h"
#include "services/shots/shot_order.h"

namespace drawlark {

namespace {

Result<OJson> reorder_shots(CommandContext& ctx) {
  const models::OrderIn& body = ctx.body<models::OrderIn>();
  DbPool& pool = *ctx.workspace().pool;
  const std::string& project_id = ctx.text("projectId");
  // A present placement takes precedence, and shot_ids is then not read. Only the placement form
  // also gives the service the core's job registry.
  if (body.placement) {
    auto views = TRY(move_shot(pool, ctx.core.jobs(), project_id, *body.placement));
    return models::write_views(views);
  }
  auto views = TRY(reorder_shot_list(pool, project_id, body.shot_ids));
  return models::write_views(views);
}

}  // namespace

CommandTable shot_order_commands() {
  static const std::vector<CommandSpec> rows = {
      {.name = "reorder_shots",
       .args = {arg(ArgKind::Text, "projectId"), arg_record("body", "OrderIn", models::read_order_in), arg_guard()},
       .body = reorder_shots},
  };
  return rows;
}

}  // namespace drawlark
