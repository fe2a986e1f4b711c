// One video segment from its planned group to a stored MP4, against the cloud stand-in (a real child
// process over loopback HTTP) and a real account workspace: the request it sends, every failure of
// the exchange, the polls' deadline, a row deleted meanwhile, and the process-wide limit of ten
// segments in generation.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/text_codec.h"
#include "db/pool.h"
#include "db/sql.h"
#include "services/runtime/permit_line.h"
#include "services/runtime/storage.h"
#include "services/runtime/task_pool.h"
#include "services/storyboard/storyboard.h"
#include "services/storyboard/storyboard_db.h"
#include "services/video/segment_generation.h"
#include "services/video/video_segment_rows.h"
#include "support/standin_process.h"
#include "support/test_pictures.h"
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

// Thin wrapper so tests can write control(cloud(), ...) for the cloud process's control routes;
// the default body is a null JSON value, which the GET calls below rely on.
json control(StandinProcess& cloud, const std::string& method, const std::string& path, const json& body = {}) {
  return cloud.control(method, path, body);
}

// Keeps, in recorded order, each request whose method matches exactly and whose path starts with
// the prefix. For example, ("GET", "/videos/task/") picks up every poll of any task, whatever its
// id.
std::vector<json> requests_to(StandinProcess& cloud, const std::string& method, const std::string& prefix) {
  std::vector<json> out;
  for (const json& r : cloud.requests())
    if (r["method"] == method && r["path"].get<std::string>().starts_with(prefix)) out.push_back(r);
  return out;
}

// Reads the whole file as raw bytes. A path that cannot be opened yields an empty string rather
// than an exception, so the size check below fails instead of the test crashing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The cloud process comes from SharedStandinTest as cloud_ and is shared across tests. Each test
// makes its own WorkspaceFixture, so database rows and storage files start fresh per test.
class SegmentGenerationTest : public SharedStandinTest {
 protected:
  void SetUp() override {
    // The base SetUp must run first, because cloud_ has to be ready before tokens can be issued
    // from it.
    SharedStandinTest::SetUp();
    tokens_ = cloud_->issue_tokens(StandinProcess::kDefaultUserId);
  }

  // Every field the body checks below compare against is fixed here: model "mini", 720p, ratio
  // 16:9 and no narrator voice. `unit` scales the polling timing through
  // VideoPollTiming::in_units. Each call makes a new AuthSession from the refresh token, which is
  // what a 401 on a poll renews through.
  SegmentJobContext job(WorkspaceFixture& ws, const std::string& project, std::chrono::milliseconds unit) {
    models::VideoSettings settings;
    settings.model = "mini";
    settings.resolution = "720p";
    return SegmentJobContext{
        .pool = ws.workspace().pool,
        .storage_dir = ws.storage(),
        .project_id = project,
        .narrator_voice = std::nullopt,
        .ratio = "16:9",
        .token = tokens_.access_token,
        .settings = settings,
        .timing = models::VideoPollTiming::in_units(unit),
        .base = cloud_->base_url(),
        .auth = std::make_shared<AuthSession>(tokens_.refresh_token),
    };
  }

  // The stored MP4 files and temporaries of the storage folder.
  static std::set<std::string> videos(const fs::path& storage) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(storage)) {
      const std::string name = e.path().filename().string();
      // Matches any name containing ".mp4", plus names starting with a dot, so half-written
      // temporaries count as leftovers. Other stored files, such as character pictures, are
      // ignored.
      if (name.find(".mp4") != std::string::npos || name.starts_with(".")) names.insert(name);
    }
    return names;
  }

  StandinProcess& cloud() { return *cloud_; }
  // Issued again in every SetUp. The access token travels as the Bearer header, and the refresh
  // token feeds the AuthSession.
  testing::StandinTokens tokens_;
};

// ---- a whole segment --------------------------------------------------------------------------

TEST_F(SegmentGenerationTest, ASegmentBecomesAStoredMp4) {
  WorkspaceFixture ws;
  VideoProject project(ws);
  // The third argument is the voice id, or nullopt for a character with none.
  const std::string cup = project.character("杯子", "product", std::nullopt);
  const std::string ming = project.character("小明", "person", "voice-ming");
  // Shot index 0 in act 1, with a line spoken by 小明 and one by 旁白. Both of those speakers reappear
  // in voice_refs below.
  const std::string s1 = project.shot(0, 1, "小明：你好\n旁白：清晨");
  const std::string s2 = project.shot(1, 1);
  ws.bind_character(s1, cup);
  ws.bind_character(s1, ming);
  ws.bind_character(s2, ming);
  const auto prepared = project.prepare();
  // Both shots are in act 1, so prepare plans them as a single segment run.
  ASSERT_EQ(prepared.runs.size(), 1u);
  const SegmentRun& run = prepared.runs[0];

  // The submission answers queued, then three polls answer queued, rendering and completed. This
  // is why the task's poll count below is exactly 3.
  control(cloud(), "POST", "/__control/videos/scripts",
          {{"submit_status", "queued"}, {"polls", {"queued", "rendering", "completed"}}});
  SegmentJobContext context = job(ws, project.id(), std::chrono::milliseconds(2));
  // Gives the 旁白 line its voice. Without it that speaker would have no voice_refs entry.
  context.narrator_voice = "voice-narrator";
  auto key = generate_segment_video(context, prepared.storyboard, run.segment_id, run.plan);
  ASSERT_TRUE(key) << key.error().message;

  EXPECT_TRUE(is_storage_key(*key));
  EXPECT_TRUE(key->ends_with(".mp4"));
  const std::string bytes = read_file(ws.storage() / *key);
  EXPECT_GT(bytes.size(), 1000u);
  // In an MP4 file, bytes 4–7 hold the first box's type, "ftyp", right after its 4-byte size.
  EXPECT_EQ(bytes.substr(4, 4), "ftyp");
  // Exactly one file remains, the stored key, so no temporary from the download survived.
  EXPECT_EQ(videos(ws.storage()), std::set<std::string>{*key});
  EXPECT_EQ(ws.count("SELECT COUNT(*) FROM pending_files"), 0);

  const json state = control(cloud(), "GET", "/__control/videos");
  ASSERT_EQ(state["tasks"].size(), 1u);
  const std::string task = state["tasks"][0]["id"];
  EXPECT_EQ(state["tasks"][0]["polls"], 3);
  const std::string where = " FROM video_segments WHERE id = '" + run.segment_id + "'";
  EXPECT_EQ(ws.text("SELECT status" + where), "done");
  EXPECT_EQ(ws.text("SELECT storage_key" + where), *key);
  EXPECT_EQ(ws.text("SELECT cloud_task_id" + where), task);
  // ws.text renders SQL NULL as "<null>", so the error column was cleared.
  EXPECT_EQ(ws.text("SELECT error" + where), "<null>");

  const auto submits = requests_to(cloud(), "POST", "/videos/generate");
  ASSERT_EQ(submits.size(), 1u);
  const json body = json::parse(submits[0]["body"].get<std::string>());
  EXPECT_EQ(body["prompt"], run.plan.prompt);
  EXPECT_TRUE(Uuid::parse(body["client_request_id"].get<std::string>()));
  EXPECT_EQ(body["model"], "mini");
  EXPECT_EQ(body["resolution"], "720p");
  EXPECT_EQ(body["ratio"], "16:9");
  EXPECT_EQ(body["duration"], 15);
  EXPECT_EQ(body["generate_audio"], true);
  EXPECT_EQ(body["project_id"], project.id());
  // The references in order of first appearance (the shot's characters by name): 小明, then 杯子.
  ASSERT_EQ(body["reference_images"].size(), 2u);
  for (const json& url : body["reference_images"])
    EXPECT_TRUE(url.get<std::string>().starts_with("data:image/jpeg;base64,"));
  // The shot number is 1-based: shot index 0 appears as "shot": 1. 小明 is the first reference
  // picture, so his entry carries image_index 1. The narrator has no picture and therefore no
  // image_index.
  EXPECT_EQ(body["voice_refs"], json::parse(R"([{"speaker":"小明","voice_id":"voice-ming","shot":1,"image_index":1},
                            {"speaker":"旁白","voice_id":"voice-narrator","shot":1}])"));
  // Every request carries the access token, the polls and the download included, not just the
  // submission.
  for (const json& r : cloud().requests())
    EXPECT_EQ(r["headers"]["authorization"], "Bearer " + tokens_.access_token) << r["path"];
}

TEST_F(SegmentGenerationTest, WithoutAudioNoVoiceIsAssigned) {
  WorkspaceFixture ws;
  VideoProject project(ws);
  // Two characters share one name, and only the first has a voice.
  const std::string twin_a = project.character("双胞胎", "person", "voice-a");
  const std::string twin_b = project.character("双胞胎", "person", std::nullopt);
  const std::string s1 = project.shot(0, std::nullopt, "双胞胎：我们");
  ws.bind_character(s1, twin_a);
  ws.bind_character(s1, twin_b);
  const auto prepared = project.prepare();
  ASSERT_EQ(prepared.runs.size(), 1u);

  SegmentJobContext context = job(ws, project.id(), std::chrono::milliseconds(1));
  auto refused =
      generate_segment_video(context, prepared.storyboard, prepared.runs[0].segment_id, prepared.runs[0].plan);
  ASSERT_FALSE(refused);
  // The shot's dialogue names a speaker that matches two bound characters, so the speaker cannot
  // be resolved and the segment is refused.
  EXPECT_EQ(refused.error(), AppError("本段第 1 镜绑定了多个名为「双胞胎」的角色，请区分角色库名称并更新台词中的说话人",
                                      ErrorCode::InvalidCharacter));
  // The refusal happens before anything reaches the cloud.
  EXPECT_TRUE(cloud().requests().empty());

  // Once audio is off, speakers are not matched to voices, so the same board passes and voice_refs
  // stays empty.
  context.settings.generate_audio = false;
  auto key = generate_segment_video(context, prepared.storyboard, prepared.runs[0].segment_id, prepared.runs[0].plan);
  ASSERT_TRUE(key) << key.error().message;
  const json body = json::parse(requests_to(cloud(), "POST", "/videos/generate").at(0)["body"].get<std::string>());
  EXPECT_EQ(body["voice_refs"], json::array());
  EXPECT_EQ(body["generate_audio"], false);
}

// ---- before anything is sent ------------------------------------------------------------------

TEST_F(SegmentGenerationTest, ChecksBeforeTheSubmission) {
  WorkspaceFixture ws;
  VideoProject project(ws);
  const std::string v1 = project.character("甲", "person", "voice-1");
  const std::string v2 = project.character("乙", "person", "voice-2");
  const std::string v3 = project.character("丙", "person", "voice-3");
  const std::string cup = project.character("杯子", "product", std::nullopt);
  // The trailing false gives this character no picture, which is what act 3 needs.
  const std::string bare = project.character("无图", "person", std::nullopt, false);
  // Act 1: six shots (two segments), three voices; act 2: one shot with a product; act 3: a person
  // without a picture; act 4: a voice and a dialogue line.
  std::vector<std::string> act1;
  for (int i = 0; i < 6; ++i) act1.push_back(project.shot(i, 1));
  ws.bind_character(act1[0], v1);
  ws.bind_character(act1[2], v2);
  ws.bind_character(act1[5], v3);
  ws.bind_character(project.shot(6, 2), cup);
  ws.bind_character(project.shot(7, 3), bare);
  const std::string talk = project.shot(8, 4, "甲：你好");
  ws.bind_character(talk, v1);
  const std::string quiet = project.shot(9, 5);
  ws.bind_character(quiet, v2);
  const auto prepared = project.prepare();
  // The six runs, in order: act 1's two segments, then acts 2, 3, 4 and 5. The case table's run
  // numbers follow this order.
  ASSERT_EQ(prepared.runs.size(), 6u);

  // Longer than the segment's prompt may be, so the plan's prompt has to be cut.
  const std::string long_prompt(8000, 'x');
  struct Case {
    const char* why;
    std::size_t run;
    std::optional<std::string> prompt;  // replaces the plan's
    AppError error;
  };
  // The first two cases show that the limit of two voiced characters counts over the whole act.
  // Each of act 1's segments is refused even though each holds only part of the act's three
  // voices.
  const std::vector<Case> cases = {
      {"three voices in the act, from its first segment", 0, std::nullopt,
       AppError("本幕最多选择 2 个已绑定音色的角色，请调整角色后重试", ErrorCode::VideoProviderError)},
      {"three voices in the act, from its second segment", 1, std::nullopt,
       AppError("本幕最多选择 2 个已绑定音色的角色，请调整角色后重试", ErrorCode::VideoProviderError)},
      {"a cut prompt with a product, told before its picture is read", 2, long_prompt,
       AppError("本段脚本过长，请缩短镜头描述或台词后再生成，以保留完整的产品与镜头对应关系",
                ErrorCode::VideoProviderError)},
      {"a reference without a picture", 3, std::nullopt,
       AppError("「无图」尚未设置参考图，请到角色库提供图片后重试", ErrorCode::VideoProviderError)},
      {"a cut prompt with a voice entry", 4, long_prompt,
       AppError("本段脚本过长，请缩短镜头描述或台词后再生成，以保留完整的说话人和音色分配",
                ErrorCode::VideoProviderError)},
  };
  // The product's picture file is gone: the prompt's length is judged first.
  fs::remove(ws.storage() / prepared.storyboard[6].characters.at(0).storage_key.value());
  SegmentJobContext context = job(ws, project.id(), std::chrono::milliseconds(1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    SegmentPlan plan = prepared.runs[c.run].plan;
    if (c.prompt) plan.prompt = *c.prompt;
    auto result = generate_segment_video(context, prepared.storyboard, prepared.runs[c.run].segment_id, plan);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    // Every refusal here comes before submission, so the row keeps its "pending" status.
    EXPECT_EQ(ws.text("SELECT status FROM video_segments WHERE id = '" + prepared.runs[c.run].segment_id + "'"),
              "pending");
  }
  EXPECT_TRUE(cloud().requests().empty());

  // Without a product or a voice entry, a cut prompt is sent as it is.
  SegmentPlan plan = prepared.runs[5].plan;
  plan.prompt = long_prompt;
  auto key = generate_segment_video(context, prepared.storyboard, prepared.runs[5].segment_id, plan);
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(json::parse(requests_to(cloud(), "POST", "/videos/generate").at(0)["body"].get<std::string>())["prompt"],
            long_prompt);
}

// ---- the exchange's failures ------------------------------------------------------------------

struct ExchangeCase {
  const char* why;
  json script;                     // for /__control/videos/scripts; null: the default
  std::vector<json> faults;        // stand-in faults, each once
  std::vector<json> video_faults;  // /__control/videos/faults, each once
  std::optional<AppError> error;   // none: the segment is stored
  const char* row_status;          // the row's status afterwards
};

TEST_F(SegmentGenerationTest, FailuresOfTheExchange) {
  // The id "a/b" contains a slash, so it cannot be placed into a poll path. The submission is
  // refused as malformed even though the status is 200.
  const std::string mp4_less_body = R"({"id":"a/b","status":"queued"})";
  // The row status shows how far each case got. Failures before a task exists leave "pending".
  // Failures after it exists leave the status the submission reported ("processing" by default,
  // "queued" when scripted), not a failed status.
  const std::vector<ExchangeCase> cases = {
      {"the service fails the submission without JSON",
       nullptr,
       {{{"path", "/videos/generate"}, {"status", 500}, {"body", "oops"}, {"content_type", "text/plain"}}},
       {},
       AppError("视频服务暂时不可用，请稍后重试（500）", ErrorCode::VideoProviderError),
       "pending"},
      {"the service refuses the submission with its message",
       nullptr,
       {{{"path", "/videos/generate"}, {"status", 429}, {"body", R"({"message":"排队人数过多"})"}}},
       {},
       AppError("排队人数过多", ErrorCode::VideoProviderError),
       "pending"},
      {"a submission answer that is no Started",
       nullptr,
       {{{"path", "/videos/generate"}, {"status", 200}, {"body", "<html>ok</html>"}, {"content_type", "text/html"}}},
       {},
       AppError("视频服务响应格式错误", ErrorCode::VideoProviderError),
       "pending"},
      {"a task id that may not go into a path",
       nullptr,
       {{{"path", "/videos/generate"}, {"status", 200}, {"body", mp4_less_body}}},
       {},
       AppError("视频服务响应格式错误", ErrorCode::VideoProviderError),
       "pending"},
      {"a submission lost twice",
       nullptr,
       {{{"path", "/videos/generate"}, {"drop", true}}, {{"path", "/videos/generate"}, {"drop", true}}},
       {},
       AppError("视频服务网络异常", ErrorCode::VideoProviderError),
       "pending"},
      {"a submission lost once is sent again",
       nullptr,
       {{{"path", "/videos/generate"}, {"drop", true}}},
       {},
       std::nullopt,
       "done"},
      {"a task that failed with a text",
       {{"polls", json::array({"running", {{"status", "failed"}, {"error", "内容审核未通过"}}})}},
       {},
       {},
       AppError("内容审核未通过", ErrorCode::VideoProviderError),
       "processing"},
      {"a task that failed without one",
       {{"polls", json::array({{{"status", "failed"}}})}},
       {},
       {},
       AppError("视频生成失败，请稍后重试", ErrorCode::VideoProviderError),
       "processing"},
      {"a queued task that failed",
       {{"submit_status", "queued"}, {"polls", json::array({{{"status", "failed"}}})}},
       {},
       {},
       AppError("视频生成失败，请稍后重试", ErrorCode::VideoProviderError),
       "queued"},
      {"a poll naming another task is passed over", nullptr, {}, {{{"kind", "poll_other_id"}}}, std::nullopt, "done"},
      {"a 502 page of a poll is passed over",
       nullptr,
       {{{"path", "/videos/task/*"},
         {"method", "GET"},
         {"status", 502},
         {"body", "<html>502 Bad Gateway</html>"},
         {"content_type", "text/html"}}},
       {},
       std::nullopt,
       "done"},
      {"a poll whose renewal is refused ends it",
       nullptr,
       {{{"path", "/videos/task/*"}, {"method", "GET"}, {"status", 401}, {"body", R"({"code":"invalid_token"})"}},
        {{"path", "/auth/refresh"}, {"status", 401}, {"body", R"({"code":"invalid_token"})"}}},
       {},
       AppError("登录已失效，请重新登录", ErrorCode::InvalidToken),
       "processing"},
      {"a download naming another task",
       nullptr,
       {},
       {{{"kind", "file_wrong_task_header"}}},
       AppError("视频下载的任务编号不一致", ErrorCode::VideoProviderError),
       "processing"},
      {"a download of no bytes",
       nullptr,
       {},
       {{{"kind", "file_empty"}}},
       AppError("视频下载网络异常", ErrorCode::VideoProviderError),
       "processing"},
      {"a download that is an HTML page",
       nullptr,
       {},
       {{{"kind", "file_not_video"}}},
       AppError("视频下载网络异常", ErrorCode::VideoProviderError),
       "processing"},
      {"a download answered 502",
       nullptr,
       {{{"path", "/videos/task/*/file"},
         {"status", 502},
         {"body", "<html>502</html>"},
         {"content_type", "text/html"}}},
       {},
       AppError("视频下载失败，请稍后重试（502）", ErrorCode::VideoProviderError),
       "processing"},
  };

  WorkspaceFixture ws;
  VideoProject project(ws);
  // One workspace and one shot serve every case. Each case re-prepares the segment below.
  project.shot(0, 1);
  for (const ExchangeCase& c : cases) {
    SCOPED_TRACE(c.why);
    // Every case starts from a reset cloud, then installs only its own script and faults.
    cloud().reset();
    if (!c.script.is_null()) control(cloud(), "POST", "/__control/videos/scripts", c.script);
    for (json f : c.faults) {
      // Each fault fires once. In the "lost once" case the repeated submission therefore gets
      // through, while "lost twice" lists two faults to use up both attempts.
      f["times"] = 1;
      cloud().add_fault(f);
    }
    for (json f : c.video_faults) {
      f["times"] = 1;
      control(cloud(), "POST", "/__control/videos/faults", f);
    }
    ws.exec("UPDATE video_segments SET status = 'failed'");  // the full run below replaces the row
    const auto prepared = project.prepare();
    ASSERT_EQ(prepared.runs.size(), 1u);
    const std::string& segment = prepared.runs[0].segment_id;

    auto key = generate_segment_video(job(ws, project.id(), std::chrono::milliseconds(1)), prepared.storyboard, segment,
                                      prepared.runs[0].plan);
    const std::string where = " FROM video_segments WHERE id = '" + segment + "'";
    EXPECT_EQ(ws.text("SELECT status" + where), c.row_status);
    // No pending_files row is left behind, whether the case succeeds or fails.
    EXPECT_EQ(ws.count("SELECT COUNT(*) FROM pending_files"), 0);
    if (c.error) {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error(), *c.error);
      EXPECT_EQ(ws.text("SELECT storage_key" + where), "<null>");
      // The streamed name is evaluated only when the expectation fails, which is exactly when the
      // set is non-empty.
      EXPECT_TRUE(videos(ws.storage()).empty()) << *videos(ws.storage()).begin();
    } else {
      ASSERT_TRUE(key) << key.error().message;
      EXPECT_EQ(ws.text("SELECT storage_key" + where), *key);
      EXPECT_EQ(read_file(ws.storage() / *key).substr(4, 4), "ftyp");
      EXPECT_EQ(videos(ws.storage()), std::set<std::string>{*key});
    }
  }
}

// ---- polling ----------------------------------------------------------------------------------

TEST_F(SegmentGenerationTest, LostTasksAndTheDeadline) {
  struct Case {
    const char* why;
    json script;
    bool lost;  // every poll answers 404
    const char* row_status;
  };
  // The task leaves the queue once. After that, the unlimited polling allowed for queued tasks no
  // longer applies, and the deadline ends the wait.
  std::vector<json> back_to_the_queue = {"processing", "queued", "queued", "processing"};
  const std::vector<Case> cases = {
      {"a task the service lost", {{"submit_status", "processing"}}, true, "processing"},
      {"a queued task the service lost", {{"submit_status", "queued"}}, true, "queued"},
      {"a task that leaves the queue, comes back and never completes",
       {{"submit_status", "queued"}, {"polls", back_to_the_queue}},
       false,
       "processing"},
  };
  WorkspaceFixture ws;
  VideoProject project(ws);
  project.shot(0, std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    cloud().reset();
    control(cloud(), "POST", "/__control/videos/scripts", c.script);
    // This fault sets no "times", so every poll gets a 404. A lost task is not treated as finished
    // and is polled until the deadline.
    if (c.lost)
      cloud().add_fault({{"path", "/videos/task/*"},
                         {"method", "GET"},
                         {"status", 404},
                         {"body", R"({"message":"任务不存在","code":"not_found"})"}});
    ws.exec("UPDATE video_segments SET status = 'failed'");
    const auto prepared = project.prepare();
    ASSERT_EQ(prepared.runs.size(), 1u);
    auto key = generate_segment_video(job(ws, project.id(), std::chrono::milliseconds(1)), prepared.storyboard,
                                      prepared.runs[0].segment_id, prepared.runs[0].plan);
    ASSERT_FALSE(key);
    // All three cases end with the same timeout error. The row keeps the last status it recorded,
    // as the case table lists.
    EXPECT_EQ(key.error(), AppError("视频生成超时，请稍后重试", ErrorCode::VideoProviderError));
    EXPECT_EQ(ws.text("SELECT status FROM video_segments WHERE id = '" + prepared.runs[0].segment_id + "'"),
              c.row_status);
    const json state = control(cloud(), "GET", "/__control/videos");
    // Polls answered 404 never reach the task, so the cloud's per-task count is checked only when
    // polls were answered. More than 4 means polling went on past the four scripted answers.
    if (!c.lost) {
      EXPECT_GT(state["tasks"][0]["polls"].get<int>(), 4);
    }
    // In both kinds of case, more than four polls were sent before the deadline.
    EXPECT_TRUE(requests_to(cloud(), "GET", "/videos/task/").size() > 4);
    EXPECT_TRUE(videos(ws.storage()).empty());
  }
}

TEST_F(SegmentGenerationTest, AQueuedTaskIsPolledWithoutLimit) {
  // 260 queued polls, 5 units apart: longer than the 1200 units a task out of the queue may take.
  std::vector<json> polls(260, "queued");
  polls.push_back("completed");
  control(cloud(), "POST", "/__control/videos/scripts", {{"submit_status", "queued"}, {"polls", polls}});
  WorkspaceFixture ws;
  VideoProject project(ws);
  project.shot(0, std::nullopt);
  const auto prepared = project.prepare();
  auto key = generate_segment_video(job(ws, project.id(), std::chrono::milliseconds(1)), prepared.storyboard,
                                    prepared.runs[0].segment_id, prepared.runs[0].plan);
  ASSERT_TRUE(key) << key.error().message;
  // 260 queued answers plus the completed one give 261 polls.
  EXPECT_EQ(control(cloud(), "GET", "/__control/videos")["tasks"][0]["polls"], 261);
}

// ---- the row ----------------------------------------------------------------------------------

TEST_F(SegmentGenerationTest, ARowDeletedMeanwhileTakesTheVideoWithIt) {
  WorkspaceFixture ws;
  VideoProject project(ws);
  project.shot(0, std::nullopt);
  const auto prepared = project.prepare();
  // The row is removed before generation starts, yet the task is still submitted and downloaded
  // once, as the downloads count shows. Because the result then has no row to land on, the error
  // is NotFound and no video is kept.
  ws.exec("DELETE FROM video_segments");
  auto key = generate_segment_video(job(ws, project.id(), std::chrono::milliseconds(1)), prepared.storyboard,
                                    prepared.runs[0].segment_id, prepared.runs[0].plan);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), AppError("分段已删除或分镜已更新，请重新选择分段", ErrorCode::NotFound));
  EXPECT_EQ(control(cloud(), "GET", "/__control/videos")["tasks"][0]["downloads"], 1);
  EXPECT_TRUE(videos(ws.storage()).empty());
  EXPECT_EQ(ws.count("SELECT COUNT(*) FROM pending_files"), 0);
}

// ---- the process-wide limit -------------------------------------------------------------------

TEST_F(SegmentGenerationTest, TwelveSegmentsOverTwoProjectsRunTenAtATime) {
  WorkspaceFixture first;
  // second is built from first. The limit checked here is the one permit line taken from
  // first.core(), and both projects' jobs enter through it.
  WorkspaceFixture second(first);
  VideoProject a(first);
  VideoProject b(second);
  for (int i = 0; i < 30; ++i) a.shot(i, std::nullopt);
  for (int i = 0; i < 30; ++i) b.shot(i, std::nullopt);
  const auto pa = a.prepare();
  const auto pb = b.prepare();
  // pa.runs[i] and pb.runs[i] are read for i < 6, so each project must give exactly six of the
  // twelve runs.
  ASSERT_EQ(pa.runs.size() + pb.runs.size(), 12u);

  // The contexts are shared and copied into each job, so they outlive the loop that queues them.
  // The 5 ms unit keeps tasks running long enough for ten to overlap.
  const auto ca = std::make_shared<const SegmentJobContext>(job(first, a.id(), std::chrono::milliseconds(5)));
  const auto cb = std::make_shared<const SegmentJobContext>(job(second, b.id(), std::chrono::milliseconds(5)));
  // The mutex guards outcomes and most_held, since both are written from pool threads.
  std::mutex mutex;
  std::condition_variable finished;
  std::vector<Result<std::string>> outcomes;
  std::size_t most_held = 0;
  TaskPool tasks;
  PermitLine& permits = first.core().permit_lines().video_segments;
  const auto enter = [&](std::shared_ptr<const SegmentJobContext> context, const std::vector<StoryboardShot>& board,
                         const SegmentRun& run) {
    // The job runs only while it holds a permit. held() read inside the job therefore counts the
    // job's own permit. context and run are copied, and board refers to pa's or pb's storyboard,
    // which outlive the wait below.
    permits.enter(tasks, [&, context, run] {
      {
        std::lock_guard lock(mutex);
        most_held = std::max(most_held, permits.held());
      }
      auto key = generate_segment_video(*context, board, run.segment_id, run.plan);
      std::lock_guard lock(mutex);
      outcomes.push_back(std::move(key));
      // Each outcome wakes the waiter, which checks whether all twelve have arrived.
      finished.notify_all();
    });
  };
  // The loop alternates between projects, so both compete for the same ten permits.
  for (std::size_t i = 0; i < 6; ++i) {
    enter(ca, pa.storyboard, pa.runs[i]);
    enter(cb, pb.storyboard, pb.runs[i]);
  }
  {
    std::unique_lock lock(mutex);
    finished.wait(lock, [&] { return outcomes.size() == 12; });
  }
  tasks.shutdown();  // every worker has given its permit back
  for (const auto& outcome : outcomes) EXPECT_TRUE(outcome) << outcome.error().message;
  // The cloud saw exactly ten tasks at once: the limit was reached and never exceeded.
  EXPECT_EQ(control(cloud(), "GET", "/__control/videos")["peak"], 10);
  EXPECT_EQ(most_held, 10u);
  // After shutdown, no permit is held and no job is waiting.
  EXPECT_EQ(permits.held(), 0u);
  EXPECT_EQ(permits.waiting(), 0u);
  EXPECT_EQ(first.count("SELECT COUNT(*) FROM video_segments WHERE status = 'done'"), 6);
  EXPECT_EQ(second.count("SELECT COUNT(*) FROM video_segments WHERE status = 'done'"), 6);
}

}  // namespace
}  // namespace drawlark
