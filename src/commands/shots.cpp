/*
 * Shot commands that pass their arguments to the shot services and answer JSON views. Most bodies
 * need only the workspace's database pool, through pool_of. Deleting a shot and storing an upload
 * take the whole workspace instead. Reads answer lists of views, writes answer the one changed
 * view, and deletion answers null.
 */
#include "commands/shots.h"

#include <cstdint>
#include <vector>

#include "services/runtime/sessions.h"
#include "services/shots/shot_lookups.h"
#include "services/shots/shots.h"

namespace drawlark {

namespace {

DbPool& pool_of(CommandContext& ctx) { return *ctx.workspace().pool; }

Result<OJson> list_shots(CommandContext& ctx) {
  auto views = TRY(list_shot_views(pool_of(ctx), ctx.text("projectId")));
  return models::write_views(views);
}

Result<OJson> add_shot(CommandContext& ctx) {
  auto view = TRY(append_shot(pool_of(ctx), ctx.text("projectId"), ctx.body<models::ShotAdd>()));
  return models::write_view(view);
}

Result<OJson> delete_shot(CommandContext& ctx) {
  TRY(remove_shot(ctx.workspace(), ctx.text("shotId")));
  return OJson(nullptr);
}

Result<OJson> upload_shot_image(CommandContext& ctx) {
  // The upload arrives as a ByteList argument and is held in a local vector while the service
  // stores it with the page's filename.
  const std::vector<std::uint8_t> bytes = ctx.byte_list("bytes");
  auto image = TRY(store_uploaded_shot_image(ctx.workspace(), ctx.text("shotId"), bytes, ctx.text("filename")));
  return models::write_view(image);
}

Result<OJson> select_shot_image(CommandContext& ctx) {
  // The answer is the chosen image's view, not the shot's whole image list.
  auto image = TRY(choose_shot_image(pool_of(ctx), ctx.text("shotId"), ctx.text("imageId")));
  return models::write_view(image);
}

Result<OJson> list_shot_images(CommandContext& ctx) {
  auto images = TRY(list_shot_image_views(pool_of(ctx), ctx.text("shotId")));
  return models::write_views(images);
}

}  // namespace

CommandTable shot_commands() {
  // Every row ends with arg_guard(). list_shots and add_shot are keyed by projectId, and the other
  // rows by shotId.
  static const std::vector<CommandSpec> rows = {
      {.name = "list_shots", .args = {arg(ArgKind::Text, "projectId"), arg_guard()}, .body = list_shots},
      {.name = "add_shot",
       .args = {arg(ArgKind::Text, "projectId"), arg_record("body", "ShotAdd", models::read_shot_add), arg_guard()},
       .body = add_shot},
      {.name = "delete_shot", .args = {arg(ArgKind::Text, "shotId"), arg_guard()}, .body = delete_shot},
      {.name = "upload_shot_image",
       .args = {arg(ArgKind::Text, "shotId"), arg(ArgKind::ByteList, "bytes"), arg(ArgKind::Text, "filename"),
                arg_guard()},
       .body = upload_shot_image},
      {.name = "select_shot_image",
       .args = {arg(ArgKind::Text, "shotId"), arg(ArgKind::Text, "imageId"), arg_guard()},
       .body = select_shot_image},
      {.name = "list_shot_images", .args = {arg(ArgKind::Text, "shotId"), arg_guard()}, .body = list_shot_images},
  };
  return rows;
}

}  // namespace drawlark
