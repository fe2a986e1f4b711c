// How the answers of the cloud video service are read (object and array forms, duplicate keys, wrong
// types, trailing text), which task ids may go into a path, what a status word means, and the
// submission body as sent.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/uuid_text.h"
#include "providers/cloud_video.h"

namespace drawlark {
namespace {

struct StartedCase {
  const char* why;
  std::string body;
  std::optional<Started> expected;  // none: refused
};

// Equality over id and status, the two fields every expected Started in the table sets.
bool operator==(const Started& a, const Started& b) { return a.id == b.id && a.status == b.status; }

// The record's own keys may not repeat, even with the same value, while a repeated key inside an
// ignored nested value passes; the array form must hold exactly two strings, and any text after
// the one JSON value refuses the body.
const StartedCase kStartedCases[] = {
    {"object", R"({"id":"t-1","status":"queued"})", Started{"t-1", "queued"}},
    {"keys in any order, others ignored", R"({"extra":{"id":1},"status":"processing","id":"t_2"})",
     Started{"t_2", "processing"}},
    {"array form", R"(["t-3","completed"])", Started{"t-3", "completed"}},
    {"white space around", " \n{\"id\":\"a\",\"status\":\"b\"}\n ", Started{"a", "b"}},
    {"a key twice inside an ignored value is not the record's", R"({"id":"a","status":"b","x":{"k":1,"k":2}})",
     Started{"a", "b"}},
    {"duplicate id", R"({"id":"a","id":"b","status":"queued"})", std::nullopt},
    {"duplicate status, same value", R"({"id":"a","status":"queued","status":"queued"})", std::nullopt},
    {"missing status", R"({"id":"a"})", std::nullopt},
    {"id a number", R"({"id":5,"status":"queued"})", std::nullopt},
    {"status null", R"({"id":"a","status":null})", std::nullopt},
    {"trailing text", R"({"id":"a","status":"queued"} x)", std::nullopt},
    {"two documents", R"({"id":"a","status":"queued"}{})", std::nullopt},
    {"array too long", R"(["a","queued","more"])", std::nullopt},
    {"array too short", R"(["a"])", std::nullopt},
    {"not JSON", "<html>502</html>", std::nullopt},
    {"empty", "", std::nullopt},
    {"a string", R"("a")", std::nullopt},
};

// Each case's decode result is compared on refusal first; ASSERT_EQ returns from the whole test,
// so one wrong refusal stops the cases after it from running.
TEST(CloudVideoAnswers, StartedIsReadStrictly) {
  for (const auto& c : kStartedCases) {
    SCOPED_TRACE(c.why);
    const auto got = decode_started(c.body);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_TRUE(*got == *c.expected) << got->id << " " << got->status;
    }
  }
}

// A case for decode_task_out: status and error are compared only when reads is true.
struct TaskOutCase {
  const char* why;
  std::string body;
  bool reads;
  std::string status;
  // None stands for both an absent error key and an explicit null, which the cases treat alike.
  std::optional<std::string> error;
};

// In object form error may be missing, null or a string; in array form it is an optional third
// element, null allowed. A non-string error, a repeated error key, a missing id and a trailing
// comma all refuse the body.
const TaskOutCase kTaskOutCases[] = {
    {"no error key", R"({"id":"t","status":"processing"})", true, "processing", std::nullopt},
    {"error null", R"({"id":"t","status":"failed","error":null})", true, "failed", std::nullopt},
    {"error text", R"({"id":"t","status":"failed","error":"审核未通过"})", true, "failed", "审核未通过"},
    {"array with error", R"(["t","failed","坏了"])", true, "failed", "坏了"},
    {"array without error", R"(["t","queued"])", true, "queued", std::nullopt},
    {"array with null error", R"(["t","queued",null])", true, "queued", std::nullopt},
    {"error a number", R"({"id":"t","status":"failed","error":3})", false, "", std::nullopt},
    {"error twice", R"({"id":"t","status":"failed","error":"a","error":"b"})", false, "", std::nullopt},
    {"missing id", R"({"status":"queued"})", false, "", std::nullopt},
    {"trailing comma", R"({"id":"t","status":"queued",})", false, "", std::nullopt},
};

TEST(CloudVideoAnswers, TaskOutIsReadStrictly) {
  for (const auto& c : kTaskOutCases) {
    SCOPED_TRACE(c.why);
    const auto got = decode_task_out(c.body);
    ASSERT_EQ(got.has_value(), c.reads);
    if (!got) continue;
    // Every readable case uses the id "t", so it is checked once here instead of per case.
    EXPECT_EQ(got->id, "t");
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->error, c.error);
  }
}

// Only access_token is kept; refresh_token is ignored. A one-element array is enough, while a
// missing, repeated or non-string token, or a stray closing bracket, refuses the body.
TEST(CloudVideoAnswers, RefreshedTakesOnlyTheAccessToken) {
  const auto both = decode_refreshed(R"({"access_token":"a.b.c","refresh_token":"r.s.t"})");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->access_token, "a.b.c");
  EXPECT_TRUE(decode_refreshed(R"(["x"])"));
  EXPECT_FALSE(decode_refreshed(R"({"refresh_token":"r"})"));
  EXPECT_FALSE(decode_refreshed(R"({"access_token":"a","access_token":"b"})"));
  EXPECT_FALSE(decode_refreshed(R"({"access_token":["a"]})"));
  EXPECT_FALSE(decode_refreshed(R"({"access_token":"a"}])"));
}

// The answer's id must equal the asked id exactly: a change of case or a trailing space gives the
// first message, a wrong status type or a non-JSON body gives the second, both under the code
// video_provider_error.
TEST(CloudVideoAnswers, ReadTaskStatusNeedsTheSameTaskByteForByte) {
  auto same = read_task_status("Task-1", R"({"id":"Task-1","status":"completed"})");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, "completed");
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {R"({"id":"task-1","status":"completed"})", "视频服务返回的任务编号不一致"},
      {R"({"id":"Task-1 ","status":"completed"})", "视频服务返回的任务编号不一致"},
      {R"({"id":"Task-1","status":7})", "视频服务响应格式错误"},
      {"<html></html>", "视频服务响应格式错误"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = read_task_status("Task-1", c.body);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), AppError(c.message, "video_provider_error"));
  }
}

// The cases bound an id to 1 through 128 characters of letters, digits, underscore and hyphen: 128
// passes, 129 fails, and slashes, spaces, query marks, dots, percent escapes, tabs and non-ASCII
// letters are refused.
TEST(CloudVideoAnswers, TaskIdsThatMayGoIntoAPath) {
  const std::string longest(128, 'a');
  for (const std::string& ok :
       {std::string("a"), std::string("0b7e6f4c-1111-4222-8333-444455556666"), std::string("A_z-09"), longest})
    EXPECT_TRUE(is_video_task_id(ok)) << ok;
  for (const std::string& bad :
       {std::string(""), longest + "a", std::string("a/b"), std::string("a b"), std::string("a?b"), std::string(".."),
        std::string("a%2F"), std::string("任务"), std::string("a\tb"), std::string("a.b")})
    EXPECT_FALSE(is_video_task_id(bad)) << bad;
}

// Only the three exact lower-case words map to their phases; any other word, a different case or
// the empty string falls to Generating.
TEST(CloudVideoAnswers, StatusWords) {
  EXPECT_EQ(video_task_phase("queued"), VideoTaskPhase::Queued);
  EXPECT_EQ(video_task_phase("completed"), VideoTaskPhase::Completed);
  EXPECT_EQ(video_task_phase("failed"), VideoTaskPhase::Failed);
  for (const char* other : {"processing", "running", "Queued", "", "COMPLETED"})
    EXPECT_EQ(video_task_phase(other), VideoTaskPhase::Generating) << other;
}

TEST(CloudVideoSubmission, BodyCarriesEveryKey) {
  VideoSubmission s;
  s.client_request_id = new_video_request_id();
  s.prompt = "镜头一";
  s.reference_images = {"data:image/jpeg;base64,AAAA"};
  // The first voice ref has no image index and so carries no image_index key in the JSON; the
  // second carries image_index 1.
  s.voice_refs = {models::VoiceRef{"旁白", "v-1", 1, std::nullopt}, models::VoiceRef{"小明", "v-2", 2, 1}};
  s.model = "mini";
  s.resolution = "720p";
  s.ratio = "16:9";
  s.duration = 15;
  s.generate_audio = true;
  const Json body = Json::parse(video_submission_body(s));
  // Ten keys in all: the nine fields set here plus project_id, which is written even when unset.
  EXPECT_EQ(body.size(), 10u);
  EXPECT_EQ(body["client_request_id"], s.client_request_id);
  // The request id is UUID text of 36 characters, and each call to new_video_request_id gives a
  // different one.
  EXPECT_TRUE(Uuid::parse(s.client_request_id));
  EXPECT_EQ(s.client_request_id.size(), 36u);
  EXPECT_NE(new_video_request_id(), s.client_request_id);
  EXPECT_EQ(body["prompt"], "镜头一");
  EXPECT_EQ(body["reference_images"], Json::array({"data:image/jpeg;base64,AAAA"}));
  EXPECT_EQ(body["voice_refs"], Json::parse(R"([{"speaker":"旁白","voice_id":"v-1","shot":1},
                             {"speaker":"小明","voice_id":"v-2","shot":2,"image_index":1}])"));
  EXPECT_EQ(body["model"], "mini");
  EXPECT_EQ(body["resolution"], "720p");
  EXPECT_EQ(body["ratio"], "16:9");
  EXPECT_EQ(body["duration"], 15);
  EXPECT_EQ(body["generate_audio"], true);
  // An unset project id is sent as an explicit null, not left out.
  ASSERT_TRUE(body.contains("project_id"));
  EXPECT_TRUE(body["project_id"].is_null());

  // Emptied lists are still sent, as empty arrays, next to the now set project id.
  s.project_id = "7d1c2a3b-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  s.reference_images.clear();
  s.voice_refs.clear();
  const Json second = Json::parse(video_submission_body(s));
  EXPECT_EQ(second["project_id"], "7d1c2a3b-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
  EXPECT_EQ(second["reference_images"], Json::array());
  EXPECT_EQ(second["voice_refs"], Json::array());
}

// The client's base address is not used to resolve these: an empty, relative, non-http or
// host-less URL is refused with one fixed message.
TEST(CloudVideoRequests, AnAddressThatDoesNotParseIsNotBuilt) {
  const CloudClient client("http://127.0.0.1:9/api/v1", kVideoPollTimeout);
  for (const char* url : {"", "/videos/task/a", "ftp://127.0.0.1/x", "http://"}) {
    SCOPED_TRACE(url);
    auto request = prepare_video_request(client, "GET", url);
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error(), AppError("无法构建视频请求", "video_provider_error"));
  }
  // A full URL is built, with the method and body passed through and the timeout taken from the
  // client.
  auto ok = prepare_video_request(client, "POST", "http://127.0.0.1:9/api/v1/videos/generate", std::string("{}"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->method, "POST");
  EXPECT_EQ(ok->timeout, kVideoPollTimeout);
  EXPECT_EQ(ok->body, "{}");
}

}  // namespace
}  // namespace drawlark
