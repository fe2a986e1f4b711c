// open_workspace end to end: the program's headless host checks the account with the cloud
// stand-in, opens the account's workspace and answers a session the other commands accept.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "support/program_commands.h"
#include "support/program_process.h"
#include "support/standin_process.h"

namespace drawlark::testing {
namespace {

using nlohmann::json;

using Answer = CommandAnswer;

// Each call goes through ask_command with a 60-second bound, so a hung host fails the test instead
// of stalling it.
Answer invoke(const ProgramProcess& program, const std::string& command, const json& args) {
  return ask_command(program, command, args, std::chrono::seconds(60));
}

class OpenWorkspace : public ::testing::Test {
 protected:
  ProgramOptions options() {
    ProgramOptions o;
    o.env["NEXT_PUBLIC_CLOUD_API_BASE"] = cloud_.base_url();
    o.env["DRAWLARK_ACCOUNT_CHECK_TIMEOUT_MS"] = "1500";
    return o;
  }
  StandinProcess cloud_;
  const std::string user_ = StandinProcess::kDefaultUserId;
};

TEST_F(OpenWorkspace, OpensTheAccountAndItsSessionsWork) {
  ProgramProcess program(options());
  // The expected id is sent upper-cased, yet the open must still succeed: the host is expected to
  // compare the account id without regard to letter case.
  auto tokens = cloud_.issue_tokens(user_);
  std::string upper = user_;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto first = invoke(program, "open_workspace", {{"token", tokens.access_token}, {"expectedUserId", upper}});
  ASSERT_EQ(first.status, 200) << first.text;
  // rfind(prefix, 0) == 0 only holds when the raw text begins with the prefix, so this checks that
  // session_id is the first key written, not just present.
  EXPECT_EQ(first.text.rfind("{\"session_id\":\"", 0), 0u) << "keys in order: " << first.text;
  EXPECT_EQ(first.body["offer_import"], false);
  const std::string session = first.body["session_id"];
  // 36 characters is the length of a hyphenated UUID, for example 8-4-4-4-12 hex digits plus four
  // hyphens.
  EXPECT_EQ(session.size(), 36u);

  auto requests = cloud_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back()["path"], "/auth/me");
  EXPECT_EQ(requests.back()["headers"]["authorization"], "Bearer " + tokens.access_token);

  auto ping = invoke(program, "ping_db", {{"workspaceSession", session}});
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, 1);
  // Opening the workspace is what creates the per-account database under accounts/<user id>.
  EXPECT_TRUE(std::filesystem::is_regular_file(program.data_dir() / "accounts" / user_ / "vexa.db"));

  // A second open with the same token is not deduplicated: it answers a fresh session id.
  auto second = invoke(program, "open_workspace", {{"token", tokens.access_token}, {"expectedUserId", user_}});
  ASSERT_EQ(second.status, 200);
  EXPECT_NE(second.body["session_id"], session);

  // A page load clears every session.
  auto page = program.client().Get("/");
  ASSERT_TRUE(page);
  // After the page load the old session is refused as a closed workspace (422, code cancelled),
  // while a new open still works.
  auto after = invoke(program, "ping_db", {{"workspaceSession", session}});
  EXPECT_EQ(after.status, 422);
  EXPECT_EQ(after.body, json({{"message", "本地工作区已关闭"}, {"code", "cancelled"}}));
  auto reopened = invoke(program, "open_workspace", {{"token", tokens.access_token}, {"expectedUserId", user_}});
  EXPECT_EQ(reopened.status, 200);
}

// Each case expects a 422 whose message and code depend on the kind of failure. An expired token
// gives invalid_token. A malformed or failing answer gives one "error" message. No answer, a
// dropped connection or an unsendable token gives the network message. An id mismatch, including
// an empty expected id, gives cancelled.
TEST_F(OpenWorkspace, AccountCheckFailures) {
  ProgramProcess program(options());
  auto tokens = cloud_.issue_tokens(user_);
  struct Case {
    const char* why;
    json fault;  // null: none
    std::string token;
    std::string expected_user;
    std::string message;
    std::string code;
  };
  // A well-formed UUID that differs from user_, so only the mismatch can cause the refusal.
  const std::string other = "0b7e4a52-3f9d-4c61-a8b2-5d7e9f1c3a4b";
  const std::vector<Case> cases = {
      {"expired token: the service answers 401", nullptr, cloud_.issue_tokens(user_, -60).access_token, user_,
       "登录已失效，请重新登录", "invalid_token"},
      {"server error",
       {{"path", "/auth/me"}, {"status", 500}, {"body", "{}"}, {"times", 1}},
       tokens.access_token,
       user_,
       "本地工作区暂时无法打开，请重试",
       "error"},
      {"answer without phone",
       {{"path", "/auth/me"}, {"status", 200}, {"body", json({{"id", user_}}).dump()}, {"times", 1}},
       tokens.access_token,
       user_,
       "本地工作区暂时无法打开，请重试",
       "error"},
      {"phone is null",
       {{"path", "/auth/me"},
        {"status", 200},
        {"body", json({{"id", user_}, {"phone", nullptr}}).dump()},
        {"times", 1}},
       tokens.access_token,
       user_,
       "本地工作区暂时无法打开，请重试",
       "error"},
      {"id is a number",
       {{"path", "/auth/me"}, {"status", 200}, {"body", R"({"id":5,"phone":"1"})"}, {"times", 1}},
       tokens.access_token,
       user_,
       "本地工作区暂时无法打开，请重试",
       "error"},
      {"id is no UUID",
       {{"path", "/auth/me"}, {"status", 200}, {"body", R"({"id":"abc","phone":"1"})"}, {"times", 1}},
       tokens.access_token,
       user_,
       "本地工作区暂时无法打开，请重试",
       "error"},
      {"no answer in time",
       {{"path", "/auth/me"}, {"delay_ms", 4000}, {"times", 1}},
       tokens.access_token,
       user_,
       "暂时无法验证账号，请检查网络后重试",
       "error"},
      {"connection dropped",
       {{"path", "/auth/me"}, {"drop", true}, {"times", 1}},
       tokens.access_token,
       user_,
       "暂时无法验证账号，请检查网络后重试",
       "error"},
      {"a token that is no header value", nullptr, tokens.access_token + "\r\nX-Evil: 1", user_,
       "暂时无法验证账号，请检查网络后重试", "error"},
      {"another account is expected", nullptr, tokens.access_token, other, "登录账号已切换", "cancelled"},
      {"expected id is empty", nullptr, tokens.access_token, "", "登录账号已切换", "cancelled"},
  };
  for (const auto& c : cases) {
    // Faults are cleared before every case, so a fault a case never consumed cannot leak into the
    // next one.
    cloud_.clear_faults();
    if (!c.fault.is_null()) cloud_.add_fault(c.fault);
    auto a = invoke(program, "open_workspace", {{"token", c.token}, {"expectedUserId", c.expected_user}});
    EXPECT_EQ(a.status, 422) << c.why << ": " << a.text;
    EXPECT_EQ(a.body, json({{"message", c.message}, {"code", c.code}})) << c.why;
  }
  // None of these failures may create the accounts folder: the account check has to fail before
  // anything is written to disk.
  EXPECT_FALSE(std::filesystem::exists(program.data_dir() / "accounts")) << "no failure touched the disk";

  // The array form of the account answer is read too.
  cloud_.clear_faults();
  cloud_.add_fault(
      {{"path", "/auth/me"}, {"status", 200}, {"body", json::array({user_, "13800000000"}).dump()}, {"times", 1}});
  auto a = invoke(program, "open_workspace", {{"token", tokens.access_token}, {"expectedUserId", user_}});
  EXPECT_EQ(a.status, 200) << a.text;
}

TEST_F(OpenWorkspace, ArgumentsAreReadBeforeAnyRequest) {
  ProgramProcess program(options());
  cloud_.clear_requests();
  auto missing = invoke(program, "open_workspace", {{"token", "t"}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_NE(missing.text.find("expectedUserId"), std::string::npos);
  auto wrong = invoke(program, "open_workspace", {{"token", "t"}, {"expectedUserId", user_}, {"importLegacy", "yes"}});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST(OpenWorkspacePlainHttp, AnAddressOffLoopbackIsRefused) {
  // Plain http to a host other than loopback would carry the token in clear text.
  ProgramOptions o;
  o.env["NEXT_PUBLIC_CLOUD_API_BASE"] = "http://cloud.example.com/api/v1";
  ProgramProcess program(o);
  auto a = invoke(program, "open_workspace", {{"token", "t.e.s"}, {"expectedUserId", StandinProcess::kDefaultUserId}});
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(a.body, json({{"message", "暂时无法验证账号，请检查网络后重试"}, {"code", "error"}}));
}

}  // namespace
}  // namespace drawlark::testing

namespace drawlark::testing {
namespace {

TEST(MediaThroughTheHeadlessHost, StoredFilesAndClipRanges) {
  StandinProcess cloud;
  ProgramOptions o;
  o.env["NEXT_PUBLIC_CLOUD_API_BASE"] = cloud.base_url();
  ProgramProcess program(o);
  const std::string user = StandinProcess::kDefaultUserId;
  auto tokens = cloud.issue_tokens(user);
  auto opened = invoke(program, "open_workspace", {{"token", tokens.access_token}, {"expectedUserId", user}});
  ASSERT_EQ(opened.status, 200) << opened.text;
  const std::string session = opened.body["session_id"];

  const auto root = program.data_dir() / "accounts" / user;
  // Asset URLs join the session and the stored name with "_", as in /vexa-asset/<session>_<key>.
  const std::string key = "0123456789abcdef0123456789abcdef.png";
  // 3 MiB + 17 bytes (3145745) is larger than the 2 MiB a single range answer carries. The i*31 %
  // 251 pattern makes a slice at the wrong offset fail the byte comparison.
  std::string png(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < png.size(); ++i) png[i] = static_cast<char>(i * 31 % 251);
  { std::ofstream(root / "storage" / key, std::ios::binary) << png; }
  const std::string clip = "3f2a9c1e-5b7d-4e8f-a1b2-c3d4e5f60718";
  std::filesystem::create_directories(root / "video-replacement" / clip);
  { std::ofstream(root / "video-replacement" / clip / "result.mp4", std::ios::binary) << png; }

  auto client = program.client();
  // Fetched without a Range header, the whole file comes back in one 200 response with exactly one
  // Content-Type.
  auto whole = client.Get(("/vexa-asset/" + session + "_" + key).c_str());
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, png);
  EXPECT_EQ(whole->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(whole->get_header_value_count("Content-Type"), 1u);
  EXPECT_EQ(whole->get_header_value("Content-Length"), std::to_string(png.size()));
  EXPECT_EQ(whole->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(whole->get_header_value("Access-Control-Allow-Origin"), "*");

  // An open-ended range from 100 is capped at 2 MiB: bytes 100-2097251 of 3145745, answered with
  // 206.
  auto ranged = client.Get(("/vexa-asset/" + session + "_" + clip + "_result.mp4").c_str(), {{"Range", "bytes=100-"}});
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status, 206);
  EXPECT_EQ(ranged->body, png.substr(100, 2 * 1024 * 1024));
  EXPECT_EQ(ranged->get_header_value("Content-Range"),
            "bytes 100-" + std::to_string(100 + 2 * 1024 * 1024 - 1) + "/" + std::to_string(png.size()));
  EXPECT_EQ(ranged->get_header_value("Accept-Ranges"), "bytes");
  EXPECT_EQ(ranged->get_header_value_count("Content-Type"), 1u);

  // A start beyond the file size (3145745) is answered as 404 "not found".
  auto refused =
      client.Get(("/vexa-asset/" + session + "_" + clip + "_result.mp4").c_str(), {{"Range", "bytes=9999999-"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 404);
  EXPECT_EQ(refused->body, "not found");

  // Without the key the media scheme is closed like every other path of the host.
  auto bare = program.bare_client().Get(("/vexa-asset/" + session + "_" + key).c_str());
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 403);
}

}  // namespace
}  // namespace drawlark::testing
