/*
 * Generates one video segment through the cloud service. The steps run in order: act and prompt
 * checks, voice and picture references, the submission, polling in follow_task, and the download
 * and final row update in store_video. The segment row is the shared state, with mark_segment_task
 * writing queued or processing and the final update writing done. The downloaded file is tied to
 * its row through a pending-file record, which is reserved before the download and settled in the
 * same transaction that marks the row done.
 */
#include "services/video/segment_generation.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/process_stop.h"
#include "base/text_codec.h"
#include "base/uuid_text.h"
#include "db/pool.h"
#include "db/sql.h"
#include "services/runtime/pending_files.h"
#include "services/runtime/storage.h"
#include "services/video/segment_refs.h"

namespace drawlark {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kLog = "services.segment_generation";
// Compared against char_count, so the limit counts characters, not UTF-8 bytes.
constexpr std::size_t kCutPromptChars = 7900;
constexpr const char* kMarkTask =
    "UPDATE video_segments SET status = ?, cloud_task_id = ?, updated_at = strftime('%Y-%m-%dT%H:%M:%SZ','now') "
    "WHERE id = ?";
// Setting done also clears any earlier error text on the row.
constexpr const char* kMarkDone =
    "UPDATE video_segments SET status = 'done', storage_key = ?, error = NULL, "
    "updated_at = strftime('%Y-%m-%dT%H:%M:%SZ','now') WHERE id = ?";
constexpr std::string_view kRowAction = "更新分段状态失败";

AppError save_failure(const std::string& reason) {
  return AppError::internal(fmt::format("保存视频文件失败: {}", reason));
}

AppError timed_out() { return AppError::video_provider("视频生成超时，请稍后重试"); }

// A wait between polls that the program's stop request ended: the same failure as a poll whose
// transfer the stop ended.
AppError stopped_waiting() { return AppError::video_provider("视频服务网络异常"); }

// The lowercase hyphenated project id when it is a UUID; none otherwise.
std::optional<std::string> project_uuid(std::string_view project_id) {
  // Parsing and printing back gives the canonical form, so ids in other spellings are normalized.
  // A non-UUID id sends no project id.
  if (auto id = Uuid::parse(project_id)) return id->str();
  return std::nullopt;
}

// Follows the task until it completes. `queued`: the submission answered "queued".
Result<void> follow_task(const SegmentJobContext& job, std::string_view segment_id, const std::string& task_id,
                         bool queued) {
  const models::VideoPollTiming& t = job.timing;
  // While queued the wait is the shorter of the two. For example, a first_wait of 10 s and a
  // queued_first_wait of 30 s gives a 10 s wait.
  if (!pause_unless_stopping(queued ? std::min(t.first_wait, t.queued_first_wait) : t.first_wait))
    return fail(stopped_waiting());
  std::optional<Clock::time_point> deadline;
  // A queued task gets no deadline until a poll sees it generating.
  if (!queued) deadline = Clock::now() + t.deadline;
  // Tracks silence from the service, queued or not. It drives the timeout for a run of failed
  // polls.
  Clock::time_point answered = Clock::now();  // the last poll the service answered, or the first wait's end

  for (;;) {
    auto polled = poll_video_task(job.base, *job.auth, job.token, task_id);
    const Clock::time_point now = Clock::now();
    if (!polled) {
      // Only video-provider errors are retried; any other error ends the generation as it is.
      if (polled.error().code != ErrorCode::VideoProviderError) return fail(std::move(polled).error());
      spdlog::debug("[{}] 查询视频任务 {} 失败,稍后重试: {}", kLog, task_id, polled.error().message);
      // Measured from the last answered poll. For example, with a 600 s deadline and 600 s of
      // failed polls, the generation times out even while queued.
      if (now - answered >= t.deadline) return fail(timed_out());
    } else {
      answered = now;
      switch (video_task_phase(polled->status)) {
        case VideoTaskPhase::Failed:
          return fail(AppError::video_provider(polled->error.value_or("视频生成失败，请稍后重试")));
        case VideoTaskPhase::Completed:
          return {};
        case VideoTaskPhase::Queued:
          if (!queued) {
            queued = true;
            // The row is written only on a change of phase, not on every poll.
            TRY(mark_segment_task(*job.pool, segment_id, task_id, true));
          }
          break;
        case VideoTaskPhase::Generating:
          if (queued) {
            queued = false;
            // The deadline restarts at the poll that saw the task leave the queue. A task that
            // goes back to the queue keeps its old deadline but skips the check while queued.
            deadline = now + t.deadline;
            TRY(mark_segment_task(*job.pool, segment_id, task_id, false));
          }
          break;
      }
    }
    // Checked after both answered and failed polls, so a task that stays generating past the
    // deadline times out.
    if (!queued && deadline && Clock::now() >= *deadline) return fail(timed_out());
    if (!pause_unless_stopping(queued ? std::min(t.next_wait, t.queued_next_wait) : t.next_wait))
      return fail(stopped_waiting());
  }
}

// Downloads the task's video under a new key recorded as pending, and marks the row done in the
// transaction that clears the record. Holds no connection during the download.
Result<std::string> store_video(const SegmentJobContext& job, std::string_view segment_id, const std::string& task_id) {
  DbPool& pool = *job.pool;
  // The key is reserved on a short-lived connection, which is released before the download starts.
  const std::string key = TRY(with_db(
      pool, "保存视频文件失败", [&](SQLite::Database& db) { return reserve_pending_file(db, "mp4", save_failure); }));
  // With no connection available, only the file is removed, and the pending record stays.
  const auto drop = [&] {
    if (auto lease = pool.acquire())
      drop_pending_file(lease->db(), job.storage_dir, key);
    else
      remove_storage_file_and_temporary(job.storage_dir, key);  // the record waits for the next open's sweep
  };

  auto stored = download_task_video(job.base, *job.auth, job.token, task_id, job.storage_dir, key);
  if (!stored) {
    drop();
    return fail(std::move(stored).error());
  }

  const std::string id(segment_id);
  auto lease = pool.acquire();
  if (!lease) {
    drop();
    return fail(db_failure(kRowAction, lease.error().message));
  }
  auto marked = write_transaction(lease->db(), kRowAction, [&](DbTx& tx) -> Result<void> {
    // Returning a failure rolls this transaction back, so the pending record remains and the
    // drop_pending_file below removes the record together with the file.
    const int changed = TRY(tx.exec(kRowAction, kMarkDone, key, id));
    if (changed != 1) return fail("分段已删除或分镜已更新，请重新选择分段", ErrorCode::NotFound);
    return settle_pending_file(tx, kRowAction, key);
  });
  if (!marked) {
    // Reuses the lease already held instead of acquiring a second one.
    drop_pending_file(lease->db(), job.storage_dir, key);
    return fail(std::move(marked).error());
  }
  return key;
}

}  // namespace

Result<void> mark_segment_task(DbPool& pool, std::string_view segment_id, std::string_view task_id, bool queued) {
  const std::string id(segment_id);
  const std::string task(task_id);
  return with_db(pool, kRowAction, [&](SQLite::Database& db) {
    exec_bound(db, kMarkTask, std::string(queued ? "queued" : "processing"), task, id);
  });
}

Result<std::string> generate_segment_video(const SegmentJobContext& job, std::span<const StoryboardShot> storyboard,
                                           std::string_view segment_id, const SegmentPlan& plan) {
  // The act limits are checked before any voice, picture or network work.
  TRY(check_act_limits(plan.shot_ids, storyboard));

  const std::vector<const StoryboardShot*> shots = segment_shots(plan.shot_ids, storyboard);
  const std::vector<const models::ShotCharacterRef*> refs = collect_segment_refs(shots);
  std::vector<models::VoiceRef> voices;
  if (job.settings.generate_audio) voices = TRY(build_voice_refs(shots, refs, job.narrator_voice));

  // A long prompt is refused only when it has product references or voice entries; otherwise it is
  // submitted as it is.
  if (char_count(plan.prompt) > kCutPromptChars) {
    if (std::ranges::any_of(refs, [](const auto* r) { return r->is_product; }))
      return fail("本段脚本过长，请缩短镜头描述或台词后再生成，以保留完整的产品与镜头对应关系",
                  ErrorCode::VideoProviderError);
    if (!voices.empty())
      return fail("本段脚本过长，请缩短镜头描述或台词后再生成，以保留完整的说话人和音色分配",
                  ErrorCode::VideoProviderError);
  }

  std::vector<std::string> pictures = TRY(load_reference_images(job.storage_dir, refs));
  VideoSubmission submission{
      .client_request_id = new_video_request_id(),
      .prompt = plan.prompt,
      .reference_images = std::move(pictures),
      .voice_refs = std::move(voices),
      .model = job.settings.model,
      .resolution = job.settings.resolution,
      .ratio = job.ratio,
      .duration = static_cast<std::int64_t>(job.settings.duration),
      .generate_audio = job.settings.generate_audio,
      .project_id = project_uuid(job.project_id),
  };
  const std::string body = video_submission_body(submission);
  // Clearing the submission frees the encoded pictures, so only one copy stays in memory during
  // the calls below.
  submission = {};  // the pictures live on in the body only

  const Started started = TRY(submit_video_task(job.base, *job.auth, job.token, body));
  // The submission's own answer decides whether the first wait uses the queued timing.
  const bool queued = video_task_phase(started.status) == VideoTaskPhase::Queued;
  TRY(mark_segment_task(*job.pool, segment_id, started.id, queued));
  TRY(follow_task(job, segment_id, started.id, queued));
  return store_video(job, segment_id, started.id);
}

}  // namespace drawlark
