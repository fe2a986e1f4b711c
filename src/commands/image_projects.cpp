/*
 * Binds the image project commands to the project services: loading and saving a draft, replacing
 * its references, generating a picture from a draft and exporting one output through the host.
 * Handlers answer a view as JSON, or null. The registered names differ from the handler names;
 * get_image_project, for example, runs get_project.
 */
#include "commands/image_projects.h"

#include "app/core.h"
#include "models/image_project.h"
#include "services/projects/image_project_generation.h"
#include "services/projects/image_projects.h"
#include "services/runtime/sessions.h"

namespace drawlark {

namespace {

Result<OJson> export_image(CommandContext& ctx) {
  auto saved = TRY(export_project_image(ctx.host(), ctx.workspace(), ctx.text("projectId"), ctx.text("outputId")));
  return saved ? OJson(*saved) : OJson(nullptr);
}

Result<OJson> generate_picture(CommandContext& ctx) {
  // The retry settings are read from the core's settings on each call. The draft is taken from the
  // request rather than from what was saved, together with the caller's referenceVersion.
  const ImageGenerationSettings settings = default_image_generation_settings(ctx.core.settings().image_retry_unit);
  auto output =
      TRY(generate_project_image(ctx.workspace(), ctx.text("projectId"), ctx.body<models::ImageProjectDraft>("draft"),
                                 ctx.text("referenceVersion"), ctx.opt_text("token"), settings));
  return models::write_view(output);
}

Result<OJson> get_project(CommandContext& ctx) {
  auto detail = TRY(load_image_project_detail(ctx.workspace(), ctx.text("projectId")));
  return models::write_view(detail);
}

// Saving answers null. The draft body is read under the key "draft", not "body".
Result<OJson> save_draft(CommandContext& ctx) {
  TRY(save_image_project_draft(*ctx.workspace().pool, ctx.text("projectId"),
                               ctx.body<models::ImageProjectDraft>("draft")));
  return OJson(nullptr);
}

Result<OJson> save_references(CommandContext& ctx) {
  // The sources arrive as a text list and are passed with referenceVersion to replace the
  // project's references. The answer is the view of the new references.
  auto references = TRY(replace_image_project_references(ctx.core.decoders(), ctx.workspace(), ctx.text("projectId"),
                                                         ctx.text_list("sources"), ctx.text("referenceVersion")));
  return models::write_view(references);
}

}  // namespace

CommandTable image_project_commands() {
  // In export_project_image the handle argument follows the two ids, while save_export_file takes
  // it first.
  static const std::vector<CommandSpec> rows = {
      {.name = "export_project_image",
       .args = {arg(ArgKind::Text, "projectId"), arg(ArgKind::Text, "outputId"), arg_handle(), arg_guard()},
       .body = export_image},
      {.name = "generate_project_image",
       .args = {arg(ArgKind::Text, "projectId"),
                arg_record("draft", "ImageProjectDraft", models::read_image_project_draft),
                arg(ArgKind::Text, "referenceVersion"), arg(ArgKind::OptText, "token"), arg_guard()},
       .body = generate_picture},
      {.name = "get_image_project", .args = {arg(ArgKind::Text, "projectId"), arg_guard()}, .body = get_project},
      {.name = "save_image_project",
       .args = {arg(ArgKind::Text, "projectId"),
                arg_record("draft", "ImageProjectDraft", models::read_image_project_draft), arg_guard()},
       .body = save_draft},
      {.name = "save_image_project_references",
       .args = {arg(ArgKind::Text, "projectId"), arg(ArgKind::TextList, "sources"),
                arg(ArgKind::Text, "referenceVersion"), arg_guard()},
       .body = save_references},
  };
  return rows;
}

}  // namespace drawlark
