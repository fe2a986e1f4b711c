// The video_segments rows of a video job: bringing them in line with the segment plan before the
// job starts its cloud tasks (every group for a full run, one group for a regeneration), and
// recording a segment that failed (marked failed, or a regenerated one put back as it was).
//
// A full run keeps each "done" row that still matches its planned group (same shots, same or no
// prompt hash), deletes every other row of the project with its file (the files only after the
// deletions committed) and inserts a new "pending" row for every group it did not keep. A
// regeneration resets the group's one row to "pending" in place, keeping its id, created_at and
// storage_key, so the finished video stays until a new one replaces it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "models/video.h"
#include "services/storyboard/storyboard.h"

namespace drawlark {

class DbPool;

// One segment a video job has to generate.
struct SegmentRun {
  std::string segment_id;  // its video_segments row
  std::int64_t group_index = 0;
  SegmentPlan plan;

  bool operator==(const SegmentRun&) const = default;
};

// What a full-run preparation leaves for the job.
struct PreparedSegmentRows {
  std::vector<std::int64_t> kept_groups;  // one entry per kept "done" row, in group order
  std::vector<SegmentRun> runs;           // in plan order
};

// What a one-group preparation leaves for the job.
struct PreparedRegeneration {
  SegmentRun run;
  std::optional<models::VideoSegment> previous;  // the group's row before the reset, if it had one
};

// Full run. Failures (code error): "查询视频分段失败: {}", "开启事务失败: {}", "清理旧分段失败: {}",
// "提交清理失败: {}" (nothing changed), "写入分段失败: {}" (the deletions and the rows inserted
// before it stay).
Result<PreparedSegmentRows> prepare_segment_rows(DbPool& pool, std::string_view project_id,
                                                 const std::filesystem::path& storage_dir,
                                                 std::span<const SegmentPlan> plans);

// One group, in one BEGIN IMMEDIATE transaction. Failures (code error), each leaving the group's
// rows as they were: "开启事务失败: {}", "查询视频分段失败: {}", "该分段记录重复，请先重新加载项目",
// "准备视频分段失败: {}", "提交分段失败: {}".
Result<PreparedRegeneration> prepare_group_regeneration(DbPool& pool, std::string_view project_id,
                                                        const SegmentPlan& plan);

// The row becomes "failed" with the first 240 characters of the message; storage_key and
// cloud_task_id stay. Errors are ignored.
void mark_segment_failed(DbPool& pool, std::string_view segment_id, std::string_view message);

// Puts the previous row's shot_ids, status, storage_key, prompt_hash and cloud_task_id back, with
// the whole message as its error. Failure: "恢复原视频失败: {}" (error).
Result<void> restore_segment_row(DbPool& pool, const models::VideoSegment& previous, std::string_view message);

// The most characters of a failure message that mark_segment_failed keeps.
inline constexpr std::size_t kSegmentErrorChars = 240;

}  // namespace drawlark
