#include "commands/styles.h"

#include "commands/unfinished.h"
#include "models/style.h"

namespace drawlark {

CommandTable style_commands() {
  static const std::vector<CommandSpec> rows = {
      {.name = "create_style",
       .args = {arg_record("body", "StyleCreate", models::read_style_create), arg(ArgKind::OptText, "token"),
                arg_guard()},
       .body = unfinished},
      {.name = "delete_style", .args = {arg(ArgKind::Text, "styleId"), arg_guard()}, .body = unfinished},
      {.name = "finalize_style",
       .args = {arg(ArgKind::Text, "styleId"), arg(ArgKind::OptText, "name"), arg_guard()},
       .body = unfinished},
      {.name = "list_styles", .args = {arg_guard()}, .body = unfinished},
      {.name = "regenerate_style_preview",
       .args = {arg(ArgKind::Text, "styleId"), arg(ArgKind::OptText, "token"), arg_guard()},
       .body = unfinished},
      {.name = "update_style",
       .args = {arg(ArgKind::Text, "styleId"), arg_record("body", "StyleUpdate", models::read_style_update),
                arg_guard()},
       .body = unfinished},
  };
  return rows;
}

}  // namespace drawlark
