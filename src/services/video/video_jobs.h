// Video jobs: generate_videos (every planned segment of a project) and regenerate_video_segment (one
// planned group). The start checks the project, the login and the group, registers the job and
// answers its ticket at once; the job's own task then reads and plans the storyboard, brings the
// segment rows in line with the plan, starts one segment task per segment to make and records each
// result as the tasks finish.
//
// Segment tasks wait in the core's line of video segments, so at most ten segments of all jobs are
// in cloud generation at once and a waiting segment holds no thread. Results are
// handled one at a time on the job's task: the row marked failed (or, for a regeneration whose
// earlier video is still on disk, put back as it was with the new error), the replaced file
// removed, the job's counters and results updated, and the project's cover asked for after the
// first group succeeded. No row of a job stays queued or processing once the job has ended.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/app_error.h"
#include "models/video_settings.h"
#include "services/storyboard/storyboard.h"
#include "services/video/segment_generation.h"

namespace drawlark {

class DbPool;
class PermitLine;
class TaskPool;
class JobRegistry;
struct JobEntry;
struct JobRuntime;
struct WorkspaceSession;

// What the page asks for. Optional texts that are missing or null are absent.
struct VideoJobRequest {
  std::string project_id;
  std::optional<SegmentSelection> selection;  // regenerate_video_segment only
  std::optional<std::string> token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> model;
  std::optional<std::string> resolution;
};

// Makes one segment and answers its new storage key; generate_segment_video in the program.
using SegmentGenerator =
    std::function<Result<std::string>(const SegmentJobContext& job, std::span<const StoryboardShot> storyboard,
                                      std::string_view segment_id, const SegmentPlan& plan)>;

// Everything a job's task owns. `segment` shares the pool, folder, project, ratio, token,
// settings, timing, cloud address and login state with every segment task.
struct VideoJobInput {
  std::string job_id;
  SegmentJobContext segment;
  std::optional<SegmentSelection> target;
  SegmentGenerator generate = generate_segment_video;
};

// The job's task: marks it running, runs it, and ends it done or failed by its counts, or failed
// with the run's failure text. Never throws; a job left active on any way out is failed.
// The segment tasks wait in `permits`.
void run_video_job_task(TaskPool& tasks, JobRegistry& jobs, PermitLine& permits, VideoJobInput input);

// The steps of the start in order, the first failure answering: the project ("查询项目失败: {}",
// "项目不存在" not_found), a video project ("仅视频项目可生成视频，请前往视频工作台使用"), a token not
// blank ("请先登录后使用视频生成" invalid_token), the group still planned (selection only), the
// project's usable style, the initial total ("查询分镜失败: {}"), the registration. Then the job's
// task is posted and the registered entry answered. `cloud_base`: where the job's cloud requests go.
Result<JobEntry> start_video_job(const JobRuntime& runtime, const WorkspaceSession& ws, VideoJobRequest request,
                                 std::string cloud_base);
// The same, against the program's cloud address.
Result<JobEntry> start_video_job(const JobRuntime& runtime, const WorkspaceSession& ws, VideoJobRequest request);

// Start-up: segment rows an earlier run of the program left pending, queued or processing (their
// jobs died with it) become failed with "任务意外中断，请重试". Answers how many changed.
Result<int> fail_interrupted_segments(DbPool& pool);

}  // namespace drawlark
