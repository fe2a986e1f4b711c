// The public account endpoints, the voice catalogue and feedback.
//
//   POST /auth/login            {phone, password}                                  -> sign-in answer
//   POST /auth/register         {phone, code, password, nickname?, invitation_code?} -> sign-in answer
//   POST /auth/sms/send         {phone, scene: "register" | "reset_password"}       -> {valid_minutes}
//   POST /auth/password/reset   {phone, code, new_password}                         -> {}
//   POST /auth/refresh          {refresh_token}                  -> {access_token, refresh_token}
//   GET  /voices                (signed in)                      -> [{id, name, category, gender, audio_path}]
//   GET  /voices/<id>/sample.wav                                 the voice's sample (no sign-in)
//   POST /feedback              (signed in) {request_id, message, contact}          -> {id, has_contact}
// The sign-in answer is {access_token, refresh_token, user: {id, phone, nickname}}. Failures have the
// service's shape {message, code}:
//   400 bad_request        a member is missing or of the wrong type or length
//   400 invalid_credentials  unknown phone or wrong password
//   400 invalid_code       no code was sent for this phone and scene, it ran out, or it differs
//   404 user_not_found     a reset (code or password) for a phone without an account
//   409 phone_registered   a registration (code or account) for a phone that has an account
//   429 sms_too_frequent   a second code for the same phone and scene within 60 seconds
//   401 refresh_invalid    an unknown, forged, expired or refused refresh token
//   409 feedback_conflict  a feedback request_id seen before with another message or contact
// A refresh answers a new pair and leaves the token presented as it was: one refresh token renews
// again and again (the page and a running job renew with the same one). Refresh tokens are JWTs
// naming the account as "sub", so the program can tell whose they are without asking. A feedback
// resent with the same request_id and the same texts is answered as the first time and stored once.
//
// Control (loopback only, never logged or faulted):
//   GET    /__control/account/sms?phone=P          {phone, scene, code, valid_minutes} of the last code
//   POST   /__control/account/refuse-refresh       {status?, message?, code?}: the next refresh is
//                                                  refused (401 refresh_invalid unless given) and the
//                                                  token it presented is spent
//   POST   /__control/account/feedback-conflict    the next feedback answers 409 feedback_conflict
//   GET    /__control/account/feedback             [{id, user_id, request_id, message, contact}]
//   DELETE /__control/account                      forgets codes, changed passwords, spent tokens,
//                                                  feedback and pending refusals (POST /__control/reset
//                                                  does too)
//
// Passwords, codes and tokens are never written to the stand-in's own log.
#include "standin_routes.h"

#include <fmt/format.h>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <set>

namespace drawlark::standin {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kCodeValidMinutes = 5;
constexpr std::chrono::seconds kCodeResendInterval{60};
constexpr std::chrono::seconds kTokenLifetime{3600};
constexpr std::size_t kMinPasswordChars = 6;
constexpr std::size_t kMaxPasswordBytes = 72;
constexpr std::size_t kMaxFeedbackChars = 2000;
constexpr std::size_t kMaxContactChars = 200;
constexpr std::size_t kMaxInvitationChars = 64;

struct SmsCode {
  std::string scene;
  std::string code;
  Clock::time_point sent;
};

struct Feedback {
  std::string id;
  std::string user_id;
  std::string request_id;
  std::string message;
  std::optional<std::string> contact;
};

struct Refusal {
  int status = 401;
  std::string message = "登录已失效，请重新登录";
  std::string code = "refresh_invalid";
};

// What the account endpoints remember beyond the shared State.
class AccountBook {
 public:
  // A new code for phone and scene, or none when one was sent less than a minute ago.
  std::optional<std::string> send_code(const std::string& phone, const std::string& scene) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    auto it = codes_.find({phone, scene});
    if (it != codes_.end() && now - it->second.sent < kCodeResendInterval) return std::nullopt;
    const std::string code = fmt::format("{:06}", std::uniform_int_distribution<int>(0, 999999)(random_));
    codes_[{phone, scene}] = SmsCode{scene, code, now};
    last_code_[phone] = SmsCode{scene, code, now};
    return code;
  }

  // Uses up the code when it matches.
  bool take_code(const std::string& phone, const std::string& scene, const std::string& code) {
    std::lock_guard lock(mutex_);
    auto it = codes_.find({phone, scene});
    if (it == codes_.end() || it->second.code != code ||
        Clock::now() - it->second.sent > std::chrono::minutes(kCodeValidMinutes))
      return false;
    codes_.erase(it);
    last_code_.erase(phone);
    return true;
  }

  std::optional<SmsCode> last_code(const std::string& phone) const {
    std::lock_guard lock(mutex_);
    auto it = last_code_.find(phone);
    if (it == last_code_.end()) return std::nullopt;
    return it->second;
  }

  void set_password(const std::string& user_id, const std::string& password) {
    std::lock_guard lock(mutex_);
    passwords_[user_id] = password;
  }
  std::string password_of(const User& user) const {
    std::lock_guard lock(mutex_);
    auto it = passwords_.find(user.id);
    return it == passwords_.end() ? user.password : it->second;
  }

  // Revokes the token: no later renewal accepts it.
  void spend(const std::string& refresh_token) {
    std::lock_guard lock(mutex_);
    spent_.insert(refresh_token);
  }
  bool spent(const std::string& refresh_token) const {
    std::lock_guard lock(mutex_);
    return spent_.contains(refresh_token);
  }

  void refuse_next_refresh(Refusal refusal) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(refusal);
  }
  std::optional<Refusal> take_refusal() {
    std::lock_guard lock(mutex_);
    return std::exchange(refusal_, std::nullopt);
  }

  void conflict_next_feedback() {
    std::lock_guard lock(mutex_);
    feedback_conflict_ = true;
  }

  // The stored feedback for this request, or the failure code to answer.
  std::expected<Feedback, std::string> add_feedback(Feedback feedback) {
    std::lock_guard lock(mutex_);
    if (std::exchange(feedback_conflict_, false)) return std::unexpected("feedback_conflict");
    for (const Feedback& f : feedback_) {
      if (f.request_id != feedback.request_id) continue;
      if (f.user_id == feedback.user_id && f.message == feedback.message && f.contact == feedback.contact) return f;
      return std::unexpected("feedback_conflict");
    }
    feedback.id = boost::uuids::to_string(boost::uuids::random_generator()());
    feedback_.push_back(feedback);
    return feedback;
  }

  json feedback_json() const {
    std::lock_guard lock(mutex_);
    json list = json::array();
    for (const Feedback& f : feedback_)
      list.push_back({{"id", f.id},
                      {"user_id", f.user_id},
                      {"request_id", f.request_id},
                      {"message", f.message},
                      {"contact", f.contact ? json(*f.contact) : json(nullptr)}});
    return list;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    codes_.clear();
    last_code_.clear();
    passwords_.clear();
    spent_.clear();
    feedback_.clear();
    refusal_.reset();
    feedback_conflict_ = false;
  }

 private:
  mutable std::mutex mutex_;
  std::mt19937 random_{std::random_device{}()};
  std::map<std::pair<std::string, std::string>, SmsCode> codes_;  // (phone, scene)
  std::map<std::string, SmsCode> last_code_;                      // phone
  std::map<std::string, std::string> passwords_;                  // account id -> changed password
  std::set<std::string> spent_;
  std::vector<Feedback> feedback_;
  std::optional<Refusal> refusal_;
  bool feedback_conflict_ = false;
};

struct Voice {
  const char* id;
  const char* name;
  const char* category;
  const char* gender;
  double pitch_hz;  // of the sample's tone
};

constexpr Voice kVoices[] = {
    {"zh_female_qingxin", "清新女声", "普通话", "女声", 523.25},
    {"zh_male_chenwen", "沉稳男声", "普通话", "男声", 196.00},
    {"yue_female_wenrou", "温柔粤语", "其它", "女声", 440.00},
    {"en_male_narrator", "English Narrator", "其它", "男声", 220.00},
};

// A text member, null, or absent (none); false when it is something else.
bool optional_text(const json& body, const char* key, std::optional<std::string>& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::size_t code_points(std::string_view utf8) {
  return static_cast<std::size_t>(
      std::ranges::count_if(utf8, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string trimmed(std::string_view s) {
  constexpr std::string_view space = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(space) - first + 1));
}

bool valid_phone(const std::string& phone) {
  return phone.size() == 11 && phone[0] == '1' &&
         std::ranges::all_of(phone, [](char c) { return c >= '0' && c <= '9'; });
}

bool valid_password(const std::string& password) {
  return code_points(password) >= kMinPasswordChars && password.size() <= kMaxPasswordBytes;
}

json sign_in_answer(State& state, const User& user) {
  const TokenPair pair = state.issue_tokens(user.id, kTokenLifetime);
  return {{"access_token", pair.access_token}, {"refresh_token", pair.refresh_token}, {"user", user_json(user)}};
}

// A short WAV tone: 16-bit mono PCM at 16 kHz, half a second.
std::string sample_wav(double pitch_hz) {
  constexpr std::uint32_t rate = 16000, samples = rate / 2;
  std::string out;
  auto put = [&out](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  out += "RIFF";
  put(36 + samples * 2, 4);
  out += "WAVEfmt ";
  put(16, 4);
  put(1, 2);  // PCM
  put(1, 2);  // mono
  put(rate, 4);
  put(rate * 2, 4);
  put(2, 2);
  put(16, 2);
  out += "data";
  put(samples * 2, 4);
  for (std::uint32_t i = 0; i < samples; ++i) {
    const double v = std::sin(2 * 3.14159265358979 * pitch_hz * i / rate) * 8000;
    put(static_cast<std::uint16_t>(static_cast<std::int16_t>(v)), 2);
  }
  return out;
}

}  // namespace

void register_account_routes(httplib::Server& server, Router& router, State& state) {
  static AccountBook book;  // one per process, like the server it serves
  state.on_reset([] { book.clear(); });

  router.post("/auth/login", [&state](const httplib::Request& req, httplib::Response& res) {
    const auto body = read_json_object(req, res);
    if (!body) return;
    const auto phone = json_text(*body, "phone");
    const auto password = json_text(*body, "password");
    if (!phone || !password) return bad_request(res, "请输入手机号和密码");
    const auto user = state.find_user_by_phone(*phone);
    if (!user || book.password_of(*user) != *password)
      return send_error(res, 400, "手机号或密码错误", "invalid_credentials");
    send_json(res, 200, sign_in_answer(state, *user));
  });

  router.post("/auth/sms/send", [&state](const httplib::Request& req, httplib::Response& res) {
    const auto body = read_json_object(req, res);
    if (!body) return;
    const auto phone = json_text(*body, "phone");
    const auto scene = json_text(*body, "scene");
    if (!phone || !valid_phone(*phone)) return bad_request(res, "请输入正确的手机号");
    if (!scene || (*scene != "register" && *scene != "reset_password")) return bad_request(res, "验证码用途无效");
    const bool known = state.find_user_by_phone(*phone).has_value();
    if (*scene == "register" && known) return send_error(res, 409, "该手机号已注册", "phone_registered");
    if (*scene == "reset_password" && !known) return send_error(res, 404, "该手机号未注册", "user_not_found");
    if (!book.send_code(*phone, *scene))
      return send_error(res, 429, "验证码发送过于频繁，请稍后再试", "sms_too_frequent");
    send_json(res, 200, {{"valid_minutes", kCodeValidMinutes}});
  });

  router.post("/auth/register", [&state](const httplib::Request& req, httplib::Response& res) {
    const auto body = read_json_object(req, res);
    if (!body) return;
    const auto phone = json_text(*body, "phone");
    const auto code = json_text(*body, "code");
    const auto password = json_text(*body, "password");
    std::optional<std::string> nickname, invitation;
    if (!phone || !valid_phone(*phone)) return bad_request(res, "请输入正确的手机号");
    if (!code || code->empty()) return bad_request(res, "请输入验证码");
    if (!password || !valid_password(*password)) return bad_request(res, "密码长度需为 6 位以上且不超过 72 字节");
    if (!optional_text(*body, "nickname", nickname)) return bad_request(res, "昵称格式无效");
    if (!optional_text(*body, "invitation_code", invitation) ||
        (invitation && code_points(*invitation) > kMaxInvitationChars))
      return bad_request(res, "邀请码格式无效");
    if (state.find_user_by_phone(*phone)) return send_error(res, 409, "该手机号已注册", "phone_registered");
    if (!book.take_code(*phone, "register", *code)) return send_error(res, 400, "验证码错误或已过期", "invalid_code");
    User user;
    user.id = boost::uuids::to_string(boost::uuids::random_generator()());
    user.phone = *phone;
    user.password = *password;
    if (nickname && !nickname->empty()) user.nickname = *nickname;
    const auto added = state.add_user(user);
    if (!added) return send_error(res, 409, "该手机号已注册", "phone_registered");
    send_json(res, 200, sign_in_answer(state, *added));
  });

  router.post("/auth/password/reset", [&state](const httplib::Request& req, httplib::Response& res) {
    const auto body = read_json_object(req, res);
    if (!body) return;
    const auto phone = json_text(*body, "phone");
    const auto code = json_text(*body, "code");
    const auto password = json_text(*body, "new_password");
    if (!phone || !valid_phone(*phone)) return bad_request(res, "请输入正确的手机号");
    if (!code || code->empty()) return bad_request(res, "请输入验证码");
    if (!password || !valid_password(*password)) return bad_request(res, "密码长度需为 6 位以上且不超过 72 字节");
    const auto user = state.find_user_by_phone(*phone);
    if (!user) return send_error(res, 404, "该手机号未注册", "user_not_found");
    if (!book.take_code(*phone, "reset_password", *code))
      return send_error(res, 400, "验证码错误或已过期", "invalid_code");
    book.set_password(user->id, *password);
    send_json(res, 200, json::object());
  });

  router.post("/auth/refresh", [&state](const httplib::Request& req, httplib::Response& res) {
    const auto body = read_json_object(req, res);
    if (!body) return;
    const auto token = json_text(*body, "refresh_token");
    if (!token || token->empty()) return bad_request(res, "refresh_token must be a non-empty text");
    if (auto refusal = book.take_refusal()) {
      book.spend(*token);
      return send_error(res, refusal->status, refusal->message, refusal->code);
    }
    const auto owner = state.refresh_token_owner(*token);
    if (!owner || book.spent(*token)) return send_error(res, 401, "登录已失效，请重新登录", "refresh_invalid");
    const TokenPair pair = state.issue_tokens(*owner, kTokenLifetime);
    send_json(res, 200, {{"access_token", pair.access_token}, {"refresh_token", pair.refresh_token}});
  });

  router.get("/voices", [&state](const httplib::Request& req, httplib::Response& res) {
    if (!require_user(state, req, res)) return;
    json list = json::array();
    for (const Voice& v : kVoices)
      list.push_back({{"id", v.id},
                      {"name", v.name},
                      {"category", v.category},
                      {"gender", v.gender},
                      {"audio_path", fmt::format("/voices/{}/sample.wav", v.id)}});
    send_json(res, 200, list);
  });

  router.get("/voices/([^/]+)/sample\\.wav", [](const httplib::Request& req, httplib::Response& res) {
    for (const Voice& v : kVoices)
      if (req.matches[1].str() == v.id) return res.set_content(sample_wav(v.pitch_hz), "audio/wav");
    send_error(res, 404, "音色不存在", "not_found");
  });

  router.post("/feedback", [&state](const httplib::Request& req, httplib::Response& res) {
    const auto user = require_user(state, req, res);
    if (!user) return;
    const auto body = read_json_object(req, res);
    if (!body) return;
    const auto request_id = json_text(*body, "request_id");
    if (!request_id || request_id->size() != 32 ||
        !std::ranges::all_of(*request_id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
      return bad_request(res, "request_id 必须是 32 位小写十六进制");
    const auto message = json_text(*body, "message");
    if (!message) return bad_request(res, "请填写反馈内容");
    const std::string text_value = trimmed(*message);
    if (text_value.empty() || code_points(text_value) > kMaxFeedbackChars)
      return bad_request(res, "反馈内容需为 1 到 2000 字");
    std::optional<std::string> contact;
    if (!optional_text(*body, "contact", contact)) return bad_request(res, "联系方式格式无效");
    if (contact) {
      *contact = trimmed(*contact);
      if (contact->empty())
        contact.reset();
      else if (code_points(*contact) > kMaxContactChars)
        return bad_request(res, "联系方式最多 200 字");
    }
    const auto stored = book.add_feedback(Feedback{{}, user->id, *request_id, text_value, contact});
    if (!stored) return send_error(res, 409, "该反馈已提交过不同的内容，请重新提交", "feedback_conflict");
    send_json(res, 200, {{"id", stored->id}, {"has_contact", stored->contact.has_value()}});
  });

  server.Get("/__control/account/sms", loopback_only([](const httplib::Request& req, httplib::Response& res) {
               const auto code = book.last_code(req.get_param_value("phone"));
               if (!code) return send_error(res, 404, "no code was sent to this phone", "not_found");
               send_json(res, 200,
                         {{"phone", req.get_param_value("phone")},
                          {"scene", code->scene},
                          {"code", code->code},
                          {"valid_minutes", kCodeValidMinutes}});
             }));
  server.Post("/__control/account/refuse-refresh",
              loopback_only([](const httplib::Request& req, httplib::Response& res) {
                Refusal refusal;
                if (!req.body.empty()) {
                  const auto body = read_json_object(req, res);
                  if (!body) return;
                  if (body->contains("status")) {
                    const json& s = (*body)["status"];
                    if (!s.is_number_integer() || s.get<int>() < 400 || s.get<int>() > 599)
                      return bad_request(res, "status must be an integer from 400 to 599");
                    refusal.status = s.get<int>();
                  }
                  if (const auto m = json_text(*body, "message")) refusal.message = *m;
                  if (const auto c = json_text(*body, "code")) refusal.code = *c;
                }
                book.refuse_next_refresh(refusal);
                res.status = 204;
              }));
  server.Post("/__control/account/feedback-conflict",
              loopback_only([](const httplib::Request&, httplib::Response& res) {
                book.conflict_next_feedback();
                res.status = 204;
              }));
  server.Get("/__control/account/feedback", loopback_only([](const httplib::Request&, httplib::Response& res) {
               send_json(res, 200, book.feedback_json());
             }));
  server.Delete("/__control/account", loopback_only([](const httplib::Request&, httplib::Response& res) {
                  book.clear();
                  res.status = 204;
                }));
}

}  // namespace drawlark::standin
