#include "commands/exports.h"

#include "commands/unfinished.h"

namespace drawlark {

CommandTable export_commands() {
  static const std::vector<CommandSpec> rows = {
      {.name = "export_comic_strip",
       .args = {arg(ArgKind::Text, "projectId"), arg(ArgKind::Text, "mode"), arg_guard()},
       .body = unfinished},
      {.name = "export_zip", .args = {arg(ArgKind::Text, "projectId"), arg_guard()}, .body = unfinished},
      {.name = "save_export_file",
       .args = {arg_handle(), arg(ArgKind::Text, "filename"), arg(ArgKind::Text, "tempPath"), arg_guard()},
       .body = unfinished},
  };
  return rows;
}

}  // namespace drawlark
