/*
 * Maps the character commands onto the library services. Each handler reads its named arguments
 * from the context and calls one service with the workspace's pool or with the whole workspace. It
 * then writes the resulting view as JSON, or null for deletes. Creating and regenerating go
 * through a SheetStarter built from the job runtime, so their picture work runs on the
 * character-sheet line. The table at the end binds each command name to its arguments and handler.
 */
#include "commands/characters.h"

#include "app/core.h"
#include "models/character.h"
#include "services/library/character_create.h"
#include "services/library/character_view.h"
#include "services/library/characters.h"
#include "services/runtime/jobs.h"
#include "services/runtime/permit_line.h"
#include "services/runtime/sessions.h"

namespace drawlark {

namespace {

// ---- creating, saving and regenerating characters; their source pictures ----

SheetStarter sheet_starter(CommandContext& ctx) {
  // The task runner, the character-sheet line and the retry unit all come from this one JobRuntime
  // value, alongside the core's decoders.
  const JobRuntime runtime = ctx.core.job_runtime();
  return SheetStarter{runtime.tasks, runtime.lines.character_sheets,
                      default_image_generation_settings(runtime.settings.image_retry_unit), ctx.core.decoders()};
}

Result<OJson> create_character(CommandContext& ctx) {
  auto view = TRY(create_character_body(sheet_starter(ctx), ctx.workspace(), ctx.body<models::CharacterCreate>(),
                                        ctx.opt_text("token")));
  return models::write_view(view);
}

// Only the pool and the storage directory are handed on, not the whole workspace, and no token is
// taken.
Result<OJson> finalize_character(CommandContext& ctx) {
  auto view =
      TRY(drawlark::finalize_character(*ctx.workspace().pool, ctx.workspace().storage_dir, ctx.text("characterId")));
  return models::write_view(view);
}

Result<OJson> regenerate_character_image(CommandContext& ctx) {
  auto view = TRY(drawlark::regenerate_character_image(sheet_starter(ctx), ctx.workspace(), ctx.text("characterId"),
                                                       ctx.opt_text("token")));
  return models::write_view(view);
}

// The service returns source strings, which are moved one by one into a plain JSON array. The
// array is empty when the character has none.
Result<OJson> list_sources(CommandContext& ctx, ReferenceSourceKind kind) {
  auto sources = TRY(list_character_sources(*ctx.workspace().pool, ctx.text("characterId"), kind));
  OJson list = OJson::array();
  for (std::string& source : sources) list.push_back(std::move(source));
  return list;
}

// Clothing and product sources share list_sources and differ only in the kind passed.
Result<OJson> list_clothing_sources(CommandContext& ctx) { return list_sources(ctx, ReferenceSourceKind::Clothing); }

Result<OJson> list_product_sources(CommandContext& ctx) { return list_sources(ctx, ReferenceSourceKind::Product); }

// ---- listing, reading, editing and deleting characters; their sheets ----

Result<OJson> get_character(CommandContext& ctx) {
  auto view = TRY(load_character_view(*ctx.workspace().pool, ctx.text("characterId")));
  return models::write_view(view);
}

Result<OJson> list_characters(CommandContext& ctx) {
  auto views = TRY(list_character_views(*ctx.workspace().pool));
  return models::write_views(views);
}

// Unlike the other edits, updating needs the core's decoders beside the pool.
Result<OJson> update_character(CommandContext& ctx) {
  auto view = TRY(edit_character(*ctx.workspace().pool, ctx.core.decoders(), ctx.text("characterId"),
                                 ctx.body<models::CharacterUpdate>()));
  return models::write_view(view);
}

// Deletes answer JSON null on success and take the whole workspace, not only its pool.
Result<OJson> delete_character(CommandContext& ctx) {
  TRY(remove_character(ctx.workspace(), ctx.text("characterId")));
  return OJson(nullptr);
}

Result<OJson> list_character_images(CommandContext& ctx) {
  auto views = TRY(list_sheets_of_character(*ctx.workspace().pool, ctx.text("characterId")));
  return models::write_views(views);
}

Result<OJson> set_primary_character_image(CommandContext& ctx) {
  auto view = TRY(choose_main_sheet(*ctx.workspace().pool, ctx.text("characterId"), ctx.text("imageId")));
  return models::write_view(view);
}

Result<OJson> delete_character_image(CommandContext& ctx) {
  TRY(remove_sheet(ctx.workspace(), ctx.text("characterId"), ctx.text("imageId")));
  return OJson(nullptr);
}

}  // namespace

CommandTable character_commands() {
  // The table is built on the first call and kept in name order. Each row lists its arguments in
  // the order they are read, with arg_guard last in every row.
  static const std::vector<CommandSpec> rows = {
      {.name = "create_character",
       .args = {arg_record("body", "CharacterCreate", models::read_character_create), arg(ArgKind::OptText, "token"),
                arg_guard()},
       .body = create_character},
      {.name = "delete_character", .args = {arg(ArgKind::Text, "characterId"), arg_guard()}, .body = delete_character},
      {.name = "delete_character_image",
       .args = {arg(ArgKind::Text, "characterId"), arg(ArgKind::Text, "imageId"), arg_guard()},
       .body = delete_character_image},
      {.name = "finalize_character",
       .args = {arg(ArgKind::Text, "characterId"), arg_guard()},
       .body = finalize_character},
      {.name = "get_character", .args = {arg(ArgKind::Text, "characterId"), arg_guard()}, .body = get_character},
      {.name = "list_character_images",
       .args = {arg(ArgKind::Text, "characterId"), arg_guard()},
       .body = list_character_images},
      {.name = "list_characters", .args = {arg_guard()}, .body = list_characters},
      {.name = "list_clothing_sources",
       .args = {arg(ArgKind::Text, "characterId"), arg_guard()},
       .body = list_clothing_sources},
      {.name = "list_product_sources",
       .args = {arg(ArgKind::Text, "characterId"), arg_guard()},
       .body = list_product_sources},
      {.name = "regenerate_character_image",
       .args = {arg(ArgKind::Text, "characterId"), arg(ArgKind::OptText, "token"), arg_guard()},
       .body = regenerate_character_image},
      {.name = "set_primary_character_image",
       .args = {arg(ArgKind::Text, "characterId"), arg(ArgKind::Text, "imageId"), arg_guard()},
       .body = set_primary_character_image},
      {.name = "update_character",
       .args = {arg(ArgKind::Text, "characterId"), arg_record("body", "CharacterUpdate", models::read_character_update),
                arg_guard()},
       .body = update_character},
  };
  return rows;
}

}  // namespace drawlark
