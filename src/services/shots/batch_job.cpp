/*
 * Runs a project's batch image job: it reads the project's shots, keeps those to generate and
 * feeds them to the task pool through a sliding window of at most kBatchItemPermits items. Each
 * started shot is wrapped in an ItemRun. An ItemRun pushes exactly one Arrival into a shared
 * queue, and the job's own task pops these one by one. For each pop it starts the next waiting
 * shot and records the outcome in the registry entry. The job's context and queue are shared
 * pointers, so items still running after the job's task has returned keep them alive.
 */
#include "services/shots/batch_job.h"

#include <deque>
#include <vector>

#include <SQLiteCpp/Statement.h>

#include "db/pool.h"
#include "db/sql.h"
#include "models/rows.h"
#include "services/projects/projects.h"
#include "services/projects/projects_db.h"
#include "services/runtime/arrival_queue.h"
#include "services/runtime/jobs.h"
#include "services/runtime/sessions.h"
#include "services/runtime/task_pool.h"

namespace drawlark {

namespace {

// Items start in this order: by the shots' "index". Ties among equal indexes keep whatever order
// the database returns.
const std::string kProjectShots = select_from(models::kShotColumns, "shots WHERE project_id = ? ORDER BY \"index\"");

// What reaches the job from one item: its outcome, or nothing when its task ended without one.
using Arrival = std::optional<BatchItemOutcome>;

using Arrivals = ArrivalQueue<Arrival>;

// What every item of one job reads and nobody changes.
struct ItemContext {
  // Shared ownership keeps the pool alive for any item that is still running after the job's task
  // has left.
  std::shared_ptr<DbPool> pool;
  std::filesystem::path storage_dir;
  GenerateOptions options;
  std::optional<std::string> token;
  ImageGenerationSettings settings;
};

// One started item. However its task ends (it answers, it throws, or a stopping pool drops it
// without running it) exactly one arrival reaches the job, so the job never waits for an item
// that is gone.
class ItemRun {
 public:
  // Takes its own copy of the shot, so the job's deque can drop the entry as soon as the item
  // starts.
  ItemRun(std::shared_ptr<Arrivals> arrivals, std::shared_ptr<const ItemContext> context, models::Shot shot)
      : arrivals_(std::move(arrivals)), context_(std::move(context)), shot_(std::move(shot)) {}
  // Copying is forbidden because each copy's destructor could push its own empty arrival. One item
  // would then answer twice and throw off the job's in_flight count.
  ItemRun(const ItemRun&) = delete;
  ItemRun& operator=(const ItemRun&) = delete;
  // Runs when the last copy of the posted task lambda is destroyed. That covers an item whose run
  // threw before answering and one the pool discarded without running.
  ~ItemRun() {
    if (!answered_) arrivals_->push(std::nullopt);
  }

  // Does one generation through run_batch_item and answers with its outcome, whether that is
  // success or a generation error.
  void run() {
    const ItemContext& c = *context_;
    BatchItemOutcome outcome = run_batch_item(shot_, *c.pool, c.storage_dir, c.options, c.token, c.settings);
    arrivals_->push(std::move(outcome));
    // Set only after the push, so an exception from run_batch_item leaves it false and the
    // destructor still answers with nullopt.
    answered_ = true;
  }

 private:
  std::shared_ptr<Arrivals> arrivals_;
  std::shared_ptr<const ItemContext> context_;
  models::Shot shot_;
  // True once run has pushed a real outcome; it tells the destructor not to answer a second time.
  bool answered_ = false;
};

// Reads every shot of the project on one pooled connection. A failure to get the connection or to
// run the query comes back as an error under this action text.
Result<std::vector<models::Shot>> project_shots(DbPool& pool, const std::string& project_id) {
  return with_db(pool, "查询分镜失败",
                 [&](SQLite::Database& db) { return query_rows(db, kProjectShots, models::read_shot, project_id); });
}

// Turns one arrival into a registry update. An empty arrival (an item that never answered) only
// bumps the failure count, since no shot id is known. A shot with a storage key counts as ok.
// Otherwise the shot is recorded with its generation's error message.
void record(JobRegistry& jobs, const std::string& job_id, Arrival arrival) {
  if (!arrival) {
    jobs.count_job_failure(job_id);
  } else if (arrival->storage_key) {
    jobs.record_shot_ok(job_id, std::move(arrival->shot_id), std::move(*arrival->storage_key));
  } else {
    jobs.record_shot_error(job_id, std::move(arrival->shot_id), std::move(arrival->storage_key.error().message));
  }
}

// Called only through run_batch_job, whose completion guard covers early returns and exceptions
// from here.
void run_job(TaskPool& tasks, JobRegistry& jobs, BatchJobInput& input) {
  const std::string& job_id = input.job_id;
  jobs.mark_job_running(job_id);

  // If the shot list cannot be read, the job fails with that message and no total is ever set.
  auto shots = project_shots(*input.pool, input.project_id);
  if (!shots) {
    jobs.fail_job(job_id, std::move(shots.error().message));
    return;
  }
  // With only_pending, shots that already have a selected image are skipped. For example, 5 shots
  // with 2 selected leaves 3 waiting; without only_pending all 5 wait.
  std::deque<models::Shot> waiting;
  for (models::Shot& shot : *shots)
    if (!input.only_pending || !shot.selected_image_id) waiting.push_back(std::move(shot));
  // Releases the moved-from shot objects, since only the deque is used from here on.
  shots->clear();
  // Replaces the provisional total given at registration. When it is 0 no item starts, and the job
  // goes straight to finish_job_by_counts.
  jobs.set_job_total(job_id, static_cast<std::int64_t>(waiting.size()));

  auto context = std::make_shared<const ItemContext>(ItemContext{
      .pool = input.pool,
      .storage_dir = input.storage_dir,
      .options = GenerateOptions{.seed = input.seed,
                                 .ref_strength = input.ref_strength,
                                 .aspect_ratio = input.aspect_ratio,
                                 .style_prompt = input.style_prompt},
      .token = input.token,
      .settings = input.image_settings,
  });
  // Shared with every ItemRun, so late answers still have a live queue after this function
  // returns.
  auto arrivals = std::make_shared<Arrivals>();
  std::size_t in_flight = 0;
  // Requires a non-empty waiting deque. Every call pairs one in_flight increment with exactly one
  // future pop.
  const auto start_next = [&] {
    auto item = std::make_shared<ItemRun>(arrivals, context, std::move(waiting.front()));
    waiting.pop_front();
    ++in_flight;
    tasks.post([item] { item->run(); });
  };

  while (in_flight < kBatchItemPermits && !waiting.empty()) start_next();
  // Each pop matches one started item, so the loop ends only when every started item has answered.
  // With 25 shots, 10 start first and 15 more start on the first 15 pops. The last 10 pops drain
  // the window, for 25 pops in all.
  while (in_flight > 0) {
    Arrival arrival = arrivals->pop();
    --in_flight;
    if (!waiting.empty()) start_next();  // keep the window full before the bookkeeping
    record(jobs, job_id, std::move(arrival));
  }
  // Reached only after every item's outcome has been recorded.
  jobs.finish_job_by_counts(job_id);
}

}  // namespace

// Keeps only the storage key of the new image; a failed generation's error is carried in the
// outcome unchanged.
BatchItemOutcome run_batch_item(const models::Shot& shot, DbPool& pool, const std::filesystem::path& storage_dir,
                                const GenerateOptions& options, const std::optional<std::string>& token,
                                const ImageGenerationSettings& settings) {
  auto image = generate_shot_image(storage_dir, pool, shot, options, token, settings);
  if (!image) return {shot.id, fail(std::move(image).error())};
  return {shot.id, std::move(image->storage_key)};
}

void run_batch_job(TaskPool& tasks, JobRegistry& jobs, BatchJobInput input) {
  // Fails the entry unless it was finished below, whatever way this function is left.
  JobCompletion completion(jobs, input.job_id);
  // Exceptions stop here, so none escapes into the task pool; the completion guard declared above
  // settles the entry.
  try {
    run_job(tasks, jobs, input);
  } catch (...) {
    // The guard fails the job; items still running answer into a queue nobody reads.
  }
}

// The style and shot-presence reads happen before anything is registered. If either fails, the
// error is returned and no job entry exists.
Result<JobEntry> start_batch_job(const JobRuntime& runtime, const WorkspaceSession& ws, const std::string& project_id,
                                 const models::BatchGenerateIn& body, std::optional<std::string> token) {
  std::string style_prompt = TRY(load_project_style_prompt(*ws.pool, project_id));
  const bool has_shot = TRY(project_has_shots(*ws.pool, project_id));

  JobRegistry& jobs = runtime.jobs;
  // The total is provisional; run_job replaces it with the number of shots it actually queues.
  JobEntry entry = jobs.begin_batch_job(project_id, has_shot ? 1 : 0);
  // The retry unit comes from the runtime's settings rather than the header's default settings.
  BatchJobInput input{
      .pool = ws.pool,
      .storage_dir = ws.storage_dir,
      .job_id = entry.id,
      .project_id = project_id,
      .style_prompt = std::move(style_prompt),
      .aspect_ratio = body.aspect_ratio,
      .only_pending = body.only_pending,
      .seed = body.seed,
      .ref_strength = body.ref_strength,
      .token = std::move(token),
      .image_settings = default_image_generation_settings(runtime.settings.image_retry_unit),
  };
  TaskPool& tasks = runtime.tasks;
  // The task holds references to the registry and the pool taken from runtime, so both must
  // outlive the job's task. The lambda is mutable so that input can be moved on into
  // run_batch_job.
  return post_job_task(tasks, jobs, std::move(entry), [&tasks, &jobs, input = std::move(input)]() mutable {
    run_batch_job(tasks, jobs, std::move(input));
  });
}

}  // namespace drawlark
