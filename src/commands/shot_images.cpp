#include "commands/shot_images.h"

#include "services/shot_generation.h"

namespace drawlark {

namespace {

Result<OJson> generate(CommandContext& ctx) {
  const std::string& shot_id = ctx.text("shotId");
  auto body = models::read_generate_in(ctx.value("body"));
  if (!body) return fail(AppError::internal(body.error()));  // the dispatcher has read it already
  const std::optional<std::string> token = ctx.opt_text("token");
  const WorkspaceSession& ws = ctx.workspace();
  auto view = TRY(run_shot_generation(*ws.pool, ws.storage_dir, shot_id, *body, token));
  return models::write_view(view);
}

}  // namespace

Result<OJson> generate_shot(CommandContext& ctx) { return generate(ctx); }
Result<OJson> regenerate_shot(CommandContext& ctx) { return generate(ctx); }

}  // namespace drawlark
