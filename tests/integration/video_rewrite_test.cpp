// The act rewrite on a real workspace database and storage folder, with the language model of the
// cloud stand-in (scripted, and held while the test edits the act): rewrite_video_act's checks and
// their order, the snapshot of a whole act, the registry's conflicts, the snapshot compare at save
// time, the answer's checks end to end, and the removal of image files nobody references.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

#include "base/uuid_text.h"
#include "services/runtime/jobs.h"
#include "services/video/video_rewrite.h"
#include "services/video/video_rewrite_db.h"
#include "support/standin_process.h"
#include "support/workspace_fixture.h"

namespace drawlark::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Error text on the failed group-4 segment that act_of_seven creates and on most other segments
// here. A segment whose latest attempt failed with this text qualifies for a rewrite.
constexpr const char* kReviewError = "OutputVideoSensitiveContentDetected";
// Job error expected when the act's snapshot no longer matches the database at save time. The edit
// test expects it in every case except the one marked saved.
constexpr const char* kChanged = "改写期间本幕脚本或角色选择已变化，已保留最新内容，请重新操作";
// Refusal expected while a video job still covers the act's groups, or while another rewrite of
// the same project is running.
constexpr const char* kBusy = "本幕或批量任务正在进行，请完成后再改写";
// Refusal expected when the newest segment row for the group is not a failed attempt for exactly
// those shots with a sensitive-content error.
constexpr const char* kNotRewritable = "仅最近一次生成因敏感信息未通过内容审核的分段支持此操作";

// Wraps text in single quotes for the SQL built below without escaping anything, so callers only
// pass text that contains no single quote.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

// The stored shot_ids text of a group.
std::string ids_json(const std::vector<std::string>& ids) { return json(ids).dump(); }

// A valid answer for n shots; shot 1's scene is `first_scene`.
std::string valid_answer(std::size_t n, const std::string& first_scene = "卧室｜夜晚") {
  // Shots are numbered 1 to n. Mood and visual are padded with spaces, so tests can check that
  // saved values are trimmed (" 安静 " becomes "安静", " 新画面1 " becomes "新画面1"). Shot 1 carries only a
  // sound effect, and the later shots carry only dialogue text.
  json shots = json::array();
  for (std::size_t i = 1; i <= n; ++i)
    shots.push_back({{"shot_no", i},
                     {"scene", i == 1 ? first_scene : "走廊｜夜晚"},
                     {"mood", " 安静 "},
                     {"shot_size", "中景 (Medium Shot)"},
                     {"camera", "固定镜头 (Static Shot)"},
                     {"visual", " 新画面" + std::to_string(i) + " "},
                     {"audio", {{"sfx", i == 1 ? "脚步声" : ""}, {"dialogue", i == 1 ? "" : "BGM：钢琴"}}}});
  // The whole answer is one object with a "shots" array, serialised to the text the model is
  // scripted to return.
  return json{{"shots", shots}}.dump();
}

// Each test builds a new fixture, so it gets its own workspace database and storage folder in ws_.
// The cloud process is shared through SharedStandinTest, and its recorded requests and scripted
// answers are what chats(), script() and release() act on.
class VideoRewrite : public SharedStandinTest {
 protected:
  void SetUp() override {
    SharedStandinTest::SetUp();
    // The access token of the default user is sent as the bearer token; the whole-act test checks
    // the authorization header against it.
    token_ = cloud_->issue_tokens(StandinProcess::kDefaultUserId).access_token;
    // Model requests go to the cloud process's base URL with a 60-second timeout.
    chat_ = ChatSettings{cloud_->base_url(), std::chrono::seconds(60)};
  }

  // The fixed 2020 updated_at lets a test see that a successful save bumps the project's
  // timestamp, and state_of includes it so a failed save that touched it would show.
  std::string project(const std::string& type = "video") {
    const std::string id = Uuid::random_v4().str();
    ws_.exec("INSERT INTO projects (id, name, script, type, updated_at) VALUES ('" + id + "', 'P', 's', '" + type +
             "', '2020-01-01T00:00:00Z')");
    return id;
  }
  // With act set to nullopt, act_index is stored as NULL, which makes the shot's group its own
  // act. Content is "原画面" followed by the index, and the model's default rewrite echoes this text.
  std::string shot(const std::string& p, int index, std::optional<int> act, const std::string& scene = "客厅｜夜晚") {
    const std::string id = Uuid::random_v4().str();
    ws_.exec(
        "INSERT INTO shots (id, project_id, \"index\", content, act_index, act_scene, act_mood, shot_size, "
        "camera, audio, updated_at) VALUES ('" +
        id + "', '" + p + "', " + std::to_string(index) + ", '原画面" + std::to_string(index) + "', " +
        (act ? std::to_string(*act) : "NULL") + ", " + quoted(scene) +
        ", '紧张', '中景', '固定', '小明：你好', '2020-01-01T00:00:00.000Z')");
    return id;
  }
  // Records one video-generation attempt for a group. created_at orders the attempts, and only the
  // newest row for a group decides whether it can be rewritten, so newer rows get later
  // timestamps.
  void segment(const std::string& p, int group, const std::vector<std::string>& ids, const std::string& status,
               const std::optional<std::string>& error, const std::string& created_at = "2024-01-01T00:00:00Z") {
    ws_.exec("INSERT INTO video_segments (id, project_id, group_index, shot_ids, status, error, created_at) VALUES ('" +
             Uuid::random_v4().str() + "', '" + p + "', " + std::to_string(group) + ", " + quoted(ids_json(ids)) +
             ", " + quoted(status) + ", " + (error ? quoted(*error) : "NULL") + ", " + quoted(created_at) + ")");
  }
  // Adds an image row for a shot that points at a storage key, without selecting it.
  std::string image(const std::string& shot_id, const std::string& key) {
    const std::string id = Uuid::random_v4().str();
    ws_.exec("INSERT INTO shot_images (id, shot_id, storage_key, created_at) VALUES ('" + id + "', '" + shot_id +
             "', '" + key + "', '2024-01-01T00:00:00Z')");
    return id;
  }

  // Acts 0, 1 and 2 of one shot each (groups 0 to 2), act 3 of seven shots (groups 3 and 4) and act
  // 4 of one shot (group 5). Answers act 3's shots; the others go to `others`.
  std::vector<std::string> act_of_seven(const std::string& p, std::vector<std::string>* others = nullptr) {
    std::vector<std::string> act;
    int index = 0;
    // Acts 0 to 2 get one shot each, indexes 0 to 2, reported to others as others[0] to others[2].
    for (int a = 0; a < 3; ++a) {
      const std::string id = shot(p, index++, a);
      if (others) others->push_back(id);
    }
    for (int i = 0; i < 7; ++i) act.push_back(shot(p, index++, 3, i == 0 ? "客厅｜次日黎明" : "客厅｜夜晚"));
    // The single act-4 shot ends up as others.back() (others[3]) and forms group 5.
    const std::string last = shot(p, index++, 4);
    if (others) others->push_back(last);
    // The failed segment carries kReviewError, so group 4 qualifies until a newer row is added.
    segment(p, 4, {act[5], act[6]}, "failed", kReviewError);
    return act;
  }

  JobRegistry& jobs() { return ws_.core().jobs(); }
  // Starts the job the same way the command does, without the command's argument checks, and
  // returns the registered entry or the refusal.
  Result<JobEntry> start(const std::string& p, std::int64_t group, const std::vector<std::string>& ids) {
    return start_rewrite_job(ws_.core().job_runtime(), ws_.workspace(), p, group, ids, token_, chat_);
  }
  // Waits for the job to leave pending and running, then answers it.
  JobEntry finished(const std::string& job_id) {
    // Polls up to 6000 times at 10 ms, about 60 seconds, matching the chat timeout.
    for (int i = 0; i < 6000 && jobs().job_is_active(job_id); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(jobs().job_is_active(job_id)) << "the rewrite never ended";
    // Dereferences find_job, so the job must still be in the registry after it ends.
    return *jobs().find_job(job_id);
  }
  // Queues a scripted model answer for the chat path. With hold set, the cloud keeps the request
  // open until release(), which lets a test edit the database while the job waits for the model.
  void script(const std::string& content, bool hold = false) {
    cloud_->control("POST", "/__control/llm/scripts",
                    json{{"content", content}, {"hold", hold}, {"path", "/llm/chat"}});
  }
  // Waits until the stand-in holds one model request.
  void wait_held() {
    // Same 60-second polling as finished(). Once one request is held, the job has already taken
    // its snapshot and is waiting for the model.
    for (int i = 0; i < 6000 && cloud_->control("GET", "/__control/llm")["held"] != 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(cloud_->control("GET", "/__control/llm")["held"], 1);
  }
  void release() { cloud_->control("POST", "/__control/llm/release"); }
  // Keeps only the recorded requests to the model path. An empty result proves the model was never
  // asked.
  std::vector<json> chats() {
    std::vector<json> found;
    for (const json& r : cloud_->requests())
      if (r["path"] == "/llm/chat") found.push_back(r);
    return found;
  }
  // Every column of the project's shots and the rows hanging on them, to see that nothing changed.
  std::string state_of(const std::string& p) {
    return ws_.text(
               "SELECT group_concat(x, '|') FROM (SELECT json_array(s.id, s.\"index\", s.content, s.status, "
               "s.act_index, s.act_scene, s.act_mood, s.shot_size, s.camera, s.audio, s.selected_image_id, "
               "s.updated_at, (SELECT count(*) FROM shot_images WHERE shot_id = s.id), "
               "(SELECT count(*) FROM shot_characters WHERE shot_id = s.id)) AS x FROM shots s WHERE "
               "s.project_id = '" +
               p + "' ORDER BY s.\"index\") ") +
           ws_.text("SELECT updated_at FROM projects WHERE id = '" + p + "'");
  }

  // Workspace database and storage folder for this test.
  WorkspaceFixture ws_;
  // Bearer token passed to every rewrite.
  std::string token_;
  // Model endpoint and timeout passed to every rewrite.
  ChatSettings chat_;
};

// ---- the command's checks --------------------------------------------------------------------

TEST_F(VideoRewrite, TheCommandRefusesInItsOrderAndRegistersNothing) {
  // The comic project is used to check that only video projects can be rewritten.
  const std::string p = project();
  const std::vector<std::string> act = act_of_seven(p);
  const std::string comic = project("comic");
  // A valid token for the workspace's user, so every case after the first two gets past the login
  // check.
  const std::string user = token_for(ws_.workspace().user_id.str());
  const json group4 = {act[5], act[6]};
  const json reversed = {act[6], act[5]};
  // The cases run in order, and their arrange SQL adds up. Row 'n1' is inserted by the first
  // newer-attempt case and then edited by the next four, before every segment row is deleted. The
  // first case has no token and an unknown project, so the login check must come before the
  // project check. A token of spaces, including an ideographic space, counts as missing.
  struct Case {
    const char* why;
    std::string arrange;  // SQL run before the call
    json args;
    std::string message, code;
  } cases[] = {
      {"no token, before the unknown project",
       "",
       {{"projectId", "missing"}, {"groupIndex", 4}, {"shotIds", group4}},
       "请先登录后改写脚本",
       "unauthorized"},
      {"a token of spaces",
       "",
       {{"projectId", "missing"}, {"groupIndex", 4}, {"shotIds", group4}, {"token", " \u3000 "}},
       "请先登录后改写脚本",
       "unauthorized"},
      {"an unknown project",
       "",
       {{"projectId", "missing"}, {"groupIndex", 4}, {"shotIds", group4}, {"token", user}},
       "仅视频项目支持改写本幕脚本",
       "error"},
      {"a comic project",
       "",
       {{"projectId", comic}, {"groupIndex", 0}, {"shotIds", json::array()}, {"token", user}},
       "仅视频项目支持改写本幕脚本",
       "error"},
      {"shot ids in another order",
       "",
       {{"projectId", p}, {"groupIndex", 4}, {"shotIds", reversed}, {"token", user}},
       "本幕镜头已变化，请刷新视频分段后再试",
       "error"},
      {"no shot ids",
       "",
       {{"projectId", p}, {"groupIndex", 4}, {"shotIds", json::array()}, {"token", user}},
       "本幕镜头已变化，请刷新视频分段后再试",
       "error"},
      {"a negative group",
       "",
       {{"projectId", p}, {"groupIndex", -1}, {"shotIds", group4}, {"token", user}},
       "本幕镜头已变化，请刷新视频分段后再试",
       "error"},
      {"a group past the plan",
       "",
       {{"projectId", p}, {"groupIndex", 6}, {"shotIds", group4}, {"token", user}},
       "本幕镜头已变化，请刷新视频分段后再试",
       "error"},
      {"a newer pending attempt behind the failed one",
       "INSERT INTO video_segments (id, project_id, group_index, shot_ids, status, created_at) VALUES ('n1', '" + p +
           "', 4, '" + ids_json({act[5], act[6]}) + "', 'pending', '2025-01-01T00:00:00Z')",
       {{"projectId", p}, {"groupIndex", 4}, {"shotIds", group4}, {"token", user}},
       kNotRewritable,
       "error"},
      {"a newer attempt that timed out",
       "UPDATE video_segments SET status = 'failed', error = '视频生成超时，请稍后重试' WHERE id = 'n1'",
       {{"projectId", p}, {"groupIndex", 4}, {"shotIds", group4}, {"token", user}},
       kNotRewritable,
       "error"},
      {"a newer failed attempt without an error",
       "UPDATE video_segments SET error = NULL WHERE id = 'n1'",
       {{"projectId", p}, {"groupIndex", 4}, {"shotIds", group4}, {"token", user}},
       kNotRewritable,
       "error"},
      {"a newer processing attempt with a review error",
       "UPDATE video_segments SET status = 'processing', error = 'sensitive information' WHERE id = 'n1'",
       {{"projectId", p}, {"groupIndex", 4}, {"shotIds", group4}, {"token", user}},
       kNotRewritable,
       "error"},
      {"a newer attempt for other shots",
       "UPDATE video_segments SET status = 'failed', shot_ids = '" + ids_json({act[5]}) + "' WHERE id = 'n1'",
       {{"projectId", p}, {"groupIndex", 4}, {"shotIds", group4}, {"token", user}},
       kNotRewritable,
       "error"},
      {"no segment row at all",
       "DELETE FROM video_segments WHERE project_id = '" + p + "'",
       {{"projectId", p}, {"groupIndex", 4}, {"shotIds", group4}, {"token", user}},
       kNotRewritable,
       "error"},
  };
  // Each case must fail with its message and code and leave the project's shots untouched.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Runs the case's own change before the baseline is taken, so only the call itself is
    // compared.
    if (!c.arrange.empty()) ws_.exec(c.arrange);
    const std::string before = state_of(p);
    auto result = ws_.call("rewrite_video_act", c.args);
    // app_error() is checked for null first, because the assertions below dereference it.
    ASSERT_NE(result.app_error(), nullptr) << describe(result);
    EXPECT_EQ(result.app_error()->message, c.message);
    EXPECT_EQ(error_code_text(result.app_error()->code), c.code);
    EXPECT_EQ(state_of(p), before);
  }
  // No refusal may leave a registered job behind or reach the model.
  EXPECT_TRUE(jobs().active_jobs(p).empty());
  EXPECT_TRUE(chats().empty());
}

// Each case adds a newer row for group 4 and calls snapshot_rewrite_act directly. It shows that
// the error match ignores letter case, that several wordings qualify, and that a done row carrying
// the error also qualifies.
TEST_F(VideoRewrite, ReviewRefusalsQualifyInAnyCaseAndADoneRowWithOneToo) {
  const std::string p = project();
  const std::vector<std::string> act = act_of_seven(p);
  const std::vector<std::string> group4 = {act[5], act[6]};
  struct Case {
    const char* status;
    const char* error;
  } cases[] = {
      {"failed", "Task failed: SENSITIVE INFORMATION detected"},
      {"failed", "outputVideoSensitiveContentDetected"},
      {"failed", "任务处理失败，请稍后重试；如持续失败，请联系客服并提供任务ID 1234"},
      {"failed", "生成的视频可能包含敏感信息"},
      {"done", kReviewError},
  };
  // n makes each row newer than the one before: seconds 00 to 04 of 2025-01-01. This only works
  // for fewer than ten cases.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    segment(p, 4, group4, c.status, c.error, "2025-01-01T00:00:0" + std::to_string(n++) + "Z");
    // The snapshot applies the segment rule itself, so it is what the command and the job both
    // depend on.
    auto snapshot = snapshot_rewrite_act(*ws_.workspace().pool, p, 4, group4);
    EXPECT_TRUE(snapshot) << snapshot.error().message;
  }
}

// ---- the snapshot and the run ----------------------------------------------------------------

TEST_F(VideoRewrite, AnActOfSevenOverGroupsThreeAndFourIsRewrittenWhole) {
  const std::string p = project();
  std::vector<std::string> others;
  const std::vector<std::string> act = act_of_seven(p, &others);
  // store() writes a file into the storage folder and returns its key.
  const std::string key = ws_.store("act image");
  const std::string picture = image(act[0], key);
  // Selecting the image lets the test see selected_image_id cleared on act[0] after the save.
  ws_.exec("UPDATE shots SET selected_image_id = '" + picture + "' WHERE id = '" + act[0] + "'");
  // A character bound to act[3] must be unbound by the rewrite.
  ws_.bind_character(act[3], ws_.add_character("小明"));
  // others[0] is act 0's shot and others[3] is act 4's shot. Their text and timestamps must
  // survive the rewrite unchanged.
  const std::string others_before = ws_.text("SELECT group_concat(content || updated_at) FROM shots WHERE id IN ('" +
                                             others[0] + "', '" + others[3] + "')");
  // Segment rows are captured to show that a rewrite leaves them untouched.
  const std::string segments_before = ws_.text("SELECT group_concat(id || status || error) FROM video_segments");

  // The request names group 4 only, but the entry covers the whole of act 3: seven shots, groups 3
  // and 4, and every shot id in index order.
  auto entry = start(p, 4, {act[5], act[6]});
  ASSERT_TRUE(entry) << entry.error().message;
  EXPECT_EQ(entry->type, "video_rewrite");
  EXPECT_EQ(entry->total, 7);
  EXPECT_EQ(entry->group_index, 4);
  EXPECT_EQ(entry->target_groups, (std::vector<std::int64_t>{3, 4}));
  EXPECT_EQ(entry->target_shot_ids, act);
  // No answer is scripted, so the cloud's default model reply is used.
  const JobEntry job = finished(entry->id);
  ASSERT_EQ(job.status, "done") << job.error.value_or("");
  EXPECT_EQ(job.done, 7);

  // The stand-in's model rewrote every block it was sent, keeping scene and mood.
  for (std::size_t i = 0; i < act.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ws_.text("SELECT content || '|' || status || '|' || act_scene || '|' || shot_size || '|' || audio || "
                       "'|' || ifnull(selected_image_id, 'none') FROM shots WHERE id = '" +
                       act[i] + "'"),
              "（改写）原画面" + std::to_string(i + 3) + "|pending|" + (i == 0 ? "客厅｜次日黎明" : "客厅｜夜晚") +
                  "|中景 (Medium Shot)|旁白：（改写）原画面" + std::to_string(i + 3) + "|none");
  }
  // The act's images and bindings were the only ones in this workspace, so both tables end up
  // empty.
  EXPECT_EQ(ws_.count("SELECT count(*) FROM shot_images"), 0);
  EXPECT_EQ(ws_.count("SELECT count(*) FROM shot_characters"), 0);
  // The image file had no other reference, so the save deleted it from storage.
  EXPECT_FALSE(fs::exists(ws_.storage() / key));
  EXPECT_EQ(ws_.text("SELECT group_concat(content || updated_at) FROM shots WHERE id IN ('" + others[0] + "', '" +
                     others[3] + "')"),
            others_before);
  EXPECT_EQ(ws_.text("SELECT group_concat(id || status || error) FROM video_segments"), segments_before);
  // A successful save moves the project's updated_at past its 2020 value.
  EXPECT_NE(ws_.text("SELECT updated_at FROM projects WHERE id = '" + p + "'"), "2020-01-01T00:00:00Z");

  // Exactly one model call is made for the whole act. The system message is the rewrite
  // instruction, and the user message starts with the shot count of 7 and shot 1's block with its
  // scene.
  const auto sent = chats();
  ASSERT_EQ(sent.size(), 1u);
  const json body = json::parse(sent[0]["body"].get<std::string>());
  EXPECT_EQ(body["messages"][0]["content"], std::string(rewrite_instruction()));
  EXPECT_TRUE(body["messages"][1]["content"].get<std::string>().starts_with(
      "请改写以下这一幕，必须返回 7 个镜头，镜号和顺序均保持不变。\n\n【第1镜】\n场景：客厅｜次日黎明\n"));
  EXPECT_EQ(body["temperature"], 0.5);
  EXPECT_EQ(body["response_format"], "json_object");
  EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer " + token_);
}

// Six shots have no act, and group 1 holds only ids[5]. The snapshot's act is that one shot in
// group 1, while order still lists all six shots of the project.
TEST_F(VideoRewrite, AGroupWithoutAnActIsItsOwnAct) {
  const std::string p = project();
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(shot(p, i, std::nullopt));
  segment(p, 1, {ids[5]}, "failed", kReviewError);
  auto snapshot = snapshot_rewrite_act(*ws_.workspace().pool, p, 1, {ids[5]});
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  ASSERT_EQ(snapshot->act_shots.size(), 1u);
  EXPECT_EQ(snapshot->act_shots[0].id, ids[5]);
  EXPECT_EQ(snapshot->act_groups, (std::vector<std::int64_t>{1}));
  EXPECT_EQ(snapshot->order.size(), 6u);
}

// A failed segment for group 5 makes act 4 qualify on its own, so the other-act case below can
// only fail because a rewrite is busy.
TEST_F(VideoRewrite, TheRegistryKeepsConflictingWorkApart) {
  const std::string p = project();
  std::vector<std::string> others;
  const std::vector<std::string> act = act_of_seven(p, &others);
  const std::vector<std::string> group4 = {act[5], act[6]};
  segment(p, 5, {others.back()}, "failed", kReviewError);

  {
    SCOPED_TRACE("a video job of group 3");
    // While a video job with group 3 is open, rewriting act 3 is refused even though the request
    // names group 4.
    auto video = jobs().begin_video_job(p, 1, 3);
    ASSERT_TRUE(video);
    auto refused = start(p, 4, group4);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, kBusy);
    // Ends the video job so the next block starts with no active job.
    jobs().fail_job(video->id, "x");
  }
  {
    SCOPED_TRACE("a video job over all groups, group 4 unfinished, then finished");
    // A video job over all groups has finished group 3 but not group 4, so the act is still busy.
    auto video = jobs().begin_video_job(p, 6, std::nullopt);
    ASSERT_TRUE(video);
    jobs().record_segment_ok(video->id, 3, "k");
    auto refused = start(p, 4, group4);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, kBusy);
    // Once group 4 has an error recorded, none of the act's groups remains unfinished and the
    // rewrite is allowed.
    jobs().record_segment_error(video->id, 4, AppError::make("x", ErrorCode::Error).message);
    // The held answer keeps the first rewrite running while the next two requests are tried.
    script(valid_answer(7, "卧室｜次日黎明"), /*hold=*/true);
    auto allowed = start(p, 4, group4);
    ASSERT_TRUE(allowed) << allowed.error().message;
    wait_held();

    SCOPED_TRACE("a second rewrite of the same act, and of another act, while the first runs");
    auto same = start(p, 4, group4);
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error().message, kBusy);
    EXPECT_EQ(same.error().code, ErrorCode::Error);
    // A different act that qualifies on its own is refused as well, so a running rewrite blocks
    // every other rewrite of the project.
    auto other_act = start(p, 5, {others.back()});
    ASSERT_FALSE(other_act);
    EXPECT_EQ(other_act.error().message, kBusy);
    release();
    EXPECT_EQ(finished(allowed->id).status, "done");
    // Ends the video job only after the rewrite has finished.
    jobs().fail_job(video->id, "x");
  }
}

// ---- edits while the model works --------------------------------------------------------------

TEST_F(VideoRewrite, AnyEditOfTheSnapshotWhileTheModelWorksKeepsTheLatestContent) {
  // Only a text change to a shot outside the act lets the save go ahead. Every other change to the
  // snapshot fails the job with kChanged: an act shot's timestamp, its images or selection, its
  // bindings, the project's set or order of shots, or any shot's act.
  struct Case {
    const char* why;
    // Given the act's shots, a shot outside it and the act's first image: the edit.
    std::function<std::string(const std::vector<std::string>&, const std::string&, const std::string&)> edit;
    // True when the job must still save after the edit.
    bool saved;
  } cases[] = {
      {"an act shot's text",
       [](auto& act, auto&, auto&) { return "UPDATE shots SET content = 'x' WHERE id = '" + act[2] + "'"; }, false},
      {"only an act shot's updated_at",
       [](auto& act, auto&, auto&) { return "UPDATE shots SET updated_at = '2031-01-01' WHERE id = '" + act[6] + "'"; },
       false},
      {"an act shot's selected image",
       [](auto& act, auto&, auto& img) {
         return "UPDATE shots SET selected_image_id = '" + img + "' WHERE id = '" + act[0] + "'";
       },
       false},
      {"a new image of an act shot",
       [](auto& act, auto&, auto&) {
         return "INSERT INTO shot_images (id, shot_id, storage_key) VALUES ('new', '" + act[4] + "', 'k.png')";
       },
       false},
      {"an image's selection flag",
       [](auto&, auto&, auto& img) { return "UPDATE shot_images SET is_selected = 1 WHERE id = '" + img + "'"; },
       false},
      {"a character bound to an act shot",
       [](auto& act, auto&, auto&) {
         return "INSERT INTO shot_characters (shot_id, character_id) SELECT '" + act[1] +
                "', id FROM characters LIMIT 1";
       },
       false},
      {"a character unbound", [](auto&, auto&, auto&) { return std::string("DELETE FROM shot_characters"); }, false},
      {"a shot added to the project",
       [](auto&, auto& other, auto&) {
         return "INSERT INTO shots (id, project_id, \"index\", content) SELECT 'added', project_id, 99, 'n' FROM shots "
                "WHERE id = '" +
                other + "'";
       },
       false},
      {"a shot outside the act deleted",
       [](auto&, auto& other, auto&) { return "DELETE FROM shots WHERE id = '" + other + "'"; }, false},
      {"a shot outside the act reordered",
       [](auto&, auto& other, auto&) { return "UPDATE shots SET \"index\" = 50 WHERE id = '" + other + "'"; }, false},
      {"an act shot moved to another act",
       [](auto& act, auto&, auto&) { return "UPDATE shots SET act_index = 4 WHERE id = '" + act[6] + "'"; }, false},
      {"a shot outside the act moved between acts",
       [](auto&, auto& other, auto&) { return "UPDATE shots SET act_index = 1 WHERE id = '" + other + "'"; }, false},
      {"only the text of a shot outside the act",
       [](auto&, auto& other, auto&) {
         return "UPDATE shots SET content = '别处', updated_at = '2031-01-01' WHERE id = '" + other + "'";
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case gets a fresh project, because the failing cases leave their edits in place.
    const std::string p = project();
    std::vector<std::string> others;
    const std::vector<std::string> act = act_of_seven(p, &others);
    // The key and character name differ per case, so files and characters from earlier cases
    // cannot mix in.
    const std::string key = ws_.store(std::string("image of ") + c.why);
    const std::string img = image(act[0], key);
    ws_.bind_character(act[3], ws_.add_character(std::string("角色") + c.why));
    script(valid_answer(7, "卧室｜次日黎明"), /*hold=*/true);
    auto entry = start(p, 4, {act[5], act[6]});
    ASSERT_TRUE(entry) << entry.error().message;
    // The edit is made only after the model request is held, so it falls between the snapshot and
    // the save.
    wait_held();
    ws_.exec(c.edit(act, others[0], img));
    // The state is taken after the edit. A failed job must leave exactly this state.
    const std::string edited = state_of(p);
    release();
    const JobEntry job = finished(entry->id);
    // When saving goes ahead, act[1] holds shot 2's trimmed visual, and the act image's file is
    // deleted.
    if (c.saved) {
      EXPECT_EQ(job.status, "done") << job.error.value_or("");
      EXPECT_EQ(ws_.text("SELECT content FROM shots WHERE id = '" + act[1] + "'"), "新画面2");
      EXPECT_FALSE(fs::exists(ws_.storage() / key));
    } else {
      EXPECT_EQ(job.status, "failed");
      EXPECT_EQ(job.error, kChanged);
      EXPECT_EQ(state_of(p), edited) << "nothing written after the edit";
      EXPECT_TRUE(fs::exists(ws_.storage() / key));
    }
  }
}

// ---- the answer, the save and the files ---------------------------------------------------------

TEST_F(VideoRewrite, TheAnswerDecidesWhetherAnythingIsSaved) {
  // Each answer is scripted without hold and fed through the full job on a two-shot act.
  struct Case {
    const char* why;
    std::string answer;
    // An empty error means the answer must be saved.
    std::string error;  // empty: saved
  } cases[] = {
      {"a fenced answer", "```json\n" + valid_answer(2, "客厅沙发区｜次日黎明") + "\n```", ""},
      {"an unfenced answer with the time after an ASCII bar", valid_answer(2, "沙发|次日黎明"), ""},
      {"a broken answer", "{\"shots\": [", "改写结果不完整，原脚本和角色选择已保留，请重试"},
      {"an answer for one shot", valid_answer(1, "客厅｜次日黎明"),
       "改写结果的镜头数量、顺序或字段不正确，原脚本和角色选择已保留，请重试"},
      {"the time of day lost", valid_answer(2, "客厅｜黎明"),
       "改写结果第 1 镜未保留原时段「次日黎明」，原脚本和角色选择已保留，请重试"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string p = project();
    // Shot a's scene has "次日黎明" after the full-width bar. An answer for shot 1 must keep that
    // part, whether after a full-width or an ASCII bar, or the job fails naming shot 1.
    const std::string a = shot(p, 0, 0, "客厅｜次日黎明");
    const std::string b = shot(p, 1, 0, "客厅｜室内");
    segment(p, 0, {a, b}, "failed", kReviewError);
    const std::string before = state_of(p);
    script(c.answer);
    auto entry = start(p, 0, {a, b});
    ASSERT_TRUE(entry) << entry.error().message;
    const JobEntry job = finished(entry->id);
    // A saved answer trims mood and content, builds a's audio from its sound effect, and leaves
    // b's audio NULL.
    if (c.error.empty()) {
      ASSERT_EQ(job.status, "done") << job.error.value_or("");
      EXPECT_EQ(ws_.text("SELECT act_mood || '|' || content || '|' || ifnull(audio, 'null') FROM shots WHERE id = '" +
                         a + "'"),
                "安静|新画面1|【音效】：脚步声");
      EXPECT_EQ(ws_.text("SELECT ifnull(audio, 'null') FROM shots WHERE id = '" + b + "'"), "null");
    } else {
      EXPECT_EQ(job.status, "failed");
      EXPECT_EQ(job.error, c.error);
      // A rejected answer counts both shots as failed and writes nothing.
      EXPECT_EQ(job.failed, 2);
      EXPECT_EQ(state_of(p), before);
    }
  }
}

// The snapshot is taken while group 4 still qualifies. A newer queued row is then added, and
// rewrite_act checks again and refuses before any model request is made.
TEST_F(VideoRewrite, TheSegmentIsCheckedAgainBeforeTheModelIsAsked) {
  const std::string p = project();
  const std::vector<std::string> act = act_of_seven(p);
  auto snapshot = snapshot_rewrite_act(*ws_.workspace().pool, p, 4, {act[5], act[6]});
  ASSERT_TRUE(snapshot);
  segment(p, 4, {act[5], act[6]}, "queued", std::nullopt, "2030-01-01T00:00:00Z");
  auto result = rewrite_act(*ws_.workspace().pool, ws_.storage(), *snapshot, token_, chat_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, kNotRewritable);
  EXPECT_TRUE(chats().empty());
}

// Each trigger makes one step of the save abort. The error message names the failed step, every
// row stays as it was and the image file is kept. The same snapshot is reused across cases because
// nothing changes between them.
TEST_F(VideoRewrite, AFailedSaveRollsBackEveryRowAndKeepsEveryFile) {
  const std::string p = project();
  const std::string a = shot(p, 0, 0);
  segment(p, 0, {a}, "failed", kReviewError);
  const std::string key = ws_.store("kept");
  image(a, key);
  ws_.bind_character(a, ws_.add_character("小明"));
  auto snapshot = snapshot_rewrite_act(*ws_.workspace().pool, p, 0, {a});
  ASSERT_TRUE(snapshot);
  const std::string before = state_of(p);
  struct Case {
    const char* why;
    std::string trigger;
    std::string message;
  } cases[] = {
      {"the project's last update", "BEFORE UPDATE OF updated_at ON projects WHEN NEW.updated_at <> OLD.updated_at",
       "保存改写结果失败"},
      {"the images' deletion", "BEFORE DELETE ON shot_images", "清理本幕历史图片失败"},
      {"the bindings' deletion", "BEFORE DELETE ON shot_characters", "清除本幕角色选择失败"},
  };
  // Parses a one-shot answer against an expected count of 1, reused for every case.
  const auto answer = parse_rewrite_result(valid_answer(1, "客厅｜夜晚"), 1);
  ASSERT_TRUE(answer);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The trigger is dropped right after the call, so only one step is refused per case.
    ws_.exec("CREATE TRIGGER refuse " + c.trigger + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto saved = save_rewritten_act(*ws_.workspace().pool, ws_.storage(), *snapshot, *answer);
    ws_.exec("DROP TRIGGER refuse");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, c.message);
    EXPECT_EQ(saved.error().code, ErrorCode::Error);
    EXPECT_EQ(state_of(p), before);
    EXPECT_TRUE(fs::exists(ws_.storage() / key));
  }
  // An empty answer is refused with a count mismatch and the model-provider code, and nothing is
  // written.
  auto empty = save_rewritten_act(*ws_.workspace().pool, ws_.storage(), *snapshot, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "改写镜头数量不一致，原脚本和角色选择已保留");
  EXPECT_EQ(empty.error().code, ErrorCode::LlmProviderError);
}

// Five stored files plus the key "../keep.png" are attached to shot a. After the save, only the
// file no other row references is deleted. Keys shared with another shot's image, a character
// image, a style preview or the project cover are kept, and so is the file the escaping key
// resolves to.
TEST_F(VideoRewrite, OnlyFilesNoRowReferencesAnyMoreAreRemoved) {
  const std::string p = project();
  const std::string a = shot(p, 0, 0);
  const std::string outside = shot(p, 1, 1);
  segment(p, 0, {a}, "failed", kReviewError);
  const std::string only_here = ws_.store("only here");
  const std::string shared_with_shot = ws_.store("shared with a shot");
  const std::string shared_with_character = ws_.store("shared with a character");
  const std::string shared_with_style = ws_.store("shared with a style");
  // Stored with the jpg extension, unlike the other keys.
  const std::string shared_with_cover = ws_.store("shared with a cover", "jpg");
  for (const std::string& key : {only_here, shared_with_shot, shared_with_character, shared_with_style,
                                 shared_with_cover, std::string("../keep.png")})
    image(a, key);
  // The key "../keep.png" resolves to this file next to the storage folder, which the save must
  // not delete.
  std::ofstream(ws_.storage().parent_path() / "keep.png") << "not ours";
  // Shot "outside" belongs to act 1, so its image row still references the key after act 0 is
  // rewritten.
  image(outside, shared_with_shot);
  ws_.add_character_image(ws_.add_character("小红"), shared_with_character, true, "2024-01-01T00:00:00Z");
  // The first style's preview keeps this key referenced.
  ws_.exec("UPDATE styles SET preview_storage_key = '" + shared_with_style +
           "' WHERE id = (SELECT id FROM styles LIMIT 1)");
  ws_.exec("UPDATE projects SET cover_storage_key = '" + shared_with_cover + "' WHERE id = '" + p + "'");

  auto snapshot = snapshot_rewrite_act(*ws_.workspace().pool, p, 0, {a});
  ASSERT_TRUE(snapshot);
  const auto answer = parse_rewrite_result(valid_answer(1, "客厅｜夜晚"), 1);
  ASSERT_TRUE(answer);
  auto saved = save_rewritten_act(*ws_.workspace().pool, ws_.storage(), *snapshot, *answer);
  ASSERT_TRUE(saved) << saved.error().message;

  EXPECT_FALSE(fs::exists(ws_.storage() / only_here));
  for (const std::string& key : {shared_with_shot, shared_with_character, shared_with_style, shared_with_cover})
    EXPECT_TRUE(fs::exists(ws_.storage() / key)) << key;
  EXPECT_TRUE(fs::exists(ws_.storage().parent_path() / "keep.png"));
}

}  // namespace
}  // namespace drawlark::testing
