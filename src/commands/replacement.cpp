#include "commands/replacement.h"

#include "commands/unfinished.h"
#include "services/replacement_export.h"
#include "services/replacement_frames.h"
#include "services/replacement_people.h"
#include "services/replacement_storage.h"

namespace drawlark {

namespace {

Result<OJson> adopt_replacement_draft_command(CommandContext& ctx) {
  auto id = TRY(adopt_replacement_draft(ctx.workspace(), ctx.body<ProjectDraft>("draft")));
  return id ? OJson(*id) : OJson(nullptr);
}

Result<OJson> save_replacement_project_command(CommandContext& ctx) {
  TRY(save_replacement_project(ctx.workspace(), ctx.text("projectId"), ctx.body<ProjectDraft>("draft")));
  return OJson(nullptr);
}

// The view is written by the document's own writer, so its bytes are the stored spelling.
Result<OJson> get_replacement_project_command(CommandContext& ctx) {
  const ReplacementProjectState state = TRY(load_replacement_project(ctx.workspace(), ctx.text("projectId")));
  const ProjectDraft* draft = state.draft ? &*state.draft : nullptr;
  return OJson::parse(models::write_replacement_project_view(state.name, draft, state.source_available));
}

Result<OJson> discard_replacement_draft_command(CommandContext& ctx) {
  TRY(discard_replacement_draft(ctx.workspace(), ctx.text("draftId")));
  return OJson(nullptr);
}

Result<OJson> select_replacement_people_command(CommandContext& ctx) {
  auto people = TRY(
      select_replacement_people(ctx.host(), ctx.workspace(), ctx.text("projectId"), ctx.opt_text_list("characterIds")));
  OJson out = OJson::array();
  for (const NewReplacementPerson& person : people) out.push_back(new_person_json(person));
  return out;
}

// Raw bytes, not JSON: the hosts hand a binary answer to the page as it is.
Result<OJson> replacement_frame_command(CommandContext& ctx) {
  std::string jpeg = TRY(replacement_frame(ctx.workspace(), ctx.text("draftId"), ctx.u32("frame")));
  return OJson::binary(OJson::binary_t::container_type(jpeg.begin(), jpeg.end()));
}

Result<OJson> export_replacement_video_command(CommandContext& ctx) {
  auto saved = TRY(export_replacement_video(ctx.host(), ctx.workspace(), ctx.text("projectId"), ctx.text("draftId"),
                                            ctx.text("taskId")));
  return saved ? OJson(*saved) : OJson(nullptr);
}

}  // namespace

CommandTable replacement_commands() {
  static const std::vector<CommandSpec> rows = {
      {.name = "adopt_replacement_draft",
       .args = {arg_guard(), arg_record("draft", "ProjectDraft", models::project_draft_arg)},
       .body = adopt_replacement_draft_command},
      {.name = "discard_replacement_draft",
       .args = {arg_guard(), arg(ArgKind::Text, "draftId")},
       .body = discard_replacement_draft_command},
      {.name = "export_replacement_video",
       .args = {arg_handle(), arg_guard(), arg(ArgKind::Text, "projectId"), arg(ArgKind::Text, "draftId"),
                arg(ArgKind::Text, "taskId")},
       .body = export_replacement_video_command},
      {.name = "get_replacement_project",
       .args = {arg_guard(), arg(ArgKind::Text, "projectId")},
       .body = get_replacement_project_command},
      {.name = "replacement_frame",
       .args = {arg_guard(), arg(ArgKind::Text, "draftId"), arg(ArgKind::U32, "frame")},
       .body = replacement_frame_command},
      {.name = "save_replacement_project",
       .args = {arg_guard(), arg(ArgKind::Text, "projectId"),
                arg_record("draft", "ProjectDraft", models::project_draft_arg)},
       .body = save_replacement_project_command},
      {.name = "select_replacement_people",
       .args = {arg_handle(), arg_guard(), arg(ArgKind::Text, "projectId"), arg(ArgKind::OptTextList, "characterIds")},
       .body = select_replacement_people_command},
      {.name = "assemble_replacement_video",
       .args = {arg_guard(), arg(ArgKind::Text, "projectId"), arg(ArgKind::Text, "batchId"),
                arg(ArgKind::Text, "resultId"), arg(ArgKind::UuidList, "tasks")},
       .body = unfinished},
      {.name = "cache_replacement_segment",
       .args = {arg_guard(), arg(ArgKind::Text, "projectId"), arg(ArgKind::Text, "batchId"), arg(ArgKind::U64, "index"),
                arg(ArgKind::Text, "token"), arg(ArgKind::OptText, "refreshToken")},
       .body = unfinished},
      {.name = "download_replacement_video",
       .args = {arg_guard(), arg(ArgKind::Text, "draftId"), arg(ArgKind::Text, "taskId"),
                arg(ArgKind::OptBool, "matchSourceDuration"), arg(ArgKind::Text, "token"),
                arg(ArgKind::OptText, "refreshToken")},
       .body = unfinished},
      {.name = "import_replacement_video", .args = {arg_handle(), arg_guard()}, .body = unfinished},
      {.name = "prepare_replacement_video",
       .args = {arg_handle(), arg_guard(), arg(ArgKind::Text, "draftId"),
                arg_record_list("shots", "ShotSelection", nullptr), arg(ArgKind::U64, "personCount"),
                arg(ArgKind::Text, "operationId")},
       .body = unfinished},
      {.name = "submit_replacement_video",
       .args = {arg_guard(), arg(ArgKind::Text, "projectId"), arg(ArgKind::Text, "requestId"),
                arg(ArgKind::U32, "duration"), arg(ArgKind::U32, "expectedPrice"), arg(ArgKind::Text, "token")},
       .body = unfinished},
  };
  return rows;
}

}  // namespace drawlark
