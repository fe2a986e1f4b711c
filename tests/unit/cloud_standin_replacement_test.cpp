// The replacement hooks of the cloud stand-in that the page's browser tests script, driven as a real
// child process over loopback: a submission received and then cut off, tasks that fail with an
// error text (the next submissions, or one already received), and the refusal of malformed scripts.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <string>

#include "base/uuid_text.h"
#include "support/standin_process.h"

namespace drawlark {
namespace {

using nlohmann::json;
using testing::SharedStandinTest;
using testing::StandinProcess;

class StandinReplacementTest : public SharedStandinTest {
 protected:
  void SetUp() override {
    SharedStandinTest::SetUp();
    token_ = cloud_->issue_tokens(StandinProcess::kDefaultUserId).access_token;
    cloud_->control("POST", "/__control/replacement", {{"complete_after_ms", 0}});
  }

  httplib::Headers auth() const { return {{"Authorization", "Bearer " + token_}}; }

  // A submission of `seconds` at `price` (5 s at 50 by the default table) under `request_id`.
  httplib::Result submit(const std::string& request_id, int seconds = 5, int price = 50) {
    const httplib::MultipartFormDataItems items = {
        {"video", "not really a video", "reference.mp4", "video/mp4"},
        {"image_url", "http://127.0.0.1/tmp/uploads/a.jpeg", "", ""},
    };
    return cloud_->client().Post("/api/v1/videos/replacement?client_request_id=" + request_id + "&duration=" +
                                     std::to_string(seconds) + "&expected_price=" + std::to_string(price),
                                 auth(), items);
  }
  json get(const std::string& path) {
    auto res = cloud_->client().Get("/api/v1" + path, auth());
    EXPECT_TRUE(res) << path;
    if (!res) return json();
    return {{"status", res->status}, {"body", json::parse(res->body, nullptr, false)}};
  }
  httplib::Result configure(const json& body) {
    return cloud_->client().Post("/__control/replacement", body.dump(), "application/json");
  }
  json submissions() { return cloud_->control("GET", "/__control/replacement")["submissions"]; }

  std::string token_;
};

TEST_F(StandinReplacementTest, ACutOffSubmissionIsRecordedAndFoundAgainWithoutASecondTask) {
  ASSERT_EQ(configure({{"cut_off", 1}})->status, 200);
  const std::string request = Uuid::random_v4().str();
  const auto cut = submit(request);
  EXPECT_TRUE(!cut || cut->status < 200 || cut->status >= 300) << "the answer should never arrive";

  const json listed = submissions();
  ASSERT_EQ(listed.size(), 1u);
  const std::string task = listed[0]["task_id"];
  const json found = get("/videos/replacement/request/" + request);
  EXPECT_EQ(found["status"], 200);
  EXPECT_EQ(found["body"]["id"], task);
  EXPECT_EQ(found["body"]["status"], "completed");

  const auto again = submit(request);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200) << "the same request id answers the task it made";
  EXPECT_EQ(json::parse(again->body)["id"], task);
  EXPECT_EQ(submissions().size(), 1u);

  const auto next = submit(Uuid::random_v4().str());
  ASSERT_TRUE(next) << "one cut-off only";
  EXPECT_EQ(next->status, 201);
}

TEST_F(StandinReplacementTest, TheDefaultPricesChargeSecondsOutsideTheTableByTheSecond) {
  const json prices = get("/videos/replacement/prices")["body"];
  ASSERT_EQ(prices["per_second"], 10);
  const auto off_table = submit(Uuid::random_v4().str(), 13, 130);
  ASSERT_TRUE(off_table);
  EXPECT_EQ(off_table->status, 201) << off_table->body;
  const auto wrong = submit(Uuid::random_v4().str(), 13, 120);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 409);
}

TEST_F(StandinReplacementTest, ScriptedFailuresEndTheNextTasksFailedWithTheirError) {
  ASSERT_EQ(configure({{"fail", {{"error", "人物无法识别"}, {"times", 2}}}})->status, 200);
  std::vector<std::string> tasks;
  std::vector<std::string> requests;
  for (int i = 0; i < 3; ++i) {
    requests.push_back(Uuid::random_v4().str());
    const auto res = submit(requests.back());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 201) << res->body;
    tasks.push_back(json::parse(res->body)["id"]);
  }
  for (int i = 0; i < 3; ++i) {
    const bool failed = i < 2;
    const json poll = get("/videos/task/" + tasks[i]);
    EXPECT_EQ(poll["status"], 200);
    EXPECT_EQ(poll["body"]["status"], failed ? "failed" : "completed") << i;
    EXPECT_EQ(poll["body"]["error"], failed ? json("人物无法识别") : json(nullptr)) << i;
    const json lookup = get("/videos/replacement/request/" + requests[i]);
    EXPECT_EQ(lookup["body"]["status"], poll["body"]["status"]) << i;
    EXPECT_EQ(lookup["body"]["error"], poll["body"]["error"]) << i;
    if (failed) {
      const json file = get("/videos/task/" + tasks[i] + "/file");
      EXPECT_EQ(file["status"], 409);
      EXPECT_EQ(file["body"]["code"], "task_failed");
    }
  }
  const json listed = submissions();
  EXPECT_EQ(listed[0]["status"], "failed");
  EXPECT_EQ(listed[0]["error"], "人物无法识别");
  EXPECT_EQ(listed[2]["error"], nullptr);
}

TEST_F(StandinReplacementTest, AReceivedTaskCanBeMadeToFail) {
  ASSERT_EQ(configure({{"complete_after_ms", 60000}})->status, 200);
  const auto res = submit(Uuid::random_v4().str());
  ASSERT_TRUE(res);
  const std::string task = json::parse(res->body)["id"];
  EXPECT_EQ(get("/videos/task/" + task)["body"]["status"], "queued");

  ASSERT_EQ(configure({{"fail", {{"error", "生成超时"}, {"task_id", task}}}})->status, 200);
  EXPECT_EQ(get("/videos/task/" + task)["body"]["status"], "queued") << "a task fails when it would have finished";
  ASSERT_EQ(configure({{"complete_after_ms", 0}})->status, 200);
  const json poll = get("/videos/task/" + task)["body"];
  EXPECT_EQ(poll["status"], "failed");
  EXPECT_EQ(poll["error"], "生成超时");

  EXPECT_EQ(configure({{"fail", {{"error", "x"}, {"task_id", Uuid::random_v4().str()}}}})->status, 404);
}

TEST_F(StandinReplacementTest, MalformedScriptsAreRefusedAndResetForgetsThem) {
  for (const json& body :
       {json{{"cut_off", -1}}, json{{"cut_off", "1"}}, json{{"fail", "人物无法识别"}}, json{{"fail", {{"times", 1}}}},
        json{{"fail", {{"error", "x"}, {"times", 0}}}}, json{{"fail", {{"error", "x"}, {"task_id", 7}}}}}) {
    const auto res = configure(body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << body.dump();
  }
  ASSERT_EQ(configure({{"cut_off", 2}, {"fail", {{"error", "x"}}}})->status, 200);
  cloud_->reset();
  cloud_->control("POST", "/__control/replacement", {{"complete_after_ms", 0}});
  const auto res = submit(Uuid::random_v4().str());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 201);
  EXPECT_EQ(get("/videos/task/" + std::string(json::parse(res->body)["id"]))["body"]["status"], "completed");
}

}  // namespace
}  // namespace drawlark
