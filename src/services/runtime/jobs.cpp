/*
 * Keeps an in-memory registry of background jobs by id behind one mutex. Each begin_* method
 * builds a pending, timestamped entry with new_job, tests under the lock for conflicting active
 * jobs of the same project, and inserts the entry only when none refuses; because the test and the
 * insert share one hold of the lock, two jobs cannot both pass. Progress and finishing calls go
 * through update, which also stamps updated_at. post_job_task ties a JobCompletion to the posted
 * closure, so a job left pending or running is marked failed. JobRemoval drops an entry when it is
 * destroyed.
 */
#include "services/runtime/jobs.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>

#include <spdlog/spdlog.h>

#include "base/uuid_text.h"
#include "services/runtime/task_pool.h"

namespace drawlark {

namespace {

namespace kind = models::job_kind;
namespace status = models::job_status;

// Only pending and running jobs take part in conflicts and in active_jobs.
bool is_active(const JobEntry& entry) { return entry.status == status::kPending || entry.status == status::kRunning; }

// Whether the entry takes part in a conflict test of the project.
bool active_in(const JobEntry& entry, std::string_view project_id) {
  // Entries without a project never conflict with anything.
  return entry.project_id && *entry.project_id == project_id && is_active(entry);
}

bool contains(const std::vector<std::int64_t>& groups, std::int64_t group) {
  return std::ranges::find(groups, group) != groups.end();
}

}  // namespace

// Gives the time to the second in a fixed-width UTC form, so text order equals time order;
// active_jobs sorts on this text.
std::string utc_timestamp_text() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, n);
}

// Segment results share the results map with shot ids: group 3 is stored under "3".
std::string index_key(std::int64_t group_index) { return std::to_string(group_index); }

// created_at and updated_at start with the same stamp; the id is a random version 4 UUID.
JobEntry new_job(std::string_view job_kind, std::string_view project_id, std::int64_t total) {
  std::string stamp = utc_timestamp_text();
  JobEntry entry;
  entry.id = Uuid::random_v4().str();
  entry.type = std::string(job_kind);
  entry.project_id = std::string(project_id);
  entry.status = std::string(status::kPending);
  entry.total = total;
  entry.created_at = stamp;
  entry.updated_at = std::move(stamp);
  return entry;
}

// The caller must hold mutex_. `refuses` judges the other active entry of the project.
template <class F>
bool JobRegistry::any_active(std::string_view project_id, F&& refuses) const {
  return std::ranges::any_of(
      entries_, [&](const auto& item) { return active_in(item.second, project_id) && refuses(item.second); });
}

// insert_or_assign replaces any entry with the same id. The returned copy is what the caller hands
// back.
JobEntry JobRegistry::register_locked(JobEntry entry) {
  std::string key = entry.id;
  entries_.insert_or_assign(std::move(key), entry);
  return entry;
}

// Finds the entry, stamps updated_at and applies the change, all under one hold of the lock.
template <class F>
bool JobRegistry::update(std::string_view job_id, F&& change) {
  // The stamp is taken before the lock so that the time call stays outside it. An unknown id
  // changes nothing and answers false.
  std::string stamp = utc_timestamp_text();
  std::lock_guard lock(mutex_);
  auto found = entries_.find(std::string(job_id));
  if (found == entries_.end()) return false;
  found->second.updated_at = std::move(stamp);
  change(found->second);
  return true;
}

// No conflict test is made here.
void JobRegistry::register_job(JobEntry entry) {
  std::lock_guard lock(mutex_);
  register_locked(std::move(entry));
}

JobEntry JobRegistry::begin_batch_job(std::string_view project_id, std::int64_t initial_total) {
  // Batch generation is never refused.
  JobEntry entry = new_job(kind::kBatchGenerate, project_id, initial_total);
  std::lock_guard lock(mutex_);
  return register_locked(std::move(entry));
}

Result<JobEntry> JobRegistry::begin_split_job(std::string_view project_id) {
  JobEntry entry = new_job(kind::kSplit, project_id, 0);
  std::lock_guard lock(mutex_);
  // A rewrite or shot move refuses first, so its message wins when a split is also active.
  if (any_active(project_id,
                 [](const JobEntry& e) { return e.type == kind::kShotReorder || e.type == kind::kVideoRewrite; }))
    return fail("本项目正在改写或调整分镜，请完成后再重新分镜", ErrorCode::Error);
  if (any_active(project_id, [](const JobEntry& e) { return e.type == kind::kSplit; }))
    return fail("本项目正在智能分镜，请完成后再试", ErrorCode::Error);
  return register_locked(std::move(entry));
}

Result<JobEntry> JobRegistry::begin_video_job(std::string_view project_id, std::int64_t total,
                                              std::optional<std::int64_t> group_index) {
  JobEntry entry = new_job(kind::kVideoGenerate, project_id, total);
  entry.group_index = group_index;
  std::lock_guard lock(mutex_);
  // A shot move always refuses. Another video job refuses unless both have a group index and the
  // two differ. Example: group 2 beside an active group 3 passes; group 2 beside group 2, or a job
  // over all groups beside any video job, is refused. A rewrite refuses a job over all groups, or
  // one whose group is among the rewrite's targets.
  bool refused = any_active(project_id, [&](const JobEntry& e) {
    if (e.type == kind::kShotReorder) return true;
    if (e.type == kind::kVideoGenerate) return !(group_index && e.group_index && *group_index != *e.group_index);
    if (e.type == kind::kVideoRewrite) return !group_index || contains(e.target_groups, *group_index);
    return false;
  });
  if (refused) return fail("该分段或批量视频生成任务进行中，请等待完成后再试", ErrorCode::Error);
  return register_locked(std::move(entry));
}

Result<std::string> JobRegistry::begin_shot_reorder_job(std::string_view project_id) {
  JobEntry entry = new_job(kind::kShotReorder, project_id, 0);
  std::lock_guard lock(mutex_);
  // Every active job except batch generation refuses, another shot move included.
  if (any_active(project_id, [](const JobEntry& e) { return e.type != kind::kBatchGenerate; }))
    return fail("本项目正在处理分镜或生成视频，请完成后再移动镜头", ErrorCode::Error);
  return register_locked(std::move(entry)).id;
}

Result<JobEntry> JobRegistry::begin_rewrite_job(std::string_view project_id, std::int64_t group_index,
                                                std::vector<std::int64_t> target_groups,
                                                std::vector<std::string> target_shot_ids) {
  // The total is the number of target shots.
  JobEntry entry = new_job(kind::kVideoRewrite, project_id, static_cast<std::int64_t>(target_shot_ids.size()));
  entry.group_index = group_index;
  entry.target_groups = std::move(target_groups);
  entry.target_shot_ids = std::move(target_shot_ids);
  // This reference stays valid because entry is moved only in register_locked, after the test.
  const std::vector<std::int64_t>& targets = entry.target_groups;
  std::lock_guard lock(mutex_);
  bool refused = any_active(project_id, [&](const JobEntry& e) {
    if (e.type == kind::kSplit || e.type == kind::kShotReorder || e.type == kind::kVideoRewrite) return true;
    if (e.type != kind::kVideoGenerate) return false;
    if (e.group_index) return contains(targets, *e.group_index);
    // A job over all groups refuses until each target group has its result.
    return std::ranges::any_of(targets, [&](std::int64_t g) { return !e.results.contains(index_key(g)); });
  });
  if (refused) return fail("本幕或批量任务正在进行，请完成后再改写", ErrorCode::Error);
  return register_locked(std::move(entry));
}

bool JobRegistry::set_job_total(std::string_view job_id, std::int64_t total) {
  return update(job_id, [&](JobEntry& e) { e.total = total; });
}

// total and done both become n, so the finished split reads as complete.
bool JobRegistry::finish_split_job(std::string_view job_id, std::int64_t n) {
  return update(job_id, [&](JobEntry& e) {
    e.total = n;
    e.done = n;
    e.status = status::kDone;
  });
}

bool JobRegistry::set_job_progress(std::string_view job_id, std::int64_t total, std::int64_t done) {
  return update(job_id, [&](JobEntry& e) {
    e.total = total;
    e.done = done;
  });
}

bool JobRegistry::mark_job_running(std::string_view job_id) {
  return update(job_id, [](JobEntry& e) { e.status = status::kRunning; });
}

bool JobRegistry::count_job_failure(std::string_view job_id) {
  return update(job_id, [](JobEntry& e) { ++e.failed; });
}

// results keeps the latest report for each shot id, while done goes up by one on every call.
bool JobRegistry::record_shot_ok(std::string_view job_id, std::string shot_id, std::string image_url) {
  return update(job_id, [&](JobEntry& e) {
    ++e.done;
    e.results.insert_or_assign(std::move(shot_id), models::GenerationResult{"ok", std::move(image_url), std::nullopt});
  });
}

bool JobRegistry::record_shot_error(std::string_view job_id, std::string shot_id, std::string message) {
  return update(job_id, [&](JobEntry& e) {
    ++e.failed;
    e.results.insert_or_assign(std::move(shot_id), models::GenerationResult{"error", std::nullopt, std::move(message)});
  });
}

bool JobRegistry::record_segment_ok(std::string_view job_id, std::int64_t group_index, std::string url) {
  return record_shot_ok(job_id, index_key(group_index), std::move(url));
}

bool JobRegistry::record_segment_error(std::string_view job_id, std::int64_t group_index, std::string message) {
  return record_shot_error(job_id, index_key(group_index), std::move(message));
}

// Counts are left as they are; only the status and the message change.
bool JobRegistry::fail_job(std::string_view job_id, std::string message) {
  return update(job_id, [&](JobEntry& e) {
    e.status = status::kFailed;
    e.error = std::move(message);
  });
}

bool JobRegistry::finish_job_by_counts(std::string_view job_id) {
  // Example: total 5 with done 0 becomes failed, total 5 with done 1 becomes done, and total 0
  // becomes done.
  return update(job_id,
                [](JobEntry& e) { e.status = (e.total >= 1 && e.done == 0) ? status::kFailed : status::kDone; });
}

// Success counts every target as done; failure counts every target as failed and keeps the error
// message.
bool JobRegistry::finish_rewrite_job(std::string_view job_id, const Result<void>& outcome) {
  return update(job_id, [&](JobEntry& e) {
    if (outcome) {
      e.status = status::kDone;
      e.done = e.total;
    } else {
      e.status = status::kFailed;
      e.failed = e.total;
      e.error = outcome.error().message;
    }
  });
}

std::optional<JobEntry> JobRegistry::find_job(std::string_view job_id) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(std::string(job_id));
  if (found == entries_.end()) return std::nullopt;
  // A copy is answered, so the caller reads it without the lock.
  return found->second;
}

bool JobRegistry::job_is_active(std::string_view job_id) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(std::string(job_id));
  return found != entries_.end() && is_active(found->second);
}

// The entries are copied under the lock and sorted after it; shot moves are left out.
std::vector<JobEntry> JobRegistry::active_jobs(std::string_view project_id) const {
  std::vector<JobEntry> list;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : entries_)
      if (active_in(entry, project_id) && entry.type != kind::kShotReorder) list.push_back(entry);
  }
  // Stamps have a resolution of one second, so jobs from the same second keep the order they had
  // in entries_.
  std::ranges::stable_sort(list, std::less<>{}, &JobEntry::created_at);
  return list;
}

void JobRegistry::remove_job(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  entries_.erase(std::string(job_id));
}

// project_id, updated_at and target_groups are not part of the page's view.
models::Job job_snapshot(const JobEntry& entry) {
  return models::Job{
      .id = entry.id,
      .type = entry.type,
      .status = entry.status,
      .total = entry.total,
      .done = entry.done,
      .failed = entry.failed,
      .results = entry.results,
      .error = entry.error,
      .created_at = entry.created_at,
      .group_index = entry.group_index,
      .target_shot_ids = entry.target_shot_ids,
  };
}

// A job without a project gets an empty project_id in its ticket.
models::JobTicket job_ticket(const JobEntry& entry) {
  return models::JobTicket{
      .id = entry.id,
      .type = entry.type,
      .status = entry.status,
      .total = entry.total,
      .project_id = entry.project_id.value_or(""),
      .group_index = entry.group_index,
  };
}

// Finished entries are left alone, and the answer says whether anything changed. This lets
// JobCompletion run after every task without overwriting a final status.
bool JobRegistry::fail_unfinished(std::string_view job_id) {
  std::string stamp = utc_timestamp_text();
  std::lock_guard lock(mutex_);
  auto found = entries_.find(std::string(job_id));
  if (found == entries_.end() || !is_active(found->second)) return false;
  found->second.updated_at = std::move(stamp);
  found->second.status = status::kFailed;
  found->second.error = std::string(kJobEndedUnexpectedly);
  return true;
}

JobCompletion::~JobCompletion() {
  // An empty id has no job to watch.
  if (job_id_.empty()) return;
  try {
    if (jobs_->fail_unfinished(job_id_)) spdlog::warn("job {} ended without finishing; marked failed", job_id_);
  } catch (...) {
    // A destructor must not throw; with the lock or the log failing there is nothing better to do.
  }
}

JobEntry post_job_task(TaskPool& tasks, JobRegistry& jobs, JobEntry entry, std::function<void()> task) {
  auto completion = std::make_shared<JobCompletion>(jobs, entry.id);
  // The closure is the only holder of the completion. When the closure is destroyed, the job is
  // marked failed if it is still pending or running.
  tasks.post([completion = std::move(completion), task = std::move(task)] { task(); });
  return entry;
}

JobRemoval::~JobRemoval() {
  // An empty id has nothing to remove; failures during removal are swallowed because a destructor
  // must not throw.
  if (job_id_.empty()) return;
  try {
    jobs_->remove_job(job_id_);
  } catch (...) {
  }
}

}  // namespace drawlark
