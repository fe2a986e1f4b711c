/*
 * Binds the three export commands. The strip and zip exports write a temporary file and answer its
 * JSON through export_temp_file_json. save_export_file then saves such a temp path under a file
 * name through the host.
 */
#include "commands/exports.h"

#include "services/projects/comic_exports.h"

namespace drawlark {

namespace {

Result<OJson> export_comic_strip_command(CommandContext& ctx) {
  auto file = TRY(export_comic_strip(ctx.workspace(), ctx.text("projectId"), ctx.text("mode")));
  return export_temp_file_json(file);
}

Result<OJson> export_zip_command(CommandContext& ctx) {
  auto file = TRY(export_zip(ctx.workspace(), ctx.text("projectId")));
  return export_temp_file_json(file);
}

Result<OJson> save_export_file_command(CommandContext& ctx) {
  auto saved = TRY(save_export_file(ctx.host(), ctx.workspace(), ctx.text("filename"), ctx.text("tempPath")));
  // An empty result, where nothing was saved, answers null instead of the saved value.
  return saved ? OJson(*saved) : OJson(nullptr);
}

}  // namespace

CommandTable export_commands() {
  static const std::vector<CommandSpec> rows = {
      {.name = "export_comic_strip",
       .args = {arg(ArgKind::Text, "projectId"), arg(ArgKind::Text, "mode"), arg_guard()},
       .body = export_comic_strip_command},
      {.name = "export_zip", .args = {arg(ArgKind::Text, "projectId"), arg_guard()}, .body = export_zip_command},
      {.name = "save_export_file",
       .args = {arg_handle(), arg(ArgKind::Text, "filename"), arg(ArgKind::Text, "tempPath"), arg_guard()},
       .body = save_export_file_command},
  };
  return rows;
}

}  // namespace drawlark
