// The service routes of the cloud stand-in and the layer every one of them passes through.
//
// Service routes live under the base path (/api/v1) and are registered through Router, whose
// wrapper is the one place where a request is logged and where injected faults apply. It is a
// wrapper rather than httplib's pre-routing handler because httplib calls that handler before it
// reads the request body: the log would miss bodies, and answering there would leave the body
// unread on a keep-alive connection, spoiling the next request on it.
//
// The control API (/__control/...) is registered on the Server directly: neither logged nor faulted.
#pragma once

#include "standin_state.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace drawlark::standin {

inline constexpr const char* kBasePath = "/api/v1";

class Router {
 public:
  using Handler = httplib::Server::Handler;

  Router(httplib::Server& server, State& state) : server_(server), state_(state) {}

  // pattern: an httplib path pattern under the base path, such as "/auth/me" or "/videos/task/(.+)".
  void get(std::string_view pattern, Handler handler);
  void post(std::string_view pattern, Handler handler);
  void put(std::string_view pattern, Handler handler);
  void del(std::string_view pattern, Handler handler);
  // The same layer for a path outside the base path, on the server's origin ("/api/v2/...").
  void get_at_origin(std::string_view pattern, Handler handler);
  void post_at_origin(std::string_view pattern, Handler handler);

  // Registers, last of all, the answers for paths no route knows: a logged, faultable 404 under
  // the base path, and a plain 404 elsewhere. Call after every register_*_routes.
  void finish();

 private:
  Handler guarded(Handler handler);

  httplib::Server& server_;
  State& state_;
};

// CORS on every answer (Origin echoed, or * without one) and 204 for every OPTIONS preflight.
void install_cross_origin(httplib::Server& server);

// Gives httplib's own failures (a malformed request, a body without length, one too large) the
// service's failure shape instead of an empty body.
void install_error_bodies(httplib::Server& server);

void send_json(httplib::Response& res, int status, const nlohmann::json& body);
// The failure shape of the service: {"message": ..., "code": ...}.
void send_error(httplib::Response& res, int status, std::string_view message, std::string_view code);
// The request body as a JSON object; on failure sends 400 and gives none.
std::optional<nlohmann::json> read_json_object(const httplib::Request& req, httplib::Response& res);
// The bearer token of the Authorization header ("Bearer" in any case), or empty.
std::string bearer_token(const httplib::Request& req);

// The string under `key` of a JSON object, when there is one.
std::optional<std::string> json_text(const nlohmann::json& body, const char* key);

// The service's 400 answer {"message": message, "code": "bad_request"}.
void bad_request(httplib::Response& res, std::string_view message);

// Cuts the request's connection without an answer: the peer sees the connection end or reset
// instead of a response. httplib does not hand the socket to handlers, so it is found among the
// process's descriptors by its two port numbers. False when it could not be found.
bool drop_connection(const httplib::Request& req);

// For the control routes: runs the handler for a loopback client, else answers 403.
httplib::Server::Handler loopback_only(httplib::Server::Handler handler);

}  // namespace drawlark::standin
