/*
 * Commands of the video replacement flow. Each reads its named arguments from the CommandContext,
 * calls one replacement service with the workspace (and sometimes the host or a model runtime
 * place), and turns the service result into the page's answer. The answers take several shapes:
 * JSON null when the work is done, an optional value that becomes null when absent, pre-written
 * JSON text, a JSON array or object, and raw frame bytes. The commands that reach the local model
 * worker first build a ModelRuntimePlace from the core settings and the core's install lock. In
 * the table at the end, the tasks list is read one entry at a time through read_optional_task.
 */
#include "commands/replacement.h"

#include "app/core.h"
#include "providers/model_runtime.h"
#include "services/replacement/replacement_download.h"
#include "services/replacement/replacement_export.h"
#include "services/replacement/replacement_frames.h"
#include "services/replacement/replacement_import.h"
#include "services/replacement/replacement_people.h"
#include "services/replacement/replacement_preparation.h"
#include "services/replacement/replacement_segments.h"
#include "services/replacement/replacement_storage.h"
#include "services/replacement/replacement_submit.h"

namespace drawlark {

namespace {

// take_body hands the parsed draft record to the service. The service answers an optional id, and
// an empty one reaches the page as JSON null rather than as an error.
Result<OJson> adopt_replacement_draft_command(CommandContext& ctx) {
  auto id = TRY(adopt_replacement_draft(ctx.workspace(), ctx.take_body<ProjectDraft>("draft")));
  return id ? OJson(*id) : OJson(nullptr);
}

// Saving answers null on success; the page keeps its own copy of the draft and gets nothing back.
Result<OJson> save_replacement_project_command(CommandContext& ctx) {
  TRY(save_replacement_project(ctx.workspace(), ctx.text("projectId"), ctx.take_body<ProjectDraft>("draft")));
  return OJson(nullptr);
}

// The view is written by the document's own writer, so its bytes are the stored spelling.
Result<OJson> get_replacement_project_command(CommandContext& ctx) {
  const ReplacementProjectState state = TRY(load_replacement_project(ctx.workspace(), ctx.text("projectId")));
  // An absent draft goes to the writer as a null pointer, so the view can still carry the project
  // name and the source flag without a draft.
  const ProjectDraft* draft = state.draft ? &*state.draft : nullptr;
  return json_text_answer(models::write_replacement_project_view(state.name, draft, state.source_available));
}

Result<OJson> discard_replacement_draft_command(CommandContext& ctx) {
  // The draft is named by draftId alone, with no projectId, and success answers null.
  TRY(discard_replacement_draft(ctx.workspace(), ctx.text("draftId")));
  return OJson(nullptr);
}

Result<OJson> select_replacement_people_command(CommandContext& ctx) {
  // characterIds is an optional list, so the page may leave it out and the service receives an
  // empty optional.
  auto people = TRY(
      select_replacement_people(ctx.host(), ctx.workspace(), ctx.text("projectId"), ctx.opt_text_list("characterIds")));
  // Each chosen person becomes JSON through new_person_json and is appended in the order the
  // service returned it. When no people are chosen, the answer is an empty array, not null.
  OJson out = OJson::array();
  for (const NewReplacementPerson& person : people) out.push_back(new_person_json(person));
  return out;
}

// Raw bytes, not JSON: the hosts hand a binary answer to the page as it is.
Result<OJson> replacement_frame_command(CommandContext& ctx) {
  std::string jpeg = TRY(replacement_frame(ctx.workspace(), ctx.text("draftId"), ctx.u32("frame")));
  // The JPEG string's bytes are copied into the binary container, so the answer owns its own
  // buffer once the local string is gone.
  return OJson::binary(OJson::binary_t::container_type(jpeg.begin(), jpeg.end()));
}

// Where the local model worker is found and whom it tells about its progress.
ModelRuntimePlace runtime_place(CommandContext& ctx) {
  // The place holds pointers to the context's host and to the core's install lock. It is therefore
  // only valid while the command runs, and callers keep it in a local for a single service call.
  ModelRuntimePlace runtime;
  runtime.host = &ctx.host();
  runtime.data_dir = ctx.state().data_dir();
  // The model package folders are derived from the resource directory in the core settings.
  runtime.resource_folders = model_package_folders(ctx.core.settings().resource_dir);
  runtime.silence = ctx.core.settings().worker_silence;
  // The lock belongs to the core, so every command that builds a place here points at the same
  // lock object.
  runtime.install_lock = &ctx.core.model_runtime_lock();
  return runtime;
}

Result<OJson> import_replacement_video_command(CommandContext& ctx) {
  const ModelRuntimePlace runtime = runtime_place(ctx);
  auto clip = TRY(import_replacement_video(ctx.host(), ctx.workspace(), runtime));
  // The imported clip is written to text and parsed back into an OJson value. An import that
  // yields no clip answers null.
  return clip ? OJson::parse(models::write_imported_clip(*clip)) : OJson(nullptr);
}

Result<OJson> prepare_replacement_video_command(CommandContext& ctx) {
  const ModelRuntimePlace runtime = runtime_place(ctx);
  // shots points at the list held by the context, so the request must not outlive ctx. personCount
  // is read as U64, and the operation id is passed through as given.
  const PrepareRequest request{.draft_id = ctx.text("draftId"),
                               .shots = &ctx.body_list<models::ShotSelection>("shots"),
                               .person_count = ctx.u64("personCount"),
                               .operation_id = ctx.text("operationId")};
  TRY(prepare_replacement_video(ctx.workspace(), runtime, request));
  return OJson(nullptr);
}

Result<OJson> export_replacement_video_command(CommandContext& ctx) {
  // The project, the draft and the task are all named by text ids. An empty optional from the
  // export answers null.
  auto saved = TRY(export_replacement_video(ctx.host(), ctx.workspace(), ctx.text("projectId"), ctx.text("draftId"),
                                            ctx.text("taskId")));
  return saved ? OJson(*saved) : OJson(nullptr);
}

Result<OJson> submit_replacement_video_command(CommandContext& ctx) {
  // duration and expectedPrice are both read as U32 and handed on unchanged with the token.
  const models::Started started =
      TRY(submit_replacement_video(ctx.workspace(), ctx.text("projectId"), ctx.text("requestId"), ctx.u32("duration"),
                                   ctx.u32("expectedPrice"), ctx.text("token")));
  // The page gets only the started task's id and status, as a two-key object.
  return OJson{{"id", started.id}, {"status", started.status}};
}

// One entry of `tasks`: a task id (any UUID form), or null to leave the segment's window out.
std::expected<std::optional<Uuid>, std::string> read_optional_task(const Json& value) {
  // JSON null becomes an empty optional. For a tasks list of [id, null, id], the middle entry
  // yields an empty optional and the other two yield parsed ids.
  if (value.is_null()) return std::optional<Uuid>();
  // A non-string entry such as 5 is reported as a type error, while a string that Uuid::parse
  // rejects is reported as a value error. Both carry the same expected wording.
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a UUID string or null"));
  auto id = Uuid::parse(value.get_ref<const std::string&>());
  if (!id) return std::unexpected(invalid_value(value, "a UUID string or null"));
  return std::optional<Uuid>(*id);
}

Result<OJson> assemble_replacement_video_command(CommandContext& ctx) {
  // tasks keeps one entry per element of the page's list, in the same order, with the null entries
  // included.
  const AssembleRequest request{ctx.text("projectId"), ctx.text("batchId"), ctx.text("resultId"),
                                ctx.body_list<std::optional<Uuid>>("tasks")};
  // The service's value is wrapped directly as the JSON answer.
  return OJson(TRY(assemble_replacement_video(ctx.workspace(), request)));
}

Result<OJson> cache_replacement_segment_command(CommandContext& ctx) {
  // index is read as U64, and refreshToken may be absent.
  const SegmentCacheRequest request{ctx.text("projectId"), ctx.text("batchId"), ctx.u64("index"), ctx.text("token"),
                                    ctx.opt_text("refreshToken")};
  TRY(cache_replacement_segment(ctx.workspace(), request));
  return OJson(nullptr);
}

Result<OJson> download_replacement_video_command(CommandContext& ctx) {
  // matchSourceDuration is optional and becomes false when the page leaves it out.
  const ResultDownloadRequest request{ctx.text("draftId"), ctx.text("taskId"),
                                      ctx.opt_bool("matchSourceDuration").value_or(false), ctx.text("token"),
                                      ctx.opt_text("refreshToken")};
  TRY(download_replacement_video(ctx.workspace(), request));
  return OJson(nullptr);
}

}  // namespace

CommandTable replacement_commands() {
  // The rows that carry arg_handle() are exactly those whose bodies call ctx.host(), directly or
  // through runtime_place: export, select people, import and prepare. The draft and shots records
  // are read with a packing argument besides their reader. Every row here lists arg_guard().
  static const std::vector<CommandSpec> rows = {
      {.name = "adopt_replacement_draft",
       .args = {arg_guard(),
                arg_record("draft", "ProjectDraft", models::project_draft_arg, models::project_draft_packing())},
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
                arg_record("draft", "ProjectDraft", models::project_draft_arg, models::project_draft_packing())},
       .body = save_replacement_project_command},
      {.name = "select_replacement_people",
       .args = {arg_handle(), arg_guard(), arg(ArgKind::Text, "projectId"), arg(ArgKind::OptTextList, "characterIds")},
       .body = select_replacement_people_command},
      {.name = "assemble_replacement_video",
       .args = {arg_guard(), arg(ArgKind::Text, "projectId"), arg(ArgKind::Text, "batchId"),
                arg(ArgKind::Text, "resultId"), arg_record_list("tasks", "Option<Uuid>", read_optional_task)},
       .body = assemble_replacement_video_command},
      {.name = "cache_replacement_segment",
       .args = {arg_guard(), arg(ArgKind::Text, "projectId"), arg(ArgKind::Text, "batchId"), arg(ArgKind::U64, "index"),
                arg(ArgKind::Text, "token"), arg(ArgKind::OptText, "refreshToken")},
       .body = cache_replacement_segment_command},
      {.name = "download_replacement_video",
       .args = {arg_guard(), arg(ArgKind::Text, "draftId"), arg(ArgKind::Text, "taskId"),
                arg(ArgKind::OptBool, "matchSourceDuration"), arg(ArgKind::Text, "token"),
                arg(ArgKind::OptText, "refreshToken")},
       .body = download_replacement_video_command},
      {.name = "import_replacement_video",
       .args = {arg_handle(), arg_guard()},
       .body = import_replacement_video_command},
      {.name = "prepare_replacement_video",
       .args = {arg_handle(), arg_guard(), arg(ArgKind::Text, "draftId"),
                arg_record_list("shots", "ShotSelection", models::shot_selections_arg,
                                models::shot_selections_packing()),
                arg(ArgKind::U64, "personCount"), arg(ArgKind::Text, "operationId")},
       .body = prepare_replacement_video_command},
      {.name = "submit_replacement_video",
       .args = {arg_guard(), arg(ArgKind::Text, "projectId"), arg(ArgKind::Text, "requestId"),
                arg(ArgKind::U32, "duration"), arg(ArgKind::U32, "expectedPrice"), arg(ArgKind::Text, "token")},
       .body = submit_replacement_video_command},
  };
  return rows;
}

}  // namespace drawlark
