// One register function per area of the cloud stand-in; main calls each of them once.
#pragma once

#include "standin_router.h"
#include "standin_state.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <optional>

namespace drawlark::standin {

// The account object of the service's answers: {id, phone, nickname (null when unset)}.
nlohmann::json user_json(const User& user);

// The account behind the request's "Authorization: Bearer <token>": a token this process signed,
// not expired, whose subject is a known account. Otherwise answers 401 (the service's "session
// over" failure) and gives none. For every route that needs a signed-in account.
std::optional<User> require_user(const State& state, const httplib::Request& req, httplib::Response& res);

// /__control/...: accounts, tokens, faults, the request log and reset, for tests and the run script.
void register_control_routes(httplib::Server& server, State& state);

// /auth/...: the account endpoints.
void register_auth_routes(Router& router, State& state);

}  // namespace drawlark::standin
