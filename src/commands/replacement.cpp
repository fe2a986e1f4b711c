#include "commands/replacement.h"

#include "commands/unfinished.h"

namespace drawlark {

CommandTable replacement_commands() {
  static const std::vector<CommandSpec> rows = {
      {.name = "adopt_replacement_draft",
       .args = {arg_guard(), arg_record("draft", "ProjectDraft", nullptr)},
       .body = unfinished},
      {.name = "discard_replacement_draft", .args = {arg_guard(), arg(ArgKind::Text, "draftId")}, .body = unfinished},
      {.name = "export_replacement_video",
       .args = {arg_handle(), arg_guard(), arg(ArgKind::Text, "projectId"), arg(ArgKind::Text, "draftId"),
                arg(ArgKind::Text, "taskId")},
       .body = unfinished},
      {.name = "get_replacement_project", .args = {arg_guard(), arg(ArgKind::Text, "projectId")}, .body = unfinished},
      {.name = "replacement_frame",
       .args = {arg_guard(), arg(ArgKind::Text, "draftId"), arg(ArgKind::U32, "frame")},
       .body = unfinished},
      {.name = "save_replacement_project",
       .args = {arg_guard(), arg(ArgKind::Text, "projectId"), arg_record("draft", "ProjectDraft", nullptr)},
       .body = unfinished},
      {.name = "select_replacement_people",
       .args = {arg_handle(), arg_guard(), arg(ArgKind::Text, "projectId"), arg(ArgKind::OptTextList, "characterIds")},
       .body = unfinished},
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
