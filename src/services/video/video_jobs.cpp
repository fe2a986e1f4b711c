/*
 * Runs a video project's generation job. start_video_job checks the project and the request,
 * registers a job entry and posts run_video_job_task. That task runs VideoJobRun, which loads the
 * storyboard, plans the segments and prepares their rows. It then hands one SegmentTask per row to
 * the segment permit line, and all tasks share one ArrivalQueue. The job pops exactly one arrival
 * per task and records it: a failed segment restores its previous row or is marked failed, a
 * success removes a replaced file, and group 0 triggers the cover. fail_interrupted_segments marks
 * rows still pending, queued or processing as failed.
 */
#include "services/video/video_jobs.h"

#include <utility>
#include <vector>

#include "base/config.h"
#include "base/file_beneath.h"
#include "base/text_codec.h"
#include "db/row.h"
#include "db/sql.h"
#include "services/projects/projects.h"
#include "services/projects/projects_db.h"
#include "services/runtime/arrival_queue.h"
#include "services/runtime/jobs.h"
#include "services/runtime/permit_line.h"
#include "services/runtime/sessions.h"
#include "services/runtime/storage.h"
#include "services/runtime/task_pool.h"
#include "services/video/video_cover.h"
#include "services/video/video_segment_rows.h"

namespace drawlark {

namespace {

// Returned when planning yields no segment at all.
constexpr std::string_view kNoStoryboard = "还没有分镜，请先在「脚本分镜」完成智能分镜";

// What one segment task hands back.
struct SegmentOutcome {
  std::string segment_id;
  std::int64_t group_index = 0;
  // The stored file's key on success, else the generator's failure, whose message goes to the row
  // and the job.
  Result<std::string> storage_key;
};

// What reaches the job from one segment task: its outcome, or nothing when the task ended without
// one (it threw, or a stopping pool dropped it).
using Arrival = std::optional<SegmentOutcome>;
using Arrivals = ArrivalQueue<Arrival>;

// What every segment task of one job reads and nobody changes.
struct SegmentShared {
  // A copy of the job's context, so every task sees the narrator voice filled in before the tasks
  // start.
  SegmentJobContext context;
  std::vector<StoryboardShot> storyboard;
  SegmentGenerator generate;
};

// One segment waiting for, then holding, a permit of the core's line of video segments. However it ends
// exactly one arrival reaches the job, so the job never waits for a task that is gone.
class SegmentTask {
 public:
  SegmentTask(std::shared_ptr<Arrivals> arrivals, std::shared_ptr<const SegmentShared> shared, SegmentRun run)
      : arrivals_(std::move(arrivals)), shared_(std::move(shared)), run_(std::move(run)) {}
  // Not copyable, so the destructor's fallback arrival can happen only once per task.
  SegmentTask(const SegmentTask&) = delete;
  SegmentTask& operator=(const SegmentTask&) = delete;
  ~SegmentTask() {
    // Reached when generate threw, or when the task is destroyed without having run; the job's pop
    // loop then still gets its one arrival.
    if (!answered_) arrivals_->push(std::nullopt);
  }

  void run() {
    const SegmentShared& s = *shared_;
    try {
      Result<std::string> key = s.generate(s.context, s.storyboard, run_.segment_id, run_.plan);
      arrivals_->push(SegmentOutcome{run_.segment_id, run_.group_index, std::move(key)});
      // Set only after the push succeeds, so the destructor adds no second arrival.
      answered_ = true;
    } catch (...) {
      // Counted as a failure by the job; the row must not stay in generation.
      mark_segment_failed(*s.context.pool, run_.segment_id, kJobEndedUnexpectedly);
    }
  }

 private:
  std::shared_ptr<Arrivals> arrivals_;
  std::shared_ptr<const SegmentShared> shared_;
  SegmentRun run_;
  bool answered_ = false;
};

Result<std::optional<std::string>> stored_style_prompt(DbPool& pool, const std::string& project_id) {
  return with_db(pool, "查询项目画风失败", [&](SQLite::Database& db) {
    auto row = query_row(
        db, "SELECT s.prompt FROM styles s JOIN projects p ON p.style_id = s.id WHERE p.id = ?",
        [](SQLite::Statement& q) { return db::Row(q).opt_text("prompt"); }, project_id);
    // A project without a style row and a style with a NULL prompt both give none.
    return row ? *row : std::optional<std::string>();
  });
}

Result<std::optional<std::string>> narrator_voice(DbPool& pool, const std::string& project_id) {
  constexpr std::string_view kAction = "读取旁白音色失败";
  return with_db(pool, kAction, [&](SQLite::Database& db) -> Result<std::optional<std::string>> {
    auto row = query_row(
        db, "SELECT narrator_voice_id FROM projects WHERE id = ?",
        [](SQLite::Statement& q) { return db::Row(q).opt_text("narrator_voice_id"); }, project_id);
    // Unlike the style, a missing project is a failure; a NULL voice gives none.
    if (!row) return fail(db_failure(kAction, "项目不存在"));
    return *row;
  });
}

// Whether the key names a regular file of the storage folder, reached without a link.
bool file_is_there(const std::filesystem::path& storage, const std::string& key) {
  return FileBeneath::open(storage, key).is_open();
}

// The rows the job has to make, with the previous row of a regeneration.
struct PreparedJob {
  // Rows to generate; kept counts groups whose existing result is reused.
  std::vector<SegmentRun> runs;
  std::int64_t kept = 0;
  // Set only for a single-group regeneration: the row before it was reset, used to restore or
  // clean up.
  std::optional<models::VideoSegment> previous;
};

class VideoJobRun {
 public:
  // job_id_ refers into input, which must outlive this object; context_ is a copy, so filling in
  // the narrator voice leaves input untouched.
  VideoJobRun(TaskPool& tasks, JobRegistry& jobs, PermitLine& permits, VideoJobInput& input)
      : tasks_(tasks), jobs_(jobs), permits_(permits), input_(input), job_id_(input.job_id), context_(input.segment) {}

  // Nothing on success, else the failure text.
  Result<void> run() {
    auto storyboard = TRY(load_storyboard(*context_.pool, context_.project_id));
    std::optional<std::string> style = context_.settings.style_prompt;
    // An explicit style in the settings wins; otherwise the project's stored style is read.
    if (!style) style = TRY(stored_style_prompt(*context_.pool, context_.project_id));
    std::vector<SegmentPlan> plans = plan_video_segments(storyboard, style);
    if (plans.empty()) return fail(kNoStoryboard, ErrorCode::Error);
    // Read once, before any task starts, so every segment of the job uses the same narrator voice.
    context_.narrator_voice = TRY(narrator_voice(*context_.pool, context_.project_id));

    PreparedJob prepared = TRY(prepare(plans));
    previous_ = std::move(prepared.previous);
    // Kept groups count as already done: 3 kept and 2 to make give 5 and 3.
    jobs_.set_job_progress(job_id_, prepared.kept + static_cast<std::int64_t>(prepared.runs.size()), prepared.kept);
    // Everything kept: the job ends at once and is finished by its counts.
    if (prepared.runs.empty()) return {};

    auto shared = std::make_shared<const SegmentShared>(SegmentShared{
        .context = context_,
        .storyboard = std::move(storyboard),
        .generate = input_.generate,
    });
    auto arrivals = std::make_shared<Arrivals>();
    std::size_t in_flight = 0;
    for (SegmentRun& run : prepared.runs) {
      auto task = std::make_shared<SegmentTask>(arrivals, shared, std::move(run));
      // Counted before enter, so the pop loop below waits for exactly the tasks handed out.
      ++in_flight;
      // The lambda holds the task's shared_ptr; when it is destroyed, the task's destructor
      // answers if run never did.
      permits_.enter(tasks_, [task] { task->run(); });
    }
    // Pops one arrival per task; a failing handle ends the job early, and later arrivals go to a
    // queue still kept alive by the tasks.
    for (; in_flight > 0; --in_flight) TRY(handle(arrivals->pop()));
    return {};
  }

 private:
  Result<PreparedJob> prepare(std::span<const SegmentPlan> plans) {
    DbPool& pool = *context_.pool;
    if (input_.target) {
      // A target regenerates just that group, taken from the fresh plan; nothing is counted as
      // kept.
      const SegmentPlan plan = TRY(find_planned_segment(plans, *input_.target));
      PreparedRegeneration one = TRY(prepare_group_regeneration(pool, context_.project_id, plan));
      return PreparedJob{.runs = {std::move(one.run)}, .kept = 0, .previous = std::move(one.previous)};
    }
    PreparedSegmentRows rows = TRY(prepare_segment_rows(pool, context_.project_id, context_.storage_dir, plans));
    return PreparedJob{.runs = std::move(rows.runs), .kept = static_cast<std::int64_t>(rows.kept_groups.size())};
  }

  // One finished segment task; a failure ends the job (a restore that could not be written).
  Result<void> handle(Arrival arrival) {
    if (!arrival) {
      // No outcome: counted as a failure without touching the row here.
      jobs_.count_job_failure(job_id_);
      return {};
    }
    DbPool& pool = *context_.pool;
    const std::filesystem::path& storage = context_.storage_dir;
    if (!arrival->storage_key) {
      AppError& error = arrival->storage_key.error();
      // A failed regeneration keeps the previous result when it was done and its file is still
      // present; else the row is marked failed.
      if (previous_ && previous_->status == "done" && previous_->storage_key &&
          file_is_there(storage, *previous_->storage_key)) {
        TRY(restore_segment_row(pool, *previous_, error.message));
      } else {
        mark_segment_failed(pool, arrival->segment_id, error.message);
      }
      // The error is recorded for the group either way.
      jobs_.record_segment_error(job_id_, arrival->group_index, std::move(error.message));
      return {};
    }
    const std::string& key = *arrival->storage_key;
    // A replaced file is removed only when the key differs, so a result stored under the same key
    // is kept.
    if (previous_ && previous_->storage_key && *previous_->storage_key != key)
      remove_storage_file(storage, *previous_->storage_key);
    jobs_.record_segment_ok(job_id_, arrival->group_index, key);
    // Only group 0 triggers a cover; ensure_project_cover never fails, so its answer is ignored.
    if (arrival->group_index == 0) ensure_project_cover(pool, storage, context_.project_id);
    return {};
  }

  TaskPool& tasks_;
  JobRegistry& jobs_;
  PermitLine& permits_;
  VideoJobInput& input_;
  const std::string& job_id_;
  SegmentJobContext context_;
  std::optional<models::VideoSegment> previous_;
};

// "SELECT type, aspect_ratio" of the project.
struct ProjectKind {
  std::string type;
  std::optional<std::string> aspect_ratio;
};

Result<ProjectKind> project_kind(DbPool& pool, const std::string& project_id) {
  // TRY passes database failures on; a missing row becomes NotFound below.
  auto row = TRY(with_db(pool, "查询项目失败", [&](SQLite::Database& db) {
    return query_row(
        db, "SELECT type, aspect_ratio FROM projects WHERE id = ?",
        [](SQLite::Statement& q) {
          const db::Row r(q);
          return ProjectKind{r.text("type"), r.opt_text("aspect_ratio")};
        },
        project_id);
  }));
  if (!row) return fail("项目不存在", ErrorCode::NotFound);
  return std::move(*row);
}

Result<std::int64_t> initial_total(DbPool& pool, const std::string& project_id) {
  // The job's first total, before planning: the number of distinct acts, else the shots in groups
  // of five rounded up (12 shots give (12+4)/5 = 3, none give 0).
  return with_db(pool, "查询分镜失败", [&](SQLite::Database& db) -> std::int64_t {
    // A query that yields no row counts as 0.
    const auto count = [&](SqlText sql) {
      return query_row(
                 db, sql, [](SQLite::Statement& q) { return q.getColumn(0).getInt64(); }, project_id)
          .value_or(0);
    };
    const std::int64_t acts =
        count("SELECT COUNT(DISTINCT act_index) FROM shots WHERE project_id = ? AND act_index IS NOT NULL");
    if (acts > 0) return acts;
    return (count("SELECT COUNT(*) FROM shots WHERE project_id = ?") + 4) / 5;
  });
}

}  // namespace

void run_video_job_task(TaskPool& tasks, JobRegistry& jobs, PermitLine& permits, VideoJobInput input) {
  // Fails the entry unless it was finished below, whatever way this function is left.
  JobCompletion completion(jobs, input.job_id);
  try {
    jobs.mark_job_running(input.job_id);
    // Success finishes the entry from its counts; an error text fails it with that message.
    Result<void> outcome = VideoJobRun(tasks, jobs, permits, input).run();
    if (outcome)
      jobs.finish_job_by_counts(input.job_id);
    else
      jobs.fail_job(input.job_id, std::move(outcome.error().message));
  } catch (...) {
    // The guard fails the job; segment tasks still running answer into a queue nobody reads.
  }
}

Result<JobEntry> start_video_job(const JobRuntime& runtime, const WorkspaceSession& ws, VideoJobRequest request,
                                 std::string cloud_base) {
  DbPool& pool = *ws.pool;
  const std::string& project_id = request.project_id;
  const ProjectKind project = TRY(project_kind(pool, project_id));
  // Checks run in this order: the project exists, is a video project, and a non-blank login token
  // is present.
  if (project.type != "video") return fail("仅视频项目可生成视频，请前往视频工作台使用", ErrorCode::Error);
  if (!request.token || is_blank(*request.token)) return fail("请先登录后使用视频生成", ErrorCode::InvalidToken);
  if (request.selection) {
    auto storyboard = TRY(load_storyboard(pool, project_id));
    // Planned without a style only to check that the selected group exists; the job plans again
    // with its style.
    TRY(find_planned_segment(plan_video_segments(storyboard, std::nullopt), *request.selection));
  }
  std::string style_prompt = TRY(load_project_style_prompt(pool, project_id));
  // A selection is always one segment; otherwise the estimate from the shots.
  const std::int64_t total = request.selection ? 1 : TRY(initial_total(pool, project_id));

  std::optional<std::int64_t> group;
  if (request.selection) group = request.selection->group_index;
  JobEntry entry = TRY(runtime.jobs.begin_video_job(project_id, total, group));

  models::VideoSettings settings;
  // The resolution is normalised against the already normalised model.
  settings.model = models::normalize_video_model(request.model);
  settings.resolution = models::normalize_video_resolution(settings.model, request.resolution);
  settings.style_prompt = std::move(style_prompt);
  VideoJobInput input{
      .job_id = entry.id,
      .segment =
          SegmentJobContext{
              .pool = ws.pool,
              .storage_dir = ws.storage_dir,
              .project_id = project_id,
              .narrator_voice = std::nullopt,  // read by the job
              .ratio = models::normalize_video_ratio(project.aspect_ratio),
              .token = std::move(*request.token),
              .settings = std::move(settings),
              .timing = models::VideoPollTiming::in_units(runtime.settings.video_poll_unit),
              .base = std::move(cloud_base),
              .auth = std::make_shared<AuthSession>(std::move(request.refresh_token)),
          },
      .target = std::move(request.selection),
  };
  TaskPool& tasks = runtime.tasks;
  JobRegistry& jobs = runtime.jobs;
  PermitLine& permits = runtime.lines.video_segments;
  // The task captures references to the runtime's pool, registry and line, which must outlive it;
  // mutable so input can be moved on.
  return post_job_task(tasks, jobs, std::move(entry), [&tasks, &jobs, &permits, input = std::move(input)]() mutable {
    run_video_job_task(tasks, jobs, permits, std::move(input));
  });
}

// Uses the configured cloud base.
Result<JobEntry> start_video_job(const JobRuntime& runtime, const WorkspaceSession& ws, VideoJobRequest request) {
  return start_video_job(runtime, ws, std::move(request), cloud_api_base());
}

Result<int> fail_interrupted_segments(DbPool& pool) {
  // Every row still pending, queued or processing is set to failed with kJobEndedUnexpectedly and
  // a fresh updated_at.
  return with_db(pool, "重置视频分段状态失败", [](SQLite::Database& db) {
    return exec_bound(db,
                      "UPDATE video_segments SET status = 'failed', error = ?, "
                      "updated_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now') "
                      "WHERE status IN ('pending', 'queued', 'processing')",
                      std::string(kJobEndedUnexpectedly));
  });
}

}  // namespace drawlark
