/*
 * Video commands for a project: listing segments and clips, exporting one of them through the
 * host, starting generation or rewrite jobs, and merging the finished video. The job commands
 * answer at once with the ticket of the registered job, not with the video. generate_videos and
 * regenerate_video_segment share one body and differ only in the segment selection they pass.
 * export_video merges through the workspace and needs no host.
 */
#include "commands/video.h"

#include "app/core.h"
#include "models/job.h"
#include "services/runtime/jobs.h"
#include "services/runtime/sessions.h"
#include "services/video/video_jobs.h"
#include "services/video/video_lists.h"
#include "services/video/video_merge.h"
#include "services/video/video_rewrite.h"
#include "services/video/video_saving.h"

namespace drawlark {

namespace {

Result<OJson> list_video_segments_command(CommandContext& ctx) {
  // Both listings read only the workspace's database pool and answer arrays of views.
  auto views = TRY(list_video_segments(*ctx.workspace().pool, ctx.text("projectId")));
  return models::write_views(views);
}

Result<OJson> list_video_clips_command(CommandContext& ctx) {
  auto views = TRY(list_video_clips(*ctx.workspace().pool, ctx.text("projectId")));
  return models::write_views(views);
}

Result<OJson> export_video_segment_command(CommandContext& ctx) {
  auto saved = TRY(export_video_segment(ctx.host(), ctx.workspace(), ctx.text("projectId"), ctx.text("segmentId")));
  // An empty optional from the export answers null rather than an error.
  return saved ? OJson(*saved) : OJson(nullptr);
}

Result<OJson> export_video_clip_command(CommandContext& ctx) {
  auto saved = TRY(export_video_clip(ctx.host(), ctx.workspace(), ctx.text("projectId")));
  return saved ? OJson(*saved) : OJson(nullptr);
}

}  // namespace

namespace {

// The selection is moved into the request. Any optional text the page left out stays an empty
// optional, and the service decides what that means.
Result<OJson> start_video_job_command(CommandContext& ctx, std::optional<SegmentSelection> selection) {
  VideoJobRequest request{
      .project_id = ctx.text("projectId"),
      .selection = std::move(selection),
      .token = ctx.opt_text("token"),
      .refresh_token = ctx.opt_text("refreshToken"),
      .model = ctx.opt_text("model"),
      .resolution = ctx.opt_text("resolution"),
  };
  // The request is moved into start_video_job. The entry it returns becomes a ticket view, which
  // the page gets straight away.
  const JobEntry entry = TRY(start_video_job(ctx.core.job_runtime(), ctx.workspace(), std::move(request)));
  return models::write_view(job_ticket(entry));
}

// This passes no selection, while regenerate_video_segment passes one; both read the same token,
// refreshToken, model and resolution arguments.
Result<OJson> generate_videos(CommandContext& ctx) { return start_video_job_command(ctx, std::nullopt); }

Result<OJson> regenerate_video_segment(CommandContext& ctx) {
  // shotIds is a required list and groupIndex a signed 64-bit value. Both are read only on this
  // path.
  return start_video_job_command(
      ctx, SegmentSelection{.shot_ids = ctx.text_list("shotIds"), .group_index = ctx.i64("groupIndex")});
}

}  // namespace

namespace {

Result<OJson> export_video(CommandContext& ctx) {
  // allowPartial becomes false when the page leaves it out, and the flag goes to the merge
  // unchanged.
  const bool allow_partial = ctx.opt_bool("allowPartial").value_or(false);
  auto view = TRY(merge_finished_video(ctx.workspace(), ctx.text("projectId"), allow_partial));
  return models::write_view(view);
}

}  // namespace

namespace {

Result<OJson> rewrite_video_act(CommandContext& ctx) {
  // The rewrite job takes only an optional token: no refresh token, model or resolution, unlike
  // the generation jobs.
  const JobEntry entry = TRY(start_rewrite_job(ctx.core.job_runtime(), ctx.workspace(), ctx.text("projectId"),
                                               ctx.i64("groupIndex"), ctx.text_list("shotIds"), ctx.opt_text("token")));
  return models::write_view(job_ticket(entry));
}

}  // namespace

CommandTable video_commands() {
  // Only the two exports that call ctx.host() carry arg_handle(). rewrite_video_act lists
  // arg_guard() first, while every other row lists it last.
  static const std::vector<CommandSpec> rows = {
      {.name = "export_video",
       .args = {arg(ArgKind::Text, "projectId"), arg(ArgKind::OptBool, "allowPartial"), arg_guard()},
       .body = export_video},
      {.name = "export_video_clip",
       .args = {arg_handle(), arg(ArgKind::Text, "projectId"), arg_guard()},
       .body = export_video_clip_command},
      {.name = "export_video_segment",
       .args = {arg_handle(), arg(ArgKind::Text, "projectId"), arg(ArgKind::Text, "segmentId"), arg_guard()},
       .body = export_video_segment_command},
      {.name = "generate_videos",
       .args = {arg(ArgKind::Text, "projectId"), arg(ArgKind::OptText, "token"), arg(ArgKind::OptText, "refreshToken"),
                arg(ArgKind::OptText, "model"), arg(ArgKind::OptText, "resolution"), arg_guard()},
       .body = generate_videos},
      {.name = "list_video_clips",
       .args = {arg(ArgKind::Text, "projectId"), arg_guard()},
       .body = list_video_clips_command},
      {.name = "list_video_segments",
       .args = {arg(ArgKind::Text, "projectId"), arg_guard()},
       .body = list_video_segments_command},
      {.name = "regenerate_video_segment",
       .args = {arg(ArgKind::Text, "projectId"), arg(ArgKind::I64, "groupIndex"), arg(ArgKind::TextList, "shotIds"),
                arg(ArgKind::OptText, "token"), arg(ArgKind::OptText, "refreshToken"), arg(ArgKind::OptText, "model"),
                arg(ArgKind::OptText, "resolution"), arg_guard()},
       .body = regenerate_video_segment},
      {.name = "rewrite_video_act",
       .args = {arg_guard(), arg(ArgKind::Text, "projectId"), arg(ArgKind::I64, "groupIndex"),
                arg(ArgKind::TextList, "shotIds"), arg(ArgKind::OptText, "token")},
       .body = rewrite_video_act},
  };
  return rows;
}

}  // namespace drawlark
