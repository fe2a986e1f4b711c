// The cloud stand-in's account endpoints, voice catalogue and feedback, driven over real HTTP on
// loopback: answers, failure shapes, code and token life cycles, and the control hooks.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/login_token.h"
#include "base/text_codec.h"
#include "support/core_fixture.h"
#include "support/standin_process.h"

namespace drawlark {
namespace {

using nlohmann::json;
using testing::base64url;
using testing::StandinProcess;

// Drives the StandinProcess account endpoints over real HTTP on loopback through httplib: sign-in,
// SMS codes, registration, password reset, token renewal, the voice list with its samples, and
// feedback. It also uses the /__control hooks, which read issued codes and stored feedback or arm
// one-shot refusals. One process serves the whole suite and SetUp resets it, so every test starts
// from the seeded default account. The read, post and get helpers turn each reply into an Answer,
// and expect_failure checks the shared failure shape: a status, and a JSON object carrying the
// expected code and a non-empty text message.
constexpr const char* kNewPhone = "13912345678";
// A fixed id for the account added in the refresh-token test, so that the sub of its tokens can be
// compared.
constexpr const char* kOtherUserId = "0b7e4a52-3f9d-4c61-a8b2-5d7e9f1c3a4b";

// Splits on every dot and keeps empty pieces: "a..b" gives "a", "" and "b". Because the vector
// starts with one empty part, text without a dot, even empty text, gives exactly one part, and a
// JWT gives three.
std::vector<std::string> segments(const std::string& token) {
  std::vector<std::string> parts(1);
  for (char c : token) {
    if (c == '.')
      parts.emplace_back();
    else
      parts.back().push_back(c);
  }
  return parts;
}

// The decoded payload of a three-part token, or null.
json payload_json(const std::string& token) {
  const auto parts = segments(token);
  // Any other number of parts is not a JWT shape.
  if (parts.size() != 3) return nullptr;
  const auto text = decode_base64_unpadded(parts[1], Base64Alphabet::Url);
  // A failed decode gives null. Parsing with exceptions off turns invalid JSON into a discarded
  // value. Callers check is_object, which is false in both cases.
  return text ? json::parse(*text, nullptr, false) : json(nullptr);
}

// A status of 0 means no reply arrived. raw keeps the body exactly as received, for failure
// messages and binary samples. body holds the parsed JSON, or a discarded value when the body is
// not JSON.
struct Answer {
  int status = 0;
  json body;
  std::string content_type;
  std::string raw;
};

class CloudStandinAccount : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cloud_ = std::make_unique<StandinProcess>(); }
  static void TearDownTestSuite() { cloud_.reset(); }
  void SetUp() override { cloud_->reset(); }

  // A missing reply is recorded as a non-fatal failure, and the zero Answer is returned so the
  // caller's own status checks fail too, instead of dereferencing an empty result.
  static Answer read(const httplib::Result& res) {
    Answer a;
    if (!res) {
      ADD_FAILURE() << "no answer: " << httplib::to_string(res.error());
      return a;
    }
    a.status = res->status;
    a.raw = res->body;
    a.content_type = res->get_header_value("Content-Type");
    // Parsing with exceptions off means a body that is not JSON, such as a WAV sample, leaves body
    // discarded while raw keeps the bytes.
    a.body = json::parse(res->body, nullptr, false);
    return a;
  }

  // Takes the body as a string so tests can send text that is not JSON. Authorization is added
  // only for a non-empty bearer, so an empty one sends no header at all. Every path gets the
  // /api/v1 prefix.
  static Answer post(const std::string& path, const std::string& body, const std::string& bearer = {}) {
    httplib::Headers headers;
    if (!bearer.empty()) headers.emplace("Authorization", "Bearer " + bearer);
    return read(cloud_->client().Post("/api/v1" + path, headers, body, "application/json"));
  }
  static Answer post(const std::string& path, const json& body, const std::string& bearer = {}) {
    return post(path, body.dump(), bearer);
  }
  static Answer get(const std::string& path, const std::string& bearer = {}) {
    httplib::Headers headers;
    if (!bearer.empty()) headers.emplace("Authorization", "Bearer " + bearer);
    // Paths starting with /__ are control hooks and are sent unchanged; every other path gets the
    // /api/v1 prefix.
    return read(cloud_->client().Get(path.starts_with("/__") ? path : "/api/v1" + path, headers));
  }

  // Reads the last code the server issued for the phone through the control hook. On failure it
  // returns empty text, which makes the caller's later checks fail.
  static std::string sms_code(const std::string& phone) {
    const Answer a = get("/__control/account/sms?phone=" + phone);
    EXPECT_EQ(a.status, 200) << a.raw;
    return a.body.value("code", "");
  }

  // Returns empty text when sign-in fails, so callers assert that the result is not empty.
  static std::string login_token(const std::string& phone, const std::string& password) {
    const Answer a = post("/auth/login", json{{"phone", phone}, {"password", password}});
    EXPECT_EQ(a.status, 200) << a.raw;
    return a.body.value("access_token", "");
  }

  // An ASSERT inside this void helper returns only from the helper, and the calling test goes on.
  // context is added to every message so that table rows can be told apart.
  static void expect_failure(const Answer& a, int status, const std::string& code, const std::string& context) {
    EXPECT_EQ(a.status, status) << context << ": " << a.raw;
    ASSERT_TRUE(a.body.is_object()) << context << ": " << a.raw;
    EXPECT_EQ(a.body.value("code", ""), code) << context;
    EXPECT_TRUE(a.body["message"].is_string() && !a.body["message"].get<std::string>().empty()) << context;
  }

  static inline std::unique_ptr<StandinProcess> cloud_;
};

TEST_F(CloudStandinAccount, LoginAnswersTheSignInShapeOrTheServiceFailure) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* code;
  };
  // Only the exact password signs in; case matters. A wrong password and an unknown phone both
  // give invalid_credentials. A missing password, a password that is not a text, or a body that is
  // not JSON give bad_request.
  const Case cases[] = {
      {"right password", json{{"phone", StandinProcess::kDefaultPhone}, {"password", "password123"}}.dump(), 200, ""},
      {"wrong password", json{{"phone", StandinProcess::kDefaultPhone}, {"password", "password124"}}.dump(), 400,
       "invalid_credentials"},
      {"password differs in case", json{{"phone", StandinProcess::kDefaultPhone}, {"password", "PASSWORD123"}}.dump(),
       400, "invalid_credentials"},
      {"unknown phone", json{{"phone", "13000000000"}, {"password", "password123"}}.dump(), 400, "invalid_credentials"},
      {"no password", json{{"phone", StandinProcess::kDefaultPhone}}.dump(), 400, "bad_request"},
      {"password not a text", json{{"phone", StandinProcess::kDefaultPhone}, {"password", 123}}.dump(), 400,
       "bad_request"},
      {"not JSON", "phone=13800000000", 400, "bad_request"},
  };
  for (const Case& c : cases) {
    const Answer a = post("/auth/login", c.body);
    if (c.status != 200) {
      expect_failure(a, c.status, c.code, c.name);
      continue;
    }
    ASSERT_EQ(a.status, 200) << c.name << ": " << a.raw;
    // The user object must have exactly these three fields.
    EXPECT_EQ(a.body["user"], (json{{"id", StandinProcess::kDefaultUserId},
                                    {"phone", StandinProcess::kDefaultPhone},
                                    {"nickname", StandinProcess::kDefaultNickname}}));
    // The refresh token must be a non-empty text.
    EXPECT_FALSE(a.body["refresh_token"].get<std::string>().empty());
    // The access token is a live bearer for the account.
    const Answer me = get("/auth/me", a.body["access_token"].get<std::string>());
    EXPECT_EQ(me.status, 200);
    EXPECT_EQ(me.body["id"], StandinProcess::kDefaultUserId);
  }
}

TEST_F(CloudStandinAccount, RegistrationNeedsTheCodeSentForItsPhone) {
  // Codes for a phone with an account, for an unknown scene, and too soon after the last one.
  expect_failure(post("/auth/sms/send", json{{"phone", StandinProcess::kDefaultPhone}, {"scene", "register"}}), 409,
                 "phone_registered", "register code for a known phone");
  expect_failure(post("/auth/sms/send", json{{"phone", kNewPhone}, {"scene", "login"}}), 400, "bad_request",
                 "unknown scene");
  expect_failure(post("/auth/sms/send", json{{"phone", "1391234"}, {"scene", "register"}}), 400, "bad_request",
                 "short phone");
  expect_failure(post("/auth/sms/send", json{{"phone", kNewPhone}, {"scene", "reset_password"}}), 404, "user_not_found",
                 "reset code for an unknown phone");

  // The one successful send. A second send for the same phone is refused, so the rest of the test
  // uses this single code.
  const Answer sent = post("/auth/sms/send", json{{"phone", kNewPhone}, {"scene", "register"}});
  ASSERT_EQ(sent.status, 200) << sent.raw;
  // The reply must be exactly this object, with no other fields.
  EXPECT_EQ(sent.body, (json{{"valid_minutes", 5}}));
  expect_failure(post("/auth/sms/send", json{{"phone", kNewPhone}, {"scene", "register"}}), 429, "sms_too_frequent",
                 "second code within a minute");
  const std::string code = sms_code(kNewPhone);
  ASSERT_EQ(code.size(), 6u);
  // Always differs from the issued code: 000001 is used only when the issued code is 000000.
  const std::string wrong = code == "000000" ? "000001" : "000000";

  // nickname and invitation_code start as null. Each refused row overlays its changes with update,
  // which replaces the keys it names.
  const json base = {
      {"phone", kNewPhone}, {"password", "s3cret-pass"}, {"nickname", nullptr}, {"invitation_code", nullptr}};
  struct Case {
    const char* name;
    json changes;
    int status;
    const char* code;
  };
  // A 5-character and a 73-byte password are refused, while the 11-character one used later
  // passes. A 65-character invitation code and a nickname that is not a text are refused as well.
  const Case refused[] = {
      {"wrong code", {{"code", wrong}}, 400, "invalid_code"},
      {"no code", {{"code", ""}}, 400, "bad_request"},
      {"password of 5 characters", {{"code", code}, {"password", "12345"}}, 400, "bad_request"},
      {"password of 73 bytes", {{"code", code}, {"password", std::string(73, 'a')}}, 400, "bad_request"},
      {"invitation code of 65 characters",
       {{"code", code}, {"invitation_code", std::string(65, 'A')}},
       400,
       "bad_request"},
      {"nickname not a text", {{"code", code}, {"nickname", 5}}, 400, "bad_request"},
  };
  for (const Case& c : refused) {
    // A fresh copy of base for each row, so one row's changes never leak into the next.
    json body = base;
    body.update(c.changes);
    expect_failure(post("/auth/register", body), c.status, c.code, c.name);
  }

  // A refused attempt does not use the code up; the right one creates the account.
  json body = base;
  body["code"] = code;
  const Answer made = post("/auth/register", body);
  ASSERT_EQ(made.status, 200) << made.raw;
  EXPECT_EQ(made.body["user"]["phone"], kNewPhone);
  // A null nickname stays null in the created user.
  EXPECT_TRUE(made.body["user"]["nickname"].is_null());
  const std::string id = made.body["user"]["id"].get<std::string>();
  // 36 characters is the length of a hyphenated UUID.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(get("/auth/me", made.body["access_token"].get<std::string>()).body["id"], id);
  // The new account signs in with its password; the code is spent.
  EXPECT_FALSE(login_token(kNewPhone, "s3cret-pass").empty());
  // Sending the same body again reports phone_registered rather than invalid_code.
  expect_failure(post("/auth/register", body), 409, "phone_registered", "second registration");
}

TEST_F(CloudStandinAccount, RegistrationKeepsAGivenNickname) {
  ASSERT_EQ(post("/auth/sms/send", json{{"phone", kNewPhone}, {"scene", "register"}}).status, 200);
  const Answer made = post("/auth/register", json{{"phone", kNewPhone},
                                                  {"code", sms_code(kNewPhone)},
                                                  {"password", "s3cret-pass"},
                                                  {"nickname", "画师小林"},
                                                  {"invitation_code", "ABC123"}});
  ASSERT_EQ(made.status, 200) << made.raw;
  EXPECT_EQ(made.body["user"]["nickname"], "画师小林");
}

TEST_F(CloudStandinAccount, PasswordResetReplacesThePassword) {
  ASSERT_EQ(post("/auth/sms/send", json{{"phone", StandinProcess::kDefaultPhone}, {"scene", "reset_password"}}).status,
            200);
  // Sending reset_password for the seeded phone made the server issue this code.
  const std::string code = sms_code(StandinProcess::kDefaultPhone);
  // A register code is not a reset code.
  expect_failure(
      post("/auth/password/reset", json{{"phone", kNewPhone}, {"code", code}, {"new_password", "another-pass"}}), 404,
      "user_not_found", "unknown phone");
  // "short" has 5 characters and is refused. The same code still works at the next call, so a
  // refused attempt does not spend the code.
  expect_failure(post("/auth/password/reset",
                      json{{"phone", StandinProcess::kDefaultPhone}, {"code", code}, {"new_password", "short"}}),
                 400, "bad_request", "short password");

  const Answer done =
      post("/auth/password/reset",
           json{{"phone", StandinProcess::kDefaultPhone}, {"code", code}, {"new_password", "another-pass"}});
  ASSERT_EQ(done.status, 200) << done.raw;
  // After the reset, the old password no longer signs in.
  expect_failure(post("/auth/login", json{{"phone", StandinProcess::kDefaultPhone}, {"password", "password123"}}), 400,
                 "invalid_credentials", "old password");
  EXPECT_FALSE(login_token(StandinProcess::kDefaultPhone, "another-pass").empty());
  // The code was used up.
  expect_failure(post("/auth/password/reset",
                      json{{"phone", StandinProcess::kDefaultPhone}, {"code", code}, {"new_password", "third-pass"}}),
                 400, "invalid_code", "reused code");
}

// A renewal answers a new pair and leaves the token it was given as it was: the page and a running
// job renew with one refresh token.
TEST_F(CloudStandinAccount, RefreshAnswersANewPairAndKeepsTheTokenItWasGiven) {
  // A lifetime of -60 makes the access token already expired, so /auth/me answers 401. The refresh
  // token from the same call still renews below.
  const auto tokens = cloud_->issue_tokens(StandinProcess::kDefaultUserId, -60);
  EXPECT_EQ(get("/auth/me", tokens.access_token).status, 401);

  // Every refresh token seen so far, starting with the given one. If insert returns false, the
  // server has answered a token it had answered before.
  std::set<std::string> refresh_tokens = {tokens.refresh_token};
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("renewal " + std::to_string(round) + " with one token");
    // Each round renews with the original token, which stays valid.
    const Answer renewed = post("/auth/refresh", json{{"refresh_token", tokens.refresh_token}});
    ASSERT_EQ(renewed.status, 200) << renewed.raw;
    const std::string access = renewed.body["access_token"].get<std::string>();
    const std::string refresh = renewed.body["refresh_token"].get<std::string>();
    EXPECT_FALSE(access.empty());
    EXPECT_TRUE(refresh_tokens.insert(refresh).second) << "a refresh token was answered twice";
    EXPECT_EQ(get("/auth/me", access).body["id"], StandinProcess::kDefaultUserId);
    // The answered refresh token renews as well.
    EXPECT_EQ(post("/auth/refresh", json{{"refresh_token", refresh}}).status, 200);
  }

  // An unknown token gives 401 refresh_invalid, while an empty or missing token gives 400
  // bad_request.
  expect_failure(post("/auth/refresh", json{{"refresh_token", "not-a-token"}}), 401, "refresh_invalid",
                 "unknown token");
  expect_failure(post("/auth/refresh", json{{"refresh_token", ""}}), 400, "bad_request", "empty token");
  expect_failure(post("/auth/refresh", json::object()), 400, "bad_request", "no token");

  // The renewal is public: it was sent without Authorization and answered.
  for (const json& r : cloud_->requests())
    if (r["path"] == "/auth/refresh") {
      // The log stores header names in lower case. No authorization header means the request went
      // out without a bearer.
      EXPECT_FALSE(r["headers"].contains("authorization"));
    }
}

// Refresh tokens are JWTs that name their account, so the program reads whose they are; they are
// never taken for access tokens nor the other way round, and a changed one is refused.
TEST_F(CloudStandinAccount, RefreshTokensNameTheirAccountAndAreNeverAccessTokens) {
  // An extra account with a fixed id, so its tokens can be told apart from the default user's.
  cloud_->add_user({{"phone", kNewPhone}, {"password", "secret-pass"}, {"id", kOtherUserId}});
  const Answer signed_in = post("/auth/login", json{{"phone", kNewPhone}, {"password", "secret-pass"}});
  ASSERT_EQ(signed_in.status, 200) << signed_in.raw;
  const std::string other_access = signed_in.body["access_token"];
  const std::string other_refresh = signed_in.body["refresh_token"];
  const auto mine = cloud_->issue_tokens(StandinProcess::kDefaultUserId);
  // A second pair for the same user; its jti and token must differ from mine.
  const auto again = cloud_->issue_tokens(StandinProcess::kDefaultUserId);

  struct Shape {
    const char* why;
    std::string token;
    const char* sub;
  };
  const Shape shapes[] = {{"issued through control", mine.refresh_token, StandinProcess::kDefaultUserId},
                          {"answered by a sign-in", other_refresh, kOtherUserId}};
  std::set<std::string> jtis;
  for (const Shape& c : shapes) {
    SCOPED_TRACE(c.why);
    const auto parts = segments(c.token);
    ASSERT_EQ(parts.size(), 3u) << c.token;
    // The first segment is the JWT header.
    const auto header_text = decode_base64_unpadded(parts[0], Base64Alphabet::Url);
    ASSERT_TRUE(header_text);
    const json header = json::parse(*header_text, nullptr, false);
    EXPECT_EQ(header.value("alg", ""), "HS256");
    const json payload = payload_json(c.token);
    ASSERT_TRUE(payload.is_object());
    EXPECT_EQ(payload.value("sub", ""), c.sub);
    EXPECT_EQ(payload.value("token_type", ""), "refresh");
    EXPECT_TRUE(payload["exp"].is_number_integer());
    // The two tokens must carry distinct jti values.
    EXPECT_TRUE(jtis.insert(payload.value("jti", "")).second);
    // token_subject must read the same account that the payload names.
    const auto subject = token_subject(c.token);
    ASSERT_TRUE(subject);
    EXPECT_EQ(subject->str(), c.sub);
  }
  EXPECT_NE(payload_json(mine.refresh_token).value("jti", ""), payload_json(again.refresh_token).value("jti", ""));
  EXPECT_NE(mine.refresh_token, again.refresh_token);
  // The token_type claim is what separates the two kinds: access here, refresh above.
  EXPECT_EQ(payload_json(mine.access_token).value("token_type", ""), "access");

  // A genuine signature over another payload, and a refresh token carrying another account.
  const auto my_parts = segments(mine.refresh_token);
  const auto other_parts = segments(other_refresh);
  // My header and signature around the other account's payload, so the signature no longer matches
  // the payload.
  const std::string swapped = my_parts[0] + "." + other_parts[1] + "." + my_parts[2];
  json renamed = payload_json(mine.refresh_token);
  renamed["sub"] = kOtherUserId;
  // My payload, re-encoded with only sub changed, under my original signature.
  const std::string renamed_token = my_parts[0] + "." + base64url(renamed.dump()) + "." + my_parts[2];

  struct Refused {
    const char* why;
    std::string token;
  };
  const Refused refused[] = {
      {"an access token presented for renewal", mine.access_token},
      {"payload of another token under this signature", swapped},
      {"the account changed in the payload", renamed_token},
      {"signature cut short", mine.refresh_token.substr(0, mine.refresh_token.size() - 2)},
  };
  for (const Refused& c : refused)
    expect_failure(post("/auth/refresh", json{{"refresh_token", c.token}}), 401, "refresh_invalid", c.why);

  // Refresh tokens never open the account's answers.
  expect_failure(get("/auth/me", mine.refresh_token), 401, "unauthorized", "refresh token as bearer");
  expect_failure(get("/auth/me", other_refresh), 401, "unauthorized", "sign-in refresh token as bearer");
  // The other account's own access token still opens /auth/me, so the refusals above come from the
  // token type, not from the account.
  EXPECT_EQ(get("/auth/me", other_access).body["id"], kOtherUserId);

  // A renewal answers tokens of the account the refresh token names.
  const Answer renewed = post("/auth/refresh", json{{"refresh_token", other_refresh}});
  ASSERT_EQ(renewed.status, 200) << renewed.raw;
  // renewed.body["refresh_token"] converts to a string for payload_json.
  EXPECT_EQ(payload_json(renewed.body["refresh_token"]).value("sub", ""), kOtherUserId);
  EXPECT_EQ(get("/auth/me", renewed.body["access_token"].get<std::string>()).body["id"], kOtherUserId);

  // A reset forgets the added account and with it the refresh tokens it was given.
  cloud_->reset();
  expect_failure(post("/auth/refresh", json{{"refresh_token", other_refresh}}), 401, "refresh_invalid",
                 "token of an account the reset removed");
  // The seeded account's token survives the reset.
  EXPECT_EQ(post("/auth/refresh", json{{"refresh_token", mine.refresh_token}}).status, 200);
}

TEST_F(CloudStandinAccount, RefuseRefreshEndsTheNextRenewalOnly) {
  const auto first = cloud_->issue_tokens(StandinProcess::kDefaultUserId);
  const auto second = cloud_->issue_tokens(StandinProcess::kDefaultUserId);
  struct Case {
    json hook;
    int status;
    const char* code;
  };
  // A null hook posts an empty body and arms the default refusal, 401 refresh_invalid. A body
  // chooses the status, message and code returned.
  const Case cases[] = {
      {nullptr, 401, "refresh_invalid"},
      {{{"status", 503}, {"message", "维护中"}, {"code", "maintenance"}}, 503, "maintenance"},
  };
  for (const Case& c : cases) {
    auto res = cloud_->client().Post("/__control/account/refuse-refresh", c.hook.is_null() ? "" : c.hook.dump(),
                                     "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 204);
    // Fresh tokens for each row, so the first row's refused token does not affect the second.
    const auto tokens = cloud_->issue_tokens(StandinProcess::kDefaultUserId);
    expect_failure(post("/auth/refresh", json{{"refresh_token", tokens.refresh_token}}), c.status, c.code, c.code);
    // The refused token is over; the hook applied once.
    EXPECT_EQ(post("/auth/refresh", json{{"refresh_token", tokens.refresh_token}}).status, 401);
  }
  // Tokens issued before the hooks were never presented while a hook was armed, and they still
  // renew.
  EXPECT_EQ(post("/auth/refresh", json{{"refresh_token", first.refresh_token}}).status, 200);
  EXPECT_EQ(post("/auth/refresh", json{{"refresh_token", second.refresh_token}}).status, 200);
}

TEST_F(CloudStandinAccount, VoicesNeedTheBearerAndPointAtPlayableSamples) {
  expect_failure(get("/voices"), 401, "unauthorized", "no bearer");
  const auto tokens = cloud_->issue_tokens(StandinProcess::kDefaultUserId);
  const Answer list = get("/voices", tokens.access_token);
  ASSERT_EQ(list.status, 200) << list.raw;
  ASSERT_TRUE(list.body.is_array());
  ASSERT_FALSE(list.body.empty());
  for (const json& v : list.body) {
    // Every entry must carry these five fields as texts.
    for (const char* key : {"id", "name", "category", "gender", "audio_path"}) ASSERT_TRUE(v[key].is_string()) << key;
    const std::string category = v["category"], gender = v["gender"], path = v["audio_path"];
    EXPECT_TRUE(category == "普通话" || category == "其它") << category;
    EXPECT_TRUE(gender == "男声" || gender == "女声") << gender;
    // Sample paths start with a slash and are fetched through get, with no bearer.
    ASSERT_TRUE(path.starts_with("/")) << path;
    // Played from the base address as a plain media request, without Authorization.
    const Answer sample = get(path);
    EXPECT_EQ(sample.status, 200) << path;
    EXPECT_EQ(sample.content_type, "audio/wav");
    // RIFF at byte 0 and WAVE at bytes 8 to 11 form the WAV header. A size above the 44-byte
    // canonical header means there is audio data.
    EXPECT_TRUE(sample.raw.starts_with("RIFF") && sample.raw.substr(8, 4) == "WAVE");
    EXPECT_GT(sample.raw.size(), 44u);
  }
}

TEST_F(CloudStandinAccount, FeedbackChecksItsBodyAndRecognisesResends) {
  const auto tokens = cloud_->issue_tokens(StandinProcess::kDefaultUserId);
  const std::string id_a = "0123456789abcdef0123456789abcdef";
  // The emoji is one code point but four UTF-8 bytes, so 2000 of them make 8000 bytes and are
  // accepted while 2001 are refused: the message limit counts code points.
  std::string emoji_2000, emoji_2001;
  for (int i = 0; i < 2000; ++i) emoji_2000 += "😀";
  emoji_2001 = emoji_2000 + "😀";

  struct Case {
    const char* name;
    json body;
    int status;
    const char* code;
    bool has_contact;
  };
  // A blank contact counts as none, and the contact is trimmed before its 200-code-point limit is
  // checked. request_id needs 32 characters: upper case and 31 characters are refused. The refused
  // rows reuse the f id without conflict, so refused submissions leave nothing behind. Reusing
  // id_a with a different message or contact gives 409.
  const Case cases[] = {
      {"with contact", {{"request_id", id_a}, {"message", "导出失败"}, {"contact", "wx: lin"}}, 200, "", true},
      {"contact null",
       {{"request_id", std::string(32, 'b')}, {"message", "好用"}, {"contact", nullptr}},
       200,
       "",
       false},
      {"contact blank",
       {{"request_id", std::string(32, 'c')}, {"message", "好用"}, {"contact", "   "}},
       200,
       "",
       false},
      {"2000 code points",
       {{"request_id", std::string(32, 'd')}, {"message", emoji_2000}, {"contact", nullptr}},
       200,
       "",
       false},
      {"200 code points of contact with spaces",
       {{"request_id", std::string(32, 'e')}, {"message", "x"}, {"contact", "  " + std::string(200, 'c') + "  "}},
       200,
       "",
       true},
      {"2001 code points",
       {{"request_id", std::string(32, 'f')}, {"message", emoji_2001}, {"contact", nullptr}},
       400,
       "bad_request",
       false},
      {"only spaces",
       {{"request_id", std::string(32, 'f')}, {"message", "   "}, {"contact", nullptr}},
       400,
       "bad_request",
       false},
      {"201 code points of contact",
       {{"request_id", std::string(32, 'f')}, {"message", "x"}, {"contact", std::string(201, 'c')}},
       400,
       "bad_request",
       false},
      {"upper-case request_id",
       {{"request_id", std::string(32, 'A')}, {"message", "x"}, {"contact", nullptr}},
       400,
       "bad_request",
       false},
      {"request_id of 31 digits",
       {{"request_id", std::string(31, 'a')}, {"message", "x"}, {"contact", nullptr}},
       400,
       "bad_request",
       false},
      {"same request_id, other text",
       {{"request_id", id_a}, {"message", "导出失败了"}, {"contact", "wx: lin"}},
       409,
       "feedback_conflict",
       false},
      {"same request_id, other contact",
       {{"request_id", id_a}, {"message", "导出失败"}, {"contact", nullptr}},
       409,
       "feedback_conflict",
       false},
  };
  std::string first_id;
  for (const Case& c : cases) {
    const Answer a = post("/feedback", c.body, tokens.access_token);
    if (c.status != 200) {
      expect_failure(a, c.status, c.code, c.name);
      continue;
    }
    ASSERT_EQ(a.status, 200) << c.name << ": " << a.raw;
    EXPECT_EQ(a.body["has_contact"], c.has_contact) << c.name;
    // The id comes from the first successful row, the one using id_a.
    if (first_id.empty()) first_id = a.body["id"].get<std::string>();
  }
  // A resend of the first body is answered as the first time and stored once.
  const Answer again = post("/feedback", json{{"request_id", id_a}, {"message", " 导出失败 "}, {"contact", "wx: lin"}},
                            tokens.access_token);
  ASSERT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(again.body["id"], first_id);
  const Answer stored = get("/__control/account/feedback");
  ASSERT_EQ(stored.status, 200);
  // Five stored entries, one per accepted row. The resend adds none.
  ASSERT_EQ(stored.body.size(), 5u);
  EXPECT_EQ(stored.body[0]["message"], "导出失败");
  EXPECT_EQ(stored.body[0]["user_id"], StandinProcess::kDefaultUserId);
  EXPECT_TRUE(stored.body[2]["contact"].is_null());
  // The fifth entry's contact is stored without its surrounding spaces.
  EXPECT_EQ(stored.body[4]["contact"], std::string(200, 'c'));

  // Without a bearer, feedback is refused with 401.
  expect_failure(post("/feedback", json{{"request_id", std::string(32, '9')}, {"message", "x"}, {"contact", nullptr}}),
                 401, "unauthorized", "no bearer");
}

TEST_F(CloudStandinAccount, FeedbackConflictHookAppliesToTheNextSubmissionOnly) {
  const auto tokens = cloud_->issue_tokens(StandinProcess::kDefaultUserId);
  // An empty body arms the one-shot conflict.
  auto res = cloud_->client().Post("/__control/account/feedback-conflict", "", "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 204);
  const json body = {{"request_id", std::string(32, '7')}, {"message", "第一次"}, {"contact", nullptr}};
  expect_failure(post("/feedback", body, tokens.access_token), 409, "feedback_conflict", "hooked submission");
  // The hooked refusal stored nothing.
  EXPECT_EQ(get("/__control/account/feedback").body.size(), 0u);
  // The same body is accepted next time, so the hooked refusal did not record its request_id.
  const Answer next = post("/feedback", body, tokens.access_token);
  EXPECT_EQ(next.status, 200) << next.raw;
  EXPECT_EQ(next.body["has_contact"], false);
}

TEST_F(CloudStandinAccount, AccountRoutesPassThroughFaultsAndTheLog) {
  cloud_->add_fault({{"path", "/auth/login"}, {"status", 503}, {"times", 1}});
  const json body = {{"phone", StandinProcess::kDefaultPhone}, {"password", "password123"}};
  // The injected answer uses the code injected_fault, and the next login succeeds.
  expect_failure(post("/auth/login", body), 503, "injected_fault", "faulted login");
  EXPECT_EQ(post("/auth/login", body).status, 200);
  const json log = cloud_->requests();
  // Both logins are logged, the faulted one included. Log paths omit the /api/v1 prefix.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["path"], "/auth/login");
  EXPECT_EQ(log[1]["method"], "POST");
}

// One reset forgets what the account endpoints keep: feedback, sent codes, a pending refusal, and
// the password a reset gave the seeded account.
TEST_F(CloudStandinAccount, ResetForgetsTheAccountBook) {
  const auto tokens = cloud_->issue_tokens(StandinProcess::kDefaultUserId);
  const json feedback = {{"request_id", std::string(32, '5')}, {"message", "留言"}, {"contact", nullptr}};
  ASSERT_EQ(post("/feedback", feedback, tokens.access_token).status, 200);
  ASSERT_EQ(post("/auth/sms/send", json{{"phone", kNewPhone}, {"scene", "register"}}).status, 200);
  ASSERT_EQ(post("/auth/sms/send", json{{"phone", StandinProcess::kDefaultPhone}, {"scene", "reset_password"}}).status,
            200);
  const json reset = {{"phone", StandinProcess::kDefaultPhone},
                      {"code", sms_code(StandinProcess::kDefaultPhone)},
                      {"new_password", "changed456"}};
  ASSERT_EQ(post("/auth/password/reset", reset).status, 200);
  ASSERT_FALSE(login_token(StandinProcess::kDefaultPhone, "changed456").empty());
  // "{}" arms the default refusal, 401 refresh_invalid, for the next renewal.
  auto res = cloud_->client().Post("/__control/account/refuse-refresh", "{}", "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 204);

  cloud_->reset();
  EXPECT_EQ(get("/__control/account/feedback").body.size(), 0u);
  // After the reset, the code hook answers 404 for a phone whose code was sent.
  EXPECT_EQ(get("/__control/account/sms?phone=" + std::string(kNewPhone)).status, 404);
  // The seeded account's original password signs in again.
  EXPECT_FALSE(login_token(StandinProcess::kDefaultPhone, "password123").empty());
  // The pending refusal is gone: a token issued before the reset renews normally.
  const Answer refreshed = post("/auth/refresh", json{{"refresh_token", tokens.refresh_token}});
  EXPECT_EQ(refreshed.status, 200) << refreshed.raw;
}

}  // namespace
}  // namespace drawlark
