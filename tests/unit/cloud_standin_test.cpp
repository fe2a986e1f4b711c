// The cloud stand-in, driven as a real child process over real HTTP on loopback: the account
// check, its tokens, CORS, injected faults, the request log and the control API.
#include <gtest/gtest.h>

#include <httplib.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "services/runtime/sessions.h"
#include "support/standin_process.h"

namespace drawlark {
namespace {

using nlohmann::json;
using testing::StandinProcess;

// The exact body message of every refused account check; the first test compares the whole 401
// body against it and the code "unauthorized".
constexpr const char* kSessionOver = "登录已失效，请重新登录";

// Splits at every separator and keeps empty pieces: "a..b" gives three parts with an empty middle,
// and "" gives one empty part. A token ending in a dot therefore still counts three parts.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == sep)
      parts.emplace_back();
    else
      parts.back().push_back(c);
  }
  return parts;
}

// A strict base64url-without-padding decoder, written apart from the stand-in's own.
std::optional<std::string> decode_segment(const std::string& segment) {
  // Refuses any character outside the base64url alphabet, '=' padding included, and any length
  // leaving a remainder of 1 when divided by 4, which no byte count encodes to; a 5-character
  // segment is refused here before OpenSSL sees it.
  if (segment.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") !=
          std::string::npos ||
      segment.size() % 4 == 1)
    return std::nullopt;
  std::string standard = segment;
  // EVP_DecodeBlock knows only the standard alphabet, so '-' and '_' are mapped back to '+' and
  // '/' first.
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  // Pads to a whole number of four-character groups: a 22-character segment gets (4 - 22 % 4) % 4
  // = 2 '=' signs, a 24-character one gets none.
  const std::size_t pad = (4 - standard.size() % 4) % 4;
  standard.append(pad, '=');
  // Room for three bytes per group of four characters, the most EVP_DecodeBlock can write.
  std::string out(standard.size() / 4 * 3, '\0');
  // EVP_DecodeBlock counts every group as three bytes, padding included, so 24 padded characters
  // give 18 here and the resize below subtracts the 2 pad signs to keep the 16 real bytes.
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(standard.data()), static_cast<int>(standard.size()));
  // A negative count means OpenSSL rejected the text as base64.
  if (n < 0) return std::nullopt;
  // Drops the zero bytes that the padding decoded to.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string encode_segment(const std::string& bytes) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // writes; the resize below keeps only the returned length, which leaves that NUL out.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                                      static_cast<int>(bytes.size()))));
  while (!out.empty() && out.back() == '=') out.pop_back();
  // Switches to the base64url alphabet only after the padding is gone, so the result matches what
  // decode_segment accepts.
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// Reads the middle part of a three-part token as JSON; answers null for any other part count or a
// segment that fails the strict decode, and parse without exceptions answers a discarded value for
// text that is not JSON.
json payload_of(const std::string& token) {
  const auto parts = split(token, '.');
  if (parts.size() != 3) return nullptr;
  const auto text = decode_segment(parts[1]);
  return text ? json::parse(*text, nullptr, false) : json(nullptr);
}

// Wall-clock seconds since the epoch, the scale of a token's "exp".
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Sends the account check with the given Authorization value, or with no Authorization header at
// all when the value is empty, so the "no header" case is not an empty header.
httplib::Result get_me(StandinProcess& cloud, const std::string& authorization) {
  httplib::Headers headers;
  if (!authorization.empty()) headers.emplace("Authorization", authorization);
  return cloud.client().Get("/api/v1/auth/me", headers);
}

// The request log once it holds at least n entries (a request is logged when a worker takes it up).
json wait_for_requests(StandinProcess& cloud, std::size_t n) {
  // Polls every 5 ms for at most 20 s and then answers whatever was logged, so callers assert on
  // the size instead of trusting that it was reached.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  json log = cloud.requests();
  while (log.size() < n && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    log = cloud.requests();
  }
  return log;
}

// One stand-in for the whole suite; every test starts from a reset server.
class CloudStandin : public ::testing::Test {
 protected:
  // One child process for every test of the suite; the reset in SetUp is what keeps the tests
  // independent of their order.
  static void SetUpTestSuite() { cloud_ = std::make_unique<StandinProcess>(); }
  static void TearDownTestSuite() { cloud_.reset(); }
  // Drops the users, faults, log and peaks a previous test left, as the reset test below checks
  // case by case.
  void SetUp() override { cloud_->reset(); }

  static StandinProcess& cloud() { return *cloud_; }
  static inline std::unique_ptr<StandinProcess> cloud_;
};

// Each case sends one Authorization value; only the three cases carrying a user expect 200 with
// that exact profile, all others the fixed 401 body.
TEST_F(CloudStandin, AuthMeAcceptsOnlyLiveTokensItSignedForKnownAccounts) {
  const json added = cloud().add_user({{"phone", "13900000001"}, {"password", "pw123456"}});
  const std::string added_id = added.at("id");

  // The same account id, signed by another stand-in's secret.
  std::string foreign_token;
  {
    StandinProcess other;
    foreign_token = other.issue_tokens(StandinProcess::kDefaultUserId).access_token;
  }
  const std::string valid = cloud().issue_tokens(StandinProcess::kDefaultUserId).access_token;
  // A valid token splits into header, payload and signature; the swapped token below reuses the
  // first and last.
  const auto parts = split(valid, '.');
  // A genuine token whose payload has been replaced by another account's: signature no longer fits.
  const std::string swapped =
      parts[0] + "." + encode_segment(json{{"sub", added_id}, {"exp", unix_now() + 3600}}.dump()) + "." + parts[2];
  // Header naming no algorithm and an empty signature after the final dot, so split still finds
  // three parts.
  const std::string unsigned_token =
      encode_segment(R"({"alg":"none","typ":"JWT"})") + "." +
      encode_segment(json{{"sub", StandinProcess::kDefaultUserId}, {"exp", unix_now() + 3600}}.dump()) + ".";

  struct Case {
    const char* why;
    std::string authorization;
    std::optional<json> user;  // none: 401
  };
  // The seeded account as /auth/me answers it.
  const json default_user = {
      {"id", StandinProcess::kDefaultUserId}, {"phone", "13800000000"}, {"nickname", "测试用户"}};
  const Case cases[] = {
      {"valid token of the seeded account", "Bearer " + valid, default_user},
      {"account id given in upper case when issuing",
       "Bearer " + cloud().issue_tokens("5F0C3A8E-2B7D-4C19-9E64-1D2A7B3C8F01").access_token, default_user},
      {"added account without nickname answers null", "Bearer " + cloud().issue_tokens(added_id).access_token,
       json{{"id", added_id}, {"phone", "13900000001"}, {"nickname", nullptr}}},
      {"expired a minute ago", "Bearer " + cloud().issue_tokens(StandinProcess::kDefaultUserId, -60).access_token,
       std::nullopt},
      {"signed by another process's secret", "Bearer " + foreign_token, std::nullopt},
      {"payload swapped under a genuine signature", "Bearer " + swapped, std::nullopt},
      {"unsigned alg none", "Bearer " + unsigned_token, std::nullopt},
      {"signed but for an unknown account",
       "Bearer " + cloud().issue_tokens("0b7e6f4c-1111-4222-8333-444455556666").access_token, std::nullopt},
      {"garbage", "Bearer not-a-token", std::nullopt},
      {"token without the Bearer scheme", valid, std::nullopt},
      {"no Authorization header", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto res = get_me(cloud(), c.authorization);
    ASSERT_TRUE(res);
    // Parsed without exceptions so a body that is not JSON fails the comparison instead of
    // throwing out of the test.
    const json body = json::parse(res->body, nullptr, false);
    // Checked for refusals as well as successes.
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    if (c.user) {
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(body, *c.user);
    } else {
      EXPECT_EQ(res->status, 401);
      EXPECT_EQ(body, (json{{"message", kSessionOver}, {"code", "unauthorized"}}));
    }
  }
}

TEST_F(CloudStandin, AccessTokenIsAnHs256JwtWithSubAndExp) {
  // An upper-case id without hyphens; the payload must still name kDefaultUserId, so issuing
  // normalises the id before signing.
  const auto tokens = cloud().issue_tokens("5F0C3A8E2B7D4C199E641D2A7B3C8F01", 7200);
  const auto parts = split(tokens.access_token, '.');
  ASSERT_EQ(parts.size(), 3u) << tokens.access_token;
  for (const std::string& part : parts) {
    EXPECT_FALSE(part.empty());
    // Every part, signature included, must pass the strict decoder.
    EXPECT_TRUE(decode_segment(part)) << "not base64url without padding: " << part;
  }
  const json header = json::parse(*decode_segment(parts[0]));
  EXPECT_EQ(header.at("alg"), "HS256");
  // 32 bytes, the size of an HMAC-SHA256 output.
  EXPECT_EQ(decode_segment(parts[2])->size(), 32u);  // an HMAC-SHA256

  const json payload = payload_of(tokens.access_token);
  ASSERT_TRUE(payload.is_object());
  EXPECT_EQ(payload.at("sub"), StandinProcess::kDefaultUserId);  // lowercase hyphenated
  ASSERT_TRUE(payload.at("exp").is_number_integer());
  // The 120 s tolerance absorbs the time between issuing and this check.
  EXPECT_NEAR(static_cast<double>(payload.at("exp").get<std::int64_t>()), static_cast<double>(unix_now() + 7200),
              120.0);

  // The program's own reader of the subject agrees.
  const auto subject = token_subject(tokens.access_token);
  ASSERT_TRUE(subject);
  EXPECT_EQ(subject->str(), StandinProcess::kDefaultUserId);

  // Default lifetime: one hour. Refresh tokens name the same account and never repeat.
  const auto standard = cloud().issue_tokens(StandinProcess::kDefaultUserId);
  EXPECT_NEAR(static_cast<double>(payload_of(standard.access_token).at("exp").get<std::int64_t>()),
              static_cast<double>(unix_now() + 3600), 120.0);
  EXPECT_FALSE(standard.refresh_token.empty());
  EXPECT_EQ(payload_of(standard.refresh_token).value("sub", ""), StandinProcess::kDefaultUserId);
  // Two issues for the same account must give different refresh tokens.
  EXPECT_NE(standard.refresh_token, tokens.refresh_token);
}

TEST_F(CloudStandin, EveryAnswerCarriesCorsAndPreflightsAnswer204) {
  struct Case {
    const char* why;
    std::string method, path, origin;
    int status;
  };
  // Preflights answer 204 whether or not a route knows the path, even outside /api/v1; failures of
  // real requests must still carry every CORS header.
  const Case cases[] = {
      {"preflight of the account check", "OPTIONS", "/api/v1/auth/me", "http://localhost:3000", 204},
      {"preflight of a path no route knows", "OPTIONS", "/api/v1/images/generate", "http://localhost:3000", 204},
      {"preflight outside the service", "OPTIONS", "/elsewhere", "", 204},
      {"failure answer, no Origin", "GET", "/api/v1/auth/me", "", 401},
      {"failure answer, with Origin", "GET", "/api/v1/auth/me", "vexa-asset://localhost", 401},
      {"unknown service path", "POST", "/api/v1/no/such/thing", "http://127.0.0.1:5173", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    // Without Origin the expected Allow-Origin is "*", otherwise the Origin echoed back unchanged.
    if (!c.origin.empty()) req.set_header("Origin", c.origin);
    // The headers a browser sends before a cross-origin POST carrying authorization and a JSON
    // content type.
    if (c.method == "OPTIONS") {
      req.set_header("Access-Control-Request-Method", "POST");
      req.set_header("Access-Control-Request-Headers", "authorization, content-type");
    }
    auto client = cloud().client();
    const auto res = client.send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), c.origin.empty() ? "*" : c.origin);
    // Exactly one Allow-Origin header, so an echo and a wildcard are never both sent.
    EXPECT_EQ(res->get_header_value_count("Access-Control-Allow-Origin"), 1u);
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Headers"), "Authorization, Content-Type");
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
  }
}

TEST_F(CloudStandin, FaultsMakeRequestsFailOrVanishAsToldThenStop) {
  const std::string token = cloud().issue_tokens(StandinProcess::kDefaultUserId).access_token;
  const std::string maintenance = R"({"message":"维护中","code":"maintenance"})";
  struct Expect {
    int status;  // 0: no answer at all
    std::string body;
  };
  struct Case {
    const char* why;
    json fault;
    Expect first, second;
  };
  const Expect ok{200, ""};
  // Each case sends two requests: the second answer shows whether "times" used the fault up or
  // whether it lasts until cleared.
  const Case cases[] = {
      {"status and raw body until cleared",
       {{"path", "/auth/me"}, {"status", 503}, {"body", maintenance}},
       {503, maintenance},
       {503, maintenance}},
      {"times=1 fails once",
       {{"path", "/auth/me"}, {"status", 500}, {"body", "boom"}, {"times", 1}},
       {500, "boom"},
       ok},
      {"times=2 fails twice",
       {{"path", "/auth/me"}, {"status", 502}, {"body", ""}, {"times", 2}},
       {502, ""},
       {502, ""}},
      {"status alone gets the failure shape",
       {{"path", "/auth/me"}, {"status", 500}, {"times", 1}},
       {500, R"({"code":"injected_fault","message":"服务暂时不可用，请稍后重试"})"},
       ok},
      {"a success status with a body the program must refuse",
       {{"path", "/auth/me"}, {"status", 200}, {"body", R"({"id":42})"}, {"times", 1}},
       {200, R"({"id":42})"},
       ok},
      {"drop once: no answer, then normal", {{"path", "/auth/me"}, {"drop", true}, {"times", 1}}, {0, ""}, ok},
      {"\"*\" matches every path",
       {{"path", "*"}, {"status", 418}, {"body", "teapot"}, {"times", 1}},
       {418, "teapot"},
       ok},
      {"method must match", {{"path", "/auth/me"}, {"method", "post"}, {"status", 500}}, ok, ok},
      {"another path is untouched", {{"path", "/auth/refresh"}, {"status", 500}}, ok, ok},
      {"path is under the base, not the full path", {{"path", "/api/v1/auth/me"}, {"status", 500}}, ok, ok},
      {"delay alone still answers normally", {{"path", "/auth/me"}, {"delay_ms", 50}, {"times", 1}}, ok, ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Cleared before each case because the first case's fault has no "times" and would otherwise
    // match every later request.
    cloud().clear_faults();
    cloud().add_fault(c.fault);
    for (const Expect* e : {&c.first, &c.second}) {
      const auto res = get_me(cloud(), "Bearer " + token);
      if (e->status == 0) {
        // A dropped request must leave the client without any answer.
        EXPECT_FALSE(res) << "answered " << res->status;
        continue;
      }
      ASSERT_TRUE(res) << httplib::to_string(res.error());
      EXPECT_EQ(res->status, e->status);
      // An empty expected body with 200 stands for the normal answer, checked by the account id;
      // any other expectation compares the raw body.
      if (e->status == 200 && e->body.empty())
        EXPECT_EQ(json::parse(res->body).at("id"), StandinProcess::kDefaultUserId);
      else
        EXPECT_EQ(res->body, e->body);
    }
  }
  cloud().clear_faults();
  const auto after = get_me(cloud(), "Bearer " + token);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(CloudStandin, DelayFaultHoldsTheAnswerBack) {
  // A one-minute delay used once; the client below gives up after 300 ms, so Get fails with a read
  // error.
  cloud().add_fault({{"path", "/auth/me"}, {"delay_ms", 60000}, {"times", 1}});
  auto client = cloud().client();
  client.set_read_timeout(std::chrono::milliseconds(300));
  const auto held = client.Get("/api/v1/auth/me");
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), httplib::Error::Read);

  // The request did arrive; the next one is answered at once.
  ASSERT_EQ(wait_for_requests(cloud(), 1).size(), 1u);
  // A fresh client without Authorization; the fault was used by the held request, so this one gets
  // the normal 401 at once.
  auto next = cloud().client();
  next.set_read_timeout(std::chrono::seconds(30));
  const auto res = next.Get("/api/v1/auth/me");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
}

// A held request waits however long the test takes, until a release (or a reset, or the faults are
// cleared), and then goes on
// as the rest of its fault says.
TEST_F(CloudStandin, HoldFaultKeepsTheRequestUntilReleased) {
  const std::string token = cloud().issue_tokens(StandinProcess::kDefaultUserId).access_token;
  struct Case {
    const char* why;
    json fault;
    const char* by;  // what releases it: "release", "reset" or "clear"
    int status;      // of the held request
  };
  const Case cases[] = {
      {"released, it answers the fault's status",
       {{"path", "/auth/me"}, {"hold", true}, {"status", 503}, {"body", "held"}, {"times", 1}},
       "release",
       503},
      {"a reset releases it, and the route answers", {{"path", "/auth/me"}, {"hold", true}}, "reset", 200},
      {"clearing the faults releases it", {{"path", "/auth/me"}, {"hold", true}}, "clear", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Reset at the start of every case so the previous case's log entry cannot satisfy the wait
    // below.
    cloud().reset();
    cloud().add_fault(c.fault);
    // The held request runs on its own thread while this one releases it.
    auto held = std::async(std::launch::async, [&] { return get_me(cloud(), "Bearer " + token); });
    // Waits until a worker has taken the request up; releasing before that would find nothing held
    // and answer a count of 0.
    ASSERT_EQ(wait_for_requests(cloud(), 1).size(), 1u);
    // Long after any delay would have run out on this machine, it is still waiting.
    EXPECT_EQ(held.wait_for(std::chrono::seconds(2)), std::future_status::timeout);
    if (std::string(c.by) == "reset")
      cloud().reset();
    else if (std::string(c.by) == "clear")
      cloud().clear_faults();
    else
      EXPECT_EQ(cloud().control("POST", "/__control/faults/release"), json({{"released", 1}}));
    // Blocks until the released request answers.
    const auto res = held.get();
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    // Nothing is held any more.
    EXPECT_EQ(cloud().control("POST", "/__control/faults/release"), json({{"released", 0}}));
  }
  // Every hold is gone by now: the first case's was used once, the others were removed by the
  // reset and the clear.
  const auto after = get_me(cloud(), "Bearer " + token);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(CloudStandin, RequestLogKeepsWhatTheProgramSent) {
  auto client = cloud().client();
  ASSERT_TRUE(client.Get("/api/v1/auth/me", httplib::Headers{{"Authorization", "Bearer tok-1"},
                                                             {"Content-Type", "application/json"},
                                                             {"X-Mixed-Case", "v"}}));
  ASSERT_TRUE(
      client.Post("/api/v1/auth/login?via=test", R"({"phone":"13800000000","password":"x"})", "application/json"));
  // The preflight gets an answer but must not be logged.
  ASSERT_TRUE(client.Options("/api/v1/auth/me"));        // preflights are not service requests
  cloud().issue_tokens(StandinProcess::kDefaultUserId);  // nor are control calls

  const json log = cloud().requests();
  ASSERT_EQ(log.size(), 2u) << log.dump();
  EXPECT_EQ(log[0].at("method"), "GET");
  EXPECT_EQ(log[0].at("path"), "/auth/me");
  // Header names are logged in lower case, whatever case the client sent.
  EXPECT_EQ(log[0].at("headers").at("authorization"), "Bearer tok-1");
  EXPECT_EQ(log[0].at("headers").at("content-type"), "application/json");
  EXPECT_EQ(log[0].at("headers").at("x-mixed-case"), "v");
  // Headers that the server library adds itself, such as the remote address, stay out of the log
  // in either case.
  EXPECT_FALSE(log[0].at("headers").contains("REMOTE_ADDR"));
  EXPECT_FALSE(log[0].at("headers").contains("remote_addr"));
  EXPECT_EQ(log[0].at("body"), "");
  EXPECT_EQ(log[1].at("method"), "POST");
  // The path is logged under the /api/v1 base and without its query, which is kept apart.
  EXPECT_EQ(log[1].at("path"), "/auth/login");
  EXPECT_EQ(log[1].at("query"), "via=test");
  EXPECT_EQ(json::parse(log[1].at("body").get<std::string>()).at("phone"), "13800000000");

  // A faulted request is logged with its body too.
  cloud().add_fault({{"path", "/feedback"}, {"status", 500}, {"times", 1}});
  // Only checks that an answer arrived; the fault makes it a 500.
  ASSERT_TRUE(client.Post("/api/v1/feedback", R"({"message":"hi"})", "application/json"));
  // Index 2: the GET and the login above are entries 0 and 1.
  EXPECT_EQ(cloud().requests().at(2).at("body"), R"({"message":"hi"})");

  cloud().clear_requests();
  EXPECT_EQ(cloud().requests(), json::array());
}

TEST_F(CloudStandin, InFlightPeaksCountRequestsHandledAtOncePerPathSinceTheLastReset) {
  // Empty right after the reset in SetUp.
  EXPECT_EQ(cloud().in_flight_peaks(), json::object());

  // One after the other: never more than one at once.
  ASSERT_TRUE(get_me(cloud(), ""));
  ASSERT_TRUE(get_me(cloud(), ""));
  ASSERT_TRUE(cloud().client().Post("/api/v1/feedback", R"({"message":"hi"})", "application/json"));
  EXPECT_EQ(cloud().in_flight_peaks(), (json{{"/auth/me", 1}, {"/feedback", 1}}));

  // Three held at once (their clients give up; the stand-in still holds them).
  cloud().add_fault({{"path", "/auth/me"}, {"delay_ms", 30000}, {"times", 3}});
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i)
    callers.emplace_back([&] {
      auto client = cloud().client();
      client.set_read_timeout(std::chrono::milliseconds(300));
      client.Get("/api/v1/auth/me");
    });
  for (auto& caller : callers) caller.join();
  // Six entries: the two account checks, the feedback post and the three held requests.
  ASSERT_EQ(wait_for_requests(cloud(), 6).size(), 6u);
  EXPECT_EQ(cloud().in_flight_peaks(), (json{{"/auth/me", 3}, {"/feedback", 1}}));

  // A reset starts again from what is in flight now: the three held ones.
  cloud().reset();
  // Only the three still-held requests count; the /feedback peak is gone.
  EXPECT_EQ(cloud().in_flight_peaks(), (json{{"/auth/me", 3}}));
  ASSERT_TRUE(get_me(cloud(), ""));  // answered at once: the fault was used up
  // Three held plus this one makes four, so requests still held keep counting as in flight.
  EXPECT_EQ(cloud().in_flight_peaks(), (json{{"/auth/me", 4}}));
}

TEST_F(CloudStandin, ResetDropsAddedAccountsButKeepsTheSeededOne) {
  // An id in braces and upper case, answered back in lower case and without braces.
  const json added = cloud().add_user({{"phone", "13900000002"},
                                       {"password", "pw"},
                                       {"nickname", "小明"},
                                       {"id", "{AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE}"}});
  EXPECT_EQ(added,
            (json{{"id", "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"}, {"phone", "13900000002"}, {"nickname", "小明"}}));
  const std::string token = cloud().issue_tokens(added.at("id")).access_token;
  const std::string seeded = cloud().issue_tokens(StandinProcess::kDefaultUserId).access_token;
  ASSERT_EQ(get_me(cloud(), "Bearer " + token)->status, 200);
  // A fault on every path without "times"; the reset must remove it along with the added account.
  cloud().add_fault({{"path", "*"}, {"status", 500}});

  cloud().reset();
  EXPECT_EQ(get_me(cloud(), "Bearer " + token)->status, 401);
  EXPECT_EQ(get_me(cloud(), "Bearer " + seeded)->status, 200);  // fault gone too
  // Only the two checks after the reset are logged; the earlier 200 check was dropped with the
  // log.
  EXPECT_EQ(cloud().requests().size(), 2u);
  // The phone is free again.
  EXPECT_NO_THROW(cloud().add_user({{"phone", "13900000002"}, {"password", "pw"}}));
}

TEST_F(CloudStandin, ControlApiRefusesMalformedInput) {
  struct Case {
    const char* why;
    std::string path;
    std::string body;
    int status;
  };
  // Each body is either malformed (400) or collides with the seeded account's phone or id (409);
  // every refusal must still be a JSON object with a message and a string code.
  const Case cases[] = {
      {"body not JSON", "/__control/users", "phone=1", 400},
      {"user without password", "/__control/users", R"({"phone":"139"})", 400},
      {"user id not a UUID", "/__control/users", R"({"phone":"139","password":"p","id":"42"})", 400},
      {"phone already taken", "/__control/users", R"({"phone":"13800000000","password":"p"})", 409},
      {"id already taken", "/__control/users",
       R"({"phone":"139","password":"p","id":"5f0c3a8e-2b7d-4c19-9e64-1d2a7b3c8f01"})", 409},
      {"token for a non-UUID", "/__control/tokens", R"({"user_id":"someone"})", 400},
      {"lifetime as text", "/__control/tokens",
       R"({"user_id":"5f0c3a8e-2b7d-4c19-9e64-1d2a7b3c8f01","expires_in_seconds":"60"})", 400},
      {"fault without path", "/__control/faults", R"({"status":500})", 400},
      {"fault path not rooted", "/__control/faults", R"({"path":"auth/me","status":500})", 400},
      {"fault status out of range", "/__control/faults", R"({"path":"*","status":99})", 400},
      {"fault times zero", "/__control/faults", R"({"path":"*","status":500,"times":0})", 400},
      {"fault negative delay", "/__control/faults", R"({"path":"*","delay_ms":-1})", 400},
      {"fault hold as text", "/__control/faults", R"({"path":"*","hold":"yes"})", 400},
  };
  auto client = cloud().client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto res = client.Post(c.path, c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    const json body = json::parse(res->body, nullptr, false);
    EXPECT_TRUE(body.is_object() && body.contains("message") && body.at("code").is_string()) << res->body;
  }
  // None of the refused faults took effect.
  EXPECT_EQ(get_me(cloud(), "Bearer " + cloud().issue_tokens(StandinProcess::kDefaultUserId).access_token)->status,
            200);
}

// Once with a long delay and once with a hold, each in its own process, so stop() runs while a
// worker is still busy with the request.
TEST(CloudStandinProcess, StopsCleanlyOnSigtermEvenWithARequestHeld) {
  for (const json& fault :
       {json{{"path", "/auth/me"}, {"delay_ms", 600000}}, json{{"path", "/auth/me"}, {"hold", true}}}) {
    SCOPED_TRACE(fault.dump());
    StandinProcess cloud;
    cloud.add_fault(fault);
    auto held = std::async(std::launch::async, [&] { return cloud.client().Get("/api/v1/auth/me"); });
    // Stops only after the request has been taken up, so it is in flight when the process is told
    // to end.
    ASSERT_EQ(wait_for_requests(cloud, 1).size(), 1u);
    // stop() must answer 0 even with that worker still waiting.
    EXPECT_EQ(cloud.stop(), 0);
    const auto res = held.get();
    EXPECT_TRUE(!res || res->status >= 500);  // cut off, never the normal answer
  }
}

TEST(CloudStandinProcess, RefusesToListenBeyondLoopback) {
  // A host other than loopback must make the constructor throw instead of starting a server.
  EXPECT_THROW(StandinProcess({.extra_args = {"--host", "0.0.0.0"}}), std::runtime_error);
}

}  // namespace
}  // namespace drawlark
