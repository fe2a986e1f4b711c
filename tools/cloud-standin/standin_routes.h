// One register function per area of the cloud stand-in; main calls each of them once.
#pragma once

#include "standin_router.h"
#include "standin_state.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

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

// /auth/login, /auth/register, /auth/sms/send, /auth/password/reset, /auth/refresh, /voices,
// /feedback, and their /__control/account hooks.
void register_account_routes(httplib::Server& server, Router& router, State& state);

// /app/latest and the package it offers, set through /__control/update.
void register_update_routes(httplib::Server& server, Router& router, State& state);

// 64-bit FNV-1a, continuing from `hash`: the stand-in's answers that follow from their request.
std::uint64_t fingerprint(std::string_view text, std::uint64_t hash = 0xcbf29ce484222325ull);

// A 36-character lowercase hyphenated UUID text, the only form the program sends ids in.
bool is_canonical_uuid(std::string_view text);

// /images/generate, /images/generate-project, /images/generate-product, /images/generate-character.
// Pictures are made at 1/scale of the service's size on each side (tests that never look at a
// picture's size ask for this with --picture-scale, as the rendering is most of their time).
void set_picture_scale(int scale);
void register_image_routes(Router& router, State& state);

// /videos/generate, /videos/task/<id>, /videos/task/<id>/file, and /__control/videos to script them.
// Tasks without a script complete on their first poll instead of going through their states over a
// few seconds (tests that count polls ask for this with --instant-video-tasks).
void set_instant_video_tasks(bool instant);
void register_video_routes(httplib::Server& server, Router& router, State& state);

// /videos/replacement, /videos/replacement/request/<id>, /videos/replacement/prices, the image
// upload service's /api/v2/upload/temp-image and /tmp/uploads/<name> on the origin, and
// /__control/replacement.
void register_replacement_routes(httplib::Server& server, Router& router, State& state);
// The poll answer and the file of a replacement task of this account, for /videos/task/<id>;
// false when there is no such task.
bool answer_replacement_poll(const std::string& user_id, const std::string& id, httplib::Response& res);
bool answer_replacement_file(const std::string& user_id, const std::string& id, httplib::Response& res);

// /llm/chat and /llm/storyboard, and /__control/llm to script their answers.
void register_llm_routes(httplib::Server& server, Router& router, State& state);

// /llm/storyboard/<request id>/<charge|finish|void>, and /__control/settlements to look into the runs.
void register_settlement_routes(httplib::Server& server, Router& router, State& state);

}  // namespace drawlark::standin
