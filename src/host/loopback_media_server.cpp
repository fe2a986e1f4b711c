#include "host/loopback_media_server.h"

#include "base/uuid_text.h"
#include "host/http_server.h"
#include "host/media_http.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <spdlog/spdlog.h>

namespace drawlark {

namespace {

constexpr std::string_view kMediaSegment = "/vexa-asset/";

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

struct LoopbackMediaServer::Impl {
  Handler handler;
  std::string key;
  HttpServer server;
  std::thread thread;
  std::atomic<bool> listen_returned{false};
  std::uint16_t port = 0;

  // The path after "/<key>" when the request names this server as its Host and starts with the key;
  // the server asks it of every head before a thread reads the request.
  std::optional<std::string_view> admitted_path(const httplib::Request& req) const {
    auto host = req.get_header_value("Host");
    if (host != fmt::format("127.0.0.1:{}", port) && host != fmt::format("localhost:{}", port)) return std::nullopt;
    // req.path is already percent-decoded: "/<key>/vexa-asset/<path>".
    std::string_view path = req.path;
    if (path.empty() || path.front() != '/') return std::nullopt;
    path.remove_prefix(1);
    auto slash = path.find('/');
    if (slash == std::string_view::npos || !same_secret(path.substr(0, slash), key)) return std::nullopt;
    return path.substr(slash);
  }

  void answer(const httplib::Request& req, httplib::Response& res) {
    auto admitted = admitted_path(req);
    if (!admitted) return forbid(res);
    std::string_view path = *admitted;
    if (!path.starts_with(kMediaSegment)) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    path.remove_prefix(kMediaSegment.size() - 1);  // keep the "/" before the name

    MediaRequest request{std::string(path), std::nullopt};
    request.range = request_range(req);  // as sent: the server itself never reads it
    MediaResponse media = handler(request);

    const bool untyped_text = media.file == nullptr && !media.body.empty();
    write_media_response(res, std::move(media));
    // The server would call an untyped body text/plain anyway; the media scheme does the same.
    if (untyped_text && !res.has_header("Content-Type")) res.set_header("Content-Type", std::string(kUntypedBody));
  }

  static constexpr std::string_view kForbidden = "forbidden";

  static void forbid(httplib::Response& res) {
    res.status = 403;
    res.set_content(std::string(kForbidden), "text/plain");
  }
};

LoopbackMediaServer::LoopbackMediaServer(Handler handler, std::string key) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->key = std::move(key);
}

LoopbackMediaServer::~LoopbackMediaServer() {
  if (!impl_->thread.joinable()) return;
  // stop() only acts once the server runs; the thread may not have got there yet.
  while (!impl_->server.is_running() && !impl_->listen_returned) std::this_thread::yield();
  impl_->server.stop();
  impl_->thread.join();
}

bool LoopbackMediaServer::start() {
  auto* impl = impl_.get();
  impl->server.Get(".*", [impl](const httplib::Request& req, httplib::Response& res) { impl->answer(req, res); });
  impl->server.check_heads([impl](const httplib::Request& req) -> std::optional<std::string> {
    if (impl->admitted_path(req)) return std::nullopt;
    return std::string(Impl::kForbidden);
  });
  impl->server.set_tcp_nodelay(true);  // range answers go out without waiting for acknowledgements
  const int port = impl->server.bind_loopback(0);
  if (port <= 0) {
    spdlog::error("the loopback media server could not bind 127.0.0.1");
    return false;
  }
  impl->port = port_ = static_cast<std::uint16_t>(port);
  impl->thread = std::thread([impl] {
    impl->server.listen_after_bind();
    impl->listen_returned = true;
  });
  return true;
}

std::string LoopbackMediaServer::base_url() const {
  return fmt::format("http://127.0.0.1:{}/{}/vexa-asset/", port_, impl_->key);
}

std::string LoopbackMediaServer::random_key() { return random_hex_text(24); }

}  // namespace drawlark
