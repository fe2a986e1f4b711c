/*
 * Wraps every service route in one layer that strips the base path, counts the request in flight,
 * logs it and then applies any fault that State hands out for it, before the route's own handler
 * runs. A fault can delay or hold the request, cut its connection with no answer, or answer with
 * its own status and body. If State refuses a pause or hold, the request gets a 503 instead.
 * finish adds catch-all 404 patterns, so it belongs after every route. The free functions supply
 * CORS headers, the JSON failure shape, body and token parsing, and a loopback gate for control
 * routes.
 */
#include "standin_router.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace drawlark::standin {

namespace {

// httplib files the peer's and our own address among the request headers; they were never sent.
bool is_pseudo_header(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

std::string lowercase(std::string text) {
  // The lambda takes unsigned char so bytes above 127 reach std::tolower as non-negative values.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The recorded path is the stripped one. The query is everything after the first '?' of the
// target, and stays empty when there is none.
RecordedRequest make_record(const httplib::Request& req, std::string path) {
  RecordedRequest r{req.method, std::move(path), {}, {}, req.body};
  if (auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
  for (const auto& [name, value] : req.headers) {
    if (is_pseudo_header(name)) continue;
    // Names are lowercased, so "Accept" and "accept" share one slot. Repeated headers are joined,
    // so values "a" then "b" record as "a, b".
    auto& slot = r.headers[lowercase(name)];
    slot = slot.empty() ? value : slot + ", " + value;
  }
  return r;
}

// Gives the port in host byte order, or -1 for any family other than IPv4 and IPv6.
int port_of(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return -1;
}

// Counts one request in flight on its path until the handler ends, whichever way it ends.
class InFlight {
 public:
  // The destructor pairs leave_request with enter_request, so an early return or exception in the
  // wrapper still uncounts the request.
  InFlight(State& state, const std::string& path) : state_(state), path_(path) { state_.enter_request(path_); }
  ~InFlight() { state_.leave_request(path_); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  State& state_;
  std::string path_;
};

}  // namespace

// Shutting the socket down (with an abortive close) makes httplib's write of the answer fail.
bool drop_connection(const httplib::Request& req) {
  std::error_code ec;
  // The error_code overload yields no entries instead of throwing when the directory can't be
  // read, and the function then returns false.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      // Entries whose names are not numbers are skipped. Non-socket descriptors fail getsockname
      // below.
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    // Both ports must match, for example local 8080 and peer 51234. A listening socket has no
    // peer, so getpeername already skipped it.
    if (port_of(local) != req.local_port || port_of(peer) != req.remote_port) continue;
    // Linger on with a zero timeout makes the eventual close send a reset rather than an orderly
    // FIN.
    const linger abortive{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    // Only shuts the socket down and does not close the descriptor, so its owner still closes it.
    shutdown(fd, SHUT_RDWR);
    return true;
  }
  return false;
}

Router::Handler Router::guarded(Handler handler) {
  return [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    const std::string base = kBasePath;
    // "/api/v1/auth/me" becomes "/auth/me", and "/api/v1" alone becomes "" and then "/". Origin
    // paths such as "/api/v2/upload/temp-image" stay whole.
    std::string path = req.path.starts_with(base) ? req.path.substr(base.size()) : req.path;
    if (path.empty()) path = "/";
    const InFlight in_flight(state_, path);  // counted before it shows in the log
    state_.record(make_record(req, path));

    if (const auto fault = state_.take_fault(req.method, path, bearer_token(req))) {
      spdlog::info("fault {} applies to {} {}", fault->id, req.method, path);
      // The delay runs before the hold. If the pause fails, the hold is not tried and the answer
      // is 503. A fault with both waits through both.
      if ((fault->delay_ms > 0 && !state_.pause(std::chrono::milliseconds(fault->delay_ms))) ||
          (fault->hold && !state_.hold(fault->held_since))) {
        send_error(res, 503, "服务正在关闭", "shutting_down");
        return;
      }
      // The response is left untouched, since the connection is already cut.
      if (fault->drop) {
        if (!drop_connection(req)) spdlog::warn("could not find the connection to drop");
        return;
      }
      // A drop is checked first, so a fault carrying both a drop and a status only drops.
      if (fault->status) {
        res.status = *fault->status;
        res.set_content(fault->body, fault->content_type);
        return;
      }
    }
    // Reached with no fault, or with a fault that only delayed or held.
    handler(req, res);
  };
}

void Router::get(std::string_view pattern, Handler handler) {
  // For example, "/api/v1" + "/auth/me" registers "/api/v1/auth/me".
  server_.Get(std::string(kBasePath) + std::string(pattern), guarded(std::move(handler)));
}
void Router::post(std::string_view pattern, Handler handler) {
  server_.Post(std::string(kBasePath) + std::string(pattern), guarded(std::move(handler)));
}
void Router::put(std::string_view pattern, Handler handler) {
  server_.Put(std::string(kBasePath) + std::string(pattern), guarded(std::move(handler)));
}
void Router::del(std::string_view pattern, Handler handler) {
  server_.Delete(std::string(kBasePath) + std::string(pattern), guarded(std::move(handler)));
}

// Registered without the base prefix. The wrapper still logs and faults it under its full path.
void Router::get_at_origin(std::string_view pattern, Handler handler) {
  server_.Get(std::string(pattern), guarded(std::move(handler)));
}
void Router::post_at_origin(std::string_view pattern, Handler handler) {
  server_.Post(std::string(pattern), guarded(std::move(handler)));
}

void Router::finish() {
  const auto unknown = [](const httplib::Request&, httplib::Response& res) {
    send_error(res, 404, "接口不存在", "not_found");
  };
  // Matches "/api/v1" alone or with any subpath. These go first, so unknown service paths are
  // logged and faultable before the unguarded ".*" below catches everything else.
  const std::string service = std::string(kBasePath) + "(/.*)?";
  server_.Get(service, guarded(unknown));
  server_.Post(service, guarded(unknown));
  server_.Put(service, guarded(unknown));
  server_.Patch(service, guarded(unknown));
  server_.Delete(service, guarded(unknown));
  server_.Get(".*", unknown);
  server_.Post(".*", unknown);
  server_.Put(".*", unknown);
  server_.Patch(".*", unknown);
  server_.Delete(".*", unknown);
}

void install_cross_origin(httplib::Server& server) {
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    // Any OPTIONS request on any path is answered 204 before routing, with no handler run.
    if (req.method != "OPTIONS") return httplib::Server::HandlerResponse::Unhandled;
    res.status = 204;
    return httplib::Server::HandlerResponse::Handled;
  });
  server.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    const std::string origin = req.get_header_value("Origin");
    // The Origin is echoed, or "*" without one. Vary keeps caches from serving one origin's answer
    // to another.
    res.set_header("Access-Control-Allow-Origin", origin.empty() ? "*" : origin);
    if (!origin.empty()) res.set_header("Vary", "Origin");
    res.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type");
    res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
  });
}

void install_error_bodies(httplib::Server& server) {
  server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    // Our own answers (routes, faults) always set a Content-Type, an empty fault body included.
    if (res.has_header("Content-Type")) return httplib::Server::HandlerResponse::Unhandled;
    // Maps httplib's status to a message. Any other status, such as 500, keeps its number with
    // code "error".
    switch (res.status) {
      case 404:
        send_error(res, 404, "接口不存在", "not_found");
        break;
      case 413:
        send_error(res, 413, "请求内容过大", "payload_too_large");
        break;
      case 400:
        send_error(res, 400, "请求格式错误", "bad_request");
        break;
      default:
        send_error(res, res.status, "请求无法处理", "error");
        break;
    }
    return httplib::Server::HandlerResponse::Handled;
  }));
}

void send_json(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  // Compact output, non-ASCII text left as UTF-8, and invalid UTF-8 replaced with U+FFFD instead
  // of throwing.
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

void send_error(httplib::Response& res, int status, std::string_view message, std::string_view code) {
  send_json(res, status, {{"message", message}, {"code", code}});
}

std::optional<nlohmann::json> read_json_object(const httplib::Request& req, httplib::Response& res) {
  // With exceptions off, bad JSON parses to a discarded value. That value, like valid non-objects
  // such as [] or 5, fails is_object and gets a 400.
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  if (!body.is_object()) {
    send_error(res, 400, "请求格式错误", "bad_request");
    return std::nullopt;
  }
  return body;
}

std::string bearer_token(const httplib::Request& req) {
  const std::string header = req.get_header_value("Authorization");
  constexpr std::string_view scheme = "Bearer ";
  // "Bearer " alone gives empty. "bearer abc" gives "abc", while "Bearer  abc" gives " abc", since
  // nothing is trimmed.
  if (header.size() <= scheme.size()) return {};
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(header[i])) != std::tolower(static_cast<unsigned char>(scheme[i])))
      return {};
  return header.substr(scheme.size());
}

std::optional<std::string> json_text(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  // A missing key or a non-string value, such as the number 5, gives none.
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void bad_request(httplib::Response& res, std::string_view message) { send_error(res, 400, message, "bad_request"); }

httplib::Server::Handler loopback_only(httplib::Server::Handler handler) {
  return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    if (req.remote_addr.starts_with("127.") || req.remote_addr == "::1")
      handler(req, res);
    else
      send_error(res, 403, "control API is for loopback clients only", "forbidden");
  };
}

}  // namespace drawlark::standin
