// The job registry: one in-memory table of background jobs, owned by the core and shared by every
// account opened during its run. Each begin operation checks the project's active entries for
// conflicting work and registers its entry under the same hold of the registry lock. Nothing here is
// stored; the table starts empty with the core.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/app_error.h"
#include "base/settings.h"
#include "models/job.h"

namespace drawlark {

// One background job.
struct JobEntry {
  std::string id;                         // random v4 UUID, lowercase hyphenated
  std::string type;                       // a models::job_kind word
  std::optional<std::string> project_id;  // an entry without one never matches a project
  std::string status;                     // a models::job_status word
  std::int64_t total = 0;
  std::int64_t done = 0;
  std::int64_t failed = 0;
  // Keyed by shot id (batch jobs) or index_key(group) (video jobs); one result per key.
  std::unordered_map<std::string, models::GenerationResult> results;
  std::optional<std::string> error;
  std::string created_at;  // utc_timestamp_text at registration
  std::string updated_at;  // utc_timestamp_text at the last update
  // video_generate: the one group it works on (none: all groups); video_rewrite: the command's group.
  std::optional<std::int64_t> group_index;
  std::vector<std::int64_t> target_groups;   // video_rewrite only
  std::vector<std::string> target_shot_ids;  // video_rewrite only
};

// Current UTC time as "%Y-%m-%dT%H:%M:%SZ" (whole seconds).
std::string utc_timestamp_text();
// A group index as decimal text, the key of its result in a video job.
std::string index_key(std::int64_t group_index);
// A new pending entry with a fresh id, not yet registered; created_at equals updated_at.
JobEntry new_job(std::string_view kind, std::string_view project_id, std::int64_t total);

// The table of background jobs. Every operation takes the registry's lock; none calls out while
// holding it.
class JobRegistry {
 public:
  JobRegistry() = default;
  JobRegistry(const JobRegistry&) = delete;
  JobRegistry& operator=(const JobRegistry&) = delete;

  // Inserts the entry as given, replacing one stored under the same id. The begin operations do this
  // after their conflict test; exposed for entries in states no begin operation produces.
  void register_job(JobEntry entry);

  // The begin operations. Only active entries (pending or running) of the same project take part in a
  // conflict test. Every refusal has code "error" and leaves the registry unchanged. Each answers a
  // copy of the registered entry that later changes do not reach.

  // Never refused; the job replaces the initial total when it starts.
  JobEntry begin_batch_job(std::string_view project_id, std::int64_t initial_total);
  // Refused by an active shot_reorder or video_rewrite ("本项目正在改写或调整分镜，请完成后再重新分镜",
  // which wins when both conflicts exist), else by an active split ("本项目正在智能分镜，请完成后再试").
  Result<JobEntry> begin_split_job(std::string_view project_id);
  // Refused ("该分段或批量视频生成任务进行中，请等待完成后再试") by an active shot_reorder; by an active
  // video_generate unless both carry a group index and the two differ; by an active video_rewrite when
  // this start has no group index or its group is among the rewrite's target groups.
  Result<JobEntry> begin_video_job(std::string_view project_id, std::int64_t total,
                                   std::optional<std::int64_t> group_index);
  // Refused ("本项目正在处理分镜或生成视频，请完成后再移动镜头") by any active entry of the project other
  // than batch_generate. Answers the new job's id; the caller must remove_job it when the move ends
  // (JobRemoval does that on every way out).
  Result<std::string> begin_shot_reorder_job(std::string_view project_id);
  // Refused ("本幕或批量任务正在进行，请完成后再改写") by an active split, shot_reorder or video_rewrite;
  // by an active video_generate whose group is a target group; by an active video_generate over all
  // groups unless every target group already has a result in it. Total = number of target shot ids.
  Result<JobEntry> begin_rewrite_job(std::string_view project_id, std::int64_t group_index,
                                     std::vector<std::int64_t> target_groups, std::vector<std::string> target_shot_ids);

  // The update operations. Each sets updated_at and applies its change in one hold of the lock, whatever
  // the entry's status; each answers whether an entry with that id existed (false: nothing changed).
  bool set_job_total(std::string_view job_id, std::int64_t total);
  // total = done = n, status done.
  bool finish_split_job(std::string_view job_id, std::int64_t n);
  bool set_job_progress(std::string_view job_id, std::int64_t total, std::int64_t done);
  bool mark_job_running(std::string_view job_id);
  // failed + 1, no result recorded.
  bool count_job_failure(std::string_view job_id);
  bool record_shot_ok(std::string_view job_id, std::string shot_id, std::string image_url);
  bool record_shot_error(std::string_view job_id, std::string shot_id, std::string message);
  bool record_segment_ok(std::string_view job_id, std::int64_t group_index, std::string url);
  bool record_segment_error(std::string_view job_id, std::int64_t group_index, std::string message);
  // status failed, error = message; counters unchanged.
  bool fail_job(std::string_view job_id, std::string message);
  // failed when total >= 1 and done == 0, else done.
  bool finish_job_by_counts(std::string_view job_id);
  // Success: done, done = total. Failure: failed, failed = total, error = the message (code dropped).
  bool finish_rewrite_job(std::string_view job_id, const Result<void>& outcome);

  // A copy of the entry with that id.
  std::optional<JobEntry> find_job(std::string_view job_id) const;
  // Whether an entry with that id is there and pending or running.
  bool job_is_active(std::string_view job_id) const;
  // The project's pending and running entries except shot_reorder, by created_at ascending.
  std::vector<JobEntry> active_jobs(std::string_view project_id) const;
  // Takes the entry out; an unknown id changes nothing.
  void remove_job(std::string_view job_id);

  // Fails the entry with kJobEndedUnexpectedly when it is pending or running; answers whether it was.
  bool fail_unfinished(std::string_view job_id);

 private:
  template <class F>
  bool update(std::string_view job_id, F&& change);
  JobEntry register_locked(JobEntry entry);
  template <class F>
  bool any_active(std::string_view project_id, F&& refuses) const;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, JobEntry> entries_;
};

class RecoveryWake;
class TaskPool;
struct PermitLines;

// What starting a background job needs of the program; the core owns each of them and hands this out.
struct JobRuntime {
  JobRegistry& jobs;
  TaskPool& tasks;
  RecoveryWake& wake;
  const Settings& settings;
  PermitLines& lines;
};

models::Job job_snapshot(const JobEntry& entry);
models::JobTicket job_ticket(const JobEntry& entry);

// The message a job gets when its task ends without finishing it.
inline constexpr std::string_view kJobEndedUnexpectedly = "任务意外中断，请重试";

// Held by a job's task for its whole run: when it goes out of scope (normal return, early return or
// exception) while the entry is still pending or running, the job is failed with
// kJobEndedUnexpectedly, so no job stays active and blocks its project until the program restarts.
// A job the task finished (done or failed) is left as it is.
class JobCompletion {
 public:
  JobCompletion(JobRegistry& jobs, std::string job_id) : jobs_(&jobs), job_id_(std::move(job_id)) {}
  JobCompletion(JobCompletion&& other) noexcept : jobs_(other.jobs_), job_id_(std::exchange(other.job_id_, {})) {}
  JobCompletion& operator=(JobCompletion&&) = delete;
  JobCompletion(const JobCompletion&) = delete;
  JobCompletion& operator=(const JobCompletion&) = delete;
  ~JobCompletion();

  const std::string& job_id() const { return job_id_; }

 private:
  JobRegistry* jobs_;
  std::string job_id_;  // empty once moved from
};

// Starts the task of a registered job on the pool and answers the job's entry. The task holds the
// job's completion, so a task the pool drops without running it still fails the job.
JobEntry post_job_task(TaskPool& tasks, JobRegistry& jobs, JobEntry entry, std::function<void()> task);

// Holds a registered entry (a shot_reorder job) and removes it when it goes out of scope.
class JobRemoval {
 public:
  JobRemoval(JobRegistry& jobs, std::string job_id) : jobs_(&jobs), job_id_(std::move(job_id)) {}
  JobRemoval(JobRemoval&& other) noexcept : jobs_(other.jobs_), job_id_(std::exchange(other.job_id_, {})) {}
  JobRemoval& operator=(JobRemoval&&) = delete;
  JobRemoval(const JobRemoval&) = delete;
  JobRemoval& operator=(const JobRemoval&) = delete;
  ~JobRemoval();

  const std::string& job_id() const { return job_id_; }

 private:
  JobRegistry* jobs_;
  std::string job_id_;  // empty once moved from
};

}  // namespace drawlark
