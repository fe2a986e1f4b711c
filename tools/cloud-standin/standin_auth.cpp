// The account endpoints of the service.
#include "standin_routes.h"

#include <nlohmann/json.hpp>

#include <cctype>

namespace drawlark::standin {

namespace {

constexpr const char* kSessionOverMessage = "登录已失效，请重新登录";

}  // namespace

nlohmann::json user_json(const User& user) {
  return {{"id", user.id},
          {"phone", user.phone},
          {"nickname", user.nickname ? nlohmann::json(*user.nickname) : nlohmann::json(nullptr)}};
}

// Answers the account named by the bearer token's subject, or none after writing a 401 with code
// "unauthorized" into res; callers such as /auth/me must return at once on none, because the
// response already holds the error.
std::optional<User> require_user(const State& state, const httplib::Request& req, httplib::Response& res) {
  std::optional<User> user;
  const std::string token = bearer_token(req);
  // A missing token, a token that fails verification and a verified subject with no account all
  // end in the same 401.
  if (!token.empty())
    if (const auto claims = state.verify_access_token(token)) user = state.find_user(claims->sub);
  if (!user) send_error(res, 401, kSessionOverMessage, "unauthorized");
  return user;
}

void register_auth_routes(Router& router, State& state) {
  router.get("/auth/me", [&state](const httplib::Request& req, httplib::Response& res) {
    if (const auto user = require_user(state, req, res)) send_json(res, 200, user_json(*user));
  });
}

}  // namespace drawlark::standin
