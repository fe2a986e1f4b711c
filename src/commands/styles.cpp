/*
 * Style commands that call the library style services and answer JSON views. Creating a style and
 * regenerating its preview both pass a preview starter made from the core's job runtime, the whole
 * workspace and an optional token. Editing and deleting need only the workspace's database pool,
 * and finalizing takes the workspace. Deletion answers null.
 */
#include "commands/styles.h"

#include "app/core.h"
#include "models/style.h"
#include "services/library/styles.h"
#include "services/runtime/jobs.h"
#include "services/runtime/sessions.h"

namespace drawlark {

namespace {

DbPool& pool_of(CommandContext& ctx) { return *ctx.workspace().pool; }

Result<OJson> list_styles(CommandContext& ctx) {
  auto views = TRY(list_style_views(pool_of(ctx)));
  return models::write_views(views);
}

Result<OJson> create_style(CommandContext& ctx) {
  // The starter is made from the core's job runtime on each call and handed to add_style along
  // with the parsed body.
  auto view = TRY(add_style(style_preview_starter(ctx.core.job_runtime()), ctx.workspace(),
                            ctx.body<models::StyleCreate>(), ctx.opt_text("token")));
  return models::write_view(view);
}

Result<OJson> update_style(CommandContext& ctx) {
  auto view = TRY(save_style_edit(pool_of(ctx), ctx.text("styleId"), ctx.body<models::StyleUpdate>()));
  return models::write_view(view);
}

Result<OJson> finalize_style(CommandContext& ctx) {
  // name is optional, and the service receives it as an optional.
  auto view = TRY(finalize_pending_style(ctx.workspace(), ctx.text("styleId"), ctx.opt_text("name")));
  return models::write_view(view);
}

Result<OJson> delete_style(CommandContext& ctx) {
  TRY(remove_style(pool_of(ctx), ctx.text("styleId")));
  return OJson(nullptr);
}

Result<OJson> regenerate_style_preview(CommandContext& ctx) {
  // Regeneration names the style by id, and otherwise has the same inputs as creation.
  auto view = TRY(regenerate_preview(style_preview_starter(ctx.core.job_runtime()), ctx.workspace(),
                                     ctx.text("styleId"), ctx.opt_text("token")));
  return models::write_view(view);
}

}  // namespace

CommandTable style_commands() {
  // The rows are in name order. create_style and update_style parse a record body, while the other
  // rows take ids and optional texts only. Every row ends with arg_guard().
  static const std::vector<CommandSpec> rows = {
      {.name = "create_style",
       .args = {arg_record("body", "StyleCreate", models::read_style_create), arg(ArgKind::OptText, "token"),
                arg_guard()},
       .body = create_style},
      {.name = "delete_style", .args = {arg(ArgKind::Text, "styleId"), arg_guard()}, .body = delete_style},
      {.name = "finalize_style",
       .args = {arg(ArgKind::Text, "styleId"), arg(ArgKind::OptText, "name"), arg_guard()},
       .body = finalize_style},
      {.name = "list_styles", .args = {arg_guard()}, .body = list_styles},
      {.name = "regenerate_style_preview",
       .args = {arg(ArgKind::Text, "styleId"), arg(ArgKind::OptText, "token"), arg_guard()},
       .body = regenerate_style_preview},
      {.name = "update_style",
       .args = {arg(ArgKind::Text, "styleId"), arg_record("body", "StyleUpdate", models::read_style_update),
                arg_guard()},
       .body = update_style},
  };
  return rows;
}

}  // namespace drawlark
