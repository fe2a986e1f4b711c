// The storyboard split job on a real workspace database and storage folder, with the language model
// and the settlement endpoints of the cloud stand-in; and split_storyboard's checks.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "base/uuid_text.h"
#include "db/sql.h"
#include "services/runtime/jobs.h"
#include "services/storyboard/storyboard_prompts.h"
#include "services/storyboard/storyboard_split.h"
#include "services/storyboard/storyboard_split_db.h"
#include "support/standin_process.h"
#include "support/workspace_fixture.h"

namespace drawlark::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A story of two paragraphs: the stand-in's model answers three shots (video) or two acts (comic).
const std::string kStory = "  小猫醒来。它走出家门。\n\n天黑了，它回家睡觉。\n";

json settlement_runs(StandinProcess& cloud) {
  auto res = cloud.client().Get("/__control/settlements");
  if (!res || res->status != 200) throw std::runtime_error("no settlement runs from the stand-in");
  return json::parse(res->body);
}

// Matches on a path prefix, so "/llm/storyboard" also picks up the "/llm/storyboard/<id>/charge"
// and "/void" calls. Callers that want only the chat request must check the exact path or the
// order.
std::vector<json> requests_to(StandinProcess& cloud, const std::string& path_prefix) {
  std::vector<json> found;
  for (const json& r : cloud.requests())
    if (r["path"].get<std::string>().starts_with(path_prefix)) found.push_back(r);
  return found;
}

class StoryboardSplit : public ::testing::Test {
 protected:
  // The recovery wait is 20 ms so that a void which fails is retried quickly enough for the
  // polling in AVoidThatFailsIsRetriedByTheRecoveryTheJobStarts.
  StoryboardSplit() {
    token_ = cloud_.issue_tokens(StandinProcess::kDefaultUserId).access_token;
    cloud_settings_.chat = ChatSettings{cloud_.base_url(), std::chrono::seconds(30)};
    cloud_settings_.recovery = RecoverySettings{SettlementSettings{cloud_.base_url()}, std::chrono::milliseconds(20)};
  }

  // The style is the lowest-id active style with a non-blank prompt; the subquery gives NULL when
  // there is none. updated_at is fixed so a test can prove that the split leaves the project row
  // untouched.
  std::string project(const std::string& type, const std::string& script = kStory) {
    const std::string id = Uuid::random_v4().str();
    auto d = ws_.db();
    SQLite::Statement insert(
        d,
        "INSERT INTO projects (id, name, script, type, style_id, updated_at) VALUES (?, 'P', ?, ?, "
        "(SELECT id FROM styles WHERE status = 'active' AND trim(prompt) <> '' ORDER BY id LIMIT 1), "
        "'2020-01-01T00:00:00Z')");
    // The placeholders are bound in order: id, script, type. The name 'P' and the style come from
    // the SQL itself.
    insert.bind(1, id);
    insert.bind(2, script);
    insert.bind(3, type);
    insert.exec();
    return id;
  }

  // An old shot with `images` stored image files; answers the shot id.
  std::string old_shot(const std::string& project_id, int index, int images, std::vector<std::string>& keys) {
    // Each old shot gets content 'old', so the tests can tell old rows from the rows the split
    // writes.
    const std::string shot = Uuid::random_v4().str();
    auto d = ws_.db();
    d.exec("INSERT INTO shots (id, project_id, \"index\", content) VALUES ('" + shot + "', '" + project_id + "', " +
           std::to_string(index) + ", 'old')");
    for (int i = 0; i < images; ++i) {
      // The file content differs for each shot and image, and every key is pushed to `keys` so the
      // caller can check on disk afterwards that the file was removed or kept.
      const std::string key = ws_.store("image " + shot + std::to_string(i));
      keys.push_back(key);
      d.exec("INSERT INTO shot_images (id, shot_id, storage_key) VALUES ('" + Uuid::random_v4().str() + "', '" + shot +
             "', '" + key + "')");
    }
    return shot;
  }

  // A token of the session's account, as the session guard requires.
  std::string user_token() { return token_for(ws_.workspace().user_id.str()); }

  // Reads the first column of the first row as an int, which suits count(*) queries.
  int count(const std::string& sql) { return ws_.db().execAndGet(sql).getInt(); }
  int shots_of(const std::string& project_id) {
    return count("SELECT count(*) FROM shots WHERE project_id = '" + project_id + "'");
  }
  // Returns nullopt when no marker row exists, which is what every finished or voided run must
  // leave. Otherwise it returns the committed value; one failure case sets this to -1 through a
  // trigger.
  std::optional<int> marker(const std::string& id) {
    auto d = ws_.db();
    SQLite::Statement q(d, "SELECT committed FROM storyboard_settlements WHERE request_id = ?");
    q.bind(1, id);
    if (!q.executeStep()) return std::nullopt;
    return q.getColumn(0).getInt();
  }

  // The registry of the shared core. Jobs registered here are the ones that split_storyboard sees
  // as active.
  JobRegistry& jobs() { return ws_.core().jobs(); }
  // The job's task body with the core's registry and recovery wake.
  void run_job(SplitJobInput in, SplitCloud cloud) {
    // Runs the task body on the calling thread, so the job's final state can be read as soon as
    // this returns.
    run_split_job(ws_.core().tasks(), jobs(), ws_.core().recovery_wake(), std::move(in), std::move(cloud));
  }

  // Registers a split of the project and runs its task body here, to its end.
  JobEntry run_split(const std::string& project_id, const std::string& script = kStory) {
    // begin_split_job registers the job and yields its id, which becomes the request id sent to
    // the cloud.
    auto entry = jobs().begin_split_job(project_id);
    EXPECT_TRUE(entry) << entry.error().message;
    run_job(input(entry->id, project_id, script), cloud_settings_);
    // Returns a copy of the entry after the run, so its status, totals and error can be checked.
    return *jobs().find_job(entry->id);
  }

  SplitJobInput input(const std::string& job_id, const std::string& project_id, const std::string& script = kStory) {
    return SplitJobInput{ws_.workspace().pool, ws_.storage(), job_id, project_id, script, token_};
  }

  StandinProcess cloud_;
  // Provides the real database, storage folder and core (jobs, tasks, recovery wake) that the
  // split runs against.
  WorkspaceFixture ws_;
  std::string token_;
  SplitCloud cloud_settings_;
};

TEST_F(StoryboardSplit, AVideoSplitReplacesTheWholeStoryboardAndRemovesOnlyStoredFiles) {
  // A second project with its own shot and image shows that the split deletes only rows and files
  // of the project being split.
  const std::string p = project("video");
  const std::string other = project("video");
  std::vector<std::string> keys, other_keys;
  // Three old shots with two stored images each, so six files must be deleted.
  for (int i = 0; i < 3; ++i) old_shot(p, i, 2, keys);
  old_shot(other, 0, 1, other_keys);
  const std::string segment_key = ws_.store("segment", "mp4");
  const std::string clip_key = ws_.store("video", "mp4");
  // A stored key that is no storage key must not remove the file it names.
  const fs::path outside = ws_.storage().parent_path() / "keep.png";
  std::ofstream(outside) << "not ours";
  {
    auto d = ws_.db();
    const std::string shot = d.execAndGet("SELECT id FROM shots WHERE project_id = '" + p + "' LIMIT 1").getString();
    d.exec("INSERT INTO shot_images (id, shot_id, storage_key) VALUES ('x1', '" + shot + "', '../keep.png')");
    // Segment s2 has a NULL storage_key, so removal has to cope with rows that have no file.
    d.exec("INSERT INTO video_segments (id, project_id, group_index, shot_ids, storage_key) VALUES ('s1', '" + p +
           "', 0, '[]', '" + segment_key + "'), ('s2', '" + p + "', 1, '[]', NULL)");
    d.exec("INSERT INTO video_clips (id, project_id, storage_key) VALUES ('c1', '" + p + "', '" + clip_key + "')");
  }

  const JobEntry job = run_split(p);

  ASSERT_EQ(job.status, "done") << job.error.value_or("");
  EXPECT_EQ(job.total, 3);
  EXPECT_EQ(job.done, 3);
  auto d = ws_.db();
  SQLite::Statement shots(d,
                          "SELECT \"index\", status, start_ms, end_ms, selected_image_id IS NULL, content, act_index, "
                          "act_title IS NOT NULL, shot_size IS NOT NULL, audio IS NOT NULL FROM shots "
                          "WHERE project_id = ? ORDER BY \"index\"");
  shots.bind(1, p);
  std::vector<std::int64_t> act_indexes;
  int n = 0;
  // Each new shot starts fresh: its index runs 0,1,2, it is pending, its times are 0 and 0, it has
  // no selected image, and its content is not 'old'. act title, shot size and audio are all set
  // from the answer.
  while (shots.executeStep()) {
    EXPECT_EQ(shots.getColumn(0).getInt(), n);
    EXPECT_EQ(shots.getColumn(1).getString(), "pending");
    EXPECT_EQ(shots.getColumn(2).getInt(), 0);
    EXPECT_EQ(shots.getColumn(3).getInt(), 0);
    EXPECT_EQ(shots.getColumn(4).getInt(), 1);
    EXPECT_NE(shots.getColumn(5).getString(), "old");
    act_indexes.push_back(shots.getColumn(6).getInt64());
    EXPECT_EQ(shots.getColumn(7).getInt(), 1);
    EXPECT_EQ(shots.getColumn(8).getInt(), 1);
    EXPECT_EQ(shots.getColumn(9).getInt(), 1);
    ++n;
  }
  EXPECT_EQ(n, 3);
  // The first two shots belong to act 0 and the third to act 1, which follows the two paragraphs
  // of kStory.
  EXPECT_EQ(act_indexes, (std::vector<std::int64_t>{0, 0, 1}));
  // Counts images through a join on p's shots, so images of the deleted old shots are counted only
  // if their rows survived.
  EXPECT_EQ(
      count("SELECT count(*) FROM shot_images si JOIN shots s ON s.id = si.shot_id WHERE s.project_id = '" + p + "'"),
      0);
  EXPECT_EQ(count("SELECT count(*) FROM video_segments WHERE project_id = '" + p + "'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM video_clips WHERE project_id = '" + p + "'"), 0);
  for (const std::string& key : keys) EXPECT_FALSE(fs::exists(ws_.storage() / key)) << key;
  EXPECT_FALSE(fs::exists(ws_.storage() / segment_key));
  EXPECT_FALSE(fs::exists(ws_.storage() / clip_key));
  // Only keys that resolve inside storage are removed; the file reached through "../" stays.
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(shots_of(other), 1);
  for (const std::string& key : other_keys) EXPECT_TRUE(fs::exists(ws_.storage() / key));
  // Comparing updated_at and script as one string, "2020-01-01T00:00:00Z" followed by kStory,
  // shows that neither column changed.
  EXPECT_EQ(d.execAndGet("SELECT updated_at || script FROM projects WHERE id = '" + p + "'").getString(),
            "2020-01-01T00:00:00Z" + kStory);

  // The run: charged inside the transaction, then finished; the marker is gone.
  EXPECT_EQ(marker(job.id), std::nullopt);
  // The settlement run is keyed by the job id. It was charged once, then finished, and no void was
  // sent.
  const json run = settlement_runs(cloud_)[job.id];
  EXPECT_EQ(run["charged"], true);
  EXPECT_EQ(run["outcome"], "finished");
  EXPECT_EQ(run["void_requests"], 0);

  // The first call recorded under this prefix must be the chat request, because charge happens
  // only after the answer; the next assertion checks the exact path.
  const auto chats = requests_to(cloud_, "/llm/storyboard");
  ASSERT_GE(chats.size(), 1u);
  const json body = json::parse(chats[0]["body"].get<std::string>());
  EXPECT_EQ(chats[0]["path"], "/llm/storyboard");
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"], std::string(kShotScriptPrompt));
  // The user message is a fixed label followed by kStory with its leading spaces and trailing
  // newline kept.
  EXPECT_EQ(body["messages"][1]["content"], "故事文本：\n" + kStory) << "the script reaches the model unchanged";
  EXPECT_EQ(body["temperature"], 0.6);
  // request_id and project_id go with the chat request, so the cloud can tie the later charge or
  // void to this job.
  EXPECT_EQ(body["request_id"], job.id);
  EXPECT_EQ(body["project_id"], p);
}

TEST_F(StoryboardSplit, AComicSplitStoresOneShotPerActText) {
  // Under the comic type the comic act prompt is used, and the answer is stored as one shot per
  // act.
  const std::string p = project("comic");
  const JobEntry job = run_split(p);
  ASSERT_EQ(job.status, "done") << job.error.value_or("");
  EXPECT_EQ(job.total, 2);
  auto d = ws_.db();
  SQLite::Statement shots(d, "SELECT content, act_index IS NULL FROM shots WHERE project_id = ? ORDER BY \"index\"");
  shots.bind(1, p);
  ASSERT_TRUE(shots.executeStep());
  // The first act's text is stored without the leading spaces that kStory has.
  EXPECT_EQ(shots.getColumn(0).getString(), "小猫醒来。它走出家门。");
  // Comic shots have no act_index.
  EXPECT_EQ(shots.getColumn(1).getInt(), 1);
  ASSERT_TRUE(shots.executeStep());
  EXPECT_EQ(shots.getColumn(0).getString(), "天黑了，它回家睡觉。");
  const json body = json::parse(requests_to(cloud_, "/llm/storyboard")[0]["body"].get<std::string>());
  EXPECT_EQ(body["messages"][0]["content"], std::string(kComicActPrompt));
}

struct FailureCase {
  // The SCOPED_TRACE label for the case.
  const char* why;
  // Only the first "{job}" in a path is replaced, e.g. "/llm/storyboard/{job}/charge" becomes
  // "/llm/storyboard/<job id>/charge".
  std::vector<json> faults;      // "{job}" in a path becomes the job's id
  std::vector<std::string> sql;  // arranged in the database before the run
  std::string script;
  std::string error;  // the job's failure text (prefix)
  bool settled;       // a marker was written, so the run was voided
  bool charged;
};

TEST_F(StoryboardSplit, EveryFailureKeepsTheOldStoryboardAndVoidsARunThatHadAMarker) {
  // The first three cases fail at the model, before any marker exists. "marker not written" makes
  // the marker insert abort. The rest fail after the marker, in the database or at the charge, so
  // the run must be voided.
  const FailureCase cases[] = {
      {"model refused",
       {{{"path", "/llm/storyboard"}, {"status", 500}, {"body", R"({"message":"模型忙"})"}}},
       {},
       kStory,
       "模型忙",
       false,
       false},
      {"blank answer",
       {{{"path", "/llm/storyboard"}, {"status", 200}, {"body", R"({"content":"  ","model":"m"})"}}},
       {},
       kStory,
       "文本服务返回了空内容，请稍后重试",
       false,
       false},
      {"answer without any shot",
       {{{"path", "/llm/storyboard"}, {"status", 200}, {"body", R"({"content":"好的","model":"m"})"}}},
       {},
       kStory,
       "未生成有效分镜，请修改脚本或重试",
       false,
       false},
      {"marker not written",
       {},
       {"CREATE TRIGGER no_marker BEFORE INSERT ON storyboard_settlements BEGIN SELECT RAISE(ABORT, 'full'); END"},
       kStory,
       "记录分镜结算失败: full",
       false,
       false},
      {"a shot not written",
       {},
       {"CREATE TRIGGER no_shot BEFORE INSERT ON shots BEGIN SELECT RAISE(ABORT, 'disk'); END"},
       kStory,
       "写入分镜失败: disk",
       true,
       false},
      {"marker voided meanwhile",
       {},
       {"CREATE TRIGGER voided AFTER INSERT ON storyboard_settlements BEGIN "
        "UPDATE storyboard_settlements SET committed = -1 WHERE request_id = NEW.request_id; END"},
       kStory,
       "本次分镜结算已取消，请重新生成",
       true,
       false},
      {"charge without answer",
       {{{"path", "/llm/storyboard/{job}/charge"}, {"drop", true}}},
       {},
       kStory,
       "分镜积分结算网络异常，请稍后重试",
       true,
       false},
      {"charge refused",
       {{{"path", "/llm/storyboard/{job}/charge"}, {"status", 402}, {"body", R"({"message":"积分不足"})"}}},
       {},
       kStory,
       "积分不足",
       true,
       false},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.why);
    // Faults and triggers from the previous case are cleared first; triggers live in the database
    // and would otherwise fire again.
    cloud_.clear_faults();
    ws_.db().exec("DROP TRIGGER IF EXISTS no_marker; DROP TRIGGER IF EXISTS no_shot; DROP TRIGGER IF EXISTS voided;");
    // A fresh project per case, with one old shot and one file, so shots_of and the file check see
    // only this case.
    const std::string p = project("video");
    std::vector<std::string> keys;
    old_shot(p, 0, 1, keys);
    {
      auto d = ws_.db();
      // The arranging SQL runs after the old shot is inserted, so a BEFORE INSERT trigger on shots
      // cannot block the setup itself.
      for (const std::string& sql : c.sql) d.exec(sql);
    }
    auto entry = jobs().begin_split_job(p);
    // ASSERT here stops the remaining cases, because without a registered job there is no id to
    // put into fault paths.
    ASSERT_TRUE(entry);
    for (json fault : c.faults) {
      std::string path = fault["path"];
      // path.replace(at, 5, ...) replaces the five characters of "{job}".
      if (auto at = path.find("{job}"); at != std::string::npos) path.replace(at, 5, entry->id);
      fault["path"] = path;
      cloud_.add_fault(fault);
    }
    run_job(input(entry->id, p, c.script), cloud_settings_);

    // In every case the job fails, the old storyboard and its file stay, and no marker row is
    // left.
    const JobEntry job = *jobs().find_job(entry->id);
    EXPECT_EQ(job.status, "failed");
    EXPECT_TRUE(job.error.value_or("").starts_with(c.error)) << job.error.value_or("");
    EXPECT_EQ(shots_of(p), 1);
    EXPECT_TRUE(fs::exists(ws_.storage() / keys[0]));
    EXPECT_EQ(marker(entry->id), std::nullopt);
    const json runs = settlement_runs(cloud_);
    if (!c.settled) {
      EXPECT_FALSE(runs.contains(entry->id)) << "nothing is sent for a run without a marker";
      continue;
    }
    ASSERT_TRUE(runs.contains(entry->id));
    // A run with a marker ends voided and is never finished.
    EXPECT_EQ(runs[entry->id]["outcome"], "voided");
    EXPECT_EQ(runs[entry->id]["finish_requests"], 0);
  }
  // Drops the triggers left by the last case.
  ws_.db().exec("DROP TRIGGER IF EXISTS no_marker; DROP TRIGGER IF EXISTS no_shot; DROP TRIGGER IF EXISTS voided;");
}

TEST_F(StoryboardSplit, AVoidThatFailsIsRetriedByTheRecoveryTheJobStarts) {
  const std::string p = project("video");
  auto entry = jobs().begin_split_job(p);
  ASSERT_TRUE(entry);
  // The charge gets no answer, so the job fails and sends a void. That void is refused with 503
  // twice, because "times" is 2.
  cloud_.add_fault({{"path", "/llm/storyboard/" + entry->id + "/charge"}, {"drop", true}});
  cloud_.add_fault({{"path", "/llm/storyboard/" + entry->id + "/void"}, {"status", 503}, {"body", ""}, {"times", 2}});
  run_job(input(entry->id, p), cloud_settings_);
  // Once the job's own void has failed, it still leaves the marker for recovery to settle.
  EXPECT_EQ(jobs().find_job(entry->id)->status, "failed");
  // The job's own void was refused twice; the recovery task on the pool sends it again.
  for (int i = 0; i < 500 && marker(entry->id); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(marker(entry->id), std::nullopt);
  EXPECT_EQ(settlement_runs(cloud_)[entry->id]["outcome"], "voided");
}

TEST_F(StoryboardSplit, AProjectDeletedWhileTheModelAnswersFailsTheJobAndVoidsTheRun) {
  const std::string p = project("video");
  auto entry = jobs().begin_split_job(p);
  ASSERT_TRUE(entry);
  // One chat answer is delayed 1.5 s, which leaves time to delete the project while the model call
  // is in flight.
  cloud_.add_fault({{"path", "/llm/storyboard"}, {"delay_ms", 1500}, {"times", 1}});
  // The lambda captures entry and p by reference; running.wait() below keeps them alive until the
  // job ends.
  auto running = std::async(std::launch::async, [&] { run_job(input(entry->id, p), cloud_settings_); });
  for (int i = 0; i < 500 && requests_to(cloud_, "/llm/storyboard").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ws_.db().exec("DELETE FROM projects WHERE id = '" + p + "'");
  running.wait();
  const JobEntry job = *jobs().find_job(entry->id);
  EXPECT_EQ(job.status, "failed");
  // The job fails with the project-missing text, and its run is voided without being charged.
  EXPECT_EQ(job.error, "项目不存在");
  EXPECT_EQ(settlement_runs(cloud_)[entry->id]["outcome"], "voided");
  EXPECT_EQ(settlement_runs(cloud_)[entry->id]["charged"], false);
}

TEST_F(StoryboardSplit, OtherWritersWaitOutTheWriteLockHeldAcrossASlowCharge) {
  // The charge may take two attempts of 4 s while the split holds the write lock; here one attempt
  // of 6 s, longer than the 5 s other writers used to wait.
  const std::string p = project("video");
  const std::string other = project("comic");
  // The split is on p, and the other writer renames a different project, so the two contend only
  // for the database's write lock.
  auto entry = jobs().begin_split_job(p);
  ASSERT_TRUE(entry);
  SplitCloud slow_charge = cloud_settings_;
  // The settlement timeout is raised to 10 s so that the 6 s delayed charge still gets its answer
  // and the job ends done.
  slow_charge.recovery.settlement.timeout = std::chrono::seconds(10);
  cloud_.add_fault({{"path", "/llm/storyboard/" + entry->id + "/charge"}, {"delay_ms", 6000}, {"times", 1}});
  auto running = std::async(std::launch::async, [&] { run_job(input(entry->id, p), slow_charge); });
  for (int i = 0; i < 1000 && requests_to(cloud_, "/llm/storyboard/" + entry->id + "/charge").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A write through the shared pool on another project. It must wait out the lock instead of
  // failing, and exec returns 1 changed row.
  auto written = with_db(*ws_.workspace().pool, "改名失败", [&](SQLite::Database& db) {
    return db.exec("UPDATE projects SET name = 'renamed' WHERE id = '" + other + "'");
  });
  // The write's result is checked only after the split ends, since the write can complete only
  // once the lock is released.
  running.wait();
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, 1);
  EXPECT_EQ(jobs().find_job(entry->id)->status, "done");
}

TEST_F(StoryboardSplit, IdsThatAreNoUuidsStopTheSplitBeforeTheModel) {
  // A project whose id is not a UUID, inserted directly so its row exists.
  const std::string plain = "p-1";
  {
    auto d = ws_.db();
    d.exec("INSERT INTO projects (id, name, script, type) VALUES ('p-1', 'P', 'x', 'video')");
  }
  struct Case {
    const char* why;
    std::string job_id, project_id, error;
  } cases[] = {
      {"job id", "job-1", project("video"), "分镜任务编号无效"},
      {"project id", Uuid::random_v4().str(), plain, "项目编号无效"},
      {"project gone", Uuid::random_v4().str(), Uuid::random_v4().str(), "项目不存在"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Registered by hand with a fixed id, because begin_split_job would choose its own id and so
    // cannot produce a bad one.
    JobEntry entry = new_job("split", c.project_id, 0);
    entry.id = c.job_id;
    jobs().register_job(entry);
    run_job(input(c.job_id, c.project_id), cloud_settings_);
    EXPECT_EQ(jobs().find_job(c.job_id)->status, "failed");
    EXPECT_EQ(jobs().find_job(c.job_id)->error, c.error);
  }
  // The "/llm/" prefix covers both chat and settlement paths, so none of the three cases reached
  // the cloud.
  EXPECT_TRUE(requests_to(cloud_, "/llm/").empty());
}

// ---- split_storyboard's checks (none of these reaches the cloud) ------------------------------

TEST_F(StoryboardSplit, TheCommandRefusesBeforeRegisteringAnyJob) {
  const std::string p = project("video");
  // unstyled has its style cleared, empty_script stores "", and long_script stores 5001
  // characters, one over the 5000 limit the message names.
  const std::string unstyled = project("video");
  ws_.db().exec("UPDATE projects SET style_id = NULL WHERE id = '" + unstyled + "'");
  const std::string empty_script = project("video", "");
  const std::string long_script = project("video", std::string(5001, 'a'));
  struct Case {
    const char* why;
    json args;
    std::string message, code;
  } cases[] = {
      {"no token", {{"projectId", "missing"}, {"body", json::object()}}, "请先登录后使用智能分镜", "invalid_token"},
      {"blank token before the project",
       {{"projectId", "missing"}, {"body", json::object()}, {"token", " \u3000"}},
       "请先登录后使用智能分镜",
       "invalid_token"},
      {"null token",
       {{"projectId", p}, {"body", json::object()}, {"token", nullptr}},
       "请先登录后使用智能分镜",
       "invalid_token"},
      {"unknown project",
       {{"projectId", "missing"}, {"body", json::object()}, {"token", user_token()}},
       "项目不存在",
       "not_found"},
      {"blank body script wins over the stored one",
       {{"projectId", p}, {"body", {{"script", "  "}}}, {"token", user_token()}},
       "请先填写脚本再分镜",
       "missing_script"},
      {"empty stored script",
       {{"projectId", empty_script}, {"body", {{"script", nullptr}}}, {"token", user_token()}},
       "请先填写脚本再分镜",
       "missing_script"},
      {"script too long",
       {{"projectId", long_script}, {"body", json::object()}, {"token", user_token()}},
       "脚本最多支持 5000 字，当前 5001 字，请精简后再试",
       "error"},
      {"no style",
       {{"projectId", unstyled}, {"body", json::object()}, {"token", user_token()}},
       "请先到「脚本分镜」选择项目画风",
       "invalid_style"},
  };
  // Each case must end in an app error with both its message and its code.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto result = ws_.call("split_storyboard", c.args);
    ASSERT_NE(result.app_error(), nullptr);
    EXPECT_EQ(result.app_error()->message, c.message);
    EXPECT_EQ(result.app_error()->code, c.code);
  }
  // None of the refusals left an active job on any of the projects.
  for (const std::string& id : {p, unstyled, empty_script, long_script}) EXPECT_TRUE(jobs().active_jobs(id).empty());
}

TEST_F(StoryboardSplit, ASecondSplitOfTheSameProjectIsRefusedWhileTheFirstIsActive) {
  const std::string p = project("video");
  // A job registered directly, so the command sees an active split on p.
  auto first = jobs().begin_split_job(p);
  ASSERT_TRUE(first);
  auto second = ws_.call("split_storyboard", {{"projectId", p}, {"body", json::object()}, {"token", user_token()}});
  ASSERT_NE(second.app_error(), nullptr);
  EXPECT_EQ(second.app_error()->message, "本项目正在智能分镜，请完成后再试");
  // Ending the first job leaves no active jobs on p.
  jobs().fail_job(first->id, "ended");
  EXPECT_EQ(jobs().active_jobs(p).size(), 0u);
}

}  // namespace
}  // namespace drawlark::testing
