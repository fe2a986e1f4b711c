// What a video project shows of its videos: the segments as the workspace lists them (the stored
// rows completed by the plan of the current storyboard) and the finished videos. Both only read.
#pragma once

#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "models/video.h"

namespace drawlark {

class DbPool;

// The project's stored segments with group_index >= 0, in group order. For a project of type
// "video" every planned group is listed once: a group without a stored row gets a placeholder in
// status "idle" (empty id and times, the planned shot ids); a stored row at a planned group that
// is "stale" is shown "idle" with the planned shot ids and no storage key; any other stored row
// is shown as stored. Stored rows beyond the plan stay. The three reads (project, segments,
// storyboard) see one state: they run in one deferred transaction.
// Failures: "读取视频分段失败: {}" (the transaction), "查询项目失败: {}", "项目不存在" (not_found),
// "查询视频分段失败: {}", and the storyboard's own errors unchanged.
Result<std::vector<models::VideoSegmentView>> list_video_segments(DbPool& pool, std::string_view project_id);

// The project's finished videos, newest first (created_at descending); the project's type is not
// looked at. Failures: "查询项目失败: {}", "项目不存在" (not_found), "查询成片失败: {}".
Result<std::vector<models::VideoClipView>> list_video_clips(DbPool& pool, std::string_view project_id);

}  // namespace drawlark
