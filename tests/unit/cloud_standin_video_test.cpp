// The video task endpoints of the cloud stand-in, driven as a real child process over real HTTP on
// loopback: one task per request id, scripted status sequences, the count of tasks in generation,
// the real clip it serves, the body checks, and the fault hooks the video tests rely on.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/uuid_text.h"
#include "providers/child_process.h"
#include "support/standin_process.h"

namespace drawlark {
namespace {

using nlohmann::json;
using testing::SharedStandinTest;
using testing::StandinProcess;

constexpr const char* kUser = StandinProcess::kDefaultUserId;
// A second account id, added only in the per-account test so that the same request id can be
// submitted under two owners.
constexpr const char* kOtherUser = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

// Accepts text only when it parses as a UUID and Uuid::str() prints it back character for
// character, so spellings that parse but differ from that printed form are rejected.
bool is_lowercase_uuid(const std::string& text) {
  const auto parsed = Uuid::parse(text);
  return parsed && parsed->str() == text;
}

class StandinVideoTest : public SharedStandinTest {
 protected:
  void SetUp() override {
    SharedStandinTest::SetUp();
    token_ = cloud_->issue_tokens(kUser).access_token;
  }

  httplib::Headers auth(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

  json submission(const std::string& request_id, const std::string& prompt = "一段") {
    return {{"client_request_id", request_id},
            {"prompt", prompt},
            {"reference_images", json::array({"data:image/jpeg;base64,AAAA"})},
            {"voice_refs", json::array({{{"speaker", "旁白"}, {"voice_id", "v1"}, {"shot", 1}},
                                        {{"speaker", "小明"}, {"voice_id", "v2"}, {"shot", 2}, {"image_index", 1}}})},
            {"model", "standard"},
            {"resolution", "720p"},
            {"ratio", "9:16"},
            {"duration", 15},
            {"generate_audio", true},
            {"project_id", nullptr}};
  }

  // Returns the raw result so that callers can check refusal statuses; submit_ok instead expects
  // 200 with the fixture's own token and parses the reply.
  httplib::Result submit(const json& body, const std::string& token) {
    return cloud_->client().Post("/api/v1/videos/generate", auth(token), body.dump(), "application/json");
  }
  json submit_ok(const json& body) {
    auto res = submit(body, token_);
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    return json::parse(res->body);
  }
  httplib::Result poll(const std::string& id, const std::string& token) {
    return cloud_->client().Get("/api/v1/videos/task/" + id, auth(token));
  }
  httplib::Result file(const std::string& id, const std::string& token) {
    return cloud_->client().Get("/api/v1/videos/task/" + id + "/file", auth(token));
  }
  // Reaches the /__control endpoints with no Authorization header. "GET" and "POST" pick those
  // verbs, and any other method string sends DELETE. Any status of 300 or more is reported, and an
  // empty reply gives a null json instead of a parse.
  json control(const std::string& method, const std::string& path, const json& body = json::object()) {
    httplib::Client c = cloud_->client();
    auto res = method == "GET"    ? c.Get(path)
               : method == "POST" ? c.Post(path, body.dump(), "application/json")
                                  : c.Delete(path);
    EXPECT_TRUE(res);
    EXPECT_LT(res->status, 300) << path << " " << res->body;
    return res->body.empty() ? json() : json::parse(res->body);
  }

  std::string token_;
};

TEST_F(StandinVideoTest, OneTaskPerRequestIdAndAccount) {
  // Repeating a request id from the same account returns the first task's id even though the
  // prompt differs, while a fresh request id makes a new task.
  const std::string request_id = Uuid::random_v4().str();
  const json first = submit_ok(submission(request_id));
  EXPECT_TRUE(is_lowercase_uuid(first["id"])) << first;
  EXPECT_EQ(first["status"], "processing");
  const json again = submit_ok(submission(request_id, "另一段"));
  EXPECT_EQ(again["id"], first["id"]);
  const json other = submit_ok(submission(Uuid::random_v4().str()));
  EXPECT_NE(other["id"], first["id"]);

  // The same request id under a second account yields a separate task, so tasks are keyed by the
  // request id together with the owner.
  cloud_->add_user({{"phone", "13900000001"}, {"password", "pw"}, {"id", kOtherUser}});
  const std::string other_token = cloud_->issue_tokens(kOtherUser).access_token;
  auto theirs = submit(submission(request_id), other_token);
  ASSERT_TRUE(theirs);
  EXPECT_NE(json::parse(theirs->body)["id"], first["id"]);
  // Another account's task is not found.
  EXPECT_EQ(poll(first["id"], other_token)->status, 404);
  // The file endpoint hides the task from the other account as well.
  EXPECT_EQ(file(first["id"], other_token)->status, 404);
  // Three tasks exist: the first, the one with a fresh request id, and the other account's; the
  // repeat made none.
  EXPECT_EQ(control("GET", "/__control/videos")["tasks"].size(), 3u);
}

TEST_F(StandinVideoTest, ScriptsDriveTheStatusesAndTheCount) {
  // The first script has no prompt filter, starts tasks as queued, and walks through queued,
  // running and a failure carrying an error. The second applies to prompts containing 快 and
  // completes on the first poll. Here 慢慢来 lands on the first script and 快一点 on the second.
  control("POST", "/__control/videos/scripts",
          {{"submit_status", "queued"},
           {"polls", json::array({"queued", "running", {{"status", "failed"}, {"error", "内容审核未通过"}}})}});
  control("POST", "/__control/videos/scripts", {{"prompt_contains", "快"}, {"polls", {"completed"}}});
  const json slow = submit_ok(submission(Uuid::random_v4().str(), "慢慢来"));
  const json quick = submit_ok(submission(Uuid::random_v4().str(), "快一点"));
  EXPECT_EQ(slow["status"], "queued");
  EXPECT_EQ(quick["status"], "processing");  // the script's default submission status
  // Right after both submissions, both tasks are in generation and the peak is their count, 2.
  json counts = control("GET", "/__control/videos");
  EXPECT_EQ(counts["in_generation"], 2);
  EXPECT_EQ(counts["peak"], 2);

  // The quick task has not been polled yet, so it is not completed and its file is refused with
  // 409.
  EXPECT_EQ(file(quick["id"], token_)->status, 409);
  // The first poll moves it to completed, and that takes it out of the in-generation count.
  EXPECT_EQ(json::parse(poll(quick["id"], token_)->body),
            json({{"id", quick["id"]}, {"status", "completed"}, {"error", nullptr}}));
  EXPECT_EQ(control("GET", "/__control/videos")["in_generation"], 1);

  // The fourth poll repeats "failed": once a script's list is used up, its last status stays. The
  // error text appears only with "failed" and is null otherwise.
  const char* expected[] = {"queued", "running", "failed", "failed"};
  for (const char* status : expected) {
    const json answer = json::parse(poll(slow["id"], token_)->body);
    EXPECT_EQ(answer["status"], status);
    EXPECT_EQ(answer["error"], std::string(status) == "failed" ? json("内容审核未通过") : json(nullptr));
  }
  // in_generation drops back to 0 while peak keeps its high-water mark of 2.
  counts = control("GET", "/__control/videos");
  EXPECT_EQ(counts["in_generation"], 0);
  EXPECT_EQ(counts["peak"], 2);
  // A failed task has no file either.
  EXPECT_EQ(file(slow["id"], token_)->status, 409);

  control("DELETE", "/__control/videos/scripts");
  const json plain = submit_ok(submission(Uuid::random_v4().str(), "快"));
  EXPECT_EQ(json::parse(poll(plain["id"], token_)->body)["status"], "completed");

  // reset empties the task list and sets both the count and the peak back to zero.
  cloud_->reset();
  counts = control("GET", "/__control/videos");
  EXPECT_EQ(counts["in_generation"], 0);
  EXPECT_EQ(counts["peak"], 0);
  EXPECT_TRUE(counts["tasks"].empty());
}

// The stand-in as the run command starts it: a task without a script goes through the service's
// states in a few seconds, so the program's first poll comes early (a queued task is polled soon),
// and it is "processing" for longer than the page waits between two polls (5 s), so that the page
// shows it in generation. The stand-in's clock starts between `sent` and `answered` of the
// submission, so each poll's status follows from when it was sent and answered.
TEST(StandinVideoDefault, ATaskWithoutAScriptIsQueuedBrieflyThenProcessingAcrossAPagePollThenCompleted) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  testing::StandinOptions options;
  options.instant_video_tasks = false;
  testing::StandinProcess cloud(options);
  const std::string token = cloud.issue_tokens(testing::StandinProcess::kDefaultUserId).access_token;
  const httplib::Headers auth = {{"Authorization", "Bearer " + token}};
  const json body = {{"client_request_id", Uuid::random_v4().str()},
                     {"prompt", "一段"},
                     {"reference_images", json::array()},
                     {"voice_refs", json::array()},
                     {"model", "standard"},
                     {"resolution", "720p"},
                     {"ratio", "9:16"},
                     {"duration", 15},
                     {"generate_audio", true},
                     {"project_id", nullptr}};
  const auto sent = Clock::now();
  auto submitted = cloud.client().Post("/api/v1/videos/generate", auth, body.dump(), "application/json");
  const auto answered = Clock::now();
  ASSERT_TRUE(submitted);
  ASSERT_EQ(submitted->status, 200) << submitted->body;
  const json task = json::parse(submitted->body);
  EXPECT_EQ(task["status"], "queued");

  struct Poll {
    milliseconds earliest;  // the least time since the submission the stand-in can have seen
    milliseconds latest;    // the most
    std::string status;
  };
  std::vector<Poll> polls;
  // Records only changes of status, starting with the submission's answer. For example, queued,
  // queued, processing, completed collapses to queued, processing, completed.
  std::vector<std::string> seen{task["status"]};
  // The 60-second bound ends the loop if the task never completes, and the sequence check below
  // then reports it.
  while (Clock::now() - sent < std::chrono::seconds(60)) {
    const auto asked = Clock::now();
    auto polled = cloud.client().Get("/api/v1/videos/task/" + task["id"].get<std::string>(), auth);
    ASSERT_TRUE(polled);
    const std::string status = json::parse(polled->body)["status"];
    polls.push_back({std::chrono::duration_cast<milliseconds>(asked - answered),
                     std::chrono::duration_cast<milliseconds>(Clock::now() - sent), status});
    if (seen.back() != status) seen.push_back(status);
    if (status == "completed") break;
    // Polling every 250 ms samples each state several times, leaving room for polls whose whole
    // window falls between 5 s and 8 s.
    std::this_thread::sleep_for(milliseconds(250));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"queued", "processing", "completed"}));
  int across_page_poll = 0;
  for (const Poll& poll : polls) {
    SCOPED_TRACE(poll.status + " polled between " + std::to_string(poll.earliest.count()) + " and " +
                 std::to_string(poll.latest.count()) + " ms");
    // Each rule checks only polls whose whole window lies inside its range. A window that
    // straddles 1 s or 8 s is checked by none of the three.
    if (poll.latest < milliseconds(1000)) {
      EXPECT_EQ(poll.status, "queued");
    }
    if (poll.earliest >= milliseconds(1000) && poll.latest < milliseconds(8000)) {
      EXPECT_EQ(poll.status, "processing");
    }
    if (poll.earliest >= milliseconds(8000)) {
      EXPECT_EQ(poll.status, "completed");
    }
    // Completion must never be reported by a poll that was answered before 8 s.
    if (poll.status == "completed") {
      EXPECT_GE(poll.latest, milliseconds(8000));
    }
    // A page that polls 5 s after submitting finds the task in generation.
    if (poll.earliest >= milliseconds(5000) && poll.latest < milliseconds(8000)) ++across_page_poll;
  }
  EXPECT_GT(across_page_poll, 0) << "no poll fell between 5 s and 8 s";
}

// The file of a completed task: a real H.264/AAC clip as long as asked, in the shape of the ratio
// asked (320 pixels on its longer side; a ratio that is not W:H as 16:9), the same bytes each time.
TEST_F(StandinVideoTest, TheFileIsARealH264AacClipOfTheAskedDurationAndRatio) {
  struct Case {
    const char* ratio;
    int seconds;
    int width;
    int height;
  };
  // The longer side is 320 pixels. For 9:16 the width is 320 × 9 / 16 = 180. For 21:9 the height
  // is expected as 138, while 320 × 9 / 21 is about 137.1. 宽屏 is not W:H, so it is expected at the
  // 16:9 size.
  const Case cases[] = {{"9:16", 15, 180, 320}, {"16:9", 5, 320, 180}, {"1:1", 10, 320, 320},
                        {"4:3", 5, 320, 240},   {"21:9", 5, 320, 138}, {"宽屏", 5, 320, 180}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ratio) + " for " + std::to_string(c.seconds) + " s");
    json body = submission(Uuid::random_v4().str());
    body["ratio"] = c.ratio;
    body["duration"] = c.seconds;
    const json task = submit_ok(body);
    ASSERT_EQ(json::parse(poll(task["id"], token_)->body)["status"], "completed");
    auto res = file(task["id"], token_);
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("X-Video-Task-Id"), task["id"]);
    EXPECT_EQ(res->get_header_value("Content-Type"), "video/mp4");
    // In an MP4 file, bytes 4 to 7 hold the type "ftyp" of the first box, after its 4-byte size.
    EXPECT_EQ(res->body.substr(4, 4), "ftyp");
    // The same bytes every time: the clip is made once.
    EXPECT_EQ(file(task["id"], token_)->body, res->body);

    // The process id in the name keeps concurrently running test processes from writing the same
    // file.
    const auto path = std::filesystem::temp_directory_path() / ("standin-clip-" + std::to_string(::getpid()) + ".mp4");
    std::ofstream(path, std::ios::binary) << res->body;
    ChildOptions probe;
    probe.argv = {"/usr/bin/ffprobe",
                  "-v",
                  "error",
                  "-show_entries",
                  "stream=codec_type,codec_name,width,height:format=duration",
                  "-of",
                  "json",
                  path.string()};
    auto ran = run_child(probe);
    // The file is removed before the asserts, so a failing assertion does not leave it behind.
    std::filesystem::remove(path);
    ASSERT_TRUE(ran);
    ASSERT_TRUE(ran->succeeded()) << ran->stderr_tail;
    const json info = json::parse(ran->stdout_text);
    std::set<std::string> streams;
    for (const json& s : info["streams"]) {
      streams.insert(s["codec_type"].get<std::string>() + ":" + s["codec_name"].get<std::string>());
      if (s["codec_type"] == "video") {
        EXPECT_EQ(s["width"], c.width);
        EXPECT_EQ(s["height"], c.height);
      }
    }
    EXPECT_EQ(streams, (std::set<std::string>{"video:h264", "audio:aac"}));
    // ffprobe's JSON gives the format duration as a string, hence stod; 0.3 s of slack allows for
    // encoding rounding.
    const double duration = std::stod(info["format"]["duration"].get<std::string>());
    EXPECT_NEAR(duration, c.seconds, 0.3);
    const json listing = control("GET", "/__control/videos");
    for (const json& listed : listing["tasks"])
      if (listed["id"] == task["id"]) {
        // The two file requests above are the task's only downloads.
        EXPECT_EQ(listed["downloads"], 2);
      }
  }
}

TEST_F(StandinVideoTest, BodiesThatAreRefused) {
  struct Case {
    const char* why;
    std::function<void(json&)> change;
  };
  // Each case changes one field of a body that is accepted as built, so the refusal can only come
  // from that change. A voice with image_index 1 is accepted while 0 is refused, and one picture
  // is accepted while six are refused.
  const Case cases[] = {
      {"an extra key", [](json& b) { b["seed"] = 1; }},
      {"project_id missing", [](json& b) { b.erase("project_id"); }},
      {"project_id not lowercase", [](json& b) { b["project_id"] = "7D1C2A3B-4E5F-4A6B-8C7D-9E0F1A2B3C4D"; }},
      {"request id not a UUID", [](json& b) { b["client_request_id"] = "abc"; }},
      {"six pictures",
       [](json& b) {
         b["reference_images"] =
             json::array({"data:image/jpeg;base64,A", "data:image/jpeg;base64,A", "data:image/jpeg;base64,A",
                          "data:image/jpeg;base64,A", "data:image/jpeg;base64,A", "data:image/jpeg;base64,A"});
       }},
      {"a picture that is no data URL", [](json& b) { b["reference_images"] = json::array({"http://x/y.png"}); }},
      {"a voice without shot", [](json& b) { b["voice_refs"][0].erase("shot"); }},
      {"a voice with image_index 0", [](json& b) { b["voice_refs"][1]["image_index"] = 0; }},
      {"an unknown model", [](json& b) { b["model"] = "max"; }},
      {"duration as text", [](json& b) { b["duration"] = "15"; }},
      {"generate_audio as number", [](json& b) { b["generate_audio"] = 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    json body = submission(Uuid::random_v4().str());
    c.change(body);
    auto res = submit(body, token_);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << res->body;
    EXPECT_EQ(json::parse(res->body)["code"], "bad_request");
  }
  EXPECT_EQ(submit(submission(Uuid::random_v4().str()), "not-a-token")->status, 401);
  // No refused body, and no unauthorised one, leaves a task behind.
  EXPECT_TRUE(control("GET", "/__control/videos")["tasks"].empty());
}

TEST_F(StandinVideoTest, FaultHooks) {
  const json task = submit_ok(submission(Uuid::random_v4().str()));
  const std::string id = task["id"];
  // times 1 arms the hook for exactly one matching request.
  control("POST", "/__control/videos/faults", {{"kind", "poll_other_id"}, {"times", 1}});
  const json moved = json::parse(poll(id, token_)->body);
  EXPECT_NE(moved["id"], id);
  EXPECT_TRUE(is_lowercase_uuid(moved["id"]));
  EXPECT_EQ(json::parse(poll(id, token_)->body)["id"], id);  // used up

  control("POST", "/__control/videos/faults", {{"kind", "file_wrong_task_header"}, {"times", 1}});
  auto wrong = file(id, token_);
  EXPECT_EQ(wrong->status, 200);
  EXPECT_NE(wrong->get_header_value("X-Video-Task-Id"), id);
  EXPECT_EQ(file(id, token_)->get_header_value("X-Video-Task-Id"), id);

  // Two one-shot hooks are armed together. The next two file requests take them one each, the
  // empty one first here, and the third gets the real clip again.
  control("POST", "/__control/videos/faults", {{"kind", "file_empty"}, {"times", 1}});
  control("POST", "/__control/videos/faults", {{"kind", "file_not_video"}, {"times", 1}});
  auto empty = file(id, token_);
  EXPECT_EQ(empty->status, 200);
  EXPECT_TRUE(empty->body.empty());
  auto page = file(id, token_);
  EXPECT_EQ(page->status, 200);
  EXPECT_TRUE(page->body.starts_with("<!DOCTYPE html>"));
  EXPECT_EQ(file(id, token_)->body.substr(4, 4), "ftyp");

  // Without times a hook stays until cleared.
  control("POST", "/__control/videos/faults", {{"kind", "file_empty"}});
  EXPECT_TRUE(file(id, token_)->body.empty());
  EXPECT_TRUE(file(id, token_)->body.empty());
  // DELETE removes every video hook, including the ones without times.
  control("DELETE", "/__control/videos/faults");
  EXPECT_FALSE(file(id, token_)->body.empty());

  // A service fault for given tokens only, on a path with a wildcard segment.
  // (Another lifetime: tokens signed in the same second with the same lifetime are equal.)
  const std::string other = cloud_->issue_tokens(kUser, 7200).access_token;
  // The injected 401 applies only to requests carrying token_ and only to paths matching the
  // pattern, so the other token and the poll path still reach the real handlers.
  cloud_->add_fault(
      {{"path", "/videos/task/*/file"}, {"status", 401}, {"body", R"({"code":"unauthorized"})"}, {"tokens", {token_}}});
  EXPECT_EQ(file(id, token_)->status, 401);
  EXPECT_EQ(file(id, other)->status, 200);
  EXPECT_EQ(poll(id, token_)->status, 200);  // "*" stands for one segment: the poll path is not matched
  EXPECT_EQ(cloud_->client().Post("/__control/videos/faults", R"({"kind":"other"})", "application/json")->status, 400);
}

TEST_F(StandinVideoTest, ATaskWithASizeServesThatManyBytes) {
  // 3 × 256 × 1024 + 5 = 786437 bytes, which ends 5 bytes past a multiple of 256 KiB.
  constexpr std::uint64_t kSize = 3 * 256 * 1024 + 5;
  // A task made through /__control with size_bytes can be fetched without any poll. Its file has
  // exactly that length and still begins with an MP4 header.
  const json made = control("POST", "/__control/videos/tasks", {{"user_id", kUser}, {"size_bytes", kSize}});
  auto res = file(made["id"], token_);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->body.size(), kSize);
  EXPECT_EQ(res->body.substr(4, 4), "ftyp");
  EXPECT_EQ(res->get_header_value("X-Video-Task-Id"), made["id"]);
  // A control-made task given status "queued" stays queued when polled, and its file is refused
  // with 409.
  const json pending = control("POST", "/__control/videos/tasks", {{"user_id", kUser}, {"status", "queued"}});
  EXPECT_EQ(json::parse(poll(pending["id"], token_)->body)["status"], "queued");
  EXPECT_EQ(file(pending["id"], token_)->status, 409);
}

}  // namespace
}  // namespace drawlark
