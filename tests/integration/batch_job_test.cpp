// The batch image job on a real workspace: generate_batch through the command path with the
// offline provider (only_pending, totals, per-shot results, refusals), outcomes that must end the
// job on every way out, mixed cloud successes and failures against the stand-in, and the limit of
// ten generations at a time seen from the stand-in's request log.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "db/pool.h"
#include "services/runtime/jobs.h"
#include "services/runtime/task_pool.h"
#include "services/shots/batch_job.h"
#include "support/standin_process.h"
#include "support/workspace_fixture.h"

namespace drawlark::testing {
namespace {

namespace fs = std::filesystem;
namespace status = models::job_status;

// Zero for a folder that does not exist; counts only the folder's direct entries.
std::size_t file_count(const fs::path& folder) {
  if (!fs::exists(folder)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// A job has ended once it is done or failed; running or pending means keep waiting.
bool finished(const JobEntry& e) { return e.status == status::kDone || e.status == status::kFailed; }

// The entry once the job has ended (the deadline only keeps a broken job from hanging the run).
JobEntry wait_for_end(const JobRegistry& jobs, const std::string& job_id) {
  // After 120 seconds the unfinished entry is returned, so the test's checks fail instead of
  // hanging. A vanished entry throws.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    auto entry = jobs.find_job(job_id);
    if (!entry) throw std::runtime_error("no entry");
    if (finished(*entry) || std::chrono::steady_clock::now() > give_up) return *entry;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// next_index_ is shared by every project, so shot indexes keep rising across projects within one
// test.
class BatchJob : public ::testing::Test {
 protected:
  // The style's prompt is "画风", which is also the style_prompt that input_for passes.
  std::string styled_project() {
    const std::string style = Uuid::random_v4().str();
    w.exec("INSERT INTO styles (id, name, prompt, preview_storage_key) VALUES ('" + style + "', 'n', '画风', '')");
    return project("'" + style + "'");
  }
  std::string project(const std::string& style_sql = "NULL") {
    const std::string id = Uuid::random_v4().str();
    w.exec("INSERT INTO projects (id, name, style_id) VALUES ('" + id + "', 'p', " + style_sql + ")");
    return id;
  }
  std::string shot(const std::string& project) {
    const std::string id = Uuid::random_v4().str();
    w.exec("INSERT INTO shots (id, project_id, \"index\", content) VALUES ('" + id + "', '" + project + "', " +
           std::to_string(next_index_) + ", '镜头 " + std::to_string(next_index_) + "')");
    ++next_index_;
    return id;
  }
  // Gives the shot a selected image with status "replaced", so only_pending treats it as already
  // having an image.
  std::string select_uploaded(const std::string& shot) {
    const std::string id = Uuid::random_v4().str();
    w.exec("INSERT INTO shot_images (id, shot_id, storage_key, is_selected) VALUES ('" + id + "', '" + shot + "', '" +
           w.store("up") + "', 1)");
    w.exec("UPDATE shots SET selected_image_id = '" + id + "', status = 'replaced' WHERE id = '" + shot + "'");
    return id;
  }
  std::string selected_key(const std::string& shot) {
    return w.text("SELECT i.storage_key FROM shots s JOIN shot_images i ON i.id = s.selected_image_id WHERE s.id = '" +
                  shot + "'");
  }
  JobRegistry& jobs() { return w.core().jobs(); }
  // token and image_settings are left at their defaults.
  BatchJobInput input_for(const std::string& project, const std::string& job_id) {
    return BatchJobInput{.pool = w.workspace().pool,
                         .storage_dir = w.storage(),
                         .job_id = job_id,
                         .project_id = project,
                         .style_prompt = "画风"};
  }

  WorkspaceFixture w;
  int next_index_ = 0;
};

TEST_F(BatchJob, OnlyPendingChoosesTheShotsAndEachGetsItsResult) {
  const std::string p = styled_project();
  const std::string a = shot(p);
  const std::string b = shot(p);
  const std::string c = shot(p);
  const std::string uploaded = select_uploaded(b);

  // The cases run in order on the same three shots and depend on what the earlier cases generated.
  struct Case {
    const char* why;
    Json body;
    std::vector<std::string> chosen;
  };
  // After the first case, a and c have generated images and b has its upload, so the second case
  // finds nothing pending.
  const Case cases[] = {
      {"only_pending absent means true", Json::object(), {a, c}},
      {"only_pending true once every shot has an image: nothing to do", {{"only_pending", true}}, {}},
      {"only_pending false: every shot", {{"only_pending", false}}, {a, b, c}},
  };
  for (const auto& cs : cases) {
    // Refreshed for every case because earlier cases added images.
    std::map<std::string, int> images_before;
    for (const auto& s : {a, b, c})
      images_before[s] = w.count("SELECT count(*) FROM shot_images WHERE shot_id = '" + s + "'");
    const OJson ticket = ok(w.call("generate_batch", {{"projectId", p}, {"body", cs.body}}));
    EXPECT_EQ(ticket["type"], "batch_generate") << cs.why;
    EXPECT_EQ(ticket["status"], "pending") << cs.why;
    // The ticket's total is 1 in every case, while the ended job's total equals the number of
    // chosen shots. The registered total is therefore replaced once the job counts its shots.
    EXPECT_EQ(ticket["total"], 1) << cs.why << ": the project has a shot";
    EXPECT_EQ(ticket["project_id"], p) << cs.why;

    const JobEntry job = wait_for_end(jobs(), ticket["id"]);
    EXPECT_EQ(job.status, status::kDone) << cs.why;
    EXPECT_EQ(job.total, static_cast<std::int64_t>(cs.chosen.size())) << cs.why;
    EXPECT_EQ(job.done, job.total) << cs.why;
    EXPECT_EQ(job.failed, 0) << cs.why;
    EXPECT_EQ(job.results.size(), cs.chosen.size()) << cs.why;
    for (const auto& s : cs.chosen) {
      ASSERT_TRUE(job.results.contains(s)) << cs.why;
      // The result's key must be the shot's selected image, so a new image also becomes the
      // selection.
      EXPECT_EQ(job.results.at(s), (models::GenerationResult{"ok", selected_key(s), std::nullopt})) << cs.why;
      EXPECT_EQ(w.count("SELECT count(*) FROM shot_images WHERE shot_id = '" + s + "'"), images_before[s] + 1)
          << cs.why;
      EXPECT_EQ(w.text("SELECT status FROM shots WHERE id = '" + s + "'"), "generated") << cs.why;
    }
    for (const auto& s : {a, b, c}) {
      if (std::find(cs.chosen.begin(), cs.chosen.end(), s) == cs.chosen.end()) {
        EXPECT_EQ(w.count("SELECT count(*) FROM shot_images WHERE shot_id = '" + s + "'"), images_before[s]) << cs.why;
      }
    }
  }
  // After the third case b no longer points at its upload.
  EXPECT_NE(w.text("SELECT selected_image_id FROM shots WHERE id = '" + b + "'"), uploaded)
      << "the shot that had an image got a new selected one";
}

TEST_F(BatchJob, EmptyProjectsAreDoneAndRefusalsRegisterNothing) {
  const std::string empty = styled_project();
  // Two calls on the same empty project must each register their own job.
  const OJson first = ok(w.call("generate_batch", {{"projectId", empty}, {"body", Json::object()}}));
  const OJson second = ok(w.call("generate_batch", {{"projectId", empty}, {"body", Json::object()}}));
  EXPECT_EQ(first["total"], 0);
  EXPECT_NE(first["id"], second["id"]);
  for (const OJson& ticket : {first, second}) {
    const JobEntry job = wait_for_end(jobs(), ticket["id"]);
    EXPECT_EQ(job.status, status::kDone);
    EXPECT_EQ(job.total, 0);
    EXPECT_EQ(job.done + job.failed, 0);
    EXPECT_TRUE(job.results.empty());
  }

  const std::string no_style = project();
  shot(no_style);
  struct Case {
    const char* why;
    std::string project_id;
    AppError error;
  };
  // The style check and the project check both reject before any job is registered.
  const Case cases[] = {
      {"project without a style", no_style, AppError::make("请先到「脚本分镜」选择项目画风", "invalid_style")},
      {"project not in this database", Uuid::random_v4().str(), AppError::make("项目不存在", "not_found")},
  };
  for (const auto& c : cases) {
    const CallResult r = w.call("generate_batch", {{"projectId", c.project_id}, {"body", Json::object()}});
    ASSERT_TRUE(r.app_error()) << c.why;
    EXPECT_EQ(*r.app_error(), c.error) << c.why;
    EXPECT_TRUE(jobs().active_jobs(c.project_id).empty()) << c.why;
  }
  // No image was written by any part of this test.
  EXPECT_EQ(w.count("SELECT count(*) FROM shot_images"), 0);
}

TEST_F(BatchJob, FailedShotsAreRecordedAndTheJobEndsByItsCounts) {
  struct Case {
    const char* why;
    int shots;
    // Each refused position gets a trigger that aborts the insert of its shot's image row.
    std::vector<int> refused;  // positions whose image cannot be recorded
    std::string_view status;
  };
  // The job ends done if at least one shot succeeds, and failed only if all of them fail.
  const Case cases[] = {
      {"one of four fails", 4, {1}, status::kDone},
      {"every shot fails", 3, {0, 1, 2}, status::kFailed},
  };
  for (const auto& c : cases) {
    const std::string p = styled_project();
    std::vector<std::string> ids;
    for (int i = 0; i < c.shots; ++i) ids.push_back(shot(p));
    for (int i : c.refused)
      w.exec("CREATE TRIGGER refuse_" + std::to_string(i) + " BEFORE INSERT ON shot_images WHEN NEW.shot_id = '" +
             ids[i] + "' BEGIN SELECT RAISE(ABORT, '不收'); END");
    const std::size_t files = file_count(w.storage());

    const OJson ticket = ok(w.call("generate_batch", {{"projectId", p}, {"body", Json::object()}}));
    const JobEntry job = wait_for_end(jobs(), ticket["id"]);
    // Dropped after the job ends so the next case's shots are not refused.
    for (int i : c.refused) w.exec("DROP TRIGGER refuse_" + std::to_string(i));

    const auto failures = static_cast<std::int64_t>(c.refused.size());
    EXPECT_EQ(job.status, c.status) << c.why;
    EXPECT_EQ(job.total, c.shots) << c.why;
    EXPECT_EQ(job.failed, failures) << c.why;
    EXPECT_EQ(job.done, c.shots - failures) << c.why;
    EXPECT_EQ(job.error, std::nullopt) << c.why << ": reasons live in the results only";
    ASSERT_EQ(job.results.size(), ids.size()) << c.why;
    for (int i = 0; i < c.shots; ++i) {
      const bool refused = std::find(c.refused.begin(), c.refused.end(), i) != c.refused.end();
      const models::GenerationResult& r = job.results.at(ids[i]);
      if (refused) {
        // The result error is the prefix "写入生成图失败: " followed by the trigger's message.
        EXPECT_EQ(r, (models::GenerationResult{"error", std::nullopt, "写入生成图失败: 不收"})) << c.why;
        EXPECT_EQ(w.count("SELECT count(*) FROM shot_images WHERE shot_id = '" + ids[i] + "'"), 0) << c.why;
      } else {
        EXPECT_EQ(r, (models::GenerationResult{"ok", selected_key(ids[i]), std::nullopt})) << c.why;
      }
    }
    // Each successful shot leaves one file. Example: 4 shots with 1 refused means files + 3.
    EXPECT_EQ(file_count(w.storage()), files + ids.size() - c.refused.size())
        << c.why << ": files of rolled-back records are removed";
  }
}

TEST_F(BatchJob, EveryWayOutEndsTheJob) {
  const std::string p = styled_project();
  shot(p);
  shot(p);

  // The shots cannot be read: failed with the reason, total as registered, nothing counted.
  {
    // Registered with total 1 even though the project has two shots. The checks right after
    // run_batch_job rely on it having ended the job by the time it returns.
    const JobEntry entry = jobs().begin_batch_job(p, 1);
    // Renaming the table makes the job's read of the shots fail.
    w.exec("ALTER TABLE shots RENAME TO shots_away");
    TaskPool tasks;
    run_batch_job(tasks, jobs(), input_for(p, entry.id));
    // Renamed back so the later blocks can read the shots.
    w.exec("ALTER TABLE shots_away RENAME TO shots");
    const JobEntry job = *jobs().find_job(entry.id);
    EXPECT_EQ(job.status, status::kFailed);
    ASSERT_TRUE(job.error);
    EXPECT_EQ(job.error->rfind("查询分镜失败: ", 0), 0u) << *job.error;
    EXPECT_EQ(job.total, 1);
    EXPECT_EQ(job.done + job.failed, 0);
    EXPECT_TRUE(job.results.empty());
  }
  // Items the pool never runs (it is stopping) still count, and the job still ends.
  {
    const JobEntry entry = jobs().begin_batch_job(p, 1);
    TaskPool tasks;
    // The shots are read (total becomes 2), but every item is posted to a pool that will not run
    // it.
    tasks.shutdown();
    run_batch_job(tasks, jobs(), input_for(p, entry.id));
    const JobEntry job = *jobs().find_job(entry.id);
    EXPECT_EQ(job.status, status::kFailed);
    EXPECT_EQ(job.total, 2);
    EXPECT_EQ(job.failed, 2);
    EXPECT_TRUE(job.results.empty()) << "an item without an answer leaves no shot id";
  }
  // The job's own task is dropped before it runs: the command's guard fails the job.
  {
    const JobEntry entry = jobs().begin_batch_job(p, 1);
    {
      // completion is owned only by this local and the posted lambda. When the scope ends and the
      // stopped pool has dropped the task, the job must already be failed.
      auto completion = std::make_shared<JobCompletion>(jobs(), entry.id);
      TaskPool tasks;
      tasks.shutdown();
      tasks.post([completion] {});
    }
    EXPECT_EQ(jobs().find_job(entry.id)->status, status::kFailed);
  }
}

class BatchJobCloud : public BatchJob {
 protected:
  // retry_waits is emptied. The test below sees six requests for six shots with two 500 answers,
  // so no failed request is sent again.
  void SetUp() override {
    token_ = cloud_.issue_tokens(StandinProcess::kDefaultUserId).access_token;
    settings_ = default_image_generation_settings();
    settings_.base = cloud_.base_url();
    settings_.retry_waits = {};
  }
  BatchJobInput cloud_input(const std::string& project, const std::string& job_id, const std::string& token) {
    BatchJobInput input = input_for(project, job_id);
    input.token = token;
    input.image_settings = settings_;
    return input;
  }

  StandinProcess cloud_;
  std::string token_;
  ImageGenerationSettings settings_;
};

TEST_F(BatchJobCloud, MixedCloudOutcomesAndAnExpiredToken) {
  const std::string p = styled_project();
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(shot(p));

  // The first two image requests get 500 with this message, which becomes those shots' result
  // error.
  cloud_.add_fault({{"path", "/images/generate"},
                    {"status", 500},
                    {"body", R"({"message":"生图队列已满"})"},
                    {"content_type", "application/json"},
                    {"times", 2}});
  TaskPool tasks;
  JobEntry entry = jobs().begin_batch_job(p, 1);
  run_batch_job(tasks, jobs(), cloud_input(p, entry.id, token_));
  JobEntry job = *jobs().find_job(entry.id);
  EXPECT_EQ(job.status, status::kDone);
  EXPECT_EQ(job.total, 6);
  EXPECT_EQ(job.done, 4);
  EXPECT_EQ(job.failed, 2);
  ASSERT_EQ(job.results.size(), 6u);
  int errors = 0;
  for (const auto& id : ids) {
    const models::GenerationResult& r = job.results.at(id);
    if (r.status == "error") {
      ++errors;
      EXPECT_EQ(r, (models::GenerationResult{"error", std::nullopt, "生图队列已满"}));
      EXPECT_EQ(w.count("SELECT count(*) FROM shot_images WHERE shot_id = '" + id + "'"), 0);
    } else {
      EXPECT_EQ(r, (models::GenerationResult{"ok", selected_key(id), std::nullopt}));
      EXPECT_TRUE(selected_key(id).ends_with(".png"));
    }
  }
  EXPECT_EQ(errors, 2);
  EXPECT_EQ(cloud_.requests().size(), 6u);

  // Every shot refused by the service: failed, one error result per shot, the job's error empty.
  const std::string expired = cloud_.issue_tokens(StandinProcess::kDefaultUserId, -60).access_token;
  entry = jobs().begin_batch_job(p, 1);
  BatchJobInput all = cloud_input(p, entry.id, expired);
  // Four shots now have images, so only_pending is turned off to send all six.
  all.only_pending = false;
  run_batch_job(tasks, jobs(), all);
  job = *jobs().find_job(entry.id);
  EXPECT_EQ(job.status, status::kFailed);
  EXPECT_EQ(job.failed, 6);
  EXPECT_EQ(job.done, 0);
  EXPECT_EQ(job.error, std::nullopt);
  ASSERT_EQ(job.results.size(), 6u);
  for (const auto& [id, r] : job.results) {
    EXPECT_EQ(r.status, "error");
    EXPECT_TRUE(r.error && !r.error->empty());
  }
}

// Arrivals at the stand-in can run ahead of committed images by at most the window: an item's
// image is committed before its slot is handed to the next shot. Sampled as "requests seen, then
// images committed", the difference can only overstate what is in flight.
TEST_F(BatchJobCloud, AtMostTenGenerationsAtOnceAndOtherCommandsStillAnswer) {
  const std::string p = styled_project();
  constexpr int kShots = 25;
  for (int i = 0; i < kShots; ++i) shot(p);
  // Cleared so the request count covers only this job.
  cloud_.clear_requests();
  // Each image request is delayed 300 ms, which keeps the window full long enough to be sampled.
  cloud_.add_fault({{"path", "/images/generate"}, {"delay_ms", 300}});

  const JobEntry entry = jobs().begin_batch_job(p, 1);
  // Runs on the core's task pool in another thread so the loop below can sample while the job
  // works.
  std::thread job([&] { run_batch_job(w.core().tasks(), jobs(), cloud_input(p, entry.id, token_)); });

  long most_in_flight = 0;
  bool listed_while_full = false;
  std::string status_after_list;
  while (!finished(*jobs().find_job(entry.id))) {
    // Requests are read before committed images, so a sample can only overstate what is in flight.
    const long seen = static_cast<long>(cloud_.requests().size());
    const long committed = w.count(
        "SELECT count(*) FROM shot_images i JOIN shots s ON s.id = i.shot_id "
        "WHERE s.project_id = '" +
        p + "'");
    most_in_flight = std::max(most_in_flight, seen - committed);
    // The difference equals the permit count only while every slot is taken; list_shots is called
    // once at that moment.
    if (!listed_while_full && seen - committed == static_cast<long>(kBatchItemPermits)) {
      // Every slot is taken: a plain command must still be served.
      const OJson shots = ok(w.call("list_shots", {{"projectId", p}}));
      EXPECT_EQ(shots.size(), static_cast<std::size_t>(kShots));
      // Expected to still be running, which shows the listing was answered while the batch was
      // busy.
      status_after_list = jobs().find_job(entry.id)->status;
      listed_while_full = true;
    }
  }
  job.join();

  const JobEntry done = *jobs().find_job(entry.id);
  EXPECT_EQ(done.status, status::kDone);
  EXPECT_EQ(done.done, kShots);
  EXPECT_EQ(cloud_.requests().size(), static_cast<std::size_t>(kShots));
  // Across all samples, in-flight requests never exceed kBatchItemPermits.
  EXPECT_LE(most_in_flight, static_cast<long>(kBatchItemPermits));
  EXPECT_TRUE(listed_while_full) << "the window was never seen full; most in flight: " << most_in_flight;
  EXPECT_EQ(status_after_list, status::kRunning) << "list_shots answered before the batch ended";
}

}  // namespace
}  // namespace drawlark::testing
