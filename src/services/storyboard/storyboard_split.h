// The storyboard split job: the language model cuts a project's script into acts and shots, and
// the job replaces the project's whole storyboard (shots with their images, video segments and
// finished videos, and their media files) by the new shots in one transaction.
//
// A split is a charged run of the cloud service (services/storyboard/settlements.h). After the answer was
// parsed the job writes the run's settlement marker, sends "charge" inside the transaction that
// stores the new shots, and settles the run afterwards: "finish" after the commit, "void" after
// any failure from the storage step on. Before the marker nothing is charged and nothing is sent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "base/uuid_text.h"
#include "models/job.h"
#include "providers/cloud_llm.h"
#include "services/storyboard/settlements.h"
#include "services/storyboard/storyboard_parse.h"

namespace drawlark {

class DbPool;
class JobRegistry;
class TaskPool;
struct JobEntry;
struct JobRuntime;
struct WorkspaceSession;

// What split_storyboard hands the job, each the job's own copy.
struct SplitJobInput {
  std::shared_ptr<DbPool> pool;       // keeps the account database open while the job runs
  std::filesystem::path storage_dir;  // the workspace's stored media files
  std::string job_id;                 // the registered split job; also the run's request id
  std::string project_id;             // as the command received it
  std::string script;                 // untrimmed
  std::string token;                  // the bearer token, never blank
};

// Where the job's cloud requests go. The defaults use cloud_api_base(); tests pass their own.
struct SplitCloud {
  ChatSettings chat = default_chat_settings();
  RecoverySettings recovery;  // its settlement part serves the job too
};

// The body of the detached task that split_storyboard starts: marks the job running in `jobs`,
// splits, and fails the job with the failure text (logged at warning level) when the split fails. A
// job whose task ends by any other way out is failed too (JobCompletion). Starts the settlement
// recovery on `tasks` (woken by `wake`) when the run's own settlement could not be completed.
void run_split_job(TaskPool& tasks, JobRegistry& jobs, RecoveryWake& wake, SplitJobInput input, SplitCloud cloud);

// split_storyboard: checks the token (before any database access), the script (the body's for this
// run only, even a blank one, else the stored one), its length and the project's style, then
// registers the split job and posts its task. Answers the registered entry.
Result<JobEntry> start_split_job(const JobRuntime& runtime, const WorkspaceSession& ws, const std::string& project_id,
                                 const models::SplitIn& body, const std::optional<std::string>& token);

// The split itself. Nothing on success (the job is then already finished with its shot count),
// else the message of the error that stopped it.
std::optional<std::string> run_storyboard_split(TaskPool& tasks, JobRegistry& jobs, RecoveryWake& wake,
                                                const SplitJobInput& input, const SplitCloud& cloud);

// One transaction ("BEGIN IMMEDIATE"): clears the project's old storyboard, inserts the rows,
// marks the run saved and sends "charge", then commits; afterwards removes the old media files.
// Any failure before the commit leaves the old storyboard, the marker open and every file in place.
Result<std::int64_t> replace_storyboard(DbPool& pool, std::string_view project_id, std::span<const SplitShotRow> rows,
                                        const std::filesystem::path& storage_dir, std::string_view token,
                                        const Uuid& request_id,
                                        const SettlementSettings& settlement = default_settlement_settings());

}  // namespace drawlark
