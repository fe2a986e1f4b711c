/*
 * Runs one shot image generation on the calling workspace's database pool and storage folder, then
 * answers the resulting view. Both rows share the same body and argument list, so the two names
 * reach run_shot_generation identically.
 */
#include "commands/shot_images.h"

#include "app/core.h"
#include "services/shots/shot_generation.h"

namespace drawlark {

namespace {

Result<OJson> generate(CommandContext& ctx) {
  const std::string& shot_id = ctx.text("shotId");
  const models::GenerateIn& body = ctx.body<models::GenerateIn>();
  const std::optional<std::string> token = ctx.opt_text("token");
  const WorkspaceSession& ws = ctx.workspace();
  // The settings start from the defaults, given the retry unit from the core settings.
  const ImageGenerationSettings settings = default_image_generation_settings(ctx.core.settings().image_retry_unit);
  // The token is optional and passed through as it is; the service decides what its absence means.
  auto view = TRY(run_shot_generation(*ws.pool, ws.storage_dir, shot_id, body, token, settings));
  return models::write_view(view);
}

}  // namespace

// generate_shot and regenerate_shot are two names of one operation.
CommandTable shot_image_commands() {
  static const std::vector<CommandSpec> rows = {
      {.name = "generate_shot",
       .args = {arg(ArgKind::Text, "shotId"), arg_record("body", "GenerateIn", models::read_generate_in),
                arg(ArgKind::OptText, "token"), arg_guard()},
       .body = generate},
      {.name = "regenerate_shot",
       .args = {arg(ArgKind::Text, "shotId"), arg_record("body", "GenerateIn", models::read_generate_in),
                arg(ArgKind::OptText, "token"), arg_guard()},
       .body = generate},
  };
  return rows;
}

}  // namespace drawlark
