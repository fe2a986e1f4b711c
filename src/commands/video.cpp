#include "commands/video.h"

#include "commands/unfinished.h"

namespace drawlark {

CommandTable video_commands() {
  static const std::vector<CommandSpec> rows = {
      {.name = "export_video",
       .args = {arg(ArgKind::Text, "projectId"), arg(ArgKind::OptBool, "allowPartial"), arg_guard()},
       .body = unfinished},
      {.name = "export_video_clip",
       .args = {arg_handle(), arg(ArgKind::Text, "projectId"), arg_guard()},
       .body = unfinished},
      {.name = "export_video_segment",
       .args = {arg_handle(), arg(ArgKind::Text, "projectId"), arg(ArgKind::Text, "segmentId"), arg_guard()},
       .body = unfinished},
      {.name = "generate_videos",
       .args = {arg(ArgKind::Text, "projectId"), arg(ArgKind::OptText, "token"), arg(ArgKind::OptText, "refreshToken"),
                arg(ArgKind::OptText, "model"), arg(ArgKind::OptText, "resolution"), arg_guard()},
       .body = unfinished},
      {.name = "list_video_clips", .args = {arg(ArgKind::Text, "projectId"), arg_guard()}, .body = unfinished},
      {.name = "list_video_segments", .args = {arg(ArgKind::Text, "projectId"), arg_guard()}, .body = unfinished},
      {.name = "regenerate_video_segment",
       .args = {arg(ArgKind::Text, "projectId"), arg(ArgKind::I64, "groupIndex"), arg(ArgKind::TextList, "shotIds"),
                arg(ArgKind::OptText, "token"), arg(ArgKind::OptText, "refreshToken"), arg(ArgKind::OptText, "model"),
                arg(ArgKind::OptText, "resolution"), arg_guard()},
       .body = unfinished},
      {.name = "rewrite_video_act",
       .args = {arg_guard(), arg(ArgKind::Text, "projectId"), arg(ArgKind::I64, "groupIndex"),
                arg(ArgKind::TextList, "shotIds"), arg(ArgKind::OptText, "token")},
       .body = unfinished},
  };
  return rows;
}

}  // namespace drawlark
