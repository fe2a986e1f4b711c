// The session guard and the reading of a token's subject.
#include <gtest/gtest.h>

#include "services/runtime/sessions.h"
#include "support/core_fixture.h"

namespace drawlark {
namespace {

using testing::token_for;
using testing::token_with_payload;

// Canonical lowercase hyphenated form, used as the account's subject and as the form str() must
// give back.
const char* kUserText = "6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f";

// ASCII upper case; the cast to unsigned char keeps std::toupper defined for bytes above 127.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(Uuid, AcceptsTheStandardFormsOnly) {
  const auto expected = *Uuid::parse(kUserText);
  // Accepted: canonical, upper case, 32 bare hex digits, braced and with a lowercase urn:uuid:
  // prefix; each parses to the same value and prints back canonical.
  for (std::string text : {std::string(kUserText), upper(kUserText), std::string("6f1c2a4e8d3b4c5a9e7f0a1b2c3d4e5f"),
                           "{" + std::string(kUserText) + "}", "urn:uuid:" + std::string(kUserText)}) {
    auto u = Uuid::parse(text);
    ASSERT_TRUE(u) << text;
    EXPECT_EQ(*u, expected) << text;
    EXPECT_EQ(u->str(), kUserText);
  }
  // Refused: wrong length, a non-hex digit, a misplaced hyphen, an unclosed brace, an upper-case
  // URN prefix and a leading space.
  for (std::string text : {"", "abc", "6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5", "6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5g",
                           "6f1c2a4e8-d3b-4c5a-9e7f-0a1b2c3d4e5f", "{6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f",
                           "URN:UUID:6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f", " 6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f"}) {
    EXPECT_FALSE(Uuid::parse(text)) << text;
  }
  auto v4 = Uuid::random_v4().str();
  // Version 4 sits at index 14, and the variant bits make index 19 one of 8, 9, a or b.
  EXPECT_EQ(v4[14], '4');
  EXPECT_NE(std::string("89ab").find(v4[19]), std::string::npos);
}

// The subject comes from the second dot-separated segment, read as unpadded base64url JSON; no
// signature is needed, and two segments suffice.
TEST(TokenSubject, ReadsSubFromThePayloadOnly) {
  const auto user = *Uuid::parse(kUserText);
  struct Case {
    const char* why;
    std::string token;
    bool has_subject;
  };
  const std::string payload = R"({"sub":")" + std::string(kUserText) + R"(","exp":1})";
  const std::string b64 = testing::base64url(payload);
  // A length of 4k+1 base64 characters cannot encode whole bytes, so one extra A makes it invalid;
  // sub must be a string that parses as a UUID.
  const std::vector<Case> cases = {
      {"three segments", token_with_payload(payload), true},
      {"two segments, no signature", "header." + b64, true},
      {"subject in upper case", token_for(upper(kUserText)), true},
      {"subject braced", token_for("{" + std::string(kUserText) + "}"), true},
      {"no dot at all", b64, false},
      {"padding is refused", "h." + b64 + "==.s", false},
      {"standard alphabet is refused", "h." + b64 + "+.s", false},
      {"impossible length", "h." + b64.substr(0, 4 * (b64.size() / 4)) + "A.s", false},
      {"payload is no JSON", "h." + testing::base64url("not json") + ".s", false},
      {"payload is an array", "h." + testing::base64url("[1]") + ".s", false},
      {"sub is a number", token_with_payload(R"({"sub":5})"), false},
      {"sub is no UUID", token_for("alice"), false},
      {"no sub", token_with_payload(R"({"exp":1})"), false},
  };
  for (const auto& c : cases) {
    auto s = token_subject(c.token);
    EXPECT_EQ(s.has_value(), c.has_subject) << c.why;
    if (c.has_subject && s) {
      EXPECT_EQ(*s, user) << c.why;
    }
  }
  // Non-zero unused bits in the last character: a lenient decoder would still read the same payload.
  std::string padded = payload;
  while (padded.size() % 3 != 1) padded += ' ';
  // A payload of 3k+1 bytes encodes to a final character carrying only two data bits, so its other
  // four must be zero for the strict decoder to accept it.
  std::string exact = testing::base64url(padded);
  ASSERT_TRUE(token_subject("h." + exact + ".s"));
  std::string sloppy = exact;
  sloppy.back() = static_cast<char>(sloppy.back() + 1);  // 'g' -> 'h': low bits no longer zero
  EXPECT_FALSE(token_subject("h." + sloppy + ".s"));
}

// resolve_workspace_session needs workspaceSession to parse as a UUID naming a session in state. A
// token that is not a string, or is empty or blank, is ignored; any other token, and a
// refreshToken, must carry the session's user as subject after outer blanks are trimmed. Every
// refusal returns the same cancelled error.
TEST(SessionGuard, Table) {
  testing::TempDir dir;
  AppState state(dir.path());
  const auto user = *Uuid::parse(kUserText);
  WorkspaceSession ws;
  ws.user_id = user;
  // The session is created under the current generation so the guard can find it.
  const std::string id = *state.create_session(*state.current_generation(), ws);
  const std::string other = token_for("0b7e4a52-3f9d-4c61-a8b2-5d7e9f1c3a4b");
  const std::string mine = token_for(kUserText);

  struct Case {
    const char* why;
    Json args;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"no workspaceSession", Json::object(), false},
      {"workspaceSession null", {{"workspaceSession", nullptr}}, false},
      {"workspaceSession a number", {{"workspaceSession", 5}}, false},
      {"workspaceSession not a UUID", {{"workspaceSession", "abc"}}, false},
      {"a UUID that names no session", {{"workspaceSession", Uuid::random_v4().str()}}, false},
      {"the session id", {{"workspaceSession", id}}, true},
      {"the session id in upper case", {{"workspaceSession", upper(id)}}, true},
      {"the session id braced", {{"workspaceSession", "{" + id + "}"}}, true},
      {"token null is ignored", {{"workspaceSession", id}, {"token", nullptr}}, true},
      {"token 42 is ignored", {{"workspaceSession", id}, {"token", 42}}, true},
      {"empty token is ignored", {{"workspaceSession", id}, {"token", ""}}, true},
      {"blank token is ignored", {{"workspaceSession", id}, {"token", " \t\xE3\x80\x80 "}}, true},
      {"token of the account", {{"workspaceSession", id}, {"token", mine}}, true},
      {"token with the subject in capitals", {{"workspaceSession", id}, {"token", token_for(upper(kUserText))}}, true},
      {"token of another account", {{"workspaceSession", id}, {"token", other}}, false},
      {"token that is no login token", {{"workspaceSession", id}, {"token", "opaque"}}, false},
      {"blanks around a token leave its payload segment alone",
       {{"workspaceSession", id}, {"token", " " + mine + " "}},
       true},
      {"blanks around another account's token do not hide it",
       {{"workspaceSession", id}, {"token", " " + other}},
       false},
      {"refresh token of another account", {{"workspaceSession", id}, {"token", mine}, {"refreshToken", other}}, false},
      {"refresh token of the account", {{"workspaceSession", id}, {"refreshToken", mine}}, true},
      {"arguments that are no object", Json::array({id}), false},
  };
  for (const auto& c : cases) {
    auto r = resolve_workspace_session(state, c.args);
    EXPECT_EQ(r.has_value(), c.passes) << c.why;
    // Every kind of refusal looks the same to the caller.
    if (!r) {
      EXPECT_EQ(r.error(), AppError::make("本地工作区已关闭", "cancelled")) << c.why;
    } else {
      EXPECT_EQ(r->user_id, user) << c.why;
    }
  }
}

// Serialized errors always list message then code, even when the message is empty; the helper
// constructors set fixed codes, and internal errors use error.
TEST(AppError, JsonFormHasMessageFirstAndBothMembersAlways) {
  EXPECT_EQ(serialize_app_error(AppError::make("本地工作区已关闭", "cancelled")),
            R"({"message":"本地工作区已关闭","code":"cancelled"})");
  EXPECT_EQ(serialize_app_error(AppError::make("", "error")), R"({"message":"","code":"error"})");
  EXPECT_EQ(serialize_app_error(AppError::internal("db 自检失败: disk I/O error")),
            R"({"message":"db 自检失败: disk I/O error","code":"error"})");
  EXPECT_EQ(AppError::invalid_image("x").code, "invalid_image");
  EXPECT_EQ(AppError::llm_provider("x").code, "llm_provider_error");
  EXPECT_EQ(AppError::video_provider("x").code, "video_provider_error");
  EXPECT_TRUE(is_known_error_code("replacement_preview_outdated"));
  EXPECT_FALSE(is_known_error_code("unknown_code"));
  // A message that is not valid UTF-8 still yields a reply the page can read.
  auto text = serialize_app_error(AppError::internal("bad \xFF byte"));
  // Parsed without exceptions; is_discarded reports invalid JSON.
  EXPECT_FALSE(Json::parse(text, nullptr, false).is_discarded());
}

}  // namespace
}  // namespace drawlark
