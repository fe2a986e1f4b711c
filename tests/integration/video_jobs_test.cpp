// Video jobs from their start to their end, on a real account workspace against the cloud stand-in
// (a real child process over loopback HTTP) with a short poll unit: the start's checks and totals,
// the registry's conflicts, a full run, its reuse and a changed group, a regeneration that replaces,
// restores or marks failed, one renewal for many refused segments, a segment task that throws, the
// process-wide limit seen from two projects, and the start-up reset of segments cut off by an exit.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db/pool.h"
#include "models/job.h"
#include "services/runtime/jobs.h"
#include "services/runtime/permit_line.h"
#include "services/runtime/seed.h"
#include "services/video/video_jobs.h"
#include "support/standin_process.h"
#include "support/video_project.h"
#include "support/workspace_fixture.h"

namespace drawlark {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::SharedStandinTest;
using testing::StandinProcess;
using testing::VideoProject;
using testing::WorkspaceFixture;
namespace status = models::job_status;

// A job counts as ended only in these two states; wait_for_end polls until it reaches one.
bool finished(const JobEntry& e) { return e.status == status::kDone || e.status == status::kFailed; }

class VideoJobsTest : public SharedStandinTest {
 protected:
  // Each test gets fresh tokens for the default user from cloud_, and a 5 ms poll unit so the
  // scripted queued and processing polls pass quickly.
  void SetUp() override {
    SharedStandinTest::SetUp();
    tokens_ = cloud_->issue_tokens(StandinProcess::kDefaultUserId);
    settings_.video_poll_unit = std::chrono::milliseconds(5);
  }

  // Built from the given workspace's core, so jobs started through it register with that
  // workspace's job list and task pool but share this test's settings, including the short poll
  // unit.
  JobRuntime runtime(WorkspaceFixture& ws) {
    Core& core = ws.core();
    return JobRuntime{core.jobs(), core.tasks(), core.recovery_wake(), settings_, core.permit_lines()};
  }

  // A video project of the workspace with a usable style.
  VideoProject styled(WorkspaceFixture& ws) {
    // The style gets a non-empty prompt and an empty preview key, and its id doubles as its name
    // so several styled projects in one workspace do not clash.
    VideoProject project(ws);
    const std::string style = Uuid::random_v4().str();
    ws.exec("INSERT INTO styles (id, name, prompt, preview_storage_key) VALUES ('" + style + "', '" + style +
            "', '水彩', '')");
    ws.exec("UPDATE projects SET style_id = '" + style + "' WHERE id = '" + project.id() + "'");
    return project;
  }

  // Seven shots of `video` made into their two segments; `group1` is the second group (shots 6 and 7),
  // to make again.
  void generate_in_two_groups(WorkspaceFixture& ws, VideoProject& video, SegmentSelection& group1) {
    // Seven shots without acts split into groups of five, so group 0 holds indices 0–4 and group 1
    // holds 5 and 6; the ASSERT inside this void helper is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    std::vector<std::string> shots;
    for (int i = 0; i < 7; ++i) shots.push_back(video.shot(i, std::nullopt));
    ASSERT_EQ(run(ws, request(video.id())).status, status::kDone);
    group1 = SegmentSelection{.shot_ids = {shots.begin() + 5, shots.end()}, .group_index = 1};
  }

  // Both tokens come from the pair issued in SetUp; leaving model and resolution unset makes the
  // job fall back to its own choices.
  VideoJobRequest request(const std::string& project, std::optional<SegmentSelection> selection = std::nullopt) {
    return VideoJobRequest{.project_id = project,
                           .selection = std::move(selection),
                           .token = tokens_.access_token,
                           .refresh_token = tokens_.refresh_token,
                           .model = std::nullopt,
                           .resolution = std::nullopt};
  }

  Result<JobEntry> start(WorkspaceFixture& ws, VideoJobRequest r) {
    return start_video_job(runtime(ws), ws.workspace(), std::move(r), cloud_->base_url());
  }

  // The entry once the job has ended (the deadline only keeps a broken job from hanging the run).
  static JobEntry wait_for_end(WorkspaceFixture& ws, const std::string& job_id) {
    // On timeout the unfinished entry is returned, so the caller's status assertion fails instead
    // of the test hanging.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      auto entry = ws.core().jobs().find_job(job_id);
      // A job that the registry no longer knows is an error, not a reason to keep waiting.
      if (!entry) throw std::runtime_error("no entry");
      if (finished(*entry) || std::chrono::steady_clock::now() > give_up) return *entry;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // A refused start becomes an exception, which gtest reports as a failure of the running test.
  JobEntry run(WorkspaceFixture& ws, VideoJobRequest r) {
    auto entry = start(ws, std::move(r));
    if (!entry) throw std::runtime_error(entry.error().message);
    return wait_for_end(ws, entry->id);
  }

  // Counts video submissions in cloud_'s request log, which is the number of segments actually
  // sent; clear_requests resets the count between runs.
  std::size_t submissions() {
    std::size_t n = 0;
    for (const json& r : cloud_->requests())
      if (r["method"] == "POST" && r["path"] == "/videos/generate") ++n;
    return n;
  }

  // Names starting with ".mp4" are collected too, so such leftovers would spoil the exact set
  // comparisons.
  static std::set<std::string> mp4_files(const fs::path& storage) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(storage))
      if (e.path().extension() == ".mp4" || e.path().filename().string().starts_with(".mp4"))
        names.insert(e.path().filename().string());
    return names;
  }

  struct Row {
    std::string id, status, shot_ids;
    std::string storage_key, error;  // "<null>" for NULL
  };
  // Each column is read with its own query, which assumes one row per project and group index.
  static Row row_of(WorkspaceFixture& ws, const std::string& project, std::int64_t group) {
    const std::string where =
        " FROM video_segments WHERE project_id = '" + project + "' AND group_index = " + std::to_string(group);
    return Row{ws.text("SELECT id" + where), ws.text("SELECT status" + where), ws.text("SELECT shot_ids" + where),
               ws.text("SELECT storage_key" + where), ws.text("SELECT error" + where)};
  }

  // Scripts cloud_ so any later submission whose prompt contains the text gets a single poll
  // answering failed with this error; a later call with a shorter text widens the match.
  void fail_prompts_containing(const std::string& text, const std::string& error) {
    cloud_->control("POST", "/__control/videos/scripts",
                    {{"prompt_contains", text}, {"polls", json::array({{{"status", "failed"}, {"error", error}}})}});
  }

  testing::StandinTokens tokens_;
  Settings settings_;
};

// ---- the start ---------------------------------------------------------------------------------

TEST_F(VideoJobsTest, StartChecksInOrder) {
  WorkspaceFixture ws;
  VideoProject video = styled(ws);
  const std::string a = video.shot(0, std::nullopt);
  const std::string b = video.shot(1, std::nullopt);
  // A project with a shot but no style, used to show the group check runs before the style check.
  VideoProject unstyled(ws);
  unstyled.shot(0, std::nullopt);
  const std::string comic = Uuid::random_v4().str();
  ws.exec("INSERT INTO projects (id, name, type) VALUES ('" + comic + "', 'c', 'comic')");

  struct Case {
    const char* why;
    VideoJobRequest request;
    AppError error;
  };
  // Replaces only the access token; the refresh token stays as issued.
  const auto with_token = [&](std::optional<std::string> token) {
    VideoJobRequest r = request(video.id());
    r.token = std::move(token);
    return r;
  };
  const auto regroup = [&](std::vector<std::string> ids, std::int64_t group) {
    return request(video.id(), SegmentSelection{.shot_ids = std::move(ids), .group_index = group});
  };
  // One message covers every way a selection fails to match the stored grouping: wrong order, a
  // missing shot or a wrong index.
  const AppError moved("分镜分组已变化或不存在，请刷新页面后重新选择分段", ErrorCode::Error);
  // The comic project also lacks a token, so getting the type error proves the type check runs
  // before the token check.
  VideoJobRequest comic_without_token = request(comic);
  comic_without_token.token.reset();
  VideoJobRequest unstyled_wrong_group = request(unstyled.id(), SegmentSelection{.shot_ids = {"x"}, .group_index = 0});

  // The cases follow the check order: existence, project type, token (white space, including the
  // ideographic space, counts as none), exact group match, then style.
  const std::vector<Case> cases = {
      {"no such project", request("nope"), AppError("项目不存在", ErrorCode::NotFound)},
      {"a comic project, even without a token", comic_without_token,
       AppError("仅视频项目可生成视频，请前往视频工作台使用", ErrorCode::Error)},
      {"no token", with_token(std::nullopt), AppError("请先登录后使用视频生成", ErrorCode::InvalidToken)},
      {"a token of white space", with_token(" \t\u3000"), AppError("请先登录后使用视频生成", ErrorCode::InvalidToken)},
      {"the group's shots in another order", regroup({b, a}, 0), moved},
      {"one shot missing", regroup({a}, 0), moved},
      {"the right shots under another index", regroup({a, b}, 1), moved},
      {"the group is checked before the style", unstyled_wrong_group, moved},
      {"no usable style", request(unstyled.id()), AppError("请先到「脚本分镜」选择项目画风", ErrorCode::InvalidStyle)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto started = start(ws, c.request);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.error);
  }
  // Refused starts register nothing and send nothing.
  EXPECT_TRUE(ws.core().jobs().active_jobs(video.id()).empty());
  EXPECT_EQ(submissions(), 0u);
}

TEST_F(VideoJobsTest, InitialTotalsAndTickets) {
  WorkspaceFixture ws;
  VideoProject acts = styled(ws);
  // i / 6 puts shots 0–5 in act 0 and shots 6–11 in act 1.
  for (int i = 0; i < 12; ++i) acts.shot(i, i / 6);
  VideoProject plain = styled(ws);
  for (int i = 0; i < 12; ++i) plain.shot(i, std::nullopt);
  VideoProject empty = styled(ws);

  auto by_acts = start(ws, request(acts.id()));
  auto by_fives = start(ws, request(plain.id()));
  ASSERT_TRUE(by_acts) << by_acts.error().message;
  ASSERT_TRUE(by_fives) << by_fives.error().message;
  // The start counts acts (2); the run later resets the total to the plan's segment count, 4, as
  // checked at the end of the test.
  EXPECT_EQ(by_acts->total, 2);  // the acts, while the plan has four segments
  // Twelve shots without acts in groups of five give 5, 5 and 2, so three segments.
  EXPECT_EQ(by_fives->total, 3);
  EXPECT_EQ(by_acts->status, "pending");

  // The same start through the command: the ticket of a full run has no group_index key.
  const OJson ticket =
      testing::ok(ws.call("generate_videos", {{"projectId", empty.id()},
                                              {"token", testing::token_for(ws.workspace().user_id.str())},
                                              {"refreshToken", nullptr}}));
  // items() yields the keys in the ticket's own order, so this checks both which keys exist and
  // their order.
  std::vector<std::string> keys;
  for (const auto& [key, value] : ticket.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "status", "total", "project_id"}));
  EXPECT_EQ(ticket["type"], "video_generate");
  EXPECT_EQ(ticket["status"], "pending");
  // A project without shots starts with a total of 0 rather than being refused at the start.
  EXPECT_EQ(ticket["total"], 0);
  EXPECT_EQ(ticket["project_id"], empty.id());
  // A project without shots is registered, started, and fails in its run.
  const JobEntry none = wait_for_end(ws, ticket["id"].get<std::string>());
  EXPECT_EQ(none.status, status::kFailed);
  EXPECT_EQ(none.error, "还没有分镜，请先在「脚本分镜」完成智能分镜");
  // The failed run leaves no segment rows behind.
  EXPECT_EQ(ws.count("SELECT COUNT(*) FROM video_segments WHERE project_id = '" + empty.id() + "'"), 0);

  EXPECT_EQ(wait_for_end(ws, by_acts->id).total, 4);  // set anew from the plan
  // Waiting here lets the remaining job end before the test returns.
  wait_for_end(ws, by_fives->id);
  wait_for_end(ws, by_fives->id);
}

TEST_F(VideoJobsTest, RegistryConflicts) {
  WorkspaceFixture ws;
  VideoProject video = styled(ws);
  std::vector<std::string> shots;
  // Ten shots make two full groups of five, which the selections below address as group 0 and
  // group 1.
  for (int i = 0; i < 10; ++i) shots.push_back(video.shot(i, std::nullopt));
  const SegmentSelection first{.shot_ids = {shots.begin(), shots.begin() + 5}, .group_index = 0};
  const SegmentSelection second{.shot_ids = {shots.begin() + 5, shots.end()}, .group_index = 1};
  const AppError busy("该分段或批量视频生成任务进行中，请等待完成后再试", ErrorCode::Error);
  // Tasks stay queued for a while (forty polls), so the jobs stay active meanwhile.
  json polls = json::array();
  // Forty queued polls before completion keep both jobs active while the conflicting starts are
  // tried.
  for (int i = 0; i < 40; ++i) polls.push_back("queued");
  polls.push_back("completed");
  cloud_->control("POST", "/__control/videos/scripts", {{"submit_status", "queued"}, {"polls", polls}});

  auto one = start(ws, request(video.id(), first));
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(one->group_index, 0);
  EXPECT_EQ(one->total, 1);
  // A group run's ticket carries its group_index, unlike the full-run ticket checked in the
  // previous test.
  EXPECT_EQ(models::write_view(job_ticket(*one))["group_index"], 0);
  auto other = start(ws, request(video.id(), second));
  ASSERT_TRUE(other) << "two groups of one project run side by side: " << other.error().message;
  // Starting the same group again is refused while it runs, and a full run is refused while any
  // group of the project runs.
  auto same = start(ws, request(video.id(), first));
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error(), busy);
  auto full = start(ws, request(video.id()));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), busy);

  EXPECT_EQ(wait_for_end(ws, one->id).status, status::kDone);
  EXPECT_EQ(wait_for_end(ws, other->id).status, status::kDone);
  // Once both group jobs ended, the registry accepts a full run again.
  auto later = start(ws, request(video.id()));
  ASSERT_TRUE(later) << "a full run starts once the others ended: " << later.error().message;
  wait_for_end(ws, later->id);
}

// ---- full runs -------------------------------------------------------------------------------------

TEST_F(VideoJobsTest, AFullRunThenReuseThenAChangedGroup) {
  WorkspaceFixture ws;
  VideoProject video = styled(ws);
  std::vector<std::string> shots;
  for (int i = 0; i < 7; ++i) shots.push_back(video.shot(i, std::nullopt));

  const JobEntry done = run(ws, request(video.id()));
  EXPECT_EQ(done.status, status::kDone);
  EXPECT_EQ(done.total, 2);
  EXPECT_EQ(done.done, 2);
  EXPECT_EQ(done.failed, 0);
  // Results are keyed by group index as text, and a successful entry's image_url carries the
  // segment's storage key.
  ASSERT_EQ(done.results.size(), 2u);
  const Row g0 = row_of(ws, video.id(), 0);
  const Row g1 = row_of(ws, video.id(), 1);
  for (const Row* row : {&g0, &g1}) {
    EXPECT_EQ(row->status, "done");
    EXPECT_TRUE(fs::is_regular_file(ws.storage() / row->storage_key)) << row->storage_key;
  }
  EXPECT_EQ(done.results.at("0").status, "ok");
  EXPECT_EQ(done.results.at("1").image_url, g1.storage_key);
  EXPECT_EQ(submissions(), 2u);

  // Nothing changed: nothing is sent and the job ends done at once with the kept rows.
  cloud_->clear_requests();
  const JobEntry reused = run(ws, request(video.id()));
  EXPECT_EQ(reused.status, status::kDone);
  EXPECT_EQ(reused.total, 2);
  EXPECT_EQ(reused.done, 2);
  // A run that reuses every segment records no results yet reports done equal to total.
  EXPECT_TRUE(reused.results.empty());
  EXPECT_EQ(submissions(), 0u);

  // The second group's text changes: a new row for it, its old file gone after the run.
  ws.exec("UPDATE shots SET content = '新的画面' WHERE id = '" + shots[6] + "'");
  const JobEntry changed = run(ws, request(video.id()));
  EXPECT_EQ(changed.status, status::kDone);
  EXPECT_EQ(changed.total, 2);
  EXPECT_EQ(changed.done, 2);
  EXPECT_EQ(submissions(), 1u);
  const Row n0 = row_of(ws, video.id(), 0);
  const Row n1 = row_of(ws, video.id(), 1);
  EXPECT_EQ(n0.id, g0.id);
  EXPECT_EQ(n0.storage_key, g0.storage_key);
  EXPECT_NE(n1.id, g1.id);
  EXPECT_EQ(n1.status, "done");
  EXPECT_FALSE(fs::exists(ws.storage() / g1.storage_key));
  // After the run only the two current files are left; the replaced file of group 1 was deleted.
  EXPECT_EQ(mp4_files(ws.storage()), (std::set<std::string>{n0.storage_key, n1.storage_key}));
}

TEST_F(VideoJobsTest, FailedSegmentsAreRecordedAndTheOthersGoOn) {
  WorkspaceFixture ws;
  VideoProject video = styled(ws);
  for (int i = 0; i < 10; ++i) video.shot(i, std::nullopt);
  // The text matches only group 1's prompt, as the assertions on both groups show.
  fail_prompts_containing("镜头画面 7", "内容审核未通过");

  const JobEntry job = run(ws, request(video.id()));
  EXPECT_EQ(job.status, status::kDone);
  EXPECT_EQ(job.done, 1);
  EXPECT_EQ(job.failed, 1);
  EXPECT_EQ(job.results.at("1").status, "error");
  EXPECT_EQ(job.results.at("1").error, "内容审核未通过");
  EXPECT_EQ(row_of(ws, video.id(), 1).status, "failed");
  EXPECT_EQ(row_of(ws, video.id(), 1).error, "内容审核未通过");
  EXPECT_EQ(row_of(ws, video.id(), 0).status, "done");

  // Every segment failing ends the job failed, with no error of its own.
  fail_prompts_containing("镜头画面", "内容审核未通过");
  ws.exec("DELETE FROM video_segments");
  const JobEntry all = run(ws, request(video.id()));
  EXPECT_EQ(all.status, status::kFailed);
  EXPECT_EQ(all.done, 0);
  EXPECT_EQ(all.failed, 2);
  // With all segments failed, the job fails without an error of its own; each segment's error
  // stays with its result.
  EXPECT_FALSE(all.error);
}

// ---- regenerations --------------------------------------------------------------------------------

TEST_F(VideoJobsTest, ARegenerationReplacesRestoresOrMarksFailed) {
  WorkspaceFixture ws;
  VideoProject video = styled(ws);
  SegmentSelection group1;
  ASSERT_NO_FATAL_FAILURE(generate_in_two_groups(ws, video, group1));
  // Kept so the later checks can prove the row id stays the same and the old file is removed.
  const Row before = row_of(ws, video.id(), 1);

  // Success: same row, new file, the replaced one removed.
  const JobEntry replaced = run(ws, request(video.id(), group1));
  EXPECT_EQ(replaced.status, status::kDone);
  EXPECT_EQ(replaced.group_index, 1);
  const Row after = row_of(ws, video.id(), 1);
  EXPECT_EQ(after.id, before.id);
  EXPECT_EQ(after.status, "done");
  EXPECT_NE(after.storage_key, before.storage_key);
  EXPECT_FALSE(fs::exists(ws.storage() / before.storage_key));
  EXPECT_TRUE(fs::exists(ws.storage() / after.storage_key));

  // Failure with the earlier file on disk: the row comes back as it was, with the new error.
  const std::string task_before = ws.text("SELECT cloud_task_id FROM video_segments WHERE id = '" + after.id + "'");
  // Makes every later regeneration of group 1 fail.
  fail_prompts_containing("镜头画面 6", "内容审核未通过");
  const JobEntry restored = run(ws, request(video.id(), group1));
  EXPECT_EQ(restored.status, status::kFailed);
  EXPECT_EQ(restored.total, 1);
  EXPECT_EQ(restored.done, 0);
  EXPECT_EQ(restored.results.at("1").error, "内容审核未通过");
  const Row kept = row_of(ws, video.id(), 1);
  EXPECT_EQ(kept.id, after.id);
  // The earlier file is still on disk, so the row goes back to done with its key while recording
  // the new error.
  EXPECT_EQ(kept.status, "done");
  EXPECT_EQ(kept.storage_key, after.storage_key);
  EXPECT_EQ(kept.error, "内容审核未通过");
  EXPECT_EQ(ws.text("SELECT cloud_task_id FROM video_segments WHERE id = '" + after.id + "'"), task_before);
  EXPECT_TRUE(fs::exists(ws.storage() / after.storage_key));

  // The same failure with the file gone: marked failed, the key kept.
  fs::remove(ws.storage() / after.storage_key);
  const JobEntry marked = run(ws, request(video.id(), group1));
  EXPECT_EQ(marked.status, status::kFailed);
  const Row failed = row_of(ws, video.id(), 1);
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.storage_key, after.storage_key);
  EXPECT_EQ(failed.error, "内容审核未通过");

  // A group without a row runs under a new row, marked failed on failure.
  ws.exec("DELETE FROM video_segments WHERE group_index = 1");
  const JobEntry fresh = run(ws, request(video.id(), group1));
  EXPECT_EQ(fresh.status, status::kFailed);
  EXPECT_EQ(row_of(ws, video.id(), 1).status, "failed");
  EXPECT_EQ(row_of(ws, video.id(), 1).storage_key, "<null>");
}

// The earlier file counts only as a regular file of the storage folder reached without a link: a
// FIFO, a link to a device or a link out of the folder at its key is no file to restore onto.
TEST_F(VideoJobsTest, ARegenerationRestoresOnlyOntoARegularStoredFile) {
  WorkspaceFixture ws;
  VideoProject video = styled(ws);
  SegmentSelection group1;
  ASSERT_NO_FATAL_FAILURE(generate_in_two_groups(ws, video, group1));
  const Row done = row_of(ws, video.id(), 1);
  ASSERT_EQ(done.status, "done");
  const fs::path at = ws.storage() / done.storage_key;
  // A real copy two folders above storage, so the link that leaves the folder points at a valid
  // video.
  const fs::path outside = ws.storage().parent_path().parent_path() / "outside.mp4";
  fs::copy_file(at, outside);
  fail_prompts_containing("镜头画面 6", "内容审核未通过");

  struct Planted {
    const char* what;
    void (*plant)(const fs::path& at, const fs::path& outside);
  };
  // Each plant is a captureless lambda so it fits the function pointer; an ASSERT inside it
  // returns only from the lambda.
  const Planted planted[] = {
      {"a FIFO", [](const fs::path& to, const fs::path&) { ASSERT_EQ(::mkfifo(to.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const fs::path& to, const fs::path&) { fs::create_symlink("/dev/zero", to); }},
      {"a link out of the folder", [](const fs::path& to, const fs::path& file) { fs::create_symlink(file, to); }},
  };
  for (const Planted& p : planted) {
    SCOPED_TRACE(p.what);
    // The previous round left the row failed, so each case starts again from a done row with no
    // error.
    ws.exec("UPDATE video_segments SET status = 'done', error = NULL WHERE id = '" + done.id + "'");
    std::error_code ignored;
    // The error_code form keeps the first round, and any missing path, from throwing.
    fs::remove(at, ignored);
    p.plant(at, outside);
    const JobEntry marked = run(ws, request(video.id(), group1));
    EXPECT_EQ(marked.status, status::kFailed);
    const Row failed = row_of(ws, video.id(), 1);
    EXPECT_EQ(failed.status, "failed");
    EXPECT_EQ(failed.storage_key, done.storage_key);
    EXPECT_EQ(failed.error, "内容审核未通过");
  }
  // Removes the last plant and the outside copy, which lies beyond the storage folder.
  std::error_code ignored;
  fs::remove(at, ignored);
  fs::remove(outside, ignored);
}

// ---- the login, the task, the limit -------------------------------------------------------------

TEST_F(VideoJobsTest, ManyRefusedSegmentsShareOneRenewal) {
  WorkspaceFixture ws;
  VideoProject video = styled(ws);
  // Twenty shots in groups of five make four segments.
  for (int i = 0; i < 20; ++i) video.shot(i, std::nullopt);
  // The service refuses the start token everywhere; the renewed one passes.
  cloud_->add_fault(
      {{"path", "*"}, {"status", 401}, {"body", R"({"code":"invalid_token"})"}, {"tokens", {tokens_.access_token}}});

  const JobEntry job = run(ws, request(video.id()));
  EXPECT_EQ(job.status, status::kDone);
  EXPECT_EQ(job.done, 4);
  std::size_t renewals = 0;
  for (const json& r : cloud_->requests())
    if (r["path"] == "/auth/refresh") ++renewals;
  // All four refused segments share a single renewal rather than each renewing on its own.
  EXPECT_EQ(renewals, 1u);

  // Without a refresh token the refusal is the segments' answer.
  ws.exec("DELETE FROM video_segments");
  VideoJobRequest r = request(video.id());
  r.refresh_token.reset();
  const JobEntry refused = run(ws, r);
  EXPECT_EQ(refused.status, status::kFailed);
  EXPECT_EQ(refused.failed, 4);
  EXPECT_EQ(refused.results.at("0").status, "error");
}

TEST_F(VideoJobsTest, ASegmentTaskThatThrowsEndsItsRowFailed) {
  WorkspaceFixture ws;
  VideoProject video = styled(ws);
  for (int i = 0; i < 7; ++i) video.shot(i, std::nullopt);
  // A first full run creates the rows and lets them end before the task is driven by hand.
  auto started = start(ws, request(video.id()));
  ASSERT_TRUE(started);
  wait_for_end(ws, started->id);

  // The job's task itself, with a generator that throws for the second group.
  ws.exec("UPDATE shots SET content = content || '!'");
  // Registers a full (no group) job for the project with a total of 2; value() throws if the
  // registry refuses it.
  JobEntry entry = ws.core().jobs().begin_video_job(video.id(), 2, std::nullopt).value();
  VideoJobInput input{
      .job_id = entry.id,
      .segment = SegmentJobContext{.pool = ws.workspace().pool,
                                   .storage_dir = ws.storage(),
                                   .project_id = video.id(),
                                   .ratio = "16:9",
                                   .token = tokens_.access_token,
                                   .settings = models::VideoSettings{.style_prompt = "水彩"},
                                   .timing = models::VideoPollTiming::in_units(settings_.video_poll_unit),
                                   .base = cloud_->base_url(),
                                   .auth = std::make_shared<AuthSession>(tokens_.refresh_token)},
      .generate = [](const SegmentJobContext& job, std::span<const StoryboardShot> board, std::string_view id,
                     const SegmentPlan& plan) -> Result<std::string> {
        // Only group 1 throws; every other group goes through the real generator.
        if (plan.group_index == 1) throw std::runtime_error("boom");
        return generate_segment_video(job, board, id, plan);
      },
  };
  // Runs the job's task directly, drawing on the same segment permit line the normal start uses.
  run_video_job_task(ws.core().tasks(), ws.core().jobs(), ws.core().permit_lines().video_segments, std::move(input));
  const JobEntry job = wait_for_end(ws, entry.id);
  EXPECT_EQ(job.status, status::kDone);
  EXPECT_EQ(job.done, 1);
  EXPECT_EQ(job.failed, 1);
  // The thrown group leaves no result entry; its outcome shows only in the failed count and its
  // row.
  EXPECT_FALSE(job.results.contains("1"));
  EXPECT_EQ(row_of(ws, video.id(), 1).status, "failed");
  EXPECT_EQ(row_of(ws, video.id(), 1).error, "任务意外中断，请重试");
  // No row is left in an in-flight state after a throw.
  EXPECT_EQ(ws.count("SELECT COUNT(*) FROM video_segments WHERE status IN ('pending', 'queued', 'processing')"), 0);
}

TEST_F(VideoJobsTest, TwentySegmentsOverTwoProjectsRunTenAtATime) {
  WorkspaceFixture first;
  WorkspaceFixture second(first);
  VideoProject a = styled(first);
  VideoProject b = styled(second);
  // Fifty shots in groups of five make ten segments per project, twenty in all.
  for (int i = 0; i < 50; ++i) a.shot(i, std::nullopt);
  for (int i = 0; i < 50; ++i) b.shot(i, std::nullopt);
  // Each task takes a few polls, so the segments overlap.
  cloud_->control("POST", "/__control/videos/scripts",
                  {{"polls", json::array({"processing", "processing", "completed"})}});

  auto ja = start(first, request(a.id()));
  auto jb = start(second, request(b.id()));
  ASSERT_TRUE(ja && jb);
  const JobEntry ea = wait_for_end(first, ja->id);
  const JobEntry eb = wait_for_end(second, jb->id);
  EXPECT_EQ(ea.done, 10);
  EXPECT_EQ(eb.done, 10);
  // The peak is the largest number of tasks running at once at cloud_; ten across both projects
  // shows one limit shared by both.
  EXPECT_EQ(cloud_->control("GET", "/__control/videos", {})["peak"], 10);
  const PermitLine& permits = first.core().permit_lines().video_segments;
  // After both jobs end, every permit has been returned and nobody is still waiting.
  EXPECT_EQ(permits.held(), 0u);
  EXPECT_EQ(permits.waiting(), 0u);
}

// ---- the start-up reset ----------------------------------------------------------------------------

TEST_F(VideoJobsTest, StartUpEndsSegmentsCutOffByAnExit) {
  WorkspaceFixture ws;
  // A plain project without a style, since the reset only touches segment rows.
  VideoProject video(ws);
  // One row per state, each with its own group index and a key k<i>.mp4; "stale" is no state the
  // reset changes.
  const std::vector<std::string> states = {"pending", "queued", "processing", "done", "failed", "stale"};
  for (std::size_t i = 0; i < states.size(); ++i)
    ws.exec("INSERT INTO video_segments (id, project_id, group_index, shot_ids, status, storage_key) VALUES ('s" +
            std::to_string(i) + "', '" + video.id() + "', " + std::to_string(i) + ", '[]', '" + states[i] + "', 'k" +
            std::to_string(i) + ".mp4')");
  ASSERT_TRUE(reset_interrupted_segments(*ws.workspace().pool));
  for (std::size_t i = 0; i < states.size(); ++i) {
    SCOPED_TRACE(states[i]);
    const std::string id = "s" + std::to_string(i);
    // The first three states (pending, queued, processing) are the cut-off ones: they become
    // failed with the interruption error; all others keep status and error, and every row keeps
    // its key.
    const bool cut_off = i < 3;
    EXPECT_EQ(ws.text("SELECT status FROM video_segments WHERE id = '" + id + "'"), cut_off ? "failed" : states[i]);
    EXPECT_EQ(ws.text("SELECT error FROM video_segments WHERE id = '" + id + "'"),
              cut_off ? "任务意外中断，请重试" : "<null>");
    EXPECT_EQ(ws.text("SELECT storage_key FROM video_segments WHERE id = '" + id + "'"),
              "k" + std::to_string(i) + ".mp4");
  }
}

}  // namespace
}  // namespace drawlark
