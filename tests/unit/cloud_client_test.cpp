// The shared pieces of every cloud call and the language-model chat, against the cloud stand-in
// on loopback: how failed answers become errors, what a request carries, transport failures and
// time-outs, and what the chat sends and accepts.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "providers/cloud.h"
#include "providers/cloud_llm.h"
#include "support/standin_process.h"

namespace drawlark {
namespace {

using testing::StandinProcess;

// Tests the shared cloud request path and the language-model chat built on it, against a
// StandinProcess server on loopback. A table first fixes how map_cloud_error turns a status and a
// body into an AppError. The CloudCallTest fixture then starts one server for the whole suite,
// issues a bearer token for the default user, and resets the server before each test, so faults
// and request logs never carry over. Each test arms one-shot faults, calls CloudClient or
// cloud_llm_chat, and checks the result against the server's request log, which records exactly
// what the client sent.
constexpr const char* kImageFallback = "生图服务暂时不可用，请稍后重试";
// The chat path's fallback text. Rows using it map chat errors and rows using kImageFallback map
// image errors, so both fallbacks are held to the same rules.
constexpr const char* kChatFallback = "文本服务暂时不可用，请稍后重试";

// One row of the mapping table. why labels the row through SCOPED_TRACE; status and body describe
// the failed answer; fallback and fallback_code are what the caller supplies for answers without a
// usable message; expected is the whole AppError, both text and code.
struct MapCase {
  const char* why;
  std::uint16_t status;
  std::string body;
  const char* fallback;
  ErrorCodeName fallback_code;
  AppError expected;
};

// Only a JSON object whose code text is exactly invalid_token or unauthorized yields
// invalid_token, whatever the status. A non-empty string message is kept. Otherwise invalid_token
// gets the login-expired text, and every other case gets the fallback with the status appended in
// full-width parentheses: status 502 gives the fallback followed by （502）. A body that fails to
// parse or is not an object, or a code or message that is not a text, counts as absent.
const MapCase kMapCases[] = {
    {"invalid_token without message",
     401,
     R"({"code":"invalid_token"})",
     kImageFallback,
     "image_provider_error",
     {"登录已过期，请重新登录", "invalid_token"}},
    {"invalid_token keeps its message",
     401,
     R"({"code":"invalid_token","message":"请重新登录吧"})",
     kImageFallback,
     "image_provider_error",
     {"请重新登录吧", "invalid_token"}},
    {"unauthorized behaves the same",
     403,
     R"({"code":"unauthorized"})",
     kChatFallback,
     "llm_provider_error",
     {"登录已过期，请重新登录", "invalid_token"}},
    {"unauthorized with an empty message",
     401,
     R"({"code":"unauthorized","message":""})",
     kChatFallback,
     "llm_provider_error",
     {"登录已过期，请重新登录", "invalid_token"}},
    {"the status does not choose the row: 200 with the code",
     200,
     R"({"code":"invalid_token"})",
     kImageFallback,
     "image_provider_error",
     {"登录已过期，请重新登录", "invalid_token"}},
    {"other codes are not copied",
     402,
     R"({"code":"insufficient_credits","message":"余额不足"})",
     kImageFallback,
     "image_provider_error",
     {"余额不足", "image_provider_error"}},
    {"empty message and another code: formatted fallback",
     502,
     R"({"code":"busy","message":""})",
     kImageFallback,
     "image_provider_error",
     {"生图服务暂时不可用，请稍后重试（502）", "image_provider_error"}},
    {"an HTML page",
     500,
     "<html><body>Bad Gateway</body></html>",
     kChatFallback,
     "llm_provider_error",
     {"文本服务暂时不可用，请稍后重试（500）", "llm_provider_error"}},
    {"an empty body",
     503,
     "",
     kImageFallback,
     "image_provider_error",
     {"生图服务暂时不可用，请稍后重试（503）", "image_provider_error"}},
    {"401 with an empty body is not invalid_token",
     401,
     "",
     kChatFallback,
     "llm_provider_error",
     {"文本服务暂时不可用，请稍后重试（401）", "llm_provider_error"}},
    {"a numeric code counts as none",
     400,
     R"({"code":401,"message":"坏请求"})",
     kImageFallback,
     "image_provider_error",
     {"坏请求", "image_provider_error"}},
    {"a numeric code and no message",
     400,
     R"({"code":401})",
     kImageFallback,
     "image_provider_error",
     {"生图服务暂时不可用，请稍后重试（400）", "image_provider_error"}},
    {"a message that is not a text",
     500,
     R"({"message":{"zh":"坏"}})",
     kImageFallback,
     "image_provider_error",
     {"生图服务暂时不可用，请稍后重试（500）", "image_provider_error"}},
    {"JSON that is not an object",
     500,
     R"(["invalid_token"])",
     kImageFallback,
     "image_provider_error",
     {"生图服务暂时不可用，请稍后重试（500）", "image_provider_error"}},
    {"a JSON text",
     500,
     R"("invalid_token")",
     kImageFallback,
     "image_provider_error",
     {"生图服务暂时不可用，请稍后重试（500）", "image_provider_error"}},
    {"the code is compared exactly",
     401,
     R"({"code":"Invalid_Token"})",
     kImageFallback,
     "image_provider_error",
     {"生图服务暂时不可用，请稍后重试（401）", "image_provider_error"}},
    {"truncated JSON",
     500,
     R"({"message":"坏)",
     kImageFallback,
     "image_provider_error",
     {"生图服务暂时不可用，请稍后重试（500）", "image_provider_error"}},
    {"JSON followed by more text is not JSON",
     500,
     R"({"message":"坏"} trailing)",
     kImageFallback,
     "image_provider_error",
     {"生图服务暂时不可用，请稍后重试（500）", "image_provider_error"}},
    {"other keys are ignored",
     429,
     R"({"message":"请求太频繁","retry_after":5})",
     kImageFallback,
     "image_provider_error",
     {"请求太频繁", "image_provider_error"}},
};

// Each row runs inside SCOPED_TRACE, so a failed comparison names the row by its why text.
// fallback_code.code passes the plain code text.
TEST(MapCloudError, Table) {
  for (const MapCase& c : kMapCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(map_cloud_error(c.status, c.body, c.fallback, c.fallback_code.code), c.expected);
  }
}

// The process and token are static and created once in SetUpTestSuite. SetUp calls reset before
// every test, and the suite's token keeps working after each reset because every test depends on
// it.
class CloudCallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cloud_ = std::make_unique<StandinProcess>();
    // Issued for the seeded default user; every chat in this file sends it as the bearer unless a
    // test supplies its own token.
    token_ = cloud_->issue_tokens(StandinProcess::kDefaultUserId).access_token;
  }
  static void TearDownTestSuite() { cloud_.reset(); }
  void SetUp() override { cloud_->reset(); }

  // Points the chat at the loopback server and uses the time-out from kChatOperation.
  static ChatSettings chat_settings() { return ChatSettings{cloud_->base_url(), kChatOperation.timeout}; }
  // Empty options mean the defaults that ChatRequestPathAndBody pins: temperature 0.6 and
  // response_format json_object, sent to /llm/chat.
  Result<std::string> chat(const std::vector<ChatMessage>& messages, const ChatOptions& options = {}) {
    return cloud_llm_chat(token_, messages, options, chat_settings());
  }
  // Arms a fault that fires on the next request to path with this status, body and content type.
  // Because times is 1, later requests are answered normally.
  static void fault(const std::string& path, int status, const std::string& body,
                    const std::string& content_type = "application/json") {
    cloud_->add_fault(
        {{"path", path}, {"status", status}, {"body", body}, {"content_type", content_type}, {"times", 1}});
  }

  static inline std::unique_ptr<StandinProcess> cloud_;
  static inline std::string token_;
};

// Checks the shape on the wire: one POST to the given path, an authorization header of "Bearer "
// plus the token, content-type application/json, and the body passed through byte for byte. The
// log stores header names in lower case.
TEST_F(CloudCallTest, ClientSendsBearerTokenAndJson) {
  const CloudClient client(cloud_->base_url(), std::chrono::seconds(10));
  const HttpResult sent = client.post_json("/llm/chat", token_, R"({"x":1})");
  ASSERT_TRUE(sent.ok());
  const auto log = cloud_->requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["path"], "/llm/chat");
  EXPECT_EQ(log[0]["headers"]["authorization"], "Bearer " + token_);
  EXPECT_EQ(log[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(log[0]["body"], R"({"x":1})");
}

TEST_F(CloudCallTest, ClientTransportFailures) {
  // Two transport failures that must be told apart: a dropped connection reports NotSent, and a
  // 3000 ms server delay against a 300 ms client time-out reports TimedOut.
  struct Case {
    const char* why;
    nlohmann::json fault;
    std::chrono::milliseconds timeout;
    HttpFailureKind kind;
  };
  const Case cases[] = {
      {"connection dropped without an answer",
       {{"path", "/llm/chat"}, {"drop", true}, {"times", 1}},
       std::chrono::seconds(10),
       HttpFailureKind::NotSent},
      {"no answer within the time-out",
       {{"path", "/llm/chat"}, {"delay_ms", 3000}, {"times", 1}},
       std::chrono::milliseconds(300),
       HttpFailureKind::TimedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Both rows run in one test, so SetUp's reset ran only once. This reset clears the previous
    // row's fault and log.
    cloud_->reset();
    cloud_->add_fault(c.fault);
    // A new CloudClient for each row, because the time-out is set when the client is constructed.
    const HttpResult sent = CloudClient(cloud_->base_url(), c.timeout).post_json("/llm/chat", token_, "{}");
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.failure->kind, c.kind);
  }
}

TEST_F(CloudCallTest, RefusedBaseSendsNothing) {
  // cloud_api_base() is empty when it refused the configured address.
  const HttpResult sent = CloudClient("", std::chrono::seconds(10)).post_json("/llm/chat", token_, "{}");
  // With an empty base, the client fails as NotSent without contacting anything. The chat maps
  // this to the same network error it uses for transport failures, and the empty request log shows
  // that nothing reached the server.
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.failure->kind, HttpFailureKind::NotSent);
  auto answer = cloud_llm_chat(token_, {{"user", "你好"}}, {}, ChatSettings{"", std::chrono::seconds(10)});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), AppError::make("文本服务网络异常", "llm_provider_error"));
  EXPECT_TRUE(cloud_->requests().empty());
}

struct BodyCase {
  const char* why;
  std::vector<ChatMessage> messages;
  ChatOptions options;
  const char* path;
  // The body is compared as a string, so key order and number formatting are part of what is
  // checked.
  std::string body;  // exactly as sent: keys in ascending order
};

TEST_F(CloudCallTest, ChatRequestPathAndBody) {
  // Parsed from upper-case text. The settlement row expects lower-case ids in the body, so the ids
  // are written in lower case on the way out.
  const Uuid run = *Uuid::parse("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  const Uuid project = *Uuid::parse("11111111-2222-3333-4444-555555555555");
  // Default options send 0.6 and json_object. Explicit values replace the defaults. A settlement
  // switches the path to /llm/storyboard and adds project_id and request_id, with unset fields
  // still taking their defaults.
  const BodyCase cases[] = {
      {"defaults: 0.6 and json_object, plain chat",
       {{"system", "你是编剧"}, {"user", "第一句。第二句。"}},
       {},
       "/llm/chat",
       R"({"messages":[{"content":"你是编剧","role":"system"},{"content":"第一句。第二句。","role":"user"}],"response_format":"json_object","temperature":0.6})"},
      {"explicit temperature and text",
       {{"user", "改写"}},
       {.temperature = 0.5, .settlement = std::nullopt, .response_format = ChatResponseFormat::Text},
       "/llm/chat",
       R"({"messages":[{"content":"改写","role":"user"}],"response_format":"text","temperature":0.5})"},
      {"settlement: storyboard endpoint with lowercase ids",
       {{"user", "故事文本：\n从前。"}},
       {.temperature = std::nullopt, .settlement = ChatSettlement{run, project}, .response_format = std::nullopt},
       "/llm/storyboard",
       R"({"messages":[{"content":"故事文本：\n从前。","role":"user"}],"project_id":"11111111-2222-3333-4444-555555555555","request_id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","response_format":"json_object","temperature":0.6})"},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.why);
    // clear_requests empties only the log between rows and leaves the rest of the server state in
    // place.
    cloud_->clear_requests();
    auto answer = chat(c.messages, c.options);
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_FALSE(answer->empty());
    const auto log = cloud_->requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["path"], c.path);
    EXPECT_EQ(log[0]["body"], c.body);
    EXPECT_EQ(log[0]["headers"]["authorization"], "Bearer " + token_);
  }
}

TEST_F(CloudCallTest, ChatReturnsTheContentText) {
  auto answer =
      chat({{"system", "s"}, {"user", "一二三"}},
           {.temperature = std::nullopt, .settlement = std::nullopt, .response_format = ChatResponseFormat::Text});
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  // The server's default answer reports the number of messages and the length of the last user
  // message. Two messages give 2, and 一二三 gives 3 even though it is nine bytes in UTF-8, so the
  // length counts characters.
  EXPECT_EQ(*answer, "已收到 2 条消息，最后一条用户消息共 3 字。");
}

struct AnswerCase {
  const char* why;
  int status;
  std::string body;
  std::string content_type;
  // Holds either the content text the chat returns or the AppError it fails with.
  std::expected<std::string, AppError> expected;
};

TEST_F(CloudCallTest, ChatAnswers) {
  // The error for every answer that arrives but cannot be read as an object with a text content.
  const auto network = fail("文本服务网络异常", "llm_provider_error");
  // Statuses 200, 204 and 302 all count as success. The body must then be a JSON object whose
  // content is a text, returned unchanged, blanks included; anything else becomes the network
  // error. Statuses 400 and 500 go through map_cloud_error with the chat fallback.
  const AnswerCase cases[] = {
      {"empty content is returned as it is", 200, R"({"content":"","model":"m"})", "application/json", std::string()},
      {"content kept unchanged", 200, R"({"content":"  {\"acts\":[]}\n"})", "application/json",
       std::string("  {\"acts\":[]}\n")},
      {"content that is a number", 200, R"({"content":5})", "application/json", network},
      {"content null", 200, R"({"content":null})", "application/json", network},
      {"content missing", 200, R"({"text":"hi"})", "application/json", network},
      {"an answer that is not an object", 200, R"(["content"])", "application/json", network},
      {"not JSON", 200, "content: hi", "text/plain", network},
      {"204 without a body is a success that does not parse", 204, "", "application/json", network},
      {"a redirect counts as success", 302, R"({"content":"moved"})", "application/json", std::string("moved")},
      {"500 with an HTML page", 500, "<html>oops</html>", "text/html",
       fail("文本服务暂时不可用，请稍后重试（500）", "llm_provider_error")},
      {"401 with invalid_token", 401, R"({"code":"invalid_token","message":"登录已失效"})", "application/json",
       fail("登录已失效", "invalid_token")},
      {"400 with a message", 400, R"({"code":"bad_request","message":"脚本过长"})", "application/json",
       fail("脚本过长", "llm_provider_error")},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.why);
    // Each row's fault is consumed by the chat call right after it.
    fault("/llm/chat", c.status, c.body, c.content_type);
    const std::expected<std::string, AppError> answer = chat({{"user", "你好"}});
    EXPECT_EQ(answer, c.expected);
  }
}

TEST_F(CloudCallTest, ChatTokens) {
  // The empty token is refused before anything is sent.
  auto refused = cloud_llm_chat("", {{"user", "你好"}}, {}, chat_settings());
  // The empty token is refused locally with code model_not_configured.
  EXPECT_EQ(refused, fail("请先登录后使用智能分镜", "model_not_configured"));
  EXPECT_TRUE(cloud_->requests().empty());

  // Only the empty text is refused here: blanks are sent, unchanged (the server drops the blanks at
  // the very end of a header line, so the second token keeps its blanks inside), and the service
  // refuses them as a lost session.
  for (const char* token : {"   ", "  a b"}) {
    // The log is cleared for each token, so a count of 1 shows that each blank token produced
    // exactly one request.
    cloud_->clear_requests();
    auto blank = cloud_llm_chat(token, {{"user", "你好"}}, {}, chat_settings());
    ASSERT_FALSE(blank.has_value());
    EXPECT_EQ(blank.error().code, "invalid_token");
    ASSERT_EQ(cloud_->requests().size(), 1u);
  }
  // After the loop, the log holds only the second token's request; the header keeps its inner
  // blanks.
  EXPECT_EQ(cloud_->requests()[0]["headers"]["authorization"], "Bearer   a b");

  // An expired token of this service gives invalid_token too.
  const auto expired = cloud_->issue_tokens(StandinProcess::kDefaultUserId, -60).access_token;
  auto old = cloud_llm_chat(expired, {{"user", "你好"}}, {}, chat_settings());
  ASSERT_FALSE(old.has_value());
  EXPECT_EQ(old.error().code, "invalid_token");
}

TEST_F(CloudCallTest, ChatTransportFailuresAreNotRepeated) {
  const auto network = fail("文本服务网络异常", "llm_provider_error");
  // A drop fault on the storyboard path, which is reached because these options carry a
  // settlement.
  cloud_->add_fault({{"path", "/llm/storyboard"}, {"drop", true}, {"times", 1}});
  ChatOptions settled{.temperature = std::nullopt,
                      .settlement = ChatSettlement{Uuid::random_v4(), Uuid::random_v4()},
                      .response_format = std::nullopt};
  EXPECT_EQ(chat({{"user", "从前。"}}, settled), network);
  // A single logged request shows that the chat did not retry after the drop. The time-out case
  // below is checked the same way.
  EXPECT_EQ(cloud_->requests().size(), 1u);

  // Clears the log and the spent fault, so the next count starts from zero.
  cloud_->reset();
  cloud_->add_fault({{"path", "/llm/chat"}, {"delay_ms", 3000}, {"times", 1}});
  EXPECT_EQ(
      cloud_llm_chat(token_, {{"user", "你好"}}, {}, ChatSettings{cloud_->base_url(), std::chrono::milliseconds(300)}),
      network);
  EXPECT_EQ(cloud_->requests().size(), 1u);
}

// The warnings name their target and the failure, and the token never reaches the log.
TEST_F(CloudCallTest, ChatWarningsNeverCarryTheToken) {
  std::ostringstream captured;
  // The previous logger is kept and restored below. Without that, later tests would log into a
  // sink writing to captured, which no longer exists once this test returns.
  auto previous = spdlog::default_logger();
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));

  // A 700-character filler. With the 6 characters of <html>, the expected 594 x's make a logged
  // body of 600 characters followed by a newline, so the warning shows only the first 600
  // characters of the body.
  fault("/llm/chat", 500, "<html>" + std::string(700, 'x') + "</html>", "text/html");
  (void)chat({{"user", "a"}});
  // Each fault below produces one kind of warning: a body that is not JSON, a content that is not
  // a text, a dropped connection, and a 401.
  fault("/llm/chat", 200, "not json", "text/plain");
  (void)chat({{"user", "b"}});
  fault("/llm/chat", 200, R"({"content":7})");
  (void)chat({{"user", "c"}});
  cloud_->add_fault({{"path", "/llm/chat"}, {"drop", true}, {"times", 1}});
  (void)chat({{"user", "d"}});
  fault("/llm/chat", 401, R"({"code":"unauthorized"})");
  (void)chat({{"user", "e"}});

  // Restored before reading, so nothing logged by the assertions themselves lands in captured.
  spdlog::set_default_logger(previous);
  const std::string log = captured.str();
  // Not one of the five warnings may contain the bearer token.
  EXPECT_EQ(log.find(token_), std::string::npos);
  EXPECT_NE(log.find("[providers.cloud_llm] LLM 云端返回 500: <html>" + std::string(594, 'x') + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("LLM 响应体反序列化失败: "), std::string::npos);
  EXPECT_NE(log.find(R"(LLM 响应缺 content 字段,原始结构: {"content":7})"), std::string::npos);
  EXPECT_NE(log.find("LLM 请求失败(传输层): "), std::string::npos);
  EXPECT_NE(log.find("LLM 云端返回 401: "), std::string::npos);
}

}  // namespace
}  // namespace drawlark
