#include "commands/video.h"

#include "app/core.h"
#include "commands/unfinished.h"
#include "models/job.h"
#include "services/jobs.h"
#include "services/video_jobs.h"

namespace drawlark {

namespace {

Result<OJson> start_video_job_command(CommandContext& ctx, std::optional<SegmentSelection> selection) {
  VideoJobRequest request{
      .project_id = ctx.text("projectId"),
      .selection = std::move(selection),
      .token = ctx.opt_text("token"),
      .refresh_token = ctx.opt_text("refreshToken"),
      .model = ctx.opt_text("model"),
      .resolution = ctx.opt_text("resolution"),
  };
  const JobEntry entry = TRY(start_video_job(ctx.core.job_runtime(), ctx.workspace(), std::move(request)));
  return models::write_view(job_ticket(entry));
}

Result<OJson> generate_videos(CommandContext& ctx) { return start_video_job_command(ctx, std::nullopt); }

Result<OJson> regenerate_video_segment(CommandContext& ctx) {
  return start_video_job_command(
      ctx, SegmentSelection{.shot_ids = ctx.text_list("shotIds"), .group_index = ctx.i64("groupIndex")});
}

}  // namespace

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
       .body = generate_videos},
      {.name = "list_video_clips", .args = {arg(ArgKind::Text, "projectId"), arg_guard()}, .body = unfinished},
      {.name = "list_video_segments", .args = {arg(ArgKind::Text, "projectId"), arg_guard()}, .body = unfinished},
      {.name = "regenerate_video_segment",
       .args = {arg(ArgKind::Text, "projectId"), arg(ArgKind::I64, "groupIndex"), arg(ArgKind::TextList, "shotIds"),
                arg(ArgKind::OptText, "token"), arg(ArgKind::OptText, "refreshToken"), arg(ArgKind::OptText, "model"),
                arg(ArgKind::OptText, "resolution"), arg_guard()},
       .body = regenerate_video_segment},
      {.name = "rewrite_video_act",
       .args = {arg_guard(), arg(ArgKind::Text, "projectId"), arg(ArgKind::I64, "groupIndex"),
                arg(ArgKind::TextList, "shotIds"), arg(ArgKind::OptText, "token")},
       .body = unfinished},
  };
  return rows;
}

}  // namespace drawlark
