#include "commands/image_projects.h"

#include "commands/unfinished.h"
#include "models/image_project.h"

namespace drawlark {

CommandTable image_project_commands() {
  static const std::vector<CommandSpec> rows = {
      {.name = "export_project_image",
       .args = {arg(ArgKind::Text, "projectId"), arg(ArgKind::Text, "outputId"), arg_handle(), arg_guard()},
       .body = unfinished},
      {.name = "generate_project_image",
       .args = {arg(ArgKind::Text, "projectId"),
                arg_record("draft", "ImageProjectDraft", models::read_image_project_draft),
                arg(ArgKind::Text, "referenceVersion"), arg(ArgKind::OptText, "token"), arg_guard()},
       .body = unfinished},
      {.name = "get_image_project", .args = {arg(ArgKind::Text, "projectId"), arg_guard()}, .body = unfinished},
      {.name = "save_image_project",
       .args = {arg(ArgKind::Text, "projectId"),
                arg_record("draft", "ImageProjectDraft", models::read_image_project_draft), arg_guard()},
       .body = unfinished},
      {.name = "save_image_project_references",
       .args = {arg(ArgKind::Text, "projectId"), arg(ArgKind::TextList, "sources"),
                arg(ArgKind::Text, "referenceVersion"), arg_guard()},
       .body = unfinished},
  };
  return rows;
}

}  // namespace drawlark
