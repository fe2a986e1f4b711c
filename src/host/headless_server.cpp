#include "host/headless_server.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <spdlog/spdlog.h>

#include "app/core.h"
#include "base/config.h"
#include "base/json_errors.h"
#include "base/memory_trim.h"
#include "base/process_stop.h"
#include "base/text_codec.h"
#include "host/assets.h"
#include "host/headless_events.h"
#include "host/headless_handle.h"
#include "host/host_config.h"
#include "host/http_server.h"
#include "host/media.h"
#include "host/media_http.h"
#include "host/page_dialog_routes.h"
#include "host/page_dialogs.h"

namespace drawlark {

namespace {

using httplib::Request;
using httplib::Response;
using HandlerResponse = httplib::Server::HandlerResponse;

constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kJson = "application/json; charset=utf-8";
// An idle event stream gets a comment line this often. A client that went away is noticed by the
// write after the first one that reaches its closed socket, so its stream ends (its place freed, a
// dialog of its page ended) within two of these.
constexpr std::chrono::seconds kEventHeartbeat{1};
// Event streams open at once. Each holds its connection and a thread for as long as it lasts; past
// this many a new one is answered 503, so that streams never take the threads that commands need.
constexpr int kMaxEventStreams = 32;
// An answer this long leaves memory worth giving back once it is sent.
constexpr std::size_t kLargeAnswer = 1024 * 1024;
// Connections a browser keeps open between requests; also bounds how long stopping waits for them.
constexpr time_t kKeepAliveSeconds = 3;

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest digest_of(std::string_view text) {
  Digest d;
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data());
  return d;
}

// Paths the host itself answers; every other GET is a page of the front end.
bool is_host_path(std::string_view path) {
  return path.starts_with("/invoke/") || path == "/invoke" || path.starts_with("/host/") || path == "/events" ||
         path.starts_with("/vexa-asset/");
}

// Sends `body` as it is. A body set with set_content is compressed for a client that offers it
// (brotli at its slowest level: 0.7 s for the 400 KB script of the front end), which on the
// loopback costs far more than the bytes it saves; a body given by a sized provider never is.
// A large answer asks for a trim once it is sent and gone.
void set_plain_content(Response& res, std::string body, std::string_view content_type) {
  if (body.empty()) return res.set_content(std::move(body), std::string(content_type));
  std::shared_ptr<const std::string> shared(new std::string(std::move(body)), [](const std::string* sent) {
    const bool large = sent->size() >= kLargeAnswer;
    delete sent;
    if (large) trim_memory_when_quiet();
  });
  res.set_content_provider(shared->size(), std::string(content_type),
                           [shared](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             return sink.write(shared->data() + offset, std::min(length, shared->size() - offset));
                           });
}

void answer_text(Response& res, int status, std::string text) {
  res.status = status;
  res.set_content(std::move(text), std::string(kText));
}

// The value of the cookie `name` among the request's Cookie headers, if sent.
std::optional<std::string> cookie_value(const Request& req, std::string_view name) {
  auto [from, to] = req.headers.equal_range("Cookie");
  for (auto it = from; it != to; ++it) {
    std::string_view rest = it->second;
    while (!rest.empty()) {
      auto end = rest.find(';');
      std::string_view pair = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      auto eq = pair.find('=');
      if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
      return std::string(pair.substr(eq + 1));
    }
  }
  return std::nullopt;
}

// Commands and dialog answers are taken only from the host's own pages. Cookies are not bound to a
// port, and every port of 127.0.0.1 is the same site, so a page served elsewhere on this machine can
// make the browser send the key cookie along with a form-like request; such a request names its
// page's origin, or at least says it is cross-site, and cannot be sent as JSON without the browser
// asking first. The reason of a refusal, or nothing when the request may go on.
std::optional<std::string_view> cross_site_refusal(const Request& req, const std::string (&own_hosts)[2]) {
  if (req.method != "POST" || !(req.path.starts_with("/invoke/") || req.path.starts_with("/host/dialog")))
    return std::nullopt;
  // A file sent for a dialog goes as its bytes, which a form cannot send either.
  const std::string_view wanted_type = req.path.starts_with(kPageDialogPath) && req.path.ends_with("/file")
                                           ? "application/octet-stream"
                                           : "application/json";
  const bool same_origin = [&] {
    auto [from, to] = req.headers.equal_range("Origin");
    if (from != to) {
      if (std::next(from) != to) return false;
      const std::string_view origin = from->second;
      constexpr std::string_view scheme = "http://";
      if (!origin.starts_with(scheme)) return false;
      return equal_ignoring_ascii_case(origin.substr(scheme.size()), own_hosts[0]) ||
             equal_ignoring_ascii_case(origin.substr(scheme.size()), own_hosts[1]);
    }
    // Without an Origin, a browser's own word on where the request comes from; other clients send
    // neither.
    auto [site, site_end] = req.headers.equal_range("Sec-Fetch-Site");
    for (auto it = site; it != site_end; ++it)
      if (!equal_ignoring_ascii_case(it->second, "same-origin") && !equal_ignoring_ascii_case(it->second, "none"))
        return false;
    return true;
  }();
  if (!same_origin) return "forbidden: the request comes from another origin";
  auto [from, to] = req.headers.equal_range("Content-Type");
  bool json = from != to && std::next(from) == to;
  if (json) {
    std::string_view type = from->second;
    type = type.substr(0, type.find(';'));
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    json = equal_ignoring_ascii_case(type, wanted_type);
  }
  if (!json)
    return wanted_type == "application/json" ? "forbidden: the body must be sent as application/json"
                                             : "forbidden: the body must be sent as application/octet-stream";
  return std::nullopt;
}

// Runs connections on a growable pool: an open event stream or a slow command holds its thread
// without keeping any other request waiting.
class GrowingTaskQueue final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { pool_.post(std::move(fn)); }
  void shutdown() override { pool_.shutdown(); }

 private:
  TaskPool pool_{1024, std::chrono::seconds(10)};
};

// The body bytes being parsed at once, across all connections. A large body waits its turn while
// others are parsed (one alone may always go); one that waits too long is answered 503. Small
// bodies need no turn.
class ParseBudget {
 public:
  static constexpr std::size_t kCapacity = 128 * 1024 * 1024;
  static constexpr std::size_t kFree = 1024 * 1024;  // bodies below this skip the budget
  static constexpr std::chrono::seconds kLongestWait{60};

  // A turn for `bytes`; false when none came in time or the program is stopping.
  bool take(std::size_t bytes) {
    if (bytes < kFree) return true;
    std::unique_lock lock(mutex_);
    const bool got = freed_.wait_for(
        lock, kLongestWait, [&] { return process_stop_requested() || in_use_ == 0 || in_use_ + bytes <= kCapacity; });
    if (!got || process_stop_requested()) return false;
    in_use_ += bytes;
    return true;
  }
  void give_back(std::size_t bytes) {
    if (bytes < kFree) return;
    {
      std::lock_guard lock(mutex_);
      in_use_ -= bytes;
    }
    freed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t in_use_ = 0;
};

// The keys of the command's arguments that are lists of bytes.
std::vector<std::string_view> byte_list_keys(const CommandSpec& spec) {
  std::vector<std::string_view> keys;
  for (const ArgSpec& a : spec.args)
    if (a.kind == ArgKind::ByteList) keys.push_back(a.key);
  return keys;
}

}  // namespace

struct HeadlessServer::Impl {
  Core& core;
  ParseBudget parse_budget;
  HeadlessOptions options;
  EventBroadcaster events;
  PageDialogs page_dialogs{events, options.staging_dir};
  HeadlessHandle handle{events, options.save_dir, &page_dialogs};
  HttpServer server;
  std::uint16_t port = 0;
  Digest key_digest = digest_of(options.key);
  std::string cookie_name;
  std::string allowed_hosts[2];
  HostConfig config;
  std::string csp;
  std::thread listener;
  std::atomic<bool> listen_returned{false};
  std::atomic<int> open_streams{0};  // event streams whose answer has not ended yet (at most kMaxEventStreams)
  bool started = false;
  bool stopped = false;

  Impl(Core& c, const HeadlessOptions& o) : core(c), options(o) {}

  bool is_key(std::string_view candidate) const {
    // Digests of equal length, compared in constant time: neither the key nor its length leaks.
    Digest d = digest_of(candidate);
    return CRYPTO_memcmp(d.data(), key_digest.data(), d.size()) == 0;
  }

  bool query_has_key(const Request& req) const { return req.has_param("key") && is_key(req.get_param_value("key")); }

  bool has_key(const Request& req) const {
    if (req.has_header("X-Host-Key") && is_key(req.get_header_value("X-Host-Key"))) return true;
    if (auto cookie = cookie_value(req, cookie_name); cookie && is_key(*cookie)) return true;
    const bool page = (req.method == "GET" || req.method == "HEAD") && !is_host_path(req.path);
    return page && query_has_key(req);
  }

  // Why the request is refused (403), or nothing. Judged from the head alone: the server asks it
  // before a thread reads the request, and again before the request is routed.
  std::optional<std::string> refusal(const Request& req) const {
    const std::string host = req.get_header_value("Host");
    if (!equal_ignoring_ascii_case(host, allowed_hosts[0]) && !equal_ignoring_ascii_case(host, allowed_hosts[1]))
      return "forbidden: the Host header must be 127.0.0.1 or localhost with this port";
    if (!has_key(req)) return "forbidden: missing or wrong host key";
    if (auto refusal = cross_site_refusal(req, allowed_hosts)) return std::string(*refusal);
    return std::nullopt;
  }

  HandlerResponse check(const Request& req, Response& res) {
    // Ranges are answered by the media handler alone; the server must never cut a body itself.
    // The request object is the server's own non-const local, so clearing its parsed ranges is sound.
    const_cast<Request&>(req).ranges.clear();
    if (auto refused = refusal(req)) {
      answer_text(res, 403, std::move(*refused));
      return HandlerResponse::Handled;
    }
    return HandlerResponse::Unhandled;
  }

  void invoke(const Request& req, Response& res) {
    const bool large = req.body.size() >= ParseBudget::kFree;
    invoke_command(req, res);
    // A large body and what was read from it are gone now: give the memory back to the system
    // rather than keep the peak for the life of the program, once the requests sent with it are
    // done too (a trim between them would only unmap pages that the next one faults in again).
    if (large) {
      std::string().swap(const_cast<Request&>(req).body);  // the server's own local, as in check()
      trim_memory_when_quiet();
    }
  }

  void invoke_command(const Request& req, Response& res) {
    const std::string name = req.matches[1].str();
    const CommandSpec* spec = core.find_command(name);
    if (!spec) return answer_text(res, 404, fmt::format("unknown command {}", name));
    if (!parse_budget.take(req.body.size()))
      return answer_text(res, 503, "busy: too many large requests are being read at once; try again shortly");
    const std::vector<std::string_view> byte_keys = byte_list_keys(*spec);
    const ArgumentPacking packing(*spec);
    auto parsed = parse_json_bounded(req.body.empty() ? std::string_view("{}") : std::string_view(req.body),
                                     kMaxJsonDepth, byte_keys, packing.any() ? &packing : nullptr);
    parse_budget.give_back(req.body.size());
    // The text is read: it goes now rather than with the request, while the command runs.
    if (req.body.size() >= ParseBudget::kFree) std::string().swap(const_cast<Request&>(req).body);
    if (!parsed)
      return answer_text(res, parsed.error() == JsonParseFailure::TooLarge ? 413 : 400,
                         fmt::format("invalid args for command {}: the body {}", name, describe(parsed.error())));
    Json args = std::move(*parsed);
    if (!args.is_object())
      return answer_text(res, 400,
                         fmt::format("invalid args for command {}: the arguments must be a JSON object", name));

    auto promise = std::make_shared<std::promise<Reply>>();
    auto answer = promise->get_future();
    if (!core.invoke(name, std::move(args), [promise](Reply reply) { promise->set_value(std::move(reply)); }))
      return answer_text(res, 404, fmt::format("unknown command {}", name));
    Reply reply;
    try {
      reply = answer.get();  // this connection's own thread waits; others go on
    } catch (const std::future_error&) {
      return answer_text(res, 500, fmt::format("command {} ended without an answer", name));
    }
    if (reply && json_text_of(*reply)) {  // written as JSON text by the command: sent as it is
      std::string body;
      {
        const OJson::binary_t& text = *json_text_of(*reply);
        body.assign(text.begin(), text.end());
      }
      reply = Reply();
      res.status = 200;
      set_plain_content(res, std::move(body), kJson);
      return;
    }
    if (reply && reply->is_binary()) {  // a raw answer (a picture, say) goes as the body itself
      const auto& bytes = reply->get_binary();
      res.status = 200;
      set_plain_content(res, std::string(bytes.begin(), bytes.end()), "application/octet-stream");
      return;
    }
    if (reply) {
      std::string body;
      try {
        body = reply->dump(-1, ' ', false, OJson::error_handler_t::strict);
      } catch (const std::exception& e) {
        return answer_text(res, 500, fmt::format("the answer of command {} cannot be written: {}", name, e.what()));
      }
      res.status = 200;
      set_plain_content(res, std::move(body), kJson);
      return;
    }
    if (auto* invalid = std::get_if<InvalidArgs>(&reply.error())) return answer_text(res, 400, invalid->text);
    res.status = 422;
    set_plain_content(res, serialize_app_error(std::get<AppError>(reply.error())), kJson);
  }

  void media(const Request& req, Response& res) {
    MediaRequest request{"/" + req.matches[1].str(), std::nullopt};
    request.range = request_range(req);
    write_media_response(res, serve_media(core, request));
  }

  void event_stream(const Request& req, Response& res) {
    // A place among the open streams, given back when the answer ends (the releaser below).
    if (open_streams.fetch_add(1) >= kMaxEventStreams) {
      --open_streams;
      res.set_header("Connection", "close");
      return answer_text(res, 503, "busy: too many event streams are open at once; close one and try again");
    }
    auto subscription = events.subscribe();
    // A page that shows dialogs asks for them here; while its stream is open, dialogs go to it.
    const bool shows_dialogs = req.has_param("dialogs") && req.get_param_value("dialogs") == "1";
    if (shows_dialogs) page_dialogs.page_attached();
    const auto heartbeat = std::chrono::milliseconds(kEventHeartbeat);
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    bool greeted = false;
    res.set_chunked_content_provider(
        "text/event-stream",
        [subscription, greeted, heartbeat](std::size_t, httplib::DataSink& sink) mutable {
          if (!greeted) {
            // Sent at once, so a client knows the stream is subscribed before any event.
            greeted = true;
            constexpr std::string_view hello = ": connected\n\n";
            return sink.write(hello.data(), hello.size());
          }
          std::string message;
          switch (subscription->next(message, heartbeat)) {
            case EventSubscription::Wait::Message:
              return sink.write(message.data(), message.size());
            case EventSubscription::Wait::Idle: {
              constexpr std::string_view beat = ": keep-alive\n\n";
              return sink.write(beat.data(), beat.size());
            }
            case EventSubscription::Wait::Closed:
              break;
          }
          sink.done();
          return true;
        },
        [this, subscription, shows_dialogs](bool) {
          events.unsubscribe(subscription);
          if (shows_dialogs) page_dialogs.page_detached();
          --open_streams;
        });
  }

  void dialog_answer(const Request& req, Response& res) {
    auto answer = parse_json_bounded(req.body);
    if (!answer && answer.error() == JsonParseFailure::TooDeep)
      return answer_text(res, 400, fmt::format("the dialog answer nests deeper than {} levels", kMaxJsonDepth));
    if (!answer) return answer_text(res, 400, "the dialog answer is not valid JSON");
    handle.queue_dialog_answer(std::move(*answer));
    res.status = 204;
  }

  void host_config(Response& res) {
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_content(host_config_script(config), "text/javascript; charset=utf-8");
  }

  void page(const Request& req, Response& res) {
    if (req.path.starts_with("/invoke/") || req.path == "/host/dialog")
      return answer_text(res, 405, "method not allowed: use POST");
    if (is_host_path(req.path)) return answer_text(res, 404, "not found");
    assets::Page page = assets::resolve_page(req.target);
    if (page.path.empty()) return answer_text(res, 404, "not found");
    if (page.content_type.starts_with("text/html")) {
      // The main page starting to load, as a reload of the window: every session goes. A HEAD
      // request loads nothing.
      if (req.method == "GET") {
        core.on_page_load_started(kMainWindowLabel);
        page_dialogs.end_open_dialogs();  // the page that showed them is going
      }
      res.set_header("Cache-Control", "no-cache");
    }
    if (query_has_key(req))
      res.set_header("Set-Cookie", fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/", cookie_name, options.key));
    res.set_header("Content-Security-Policy", csp);
    res.set_header("X-Content-Type-Options", "nosniff");
    res.status = 200;
    set_plain_content(res, std::move(page.body), page.content_type);
  }

  void routes() {
    server.new_task_queue = [] { return new GrowingTaskQueue(); };
    server.set_keep_alive_timeout(kKeepAliveSeconds);
    // Answers are written in pieces (head, then body); without this each small answer would wait
    // for the client's delayed acknowledgement.
    server.set_tcp_nodelay(true);
    server.check_heads([this](const Request& req) { return refusal(req); });
    server.set_pre_routing_handler([this](const Request& req, Response& res) { return check(req, res); });
    server.Post(R"(/invoke/(.+))", [this](const Request& req, Response& res) { invoke(req, res); });
    server.Post("/host/dialog", [this](const Request& req, Response& res) { dialog_answer(req, res); });
    server.Get(R"(/vexa-asset/(.*))", [this](const Request& req, Response& res) { media(req, res); });
    add_page_dialog_routes(server, page_dialogs);
    server.allow_large_bodies(std::string(kPageDialogPath), kMaxDialogFileBytes + 64 * 1024, std::chrono::minutes(10));
    server.Get("/events", [this](const Request& req, Response& res) { event_stream(req, res); });
    server.Get("/host-config.js", [this](const Request&, Response& res) { host_config(res); });
    server.Get(".*", [this](const Request& req, Response& res) { page(req, res); });
    auto not_allowed = [](const Request&, Response& res) {
      answer_text(res, 405, "method not allowed: pages take GET, commands and dialog answers POST");
    };
    server.Put(".*", not_allowed).Patch(".*", not_allowed).Delete(".*", not_allowed).Options(".*", not_allowed);
    server.set_exception_handler([](const Request&, Response& res, std::exception_ptr error) {
      std::string what = "unknown exception";
      try {
        if (error) std::rethrow_exception(error);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      spdlog::error("headless host: a request failed: {}", what);
      answer_text(res, 500, "internal error: " + what);
    });
    // Refusals the server makes itself (an unknown path or method) get a text body too. Answers
    // that already carry a type, such as the media handler's, are left exactly as they are.
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const Request&, Response& res) {
      if (!res.body.empty() || res.has_header("Content-Type")) return HandlerResponse::Unhandled;
      const char* what = res.status == 404   ? "not found"
                         : res.status == 405 ? "method not allowed"
                         : res.status == 416 ? "range not satisfiable"
                         : res.status < 500  ? "bad request"
                                             : "internal error";
      res.set_content(fmt::format("{} {}", res.status, what), std::string(kText));
      return HandlerResponse::Handled;
    }));
  }
};

HeadlessServer::HeadlessServer(Core& core, const HeadlessOptions& options)
    : impl_(std::make_unique<Impl>(core, options)) {
  Impl& s = *impl_;
  s.routes();
  const int port = s.server.bind_loopback(options.port);
  if (port <= 0) throw std::runtime_error(fmt::format("cannot listen on 127.0.0.1:{}", options.port));
  s.port = static_cast<std::uint16_t>(port);
  s.cookie_name = fmt::format("drawlark_key_{}", s.port);  // per port: two hosts in one browser keep apart
  s.allowed_hosts[0] = fmt::format("127.0.0.1:{}", s.port);
  s.allowed_hosts[1] = fmt::format("localhost:{}", s.port);
  s.config = HostConfig{
      .kind = "headless", .cloud_api_base = cloud_api_base(), .media_base = "/vexa-asset/", .video_base = ""};
  s.csp = content_security_policy(s.config, "");
  core.attach_host(&s.handle);
}

HeadlessServer::~HeadlessServer() {
  stop();
  impl_->core.attach_host(nullptr);
}

std::uint16_t HeadlessServer::port() const { return impl_->port; }

std::string HeadlessServer::page_url() const {
  return fmt::format("http://127.0.0.1:{}/?key={}", impl_->port, impl_->options.key);
}

void HeadlessServer::start() {
  Impl& s = *impl_;
  if (s.started) return;
  s.started = true;
  s.listener = std::thread([&s] {
    if (!s.server.listen_after_bind()) spdlog::error("headless host: the server stopped with an error");
    s.listen_returned = true;
  });
  // The server ignores stop() until its loop runs; wait for it so that a stop right away is heard.
  while (!s.server.is_running() && !s.listen_returned) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void HeadlessServer::stop() {
  Impl& s = *impl_;
  if (s.stopped) return;
  s.stopped = true;
  // End the open event streams first: each sends what was published before the stop and then
  // ends (the server cuts streams off once it stops). Then refuse new connections; the listener
  // returns once every connection is done.
  s.events.close();
  s.page_dialogs.close();
  const auto drained_by = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (s.open_streams > 0 && std::chrono::steady_clock::now() < drained_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  s.server.stop();
  if (s.listener.joinable()) s.listener.join();
}

}  // namespace drawlark
