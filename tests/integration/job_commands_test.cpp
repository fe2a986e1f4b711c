// get_job and list_active_jobs through the command path on real workspaces: the core's registry is
// shared by every account opened in it, so both commands answer only jobs whose project is in the
// caller's database.
#include <gtest/gtest.h>

#include <cctype>

#include "base/uuid_text.h"
#include "services/runtime/jobs.h"
#include "support/workspace_fixture.h"

namespace drawlark::testing {
namespace {

namespace kind = models::job_kind;
namespace status = models::job_status;

// Creates a project through the command path and returns the id from its answer, so every project
// used below exists in that fixture's database.
std::string create_project(WorkspaceFixture& w) {
  return ok(w.call("create_project", {{"body", {{"name", "p"}}}}))["id"].get<std::string>();
}

// Turns a call's outcome into an optional error: empty means the command answered, so a case can
// compare its expected refusal, or `std::nullopt` for an answer, with one `EXPECT_EQ`.
std::optional<AppError> refusal(const CallResult& r) {
  if (const AppError* e = r.app_error()) return *e;
  return std::nullopt;
}

TEST(JobCommands, GetJobAnswersOnlyJobsOfTheCallersProjects) {
  WorkspaceFixture mine;
  // Jobs for this account's project are registered through `mine`'s registry (the job of
  // `their_project` below) and `theirs` still finds it at the end, so one registry holds jobs of
  // both accounts.
  WorkspaceFixture theirs(mine);
  JobRegistry& jobs = mine.core().jobs();
  const std::string project = create_project(mine);
  const std::string their_project = create_project(theirs);
  const std::string deleted = create_project(mine);

  // Two shots with only one recorded ok, so this job is still running when asked.
  JobEntry running = jobs.begin_batch_job(project, 2);
  jobs.mark_job_running(running.id);
  jobs.record_shot_ok(running.id, "s1", "k1.png");
  // One shot that fails, then finished by its counts: the case table expects `kFailed`, and the
  // job is still answered after it ends.
  JobEntry finished = jobs.begin_batch_job(project, 1);
  jobs.record_shot_error(finished.id, "s2", "超时");
  jobs.finish_job_by_counts(finished.id);
  JobEntry other_account = jobs.begin_batch_job(their_project, 0);
  // Registered before its project is deleted, so the registry keeps an entry whose project is
  // gone: expected as `no_project`, not `no_job`.
  JobEntry of_deleted = jobs.begin_batch_job(deleted, 0);
  ok(mine.call("delete_project", {{"projectId", deleted}}));
  // With no project id at all, the entry is refused as `no_job`, unlike the deleted project's job.
  JobEntry orphan = new_job(kind::kSplit, project, 0);
  orphan.project_id.reset();
  jobs.register_job(orphan);
  // The reorder job's project id is random, so it belongs to no database; it is removed at the end
  // of the test.
  auto move = jobs.begin_shot_reorder_job(Uuid::random_v4().str());
  ASSERT_TRUE(move);

  const AppError no_job = AppError::make("任务不存在", "not_found");
  const AppError no_project = AppError::make("项目不存在", "not_found");
  struct Case {
    const char* why;
    std::string job_id;
    std::optional<AppError> error;
    std::string_view status;  // when answered
  };
  const Case cases[] = {
      {"running job", running.id, std::nullopt, status::kRunning},
      {"finished job is still answered", finished.id, std::nullopt, status::kFailed},
      {"unknown id", Uuid::random_v4().str(), no_job, ""},
      {"id in upper case is another id",
       [&] {
         // Upper-casing the running job's id must not find it: ids are matched as exact text.
         std::string s = running.id;
         for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return s;
       }(),
       no_job, ""},
      {"not a UUID at all", "nope", no_job, ""},
      {"entry without a project", orphan.id, no_job, ""},
      {"job of another account's project", other_account.id, no_project, ""},
      {"job of a deleted project", of_deleted.id, no_project, ""},
      {"move of a project not in this database", *move, no_project, ""},
  };
  for (const auto& c : cases) {
    auto r = mine.call("get_job", {{"jobId", c.job_id}});
    EXPECT_EQ(refusal(r), c.error) << c.why;
    if (c.error) continue;
    OJson job = ok(r);
    // An answered job must equal the view written from the registry's own snapshot, byte for byte.
    EXPECT_EQ(job.dump(), models::write_view(job_snapshot(*jobs.find_job(c.job_id))).dump()) << c.why;
    EXPECT_EQ(job["status"], c.status) << c.why;
  }
  // The other account sees its own job.
  EXPECT_EQ(ok(theirs.call("get_job", {{"jobId", other_account.id}}))["id"], other_account.id);

  // A number in place of a job id is rejected as invalid arguments, not refused with an
  // `AppError`.
  auto bad = mine.call("get_job", {{"jobId", 7}});
  EXPECT_NE(bad.invalid_args(), nullptr) << "a number is not a job id";
  jobs.remove_job(*move);
}

TEST(JobCommands, ListActiveJobsAnswersWaitingAndRunningJobs) {
  WorkspaceFixture w;
  WorkspaceFixture theirs(w);
  JobRegistry& jobs = w.core().jobs();
  const std::string project = create_project(w);
  const std::string quiet = create_project(w);
  const std::string their_project = create_project(theirs);

  // Registers a job straight away with a chosen creation time and status, so order and state can
  // be set without running anything.
  auto at = [&](std::string_view type, const std::string& owner, std::string created, std::string_view st) {
    JobEntry e = new_job(type, owner, 1);
    e.created_at = std::move(created);
    e.status = std::string(st);
    jobs.register_job(e);
    return e.id;
  };
  // Of the jobs below, only these two for `project` are expected: the done, failed and pending
  // reorder jobs are left out, and the earlier creation time comes first.
  const std::string later = at(kind::kBatchGenerate, project, "2024-05-02T00:00:00Z", status::kRunning);
  const std::string earlier = at(kind::kSplit, project, "2024-05-01T00:00:00Z", status::kPending);
  at(kind::kBatchGenerate, project, "2024-04-01T00:00:00Z", status::kDone);
  at(kind::kSplit, project, "2024-04-01T00:00:00Z", status::kFailed);
  at(kind::kShotReorder, project, "2024-04-01T00:00:00Z", status::kPending);
  at(kind::kBatchGenerate, quiet, "2024-04-01T00:00:00Z", status::kFailed);
  at(kind::kBatchGenerate, their_project, "2024-04-01T00:00:00Z", status::kRunning);

  OJson listed = ok(w.call("list_active_jobs", {{"projectId", project}}));
  ASSERT_TRUE(listed.is_array());
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  EXPECT_EQ(listed[0].dump(), models::write_view(job_snapshot(*jobs.find_job(earlier))).dump());
  EXPECT_EQ(listed[1]["id"], later);

  // A project whose only job has failed gets an empty list, not a refusal.
  EXPECT_EQ(ok(w.call("list_active_jobs", {{"projectId", quiet}})), OJson::array());

  struct Case {
    const char* why;
    std::string project_id;
  };
  const Case missing[] = {
      {"another account's project", their_project},
      {"an id no project has", Uuid::random_v4().str()},
      {"not a UUID", ""},
  };
  // Each missing project, including an empty id, is refused with the same not-found error.
  for (const auto& c : missing)
    EXPECT_EQ(refusal(w.call("list_active_jobs", {{"projectId", c.project_id}})),
              AppError::make("项目不存在", "not_found"))
        << c.why;
}

TEST(JobCommands, DatabaseFailureWhileCheckingTheProject) {
  WorkspaceFixture w;
  const std::string project = create_project(w);
  JobEntry job = w.core().jobs().begin_batch_job(project, 0);
  // With the table renamed, the project check itself fails, so both commands must report a
  // database error whose text names the table.
  w.db().exec("ALTER TABLE projects RENAME TO projects_gone");
  for (const auto& [command, args] :
       {std::pair{"get_job", Json{{"jobId", job.id}}}, std::pair{"list_active_jobs", Json{{"projectId", project}}}}) {
    auto error = refusal(w.call(command, args));
    ASSERT_TRUE(error) << command;
    EXPECT_EQ(error->code, "error") << command;
    EXPECT_TRUE(error->message.starts_with("查询项目失败: ")) << error->message;
    EXPECT_NE(error->message.find("projects"), std::string::npos) << error->message;
  }
}

}  // namespace
}  // namespace drawlark::testing
