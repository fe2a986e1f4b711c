// One video segment through the cloud video service: its act limits, voices and pictures, the
// submission, the polls until the task completes, and the download stored under a new key with
// its row marked done.
//
// The segment's row moves from "pending" to "queued" or "processing" with the task id after the
// submission, between the two as the polls report, and to "done" with its storage key once the
// video is stored. A failure leaves the row in its last state and is answered; recording it is the
// caller's work. The downloaded file and its row come and go together: the key is recorded as
// pending before the download, and the row update that names the file clears that record.
//
// Polling: first_wait after the submission (queued_first_wait while queued), then next_wait
// between polls (queued_next_wait while queued). A task out of the queue has `deadline` to
// complete, counted from the end of the first wait or from the poll that saw it leave the queue;
// a queued task is polled without limit. Polls that fail with video_provider_error are passed
// over, but when every poll for longer than `deadline` has failed (a task the service lost, a
// service that stays down), queued or not, the generation times out.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/app_error.h"
#include "models/video_settings.h"
#include "providers/cloud_video.h"
#include "services/storyboard/storyboard.h"

namespace drawlark {

class DbPool;

// What every segment of one video job shares. The job owns it for as long as its segments run.
struct SegmentJobContext {
  std::shared_ptr<DbPool> pool;
  std::filesystem::path storage_dir;
  std::string project_id;
  std::optional<std::string> narrator_voice;  // the project's narrator_voice_id
  std::string ratio;                          // normalize_video_ratio of the project's
  std::string token;                          // the access token the job was started with
  models::VideoSettings settings;
  models::VideoPollTiming timing;  // VideoPollTiming::in_units(<Settings::video_poll_unit>)
  std::string base;                // the cloud base address (cloud_api_base() in the program)
  std::shared_ptr<AuthSession> auth;
};

// Segments in cloud generation at once, of every video job of every workspace of one core: a
// segment enters the core's line of video segments with its whole generation as the run, and waits
// there without a thread.
inline constexpr std::size_t kVideoTaskPermits = 10;

// "queued" or "processing" with the task id, on the segment's row. Failure: "更新分段状态失败: {}"
// (error).
Result<void> mark_segment_task(DbPool& pool, std::string_view segment_id, std::string_view task_id, bool queued);

// Generates the planned segment whose row is `segment_id` and answers the new storage key. In
// order, the first failure ends it: check_act_limits; build_voice_refs (only with generate_audio);
// a prompt cut to 7900 characters with a product reference
// "本段脚本过长，请缩短镜头描述或台词后再生成，以保留完整的产品与镜头对应关系", or else with voice
// entries "本段脚本过长，请缩短镜头描述或台词后再生成，以保留完整的说话人和音色分配" (both
// video_provider_error); load_reference_images; submit_video_task; marking the row; the polls (a
// failed task: its error text, else "视频生成失败，请稍后重试"; the deadline "视频生成超时，请稍后重试",
// all video_provider_error; other errors of a poll end it as they are); the download
// (download_task_video's failures; a key that cannot be recorded "保存视频文件失败: {}", error); the
// final row update "更新分段状态失败: {}" (error), or, when it changes no row,
// "分段已删除或分镜已更新，请重新选择分段" (not_found), the stored file then removed.
Result<std::string> generate_segment_video(const SegmentJobContext& job, std::span<const StoryboardShot> storyboard,
                                           std::string_view segment_id, const SegmentPlan& plan);

}  // namespace drawlark
