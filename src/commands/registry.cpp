// The table of every command the page can call: names, arguments in the order they are taken, and
// where the session guard stands. Areas replace `unfinished` with their command as they are built.
#include "commands/registry.h"

#include "app/command.h"
#include "commands/batch.h"
#include "commands/jobs.h"
#include "commands/projects.h"
#include "commands/shot_images.h"
#include "commands/shots.h"
#include "commands/shell.h"
#include "commands/split.h"
#include "commands/shot_order.h"
#include "commands/shot_update.h"
#include "commands/workspace.h"
#include "models/character.h"
#include "models/image_project.h"
#include "models/job.h"
#include "models/project.h"
#include "models/shot.h"
#include "models/style.h"

namespace drawlark {

namespace {

// A command whose arguments and guard passed but whose work is not available yet.
Result<OJson> unfinished(CommandContext&) { return fail("该功能尚未提供", ErrorCode::Error); }

}  // namespace

CommandTable command_table() {
  static const std::vector<CommandSpec> table = {
      {"close_workspace", {arg_state(), arg(ArgKind::Text, "sessionId")}, true, close_workspace},
      {"open_external", {arg_handle(), arg(ArgKind::Text, "url")}, true, open_external},
      {"open_workspace", {arg_state(), arg(ArgKind::Text, "token"), arg(ArgKind::Text, "expectedUserId"), arg(ArgKind::OptBool, "importLegacy")}, false, open_workspace},
      {"ping", {}, true, ping},
      {"ping_db", {arg_guard()}, false, ping_db},
      {"add_shot", {arg(ArgKind::Text, "projectId"), arg_record("body", "ShotAdd", models::check_ShotAdd), arg_guard()}, false, add_shot},
      {"create_project", {arg_record("body", "ProjectCreate", models::check_ProjectCreate), arg_guard()}, false, create_project},
      {"delete_project", {arg(ArgKind::Text, "projectId"), arg_guard()}, false, delete_project},
      {"delete_shot", {arg(ArgKind::Text, "shotId"), arg_guard()}, false, delete_shot},
      {"generate_shot", {arg(ArgKind::Text, "shotId"), arg_record("body", "GenerateIn", models::check_GenerateIn), arg(ArgKind::OptText, "token"), arg_guard()}, false, generate_shot},
      {"get_project", {arg(ArgKind::Text, "projectId"), arg_guard()}, false, get_project},
      {"list_projects", {arg_guard()}, false, list_projects},
      {"list_shot_images", {arg(ArgKind::Text, "shotId"), arg_guard()}, false, list_shot_images},
      {"list_shots", {arg(ArgKind::Text, "projectId"), arg_guard()}, false, list_shots},
      {"regenerate_shot", {arg(ArgKind::Text, "shotId"), arg_record("body", "GenerateIn", models::check_GenerateIn), arg(ArgKind::OptText, "token"), arg_guard()}, false, regenerate_shot},
      {"reorder_shots", {arg(ArgKind::Text, "projectId"), arg_record("body", "OrderIn", models::check_OrderIn), arg_guard()}, false, reorder_shots},
      {"select_shot_image", {arg(ArgKind::Text, "shotId"), arg(ArgKind::Text, "imageId"), arg_guard()}, false, select_shot_image},
      {"update_project", {arg(ArgKind::Text, "projectId"), arg_record("body", "ProjectUpdate", models::check_ProjectUpdate), arg_guard()}, false, update_project},
      {"update_shot", {arg(ArgKind::Text, "shotId"), arg_record("body", "ShotUpdate", models::check_ShotUpdate), arg_guard()}, false, update_shot},
      {"upload_shot_image", {arg(ArgKind::Text, "shotId"), arg(ArgKind::ByteList, "bytes"), arg(ArgKind::Text, "filename"), arg_guard()}, false, upload_shot_image},
      {"generate_batch", {arg(ArgKind::Text, "projectId"), arg_record("body", "BatchGenerateIn", models::check_BatchGenerateIn), arg(ArgKind::OptText, "token"), arg_guard()}, false, generate_batch},
      {"get_job", {arg(ArgKind::Text, "jobId"), arg_guard()}, false, get_job},
      {"list_active_jobs", {arg(ArgKind::Text, "projectId"), arg_guard()}, false, list_active_jobs},
      {"split_storyboard", {arg(ArgKind::Text, "projectId"), arg_record("body", "SplitIn", models::check_SplitIn), arg(ArgKind::OptText, "token"), arg_guard()}, false, split_storyboard},
      {"create_character", {arg_record("body", "CharacterCreate", models::check_CharacterCreate), arg(ArgKind::OptText, "token"), arg_guard()}, false, unfinished},
      {"create_style", {arg_record("body", "StyleCreate", models::check_StyleCreate), arg(ArgKind::OptText, "token"), arg_guard()}, false, unfinished},
      {"delete_character", {arg(ArgKind::Text, "characterId"), arg_guard()}, false, unfinished},
      {"delete_character_image", {arg(ArgKind::Text, "characterId"), arg(ArgKind::Text, "imageId"), arg_guard()}, false, unfinished},
      {"delete_style", {arg(ArgKind::Text, "styleId"), arg_guard()}, false, unfinished},
      {"finalize_character", {arg(ArgKind::Text, "characterId"), arg_guard()}, false, unfinished},
      {"finalize_style", {arg(ArgKind::Text, "styleId"), arg(ArgKind::OptText, "name"), arg_guard()}, false, unfinished},
      {"get_character", {arg(ArgKind::Text, "characterId"), arg_guard()}, false, unfinished},
      {"list_character_images", {arg(ArgKind::Text, "characterId"), arg_guard()}, false, unfinished},
      {"list_characters", {arg_guard()}, false, unfinished},
      {"list_clothing_sources", {arg(ArgKind::Text, "characterId"), arg_guard()}, false, unfinished},
      {"list_product_sources", {arg(ArgKind::Text, "characterId"), arg_guard()}, false, unfinished},
      {"list_styles", {arg_guard()}, false, unfinished},
      {"regenerate_character_image", {arg(ArgKind::Text, "characterId"), arg(ArgKind::OptText, "token"), arg_guard()}, false, unfinished},
      {"regenerate_style_preview", {arg(ArgKind::Text, "styleId"), arg(ArgKind::OptText, "token"), arg_guard()}, false, unfinished},
      {"set_primary_character_image", {arg(ArgKind::Text, "characterId"), arg(ArgKind::Text, "imageId"), arg_guard()}, false, unfinished},
      {"update_character", {arg(ArgKind::Text, "characterId"), arg_record("body", "CharacterUpdate", models::check_CharacterUpdate), arg_guard()}, false, unfinished},
      {"update_style", {arg(ArgKind::Text, "styleId"), arg_record("body", "StyleUpdate", models::check_StyleUpdate), arg_guard()}, false, unfinished},
      {"export_comic_strip", {arg(ArgKind::Text, "projectId"), arg(ArgKind::Text, "mode"), arg_guard()}, false, unfinished},
      {"export_project_image", {arg(ArgKind::Text, "projectId"), arg(ArgKind::Text, "outputId"), arg_handle(), arg_guard()}, false, unfinished},
      {"export_zip", {arg(ArgKind::Text, "projectId"), arg_guard()}, false, unfinished},
      {"generate_project_image", {arg(ArgKind::Text, "projectId"), arg_record("draft", "ImageProjectDraft", models::check_ImageProjectDraft), arg(ArgKind::Text, "referenceVersion"), arg(ArgKind::OptText, "token"), arg_guard()}, false, unfinished},
      {"get_image_project", {arg(ArgKind::Text, "projectId"), arg_guard()}, false, unfinished},
      {"save_export_file", {arg_handle(), arg(ArgKind::Text, "filename"), arg(ArgKind::Text, "tempPath"), arg_guard()}, false, unfinished},
      {"save_image_project", {arg(ArgKind::Text, "projectId"), arg_record("draft", "ImageProjectDraft", models::check_ImageProjectDraft), arg_guard()}, false, unfinished},
      {"save_image_project_references", {arg(ArgKind::Text, "projectId"), arg(ArgKind::TextList, "sources"), arg(ArgKind::Text, "referenceVersion"), arg_guard()}, false, unfinished},
      {"export_video", {arg(ArgKind::Text, "projectId"), arg(ArgKind::OptBool, "allowPartial"), arg_guard()}, false, unfinished},
      {"export_video_clip", {arg_handle(), arg(ArgKind::Text, "projectId"), arg_guard()}, false, unfinished},
      {"export_video_segment", {arg_handle(), arg(ArgKind::Text, "projectId"), arg(ArgKind::Text, "segmentId"), arg_guard()}, false, unfinished},
      {"generate_videos", {arg(ArgKind::Text, "projectId"), arg(ArgKind::OptText, "token"), arg(ArgKind::OptText, "refreshToken"), arg(ArgKind::OptText, "model"), arg(ArgKind::OptText, "resolution"), arg_guard()}, false, unfinished},
      {"list_video_clips", {arg(ArgKind::Text, "projectId"), arg_guard()}, false, unfinished},
      {"list_video_segments", {arg(ArgKind::Text, "projectId"), arg_guard()}, false, unfinished},
      {"regenerate_video_segment", {arg(ArgKind::Text, "projectId"), arg(ArgKind::I64, "groupIndex"), arg(ArgKind::TextList, "shotIds"), arg(ArgKind::OptText, "token"), arg(ArgKind::OptText, "refreshToken"), arg(ArgKind::OptText, "model"), arg(ArgKind::OptText, "resolution"), arg_guard()}, false, unfinished},
      {"rewrite_video_act", {arg_guard(), arg(ArgKind::Text, "projectId"), arg(ArgKind::I64, "groupIndex"), arg(ArgKind::TextList, "shotIds"), arg(ArgKind::OptText, "token")}, false, unfinished},
      {"adopt_replacement_draft", {arg_guard(), arg_record("draft", "ProjectDraft", nullptr)}, false, unfinished},
      {"discard_replacement_draft", {arg_guard(), arg(ArgKind::Text, "draftId")}, false, unfinished},
      {"export_replacement_video", {arg_handle(), arg_guard(), arg(ArgKind::Text, "projectId"), arg(ArgKind::Text, "draftId"), arg(ArgKind::Text, "taskId")}, false, unfinished},
      {"get_replacement_project", {arg_guard(), arg(ArgKind::Text, "projectId")}, false, unfinished},
      {"replacement_frame", {arg_guard(), arg(ArgKind::Text, "draftId"), arg(ArgKind::U32, "frame")}, false, unfinished},
      {"save_replacement_project", {arg_guard(), arg(ArgKind::Text, "projectId"), arg_record("draft", "ProjectDraft", nullptr)}, false, unfinished},
      {"select_replacement_people", {arg_handle(), arg_guard(), arg(ArgKind::Text, "projectId"), arg(ArgKind::OptTextList, "characterIds")}, false, unfinished},
      {"assemble_replacement_video", {arg_guard(), arg(ArgKind::Text, "projectId"), arg(ArgKind::Text, "batchId"), arg(ArgKind::Text, "resultId"), arg(ArgKind::UuidList, "tasks")}, false, unfinished},
      {"cache_replacement_segment", {arg_guard(), arg(ArgKind::Text, "projectId"), arg(ArgKind::Text, "batchId"), arg(ArgKind::U64, "index"), arg(ArgKind::Text, "token"), arg(ArgKind::OptText, "refreshToken")}, false, unfinished},
      {"download_replacement_video", {arg_guard(), arg(ArgKind::Text, "draftId"), arg(ArgKind::Text, "taskId"), arg(ArgKind::OptBool, "matchSourceDuration"), arg(ArgKind::Text, "token"), arg(ArgKind::OptText, "refreshToken")}, false, unfinished},
      {"import_replacement_video", {arg_handle(), arg_guard()}, false, unfinished},
      {"prepare_replacement_video", {arg_handle(), arg_guard(), arg(ArgKind::Text, "draftId"), arg_record_list("shots", "ShotSelection", nullptr), arg(ArgKind::U64, "personCount"), arg(ArgKind::Text, "operationId")}, false, unfinished},
      {"submit_replacement_video", {arg_guard(), arg(ArgKind::Text, "projectId"), arg(ArgKind::Text, "requestId"), arg(ArgKind::U32, "duration"), arg(ArgKind::U32, "expectedPrice"), arg(ArgKind::Text, "token")}, false, unfinished},
  };
  return table;
}

}  // namespace drawlark
