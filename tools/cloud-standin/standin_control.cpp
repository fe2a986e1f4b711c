// The control API: how tests and the run script set the stand-in up and look into it. Loopback
// only, outside the service base path, never logged and never faulted.
//
//   POST   /__control/users     {phone, password, nickname?, id?}       -> {id, phone, nickname}
//   POST   /__control/tokens    {user_id, expires_in_seconds?}          -> {access_token, refresh_token}
//   POST   /__control/faults    {path, method?, delay_ms?, hold?, status?, body?, content_type?, drop?,
//                                 times?, tokens?}                      -> {id}
//                                        path "*": every path; a "*" segment: any one segment;
//                                        tokens: only requests bearing one of these tokens;
//                                        hold: the request waits for a release made after it
//                                        arrived (and for its delay), then goes on as the rest of
//                                        the fault says: a test keeps a request under way as long
//                                        as it needs, where a delay could run out on a slow machine
//   POST   /__control/faults/release     {released}: every held request goes on; released counts
//                                        them, so a test polls it until the request it waits for
//                                        was among them
//   DELETE /__control/faults             clears every fault and releases the held requests
//   DELETE /__control/faults/<id>        clears one
//   GET    /__control/requests           [{method, path, query, headers, body}], oldest first
//   DELETE /__control/requests           clears the log
//   GET    /__control/in-flight          {<path>: peak, ...}: per service path, the most requests
//                                        handled at once since the last reset
//   POST   /__control/reset              releases the held requests, clears faults, the log, the
//                                        added accounts, the account book (codes, passwords,
//                                        feedback) and the storyboard runs, and starts the
//                                        in-flight peaks again from what is in flight
#include "standin_routes.h"

#include <spdlog/spdlog.h>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>

namespace drawlark::standin {

namespace {

using nlohmann::json;

constexpr std::chrono::seconds kDefaultTokenLifetime{3600};

// Any form Boost accepts (hyphenated, plain, braced; either case) -> lowercase hyphenated.
std::optional<std::string> normalize_uuid(const std::string& text) {
  try {
    return boost::uuids::to_string(boost::uuids::string_generator()(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool is_string_or_absent(const json& body, const char* key) { return !body.contains(key) || body[key].is_string(); }

// An integer member in [low, high]; absent gives the fallback, anything else none.
std::optional<std::int64_t> integer_member(const json& body, const char* key, std::int64_t fallback, std::int64_t low,
                                           std::int64_t high) {
  if (!body.contains(key)) return fallback;
  const json& v = body[key];
  if (!v.is_number_integer()) return std::nullopt;
  const auto n = v.get<std::int64_t>();
  if (n < low || n > high) return std::nullopt;
  return n;
}

void add_user(State& state, const httplib::Request& req, httplib::Response& res) {
  const auto body = read_json_object(req, res);
  if (!body) return;
  if (!body->contains("phone") || !(*body)["phone"].is_string() || (*body)["phone"].get<std::string>().empty())
    return bad_request(res, "phone must be a non-empty text");
  if (!body->contains("password") || !(*body)["password"].is_string())
    return bad_request(res, "password must be a text");
  if (body->contains("nickname") && !(*body)["nickname"].is_string() && !(*body)["nickname"].is_null())
    return bad_request(res, "nickname must be a text or null");
  if (!is_string_or_absent(*body, "id")) return bad_request(res, "id must be a UUID text");

  User user;
  user.phone = (*body)["phone"].get<std::string>();
  user.password = (*body)["password"].get<std::string>();
  if (body->contains("nickname") && (*body)["nickname"].is_string())
    user.nickname = (*body)["nickname"].get<std::string>();
  if (body->contains("id")) {
    const auto id = normalize_uuid((*body)["id"].get<std::string>());
    if (!id) return bad_request(res, "id must be a UUID text");
    user.id = *id;
  } else {
    user.id = boost::uuids::to_string(boost::uuids::random_generator()());
  }

  const auto added = state.add_user(user);
  if (!added) {
    const bool phone = added.error() == AddUserError::DuplicatePhone;
    return send_error(res, 409, phone ? "phone already registered" : "id already taken", "conflict");
  }
  send_json(res, 200, user_json(*added));
}

void issue_tokens(State& state, const httplib::Request& req, httplib::Response& res) {
  const auto body = read_json_object(req, res);
  if (!body) return;
  if (!body->contains("user_id") || !(*body)["user_id"].is_string())
    return bad_request(res, "user_id must be a UUID text");
  const auto user_id = normalize_uuid((*body)["user_id"].get<std::string>());
  if (!user_id) return bad_request(res, "user_id must be a UUID text");
  constexpr std::int64_t kTenYears = 10LL * 366 * 24 * 3600;
  const auto lifetime =
      integer_member(*body, "expires_in_seconds", kDefaultTokenLifetime.count(), -kTenYears, kTenYears);
  if (!lifetime) return bad_request(res, "expires_in_seconds must be an integer number of seconds");

  const TokenPair pair = state.issue_tokens(*user_id, std::chrono::seconds(*lifetime));
  send_json(res, 200, {{"access_token", pair.access_token}, {"refresh_token", pair.refresh_token}});
}

void add_fault(State& state, const httplib::Request& req, httplib::Response& res) {
  const auto body = read_json_object(req, res);
  if (!body) return;
  if (!body->contains("path") || !(*body)["path"].is_string())
    return bad_request(res, "path must be \"*\" or a path beginning with \"/\"");
  for (const char* key : {"method", "body", "content_type"})
    if (!is_string_or_absent(*body, key)) return bad_request(res, std::string(key) + " must be a text");
  for (const char* key : {"drop", "hold"})
    if (body->contains(key) && !(*body)[key].is_boolean())
      return bad_request(res, std::string(key) + " must be a boolean");

  Fault fault;
  fault.path = (*body)["path"].get<std::string>();
  if (fault.path != "*" && !fault.path.starts_with("/"))
    return bad_request(res, "path must be \"*\" or a path beginning with \"/\"");
  fault.method = body->value("method", std::string());
  std::ranges::transform(fault.method, fault.method.begin(), [](unsigned char c) { return std::toupper(c); });

  const auto delay = integer_member(*body, "delay_ms", 0, 0, 10 * 60 * 1000);
  if (!delay) return bad_request(res, "delay_ms must be an integer from 0 to 600000");
  fault.delay_ms = static_cast<int>(*delay);

  if (body->contains("status")) {
    const auto status = integer_member(*body, "status", 0, 100, 599);
    if (!status) return bad_request(res, "status must be an integer from 100 to 599");
    fault.status = static_cast<int>(*status);
  }
  fault.content_type = body->value("content_type", std::string("application/json"));
  fault.body = body->contains("body")
                   ? (*body)["body"].get<std::string>()
                   : json{{"message", "服务暂时不可用，请稍后重试"}, {"code", "injected_fault"}}.dump();
  fault.drop = body->value("drop", false);
  fault.hold = body->value("hold", false);
  if (body->contains("tokens")) {
    const json& tokens = (*body)["tokens"];
    if (!tokens.is_array() || !std::ranges::all_of(tokens, [](const json& t) { return t.is_string(); }))
      return bad_request(res, "tokens must be an array of texts");
    fault.tokens = tokens.get<std::vector<std::string>>();
  }

  if (body->contains("times")) {
    const auto times = integer_member(*body, "times", 0, 1, std::numeric_limits<int>::max());
    if (!times) return bad_request(res, "times must be a positive integer");
    fault.remaining = static_cast<int>(*times);
  }
  const std::string id = state.add_fault(std::move(fault));
  spdlog::info("fault {} added: {}", id, req.body);
  send_json(res, 200, {{"id", id}});
}

json requests_json(const std::vector<RecordedRequest>& requests) {
  json list = json::array();
  for (const RecordedRequest& r : requests)
    list.push_back(
        {{"method", r.method}, {"path", r.path}, {"query", r.query}, {"headers", r.headers}, {"body", r.body}});
  return list;
}

// Wraps a control handler with the loopback check and hands it the state.
httplib::Server::Handler control(State& state, void (*handler)(State&, const httplib::Request&, httplib::Response&)) {
  return loopback_only(
      [&state, handler](const httplib::Request& req, httplib::Response& res) { handler(state, req, res); });
}

}  // namespace

void register_control_routes(httplib::Server& server, State& state) {
  server.Post("/__control/users", control(state, add_user));
  server.Post("/__control/tokens", control(state, issue_tokens));
  server.Post("/__control/faults", control(state, add_fault));
  server.Post("/__control/faults/release",
              control(state, [](State& s, const httplib::Request&, httplib::Response& res) {
                send_json(res, 200, {{"released", s.release()}});
              }));
  server.Delete("/__control/faults", control(state, [](State& s, const httplib::Request&, httplib::Response& res) {
                  s.clear_faults();
                  res.status = 204;
                }));
  server.Delete("/__control/faults/([^/]+)",
                control(state, [](State& s, const httplib::Request& req, httplib::Response& res) {
                  if (!s.remove_fault(req.matches[1].str())) return send_error(res, 404, "no such fault", "not_found");
                  res.status = 204;
                }));
  server.Get("/__control/requests", control(state, [](State& s, const httplib::Request&, httplib::Response& res) {
               send_json(res, 200, requests_json(s.requests()));
             }));
  server.Delete("/__control/requests", control(state, [](State& s, const httplib::Request&, httplib::Response& res) {
                  s.clear_requests();
                  res.status = 204;
                }));
  server.Get("/__control/in-flight", control(state, [](State& s, const httplib::Request&, httplib::Response& res) {
               json peaks = json::object();
               for (const auto& [path, peak] : s.in_flight_peaks()) peaks[path] = peak;
               send_json(res, 200, peaks);
             }));
  server.Post("/__control/reset", control(state, [](State& s, const httplib::Request&, httplib::Response& res) {
                s.reset();
                res.status = 204;
              }));
}

}  // namespace drawlark::standin
