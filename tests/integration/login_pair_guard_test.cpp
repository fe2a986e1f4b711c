// The session guard with the login pairs the cloud stand-in really hands out: the program's headless
// host signs in against the stand-in, and a command sent with the signed-in account's access and
// refresh tokens (as signed in, or as a renewal answered them) passes the guard, while one carrying
// a token of another account of the stand-in is refused as a closed workspace.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/program_process.h"
#include "support/standin_process.h"

namespace drawlark::testing {
namespace {

using nlohmann::json;

constexpr const char* kOtherPhone = "13912345678";
constexpr const char* kOtherPassword = "other-pass";
constexpr const char* kOtherUserId = "0b7e4a52-3f9d-4c61-a8b2-5d7e9f1c3a4b";

struct Answer {
  int status = 0;
  json body;
  std::string text;
};

Answer read(const httplib::Result& res) {
  Answer a;
  if (!res) {
    ADD_FAILURE() << "no answer: " << httplib::to_string(res.error());
    return a;
  }
  a.status = res->status;
  a.text = res->body;
  a.body = json::parse(res->body, nullptr, false);
  return a;
}

Answer invoke(ProgramProcess& program, const std::string& command, const json& args) {
  auto client = program.client();
  client.set_read_timeout(60, 0);
  return read(client.Post(("/invoke/" + command).c_str(), args.dump(), "application/json"));
}

struct Pair {
  std::string access;
  std::string refresh;
};

// The pair a service call answers: a sign-in ({access_token, refresh_token, user}) or a renewal.
Pair pair_of(const Answer& a) {
  EXPECT_EQ(a.status, 200) << a.text;
  if (a.status != 200 || !a.body.is_object()) return {};
  return {a.body.value("access_token", ""), a.body.value("refresh_token", "")};
}

class LoginPairGuard : public ::testing::Test {
 protected:
  LoginPairGuard() { cloud_.add_user({{"phone", kOtherPhone}, {"password", kOtherPassword}, {"id", kOtherUserId}}); }

  ProgramOptions options() {
    ProgramOptions o;
    o.env["NEXT_PUBLIC_CLOUD_API_BASE"] = cloud_.base_url();
    return o;
  }

  Answer post(const std::string& path, const json& body) {
    return read(cloud_.client().Post("/api/v1" + path, body.dump(), "application/json"));
  }
  // POST /auth/login on the stand-in, as the page signs in.
  Pair sign_in(const std::string& phone, const std::string& password) {
    return pair_of(post("/auth/login", {{"phone", phone}, {"password", password}}));
  }
  Pair renew(const std::string& refresh_token) {
    return pair_of(post("/auth/refresh", {{"refresh_token", refresh_token}}));
  }

  StandinProcess cloud_;
};

TEST_F(LoginPairGuard, TheSignedInPairPassesAndAnotherAccountsTokenCloses) {
  ProgramProcess program(options());
  const Pair mine = sign_in(StandinProcess::kDefaultPhone, StandinProcess::kDefaultPassword);
  const Pair theirs = sign_in(kOtherPhone, kOtherPassword);
  ASSERT_FALSE(mine.refresh.empty());
  ASSERT_FALSE(theirs.refresh.empty());

  const Answer opened =
      invoke(program, "open_workspace", {{"token", mine.access}, {"expectedUserId", StandinProcess::kDefaultUserId}});
  ASSERT_EQ(opened.status, 200) << opened.text;
  const std::string session = opened.body["session_id"];

  // A project the batch can run on: it has a style and no shots, so its job ends at once.
  const Answer styles = invoke(program, "list_styles", {{"workspaceSession", session}});
  ASSERT_EQ(styles.status, 200) << styles.text;
  ASSERT_FALSE(styles.body.empty());
  const Answer created = invoke(program, "create_project", {{"workspaceSession", session}, {"body", {{"name", "p"}}}});
  ASSERT_EQ(created.status, 200) << created.text;
  const std::string project = created.body["id"];
  const Answer styled =
      invoke(program, "update_project",
             {{"workspaceSession", session}, {"projectId", project}, {"body", {{"style_id", styles.body[0]["id"]}}}});
  ASSERT_EQ(styled.status, 200) << styled.text;

  // The page renews with its refresh token while a job keeps the same one.
  const Pair renewed = renew(mine.refresh);
  ASSERT_FALSE(renewed.refresh.empty());

  struct Case {
    const char* why;
    std::optional<std::string> token;
    std::optional<std::string> refresh_token;
    bool passes;
  };
  const Case cases[] = {
      {"the pair the sign-in answered", mine.access, mine.refresh, true},
      {"the sign-in refresh token alone", std::nullopt, mine.refresh, true},
      {"the pair a renewal answered", renewed.access, renewed.refresh, true},
      {"a new access token beside the refresh token it was renewed with", renewed.access, mine.refresh, true},
      {"the refresh token of another account", mine.access, theirs.refresh, false},
      {"another account's refresh token alone", std::nullopt, theirs.refresh, false},
      {"the access token of another account", theirs.access, mine.refresh, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    json args = {{"workspaceSession", session}, {"projectId", project}, {"body", json::object()}};
    if (c.token) args["token"] = *c.token;
    if (c.refresh_token) args["refreshToken"] = *c.refresh_token;
    const Answer a = invoke(program, "generate_batch", args);
    if (c.passes) {
      ASSERT_EQ(a.status, 200) << a.text;
      EXPECT_EQ(a.body["type"], "batch_generate");
      EXPECT_EQ(a.body["project_id"], project);
      EXPECT_EQ(a.body["total"], 0);
    } else {
      EXPECT_EQ(a.status, 422) << a.text;
      EXPECT_EQ(a.body, json({{"message", "本地工作区已关闭"}, {"code", "cancelled"}}));
    }
  }

  // The refresh token the page renewed with still renews, for the job that holds it.
  EXPECT_FALSE(renew(mine.refresh).access.empty());
}

}  // namespace
}  // namespace drawlark::testing
