#include "host/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/text_codec.h"

namespace drawlark {

namespace {

constexpr std::string_view kLog = "host.http";
// The name under which a request's Range value reaches the handlers. Only this file sets it: a
// header of this name sent by the client is dropped with the head.
constexpr std::string_view kRangeField = "X-Drawlark-Raw-Range";
// How often a wait looks whether the server is stopping.
constexpr std::chrono::milliseconds kStopCheck{50};
// After a refusal, what the client still sends is read and dropped for at most this long and this
// much, so that it can read the answer before the connection closes (closing with unread bytes
// would reset the connection and lose the answer); the rest is never read.
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr std::size_t kLingerBytes = 1024 * 1024;
constexpr std::size_t kReceiveChunk = 16 * 1024;

using Clock = std::chrono::steady_clock;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view v) {
  while (!v.empty() && is_blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_blank(v.back())) v.remove_suffix(1);
  return v;
}

// Decimal digits only, at most 64 bits.
std::optional<std::uint64_t> parse_length(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

struct Limits {
  std::chrono::milliseconds deadline;    // head and body of one request
  std::chrono::milliseconds idle;        // one wait for more bytes of a request
  std::chrono::milliseconds write;       // one wait until the client takes more bytes
  std::chrono::milliseconds keep_alive;  // between two requests
  std::size_t body;
  // Requests under this path (POST only) may carry up to large_body bytes, within large_deadline.
  std::string large_body_path;
  std::size_t large_body;
  std::chrono::milliseconds large_deadline;
};

std::chrono::milliseconds to_ms(time_t sec, time_t usec) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(sec) * 1000 + static_cast<std::int64_t>(usec) / 1000);
}

// One connection, read request by request: each head is read and checked here, then handed to
// the library rewritten (the Range header under its private name), followed by its body.
class ConnectionStream final : public httplib::Stream {
 public:
  enum class Head { Ready, Gone, Refused };

  ConnectionStream(socket_t sock, const std::atomic<socket_t>& listener, const Limits& limits)
      : sock_(sock), listener_(listener), limits_(limits) {}

  // Waits for the first byte of the next request; false when the connection ended, stayed idle
  // for the keep-alive time or the server stops.
  bool wait_for_request() {
    if (in_pos_ < in_.size()) return true;
    return wait_readable(Clock::now() + limits_.keep_alive) == Wait::Ready;
  }

  // Reads the next request's head and checks it; Refused when an answer was written here.
  Head read_head() {
    head_.clear();
    head_pos_ = 0;
    range_.reset();
    content_length_.reset();
    chunked_ = false;
    body_served_ = 0;
    deadline_ = Clock::now() + limits_.deadline;

    std::size_t end = std::string::npos;
    std::size_t searched = in_pos_;
    for (;;) {
      // Empty lines before a request line are ignored, as HTTP asks.
      while (in_.size() - in_pos_ >= 2 && in_.compare(in_pos_, 2, "\r\n") == 0) in_pos_ += 2;
      searched = std::max(searched, in_pos_);
      end = in_.find("\r\n\r\n", searched >= in_pos_ + 3 ? searched - 3 : in_pos_);
      if (end != std::string::npos) break;
      if (in_.size() - in_pos_ > kMaxRequestHead) return refuse(431, "request header fields too large");
      // fill() starts the buffer afresh when everything in it was taken: the scan starts over too.
      searched = in_pos_ == in_.size() ? 0 : in_.size();
      switch (fill()) {
        case Wait::Ready:
          break;
        case Wait::TimedOut:
          return refuse(408, "request timeout: the request did not arrive in time");
        case Wait::Closed:
        case Wait::Stopping:
          return Head::Gone;
      }
    }
    if (end + 4 - in_pos_ > kMaxRequestHead) return refuse(431, "request header fields too large");
    const std::string_view head(in_.data() + in_pos_, end + 2 - in_pos_);  // every line with its CRLF
    in_pos_ = end + 4;
    if (auto refused = rewrite_head(head)) return *refused;
    return Head::Ready;
  }

  const std::optional<std::string>& range() const { return range_; }
  bool chunked() const { return chunked_; }
  bool refused() const { return refused_; }
  // Whether the body was read to its end, so that the next request starts where this one ended.
  bool body_consumed() const { return !chunked_ && body_served_ == content_length_.value_or(0); }

  // After a refusal: no more answers, and the client gets a moment to read the one it has.
  void linger() {
    ::shutdown(sock_, SHUT_WR);
    const auto until = Clock::now() + std::min(kLingerTime, limits_.deadline);
    std::size_t dropped = 0;
    char buffer[kReceiveChunk];
    while (dropped < kLingerBytes && wait_readable(until) == Wait::Ready) {
      ssize_t n = ::recv(sock_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      dropped += static_cast<std::size_t>(n);
    }
  }

  bool is_readable() const override {
    if (refused_) return false;
    if (head_pos_ < head_.size() || in_pos_ < in_.size()) return true;
    return wait_readable(read_until()) == Wait::Ready;
  }

  bool is_writable() const override { return !refused_ && wait_writable(); }

  ssize_t read(char* ptr, size_t size) override {
    if (refused_) return -1;
    if (head_pos_ < head_.size()) {
      std::size_t n = std::min(size, head_.size() - head_pos_);
      std::memcpy(ptr, head_.data() + head_pos_, n);
      head_pos_ += n;
      return static_cast<ssize_t>(n);
    }
    // The body: never past its length, never more than the limit, never after the deadline.
    if (!chunked_) {
      const std::uint64_t left = content_length_.value_or(0) - body_served_;
      if (left == 0) return 0;
      size = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
    }
    if (in_pos_ == in_.size()) {
      switch (fill()) {
        case Wait::Ready:
          break;
        case Wait::TimedOut:
          refuse(408, "request timeout: the request did not arrive in time");
          return -1;
        case Wait::Closed:
          return 0;
        case Wait::Stopping:
          return -1;
      }
    }
    std::size_t n = std::min(size, in_.size() - in_pos_);
    if (body_served_ + n > body_limit_) {
      refuse(413, fmt::format("request body too large: at most {} bytes", body_limit_));
      return -1;
    }
    std::memcpy(ptr, in_.data() + in_pos_, n);
    in_pos_ += n;
    body_served_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (refused_) return -1;
    return send_some(ptr, size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(false, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(true, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  enum class Wait { Ready, Closed, TimedOut, Stopping };

  Clock::time_point read_until() const { return std::min(deadline_, Clock::now() + limits_.idle); }

  Wait wait_readable(Clock::time_point until) const {
    for (;;) {
      if (listener_ == INVALID_SOCKET) return Wait::Stopping;
      const auto now = Clock::now();
      if (now >= until) return Wait::TimedOut;
      const auto slice = std::min<Clock::duration>(until - now, kStopCheck);
      pollfd p{sock_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
      if (r > 0) return Wait::Ready;  // bytes, the end, or an error: recv tells which
      if (r < 0 && errno != EINTR) return Wait::Closed;
    }
  }

  bool wait_writable() const {
    pollfd p{sock_, POLLOUT, 0};
    for (;;) {
      int r = ::poll(&p, 1, static_cast<int>(limits_.write.count()));
      if (r < 0 && errno == EINTR) continue;
      return r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
    }
  }

  ssize_t send_some(const char* ptr, std::size_t size) {
    if (!wait_writable()) return -1;
    for (;;) {
      ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  // Receives what the client has sent next, waiting at most until the request's deadline.
  Wait fill() {
    if (in_pos_ == in_.size()) {
      in_.clear();
      in_pos_ = 0;
    }
    auto wait = wait_readable(read_until());
    if (wait != Wait::Ready) return wait;
    char buffer[kReceiveChunk];
    for (;;) {
      ssize_t n = ::recv(sock_, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Wait::Closed;
      in_.append(buffer, static_cast<std::size_t>(n));
      return Wait::Ready;
    }
  }

  // Copies the head for the library: the Range lines taken out (their value kept for the
  // handler), a client's own line under the private name dropped, the framing checked.
  std::optional<Head> rewrite_head(std::string_view head) {
    auto line_end = head.find("\r\n");
    head_.append(head.substr(0, line_end + 2));  // the request line, judged by the library
    body_limit_ = limits_.body;
    if (!limits_.large_body_path.empty() && head.substr(0, line_end).starts_with("POST " + limits_.large_body_path)) {
      body_limit_ = limits_.large_body;
      deadline_ = std::max(deadline_, Clock::now() + limits_.large_deadline);
    }
    head.remove_prefix(line_end + 2);
    bool transfer_encoding = false;
    while (!head.empty()) {
      line_end = head.find("\r\n");
      const std::string_view line = head.substr(0, line_end);
      head.remove_prefix(line_end + 2);
      if (is_blank(line.front())) return refuse(400, "bad request: folded header line");
      const auto colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return refuse(400, "bad request: malformed header line");
      const std::string_view name = line.substr(0, colon);
      if (std::any_of(name.begin(), name.end(), [](char c) { return is_blank(c); }))
        return refuse(400, "bad request: malformed header line");
      const std::string_view value = trim_blanks(line.substr(colon + 1));
      if (equal_ignoring_ascii_case(name, "Range")) {
        range_ = range_ ? *range_ + ", " + std::string(value) : std::string(value);
        continue;
      }
      if (equal_ignoring_ascii_case(name, kRangeField)) continue;
      if (equal_ignoring_ascii_case(name, "Content-Length")) {
        auto length = parse_length(value);
        if (!length || (content_length_ && *content_length_ != *length))
          return refuse(400, "bad request: invalid Content-Length");
        content_length_ = length;
      } else if (equal_ignoring_ascii_case(name, "Transfer-Encoding")) {
        if (transfer_encoding || !equal_ignoring_ascii_case(value, "chunked"))
          return refuse(501, "not implemented: only the chunked transfer coding is understood");
        transfer_encoding = chunked_ = true;
      }
      head_.append(line);
      head_.append("\r\n");
    }
    if (chunked_ && content_length_) return refuse(400, "bad request: both Content-Length and Transfer-Encoding");
    if (content_length_ && *content_length_ > body_limit_)
      return refuse(413, fmt::format("request body too large: at most {} bytes", body_limit_));
    // A request without either has no body; the library would otherwise read one until the end.
    if (!chunked_ && !content_length_) head_.append("Content-Length: 0\r\n");
    head_.append("\r\n");
    return std::nullopt;
  }

  // Answers the request here, in plain text, and ends the connection.
  Head refuse(int status, std::string_view text) {
    spdlog::debug("[{}] request refused with {}: {}", kLog, status, text);
    const char* reason = status == 400   ? "Bad Request"
                         : status == 408 ? "Request Timeout"
                         : status == 413 ? "Payload Too Large"
                         : status == 431 ? "Request Header Fields Too Large"
                                         : "Not Implemented";
    const std::string answer = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: "
        "close\r\n\r\n{}",
        status, reason, text.size(), text);
    std::size_t sent = 0;
    while (sent < answer.size()) {
      ssize_t n = send_some(answer.data() + sent, answer.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    refused_ = true;
    return Head::Refused;
  }

  void address_of(bool local, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    auto* sa = reinterpret_cast<sockaddr*>(&addr);
    if ((local ? ::getsockname(sock_, sa, &len) : ::getpeername(sock_, sa, &len)) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&addr);
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      port = ntohs(in->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      port = ntohs(in6->sin6_port);
    }
    ip = text;
  }

  socket_t sock_;
  const std::atomic<socket_t>& listener_;
  Limits limits_;
  std::string in_;  // bytes received and not yet consumed
  std::size_t in_pos_ = 0;
  // The current request.
  std::string head_;  // as the library reads it
  std::size_t head_pos_ = 0;
  std::optional<std::string> range_;
  std::optional<std::uint64_t> content_length_;
  bool chunked_ = false;
  std::uint64_t body_served_ = 0;
  std::size_t body_limit_ = 0;  // of the current request
  Clock::time_point deadline_ = Clock::now();
  bool refused_ = false;
};

}  // namespace

std::optional<std::string> request_range(const httplib::Request& req) {
  const std::string name(kRangeField);
  if (!req.has_header(name)) return std::nullopt;
  return req.get_header_value(name);
}

HttpServer::HttpServer() { set_keep_alive_max_count(kRequestsPerConnection); }

HttpServer& HttpServer::set_request_deadline(std::chrono::milliseconds deadline) {
  deadline_ = deadline;
  return *this;
}

HttpServer& HttpServer::set_body_limit(std::size_t bytes) {
  body_limit_ = bytes;
  return *this;
}

HttpServer& HttpServer::allow_large_bodies(std::string path_prefix, std::size_t bytes,
                                           std::chrono::milliseconds deadline) {
  large_body_path_ = std::move(path_prefix);
  large_body_ = bytes;
  large_deadline_ = deadline;
  return *this;
}

int HttpServer::bind_loopback(int port) {
  const int bound = port == 0 ? bind_to_any_port("127.0.0.1") : (bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) return -1;
  // The library listens with a queue of 5; listening again on the bound socket lengthens it.
  if (::listen(svr_sock_, SOMAXCONN) != 0) return -1;
  return bound;
}

bool HttpServer::process_and_close_socket(socket_t sock) {
  const Limits limits{.deadline = deadline_,
                      .idle = to_ms(read_timeout_sec_, read_timeout_usec_),
                      .write = to_ms(write_timeout_sec_, write_timeout_usec_),
                      .keep_alive = std::chrono::seconds(keep_alive_timeout_sec_),
                      .body = body_limit_,
                      .large_body_path = large_body_path_,
                      .large_body = large_body_,
                      .large_deadline = large_deadline_};
  ConnectionStream stream(sock, svr_sock_, limits);
  bool ok = false;
  for (std::size_t left = std::max<std::size_t>(keep_alive_max_count_, 1); left > 0; --left) {
    if (!stream.wait_for_request()) break;
    if (stream.read_head() != ConnectionStream::Head::Ready) break;
    // A chunked body's end is the library's to find; the connection carries no request after it.
    const bool last = left == 1 || stream.chunked();
    bool closed_by_client = false;
    ok = process_request(stream, last, closed_by_client, [&stream](httplib::Request& req) {
      // Straight into the map: the library's setter would drop a value holding a CR or LF byte.
      if (stream.range()) req.headers.emplace(std::string(kRangeField), *stream.range());
    });
    if (!ok || closed_by_client || last || !stream.body_consumed()) break;
  }
  if (stream.refused()) stream.linger();
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace drawlark
