// The batch image job: a new image for every shot of a project (or only for those without a
// selected image), at most ten generations at a time, with the job's registry entry kept up to
// date as each shot finishes.
//
// The limit is a window, not a semaphore: the job starts the first ten items on the task pool and
// starts the next waiting shot each time one of them answers, so no task ever sits on a thread
// waiting for a permit. The job's own task waits for the answers and records them in the order
// they arrive; it is the only writer of the job's entry.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/app_error.h"
#include "models/job.h"
#include "models/shot.h"
#include "providers/image_generation.h"
#include "services/shots/shot_generation.h"

namespace drawlark {

class DbPool;
class JobRegistry;
class TaskPool;
struct JobEntry;
struct JobRuntime;
struct WorkspaceSession;

// Generations of one job running at the same moment; each job has its own window.
inline constexpr std::size_t kBatchItemPermits = 10;

struct BatchJobInput {
  std::shared_ptr<DbPool> pool;
  std::filesystem::path storage_dir;
  std::string job_id;
  std::string project_id;
  std::string style_prompt;  // the project's usable style, as the command loaded it
  std::optional<std::string> aspect_ratio;
  bool only_pending = true;
  std::optional<std::int64_t> seed;
  std::optional<double> ref_strength;
  std::optional<std::string> token;  // as received; absent stays absent
  // The program passes default_image_generation_settings(<its Settings::image_retry_unit>).
  ImageGenerationSettings image_settings = default_image_generation_settings();
};

// What one item answers: the shot's id and the new image's storage key, or the generation's error.
struct BatchItemOutcome {
  std::string shot_id;
  Result<std::string> storage_key;
};

// One item: one generation for the shot row the job read.
BatchItemOutcome run_batch_item(const models::Shot& shot, DbPool& pool, const std::filesystem::path& storage_dir,
                                const GenerateOptions& options, const std::optional<std::string>& token,
                                const ImageGenerationSettings& settings);

// The whole job, run on a task of `tasks`; its items run as further tasks of `tasks`. Answers only
// when every item has answered; the outcome is written to the entry of input.job_id in `jobs`,
// which ends done or failed on every way out (a job whose items could not be started counts them
// failed).
void run_batch_job(TaskPool& tasks, JobRegistry& jobs, BatchJobInput input);

// generate_batch: loads the project's usable style, registers the batch job (its initial total 1 when
// the project has a shot, else 0) and posts its task. Answers the registered entry.
Result<JobEntry> start_batch_job(const JobRuntime& runtime, const WorkspaceSession& ws, const std::string& project_id,
                                 const models::BatchGenerateIn& body, std::optional<std::string> token);

}  // namespace drawlark
