#include "host/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/text_codec.h"

namespace drawlark {

namespace {

constexpr std::string_view kLog = "host.http";
// The name under which a request's Range value reaches the handlers. Only this file sets it: a
// header of this name sent by the client is dropped with the head.
constexpr std::string_view kRangeField = "X-Drawlark-Raw-Range";
// How often a wait looks whether the server is stopping, and the reader of heads looks for
// connections past their deadlines.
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

std::chrono::milliseconds to_ms(time_t sec, time_t usec) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(sec) * 1000 + static_cast<std::int64_t>(usec) / 1000);
}

// A request answered by the edge itself, in plain text, after which the connection ends.
struct Refusal {
  int status;
  std::string text;
  bool head_only = false;  // the answer to a HEAD request: its length, but no body
};

std::string answer_of(const Refusal& refusal) {
  spdlog::debug("[{}] request refused with {}: {}", kLog, refusal.status, refusal.text);
  const char* reason = refusal.status == 400   ? "Bad Request"
                       : refusal.status == 403 ? "Forbidden"
                       : refusal.status == 408 ? "Request Timeout"
                       : refusal.status == 413 ? "Payload Too Large"
                       : refusal.status == 431 ? "Request Header Fields Too Large"
                                               : "Not Implemented";
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: "
      "close\r\n\r\n{}",
      refusal.status, reason, refusal.text.size(), refusal.head_only ? std::string_view() : refusal.text);
}

Refusal timed_out() { return {408, "request timeout: the request did not arrive in time"}; }

struct Limits {
  std::chrono::milliseconds deadline;    // head and body of one request
  std::chrono::milliseconds head;        // the head alone
  std::chrono::milliseconds idle;        // one wait for more bytes of a body
  std::chrono::milliseconds write;       // one wait until the client takes more bytes
  std::chrono::milliseconds keep_alive;  // before a request's first byte
  std::size_t body;
  // Requests under this path (POST only) may carry up to large_body bytes, within large_deadline.
  std::string large_body_path;
  std::size_t large_body;
  std::chrono::milliseconds large_deadline;
  std::size_t requests_per_connection;
  std::size_t untrusted_connections;  // open at once without a head let through
};

// A head that was read and let through: what the library is to read, and what the edge keeps.
struct Head {
  std::string text;  // the request line and headers as the library reads them, with the blank line
  std::optional<std::string> range;
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  std::size_t body_limit = 0;
  Clock::time_point deadline;  // for the whole request
};

// The request line's parts and the target's path and parameters, as the library sets them.
void parse_request_line(std::string_view line, httplib::Request& req) {
  std::vector<std::string> parts;
  httplib::detail::split(line.data(), line.data() + line.size(), ' ',
                         [&](const char* b, const char* e) { parts.emplace_back(b, e); });
  if (parts.size() != 3) return;
  req.method = parts[0];
  req.target = parts[1];
  req.version = parts[2];
  std::size_t count = 0;
  httplib::detail::split(req.target.data(), req.target.data() + req.target.size(), '?',
                         [&](const char* b, const char* e) {
                           if (count == 0) req.path = httplib::detail::decode_url(std::string(b, e), false);
                           if (count == 1) httplib::detail::parse_query_text(std::string(b, e), req.params);
                           ++count;
                         });
}

// Reads a whole head (every line with its CRLF, without the blank line that ends it), whose first
// byte came at `started`: the request to serve, or the answer that refuses it. The head check sees
// the request before its framing is judged, so that a client without the key learns nothing more.
std::variant<Head, Refusal> read_head(std::string_view raw, Clock::time_point started, const Limits& limits,
                                      const HttpServer::HeadCheck& check) {
  Head head;
  httplib::Request req;  // for the check
  auto line_end = raw.find("\r\n");
  const std::string_view request_line = raw.substr(0, line_end);
  head.text.append(raw.substr(0, line_end + 2));  // the request line, judged by the library
  parse_request_line(request_line, req);
  head.body_limit = limits.body;
  head.deadline = started + limits.deadline;
  if (!limits.large_body_path.empty() && request_line.starts_with("POST " + limits.large_body_path)) {
    head.body_limit = limits.large_body;
    head.deadline = std::max(head.deadline, Clock::now() + limits.large_deadline);
  }
  raw.remove_prefix(line_end + 2);
  std::optional<Refusal> framing;
  const auto bad_framing = [&](int status, std::string text) {
    if (!framing) framing = Refusal{status, std::move(text)};
  };
  bool transfer_encoding = false;
  while (!raw.empty()) {
    line_end = raw.find("\r\n");
    const std::string_view line = raw.substr(0, line_end);
    raw.remove_prefix(line_end + 2);
    if (is_blank(line.front())) return Refusal{400, "bad request: folded header line"};
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Refusal{400, "bad request: malformed header line"};
    const std::string_view name = line.substr(0, colon);
    if (std::any_of(name.begin(), name.end(), [](char c) { return is_blank(c); }))
      return Refusal{400, "bad request: malformed header line"};
    const std::string_view value = trim_blanks(line.substr(colon + 1));
    if (equal_ignoring_ascii_case(name, kRangeField)) continue;
    // The library keeps non-empty values, percent-decoded.
    if (check && !value.empty())
      req.headers.emplace(std::string(name), httplib::detail::decode_url(std::string(value), false));
    if (equal_ignoring_ascii_case(name, "Range")) {
      head.range = head.range ? *head.range + ", " + std::string(value) : std::string(value);
      continue;
    }
    if (equal_ignoring_ascii_case(name, "Content-Length")) {
      auto length = parse_length(value);
      if (!length || (head.content_length && *head.content_length != *length))
        bad_framing(400, "bad request: invalid Content-Length");
      else
        head.content_length = length;
    } else if (equal_ignoring_ascii_case(name, "Transfer-Encoding")) {
      if (transfer_encoding || !equal_ignoring_ascii_case(value, "chunked"))
        bad_framing(501, "not implemented: only the chunked transfer coding is understood");
      transfer_encoding = head.chunked = true;
    }
    head.text.append(line);
    head.text.append("\r\n");
  }
  if (check) {
    if (auto refusal = check(req)) return Refusal{403, std::move(*refusal), req.method == "HEAD"};
  }
  if (framing) return *framing;
  if (head.chunked && head.content_length)
    return Refusal{400, "bad request: both Content-Length and Transfer-Encoding"};
  if (head.content_length && *head.content_length > head.body_limit)
    return Refusal{413, fmt::format("request body too large: at most {} bytes", head.body_limit)};
  // A request without either has no body; the library would otherwise read one until the end.
  if (!head.chunked && !head.content_length) head.text.append("Content-Length: 0\r\n");
  head.text.append("\r\n");
  return head;
}

// One client connection, from its acceptance to its end. The reader of heads holds it while it
// waits for a request's head; a thread of the server holds it while it serves that request.
struct Connection {
  explicit Connection(socket_t s, std::uint64_t i) : sock(s), id(i) {}
  ~Connection() {
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Drops what was consumed, so that the buffer starts with the next request's bytes.
  void compact() {
    in.erase(0, in_pos);
    in_pos = 0;
  }

  const socket_t sock;
  const std::uint64_t id;                              // the reader's name for it: a descriptor is soon used again
  std::string in;                                      // bytes received and not yet consumed
  std::size_t in_pos = 0;                              //
  std::size_t served = 0;                              // requests answered on it
  bool trusted = false;                                // whether a head of it was let through
  std::list<std::uint64_t>::iterator untrusted_place;  // while untrusted, with the reader

  // While the reader holds it.
  std::size_t searched = 0;  // bytes of `in` past in_pos looked through for the head's end
  std::optional<Clock::time_point> head_started;
  Clock::time_point idle_until;  // when no head has started by then, the connection ends
  bool polled = false;           // registered with the reader's poll
  // After a refusal: the answer's rest, then what the client sends is dropped for a while.
  bool closing = false;
  std::string out;
  std::size_t out_pos = 0;
  std::size_t dropped = 0;
  Clock::time_point linger_until;
};

// The stream the library reads one request from and writes its answer to: the head as the reader
// of heads rewrote it, then the body from the connection (never past its length or the limit,
// never after the deadline).
class RequestStream final : public httplib::Stream {
 public:
  RequestStream(Connection& conn, const Head& head, const std::atomic<socket_t>& listener, const Limits& limits)
      : conn_(conn), head_(head), listener_(listener), limits_(limits) {}

  bool refused() const { return refused_; }
  // Whether the body was read to its end, so that the next request starts where this one ended.
  bool body_consumed() const { return !head_.chunked && body_served_ == head_.content_length.value_or(0); }

  bool is_readable() const override {
    if (refused_) return false;
    if (head_pos_ < head_.text.size() || conn_.in_pos < conn_.in.size()) return true;
    return wait_readable(read_until()) == Wait::Ready;
  }

  bool is_writable() const override { return !refused_ && wait_writable(); }

  ssize_t read(char* ptr, size_t size) override {
    if (refused_) return -1;
    if (head_pos_ < head_.text.size()) {
      std::size_t n = std::min(size, head_.text.size() - head_pos_);
      std::memcpy(ptr, head_.text.data() + head_pos_, n);
      head_pos_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!head_.chunked) {
      const std::uint64_t left = head_.content_length.value_or(0) - body_served_;
      if (left == 0) return 0;
      size = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
    }
    if (conn_.in_pos == conn_.in.size()) {
      switch (fill()) {
        case Wait::Ready:
          break;
        case Wait::TimedOut:
          refuse(timed_out());
          return -1;
        case Wait::Closed:
          return 0;
        case Wait::Stopping:
          return -1;
      }
    }
    std::size_t n = std::min(size, conn_.in.size() - conn_.in_pos);
    if (body_served_ + n > head_.body_limit) {
      refuse({413, fmt::format("request body too large: at most {} bytes", head_.body_limit)});
      return -1;
    }
    std::memcpy(ptr, conn_.in.data() + conn_.in_pos, n);
    conn_.in_pos += n;
    body_served_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (refused_) return -1;
    return send_some(ptr, size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(false, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(true, ip, port); }
  socket_t socket() const override { return conn_.sock; }

 private:
  enum class Wait { Ready, Closed, TimedOut, Stopping };

  Clock::time_point read_until() const { return std::min(head_.deadline, Clock::now() + limits_.idle); }

  Wait wait_readable(Clock::time_point until) const {
    for (;;) {
      if (listener_ == INVALID_SOCKET) return Wait::Stopping;
      const auto now = Clock::now();
      if (now >= until) return Wait::TimedOut;
      const auto slice = std::min<Clock::duration>(until - now, kStopCheck);
      pollfd p{conn_.sock, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
      if (r > 0) return Wait::Ready;  // bytes, the end, or an error: recv tells which
      if (r < 0 && errno != EINTR) return Wait::Closed;
    }
  }

  bool wait_writable() const {
    pollfd p{conn_.sock, POLLOUT, 0};
    for (;;) {
      int r = ::poll(&p, 1, static_cast<int>(limits_.write.count()));
      if (r < 0 && errno == EINTR) continue;
      return r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
    }
  }

  ssize_t send_some(const char* ptr, std::size_t size) {
    if (!wait_writable()) return -1;
    for (;;) {
      ssize_t n = ::send(conn_.sock, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  // Receives what the client has sent next, waiting at most until the request's deadline.
  Wait fill() {
    if (conn_.in_pos == conn_.in.size()) {
      conn_.in.clear();
      conn_.in_pos = 0;
    }
    auto wait = wait_readable(read_until());
    if (wait != Wait::Ready) return wait;
    char buffer[kReceiveChunk];
    for (;;) {
      ssize_t n = ::recv(conn_.sock, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Wait::Closed;
      conn_.in.append(buffer, static_cast<std::size_t>(n));
      return Wait::Ready;
    }
  }

  // Answers the request here; no more answers go on the connection.
  void refuse(const Refusal& refusal) {
    const std::string answer = answer_of(refusal);
    std::size_t sent = 0;
    while (sent < answer.size()) {
      ssize_t n = send_some(answer.data() + sent, answer.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    refused_ = true;
  }

  void address_of(bool local, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    auto* sa = reinterpret_cast<sockaddr*>(&addr);
    if ((local ? ::getsockname(conn_.sock, sa, &len) : ::getpeername(conn_.sock, sa, &len)) != 0) return;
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

  Connection& conn_;
  const Head& head_;
  const std::atomic<socket_t>& listener_;
  const Limits& limits_;
  std::size_t head_pos_ = 0;
  std::uint64_t body_served_ = 0;
  bool refused_ = false;
};

// The soft limit of open files raised to the hard one: every connection holds a descriptor.
// Returns the soft limit then in force.
rlim_t raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

}  // namespace

// Reads the heads of every connection on one thread, with one poll for all of them, and hands a
// connection to the server's own task queue once a head has arrived and was let through. Connections
// come from the library's accept loop, which runs each accept's task at once (enqueue below) rather
// than on a thread: that task only hands the socket over.
class HeadReader final : public httplib::TaskQueue {
 public:
  using Process = std::function<bool(httplib::Stream&, bool last, bool& closed_by_client,
                                     const std::function<void(httplib::Request&)>& setup)>;

  HeadReader(std::unique_ptr<httplib::TaskQueue> workers, Limits limits, HttpServer::HeadCheck check,
             const std::atomic<socket_t>& listener, Process process)
      : workers_(std::move(workers)),
        limits_(std::move(limits)),
        check_(std::move(check)),
        listener_(listener),
        process_(std::move(process)),
        poll_(::epoll_create1(EPOLL_CLOEXEC)),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeId;
    if (poll_ < 0 || wake_ < 0 || ::epoll_ctl(poll_, EPOLL_CTL_ADD, wake_, &ev) != 0)
      spdlog::error("[{}] cannot poll connections: {}", kLog, std::strerror(errno));
    thread_ = std::thread([this] { run(); });
  }

  ~HeadReader() override {
    shutdown();
    if (wake_ >= 0) ::close(wake_);
    if (poll_ >= 0) ::close(poll_);
  }

  HeadReader(const HeadReader&) = delete;
  HeadReader& operator=(const HeadReader&) = delete;

  void enqueue(std::function<void()> fn) override { fn(); }

  // Ends the connections waiting for a head, then lets the requests being served finish; a
  // connection whose request ends afterwards is closed.
  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
      inbox_.clear();
    }
    room_.notify_all();
    wake();
    if (thread_.joinable()) thread_.join();
    waiting_.clear();
    untrusted_.clear();
    workers_->shutdown();
  }

  // A connection just accepted. While as many new ones already wait to be taken in as may be open
  // without a head, the accepting thread waits here: the next connections stay in the kernel's
  // queue, holding none of this process's descriptors, however far the reader is behind.
  void add(socket_t sock) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return stopping_ || arrived_ < limits_.untrusted_connections; });
    if (stopping_) {
      ::close(sock);
      return;
    }
    inbox_.push_back({std::make_shared<Connection>(sock, ++last_id_), false, true});
    ++arrived_;
    wake_locked();
  }

 private:
  static constexpr std::uint64_t kWakeId = 0;

  struct Arrival {
    std::shared_ptr<Connection> conn;
    bool refused;           // its request was refused: the answer is sent, the client gets a moment to read it
    bool accepted = false;  // new, rather than given back after a request
  };

  // From a thread of the server once a request was answered: the next head is read here.
  void give_back(std::shared_ptr<Connection> conn, bool refused) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    inbox_.push_back({std::move(conn), refused});
    wake_locked();
  }

  void wake_locked() {
    if (woken_) return;
    woken_ = true;
    wake();
  }
  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

  void run() {
    epoll_event events[256];
    auto next_sweep = Clock::now() + kStopCheck;
    for (;;) {
      const int n = ::epoll_wait(poll_, events, std::size(events), static_cast<int>(kStopCheck.count()));
      if (n < 0 && errno != EINTR) {
        spdlog::error("[{}] polling connections failed: {}", kLog, std::strerror(errno));
        std::this_thread::sleep_for(kStopCheck);
      }
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kWakeId) {
          if (!take_arrivals()) return;
          continue;
        }
        // A connection closed earlier in this round has none left to hear about.
        auto it = waiting_.find(events[i].data.u64);
        if (it != waiting_.end()) on_event(it->second, events[i].events);
      }
      const auto now = Clock::now();
      if (now >= next_sweep) {
        sweep(now);
        next_sweep = now + kStopCheck;
      }
    }
  }

  // False when the server stops.
  bool take_arrivals() {
    std::uint64_t count;
    [[maybe_unused]] auto n = ::read(wake_, &count, sizeof count);
    std::vector<Arrival> arrivals;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
      arrivals.swap(inbox_);
      woken_ = false;
    }
    std::size_t taken = 0;
    for (Arrival& a : arrivals) {
      taken += a.accepted ? 1 : 0;
      adopt(std::move(a));
    }
    if (taken > 0) {
      {
        std::lock_guard lock(mutex_);
        arrived_ -= taken;
      }
      room_.notify_all();
    }
    return true;
  }

  void adopt(Arrival arrival) {
    std::shared_ptr<Connection> conn = std::move(arrival.conn);
    Connection& c = *conn;
    waiting_.emplace(c.id, conn);
    c.searched = 0;
    c.head_started.reset();
    c.idle_until = Clock::now() + limits_.keep_alive;
    if (!c.trusted) {
      c.untrusted_place = untrusted_.insert(untrusted_.end(), c.id);
      // The oldest untrusted connection makes room; a client that sends its head at once is let
      // through long before it would be the oldest.
      while (untrusted_.size() > limits_.untrusted_connections) evict_oldest_untrusted();
    }
    if (!watch(c, EPOLLIN, EPOLL_CTL_ADD)) return close(c.id);
    if (arrival.refused) return start_closing(c, std::nullopt);
    if (c.in_pos < c.in.size()) {
      c.head_started = Clock::now();
      look_for_head(conn);
    } else {
      receive(conn);  // a new client has often sent its head already
    }
  }

  // Closes the untrusted connection open longest, unless the head it has sent meanwhile is let
  // through now.
  void evict_oldest_untrusted() {
    const std::uint64_t oldest = untrusted_.front();
    const std::shared_ptr<Connection> conn = waiting_.at(oldest);
    if (conn->polled && !conn->closing) receive(conn);
    if (!untrusted_.empty() && untrusted_.front() == oldest) {
      spdlog::debug("[{}] too many connections without a request; the oldest is closed", kLog);
      close(oldest);
    }
  }

  bool watch(Connection& c, std::uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = c.id;
    if (::epoll_ctl(poll_, op, c.sock, &ev) != 0) return false;
    c.polled = true;
    return true;
  }

  void close(std::uint64_t id) {
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return;
    Connection& c = *it->second;
    if (!c.trusted) untrusted_.erase(c.untrusted_place);
    waiting_.erase(it);  // the last hold on it: the socket closes, and leaves the poll with it
  }

  void on_event(const std::shared_ptr<Connection>& conn, std::uint32_t events) {
    Connection& c = *conn;
    if (!c.closing) return receive(conn);
    if ((events & EPOLLOUT) && !flush(c)) return;
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) drop_input(c);
  }

  void receive(const std::shared_ptr<Connection>& conn) {
    Connection& c = *conn;
    char buffer[kReceiveChunk];
    const ssize_t n = ::recv(c.sock, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) return close(c.id);
    if (c.in_pos == c.in.size()) {
      c.in.clear();
      c.in_pos = 0;
      c.searched = 0;
    }
    c.in.append(buffer, static_cast<std::size_t>(n));
    if (!c.head_started) c.head_started = Clock::now();
    look_for_head(conn);
  }

  void look_for_head(const std::shared_ptr<Connection>& conn) {
    Connection& c = *conn;
    // Empty lines before a request line are ignored, as HTTP asks.
    while (c.in.size() - c.in_pos >= 2 && c.in.compare(c.in_pos, 2, "\r\n") == 0) {
      c.in_pos += 2;
      c.searched = c.searched >= 2 ? c.searched - 2 : 0;
    }
    const std::size_t from = c.in_pos + (c.searched >= 3 ? c.searched - 3 : 0);
    const std::size_t end = c.in.find("\r\n\r\n", from);
    if (end == std::string::npos) {
      c.searched = c.in.size() - c.in_pos;
      if (c.searched > kMaxRequestHead) start_closing(c, Refusal{431, "request header fields too large"});
      return;
    }
    if (end + 4 - c.in_pos > kMaxRequestHead) return start_closing(c, Refusal{431, "request header fields too large"});
    auto verdict =
        read_head(std::string_view(c.in).substr(c.in_pos, end + 2 - c.in_pos), *c.head_started, limits_, check_);
    c.in_pos = end + 4;
    if (auto* refusal = std::get_if<Refusal>(&verdict)) return start_closing(c, std::move(*refusal));
    hand_over(conn, std::get<Head>(std::move(verdict)));
  }

  // The request goes to a thread of the server, and the connection with it until the answer is sent.
  void hand_over(std::shared_ptr<Connection> conn, Head head) {
    Connection& c = *conn;
    ::epoll_ctl(poll_, EPOLL_CTL_DEL, c.sock, nullptr);
    c.polled = false;
    if (!c.trusted) {
      untrusted_.erase(c.untrusted_place);
      c.trusted = true;
    }
    c.compact();
    waiting_.erase(c.id);
    workers_->enqueue(
        [this, conn = std::move(conn), head = std::make_shared<Head>(std::move(head))] { serve(conn, *head); });
  }

  // On a thread of the server: the request is read and answered.
  void serve(const std::shared_ptr<Connection>& conn, const Head& head) {
    Connection& c = *conn;
    RequestStream stream(c, head, listener_, limits_);
    // A chunked body's end is the library's to find; the connection carries no request after it.
    const bool last = c.served + 1 >= limits_.requests_per_connection || head.chunked;
    bool closed_by_client = false;
    const bool ok = process_(stream, last, closed_by_client, [&head](httplib::Request& req) {
      // Straight into the map: the library's setter would drop a value holding a CR or LF byte.
      if (head.range) req.headers.emplace(std::string(kRangeField), *head.range);
    });
    ++c.served;
    if (stream.refused()) return give_back(conn, true);
    if (ok && !closed_by_client && !last && stream.body_consumed()) give_back(conn, false);
    // Otherwise the connection ends with the last hold on it.
  }

  // Sends the answer (when there is one), then reads and drops what the client still sends for a
  // moment before the connection ends.
  void start_closing(Connection& c, std::optional<Refusal> refusal) {
    c.closing = true;
    c.linger_until = Clock::now() + std::min(kLingerTime, limits_.deadline);
    if (refusal) c.out = answer_of(*refusal);
    flush(c);
  }

  // False when the connection ended.
  bool flush(Connection& c) {
    while (c.out_pos < c.out.size()) {
      const ssize_t n = ::send(c.sock, c.out.data() + c.out_pos, c.out.size() - c.out_pos, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (watch(c, EPOLLIN | EPOLLOUT, EPOLL_CTL_MOD)) return true;
      }
      if (n <= 0) {
        close(c.id);
        return false;
      }
      c.out_pos += static_cast<std::size_t>(n);
    }
    ::shutdown(c.sock, SHUT_WR);
    watch(c, EPOLLIN, EPOLL_CTL_MOD);
    return true;
  }

  void drop_input(Connection& c) {
    char buffer[kReceiveChunk];
    const ssize_t n = ::recv(c.sock, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    c.dropped += n > 0 ? static_cast<std::size_t>(n) : 0;
    if (n <= 0 || c.dropped >= kLingerBytes) close(c.id);
  }

  // Ends what waited too long: a head not whole in time is answered 408, an idle connection ends.
  void sweep(Clock::time_point now) {
    std::vector<std::uint64_t> idle;
    std::vector<Connection*> late;
    for (auto& [id, conn] : waiting_) {
      Connection& c = *conn;
      if (c.closing) {
        if (now >= c.linger_until) idle.push_back(id);
      } else if (c.head_started) {
        if (now >= *c.head_started + limits_.head) late.push_back(&c);
      } else if (now >= c.idle_until) {
        idle.push_back(id);
      }
    }
    for (Connection* c : late) start_closing(*c, timed_out());
    for (std::uint64_t id : idle) close(id);
  }

  std::unique_ptr<httplib::TaskQueue> workers_;
  const Limits limits_;
  const HttpServer::HeadCheck check_;
  const std::atomic<socket_t>& listener_;
  const Process process_;
  const int poll_;
  const int wake_;
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable room_;  // for the accepting thread: the reader took the new connections in
  bool stopping_ = false;
  bool woken_ = false;
  std::uint64_t last_id_ = kWakeId;
  std::vector<Arrival> inbox_;
  std::size_t arrived_ = 0;  // connections accepted and not yet taken in (none given back after a request)

  // The reader thread's own.
  std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> waiting_;
  std::list<std::uint64_t> untrusted_;  // oldest first
};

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

HttpServer& HttpServer::check_heads(HeadCheck check) {
  check_ = std::move(check);
  return *this;
}

int HttpServer::bind_loopback(int port) {
  const int bound = port == 0 ? bind_to_any_port("127.0.0.1") : (bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) return -1;
  // The library listens with a queue of 5; listening again on the bound socket lengthens it.
  if (::listen(svr_sock_, SOMAXCONN) != 0) return -1;
  return bound;
}

bool HttpServer::listen(const std::string& host, int port, int socket_flags) {
  return bind_to_port(host, port, socket_flags) && listen_after_bind();
}

bool HttpServer::listen_after_bind() {
  const rlim_t open_files = raise_open_file_limit();
  const Limits limits{
      .deadline = deadline_,
      .head = std::min(deadline_, kHeadDeadline),
      .idle = to_ms(read_timeout_sec_, read_timeout_usec_),
      .write = to_ms(write_timeout_sec_, write_timeout_usec_),
      .keep_alive = std::chrono::seconds(keep_alive_timeout_sec_),
      .body = body_limit_,
      .large_body_path = large_body_path_,
      .large_body = large_body_,
      .large_deadline = large_deadline_,
      .requests_per_connection = std::max<std::size_t>(keep_alive_max_count_, 1),
      .untrusted_connections =
          std::clamp<std::size_t>(static_cast<std::size_t>(std::min<rlim_t>(open_files / 4, kMaxUntrustedConnections)),
                                  16, kMaxUntrustedConnections),
  };
  // The library makes its task queue when it starts listening: the reader of heads takes its
  // place, and serves requests on the queue that would have been made.
  const auto make_workers = new_task_queue;
  new_task_queue = [this, make_workers, limits] {
    reader_ = new HeadReader(std::unique_ptr<httplib::TaskQueue>(make_workers()), limits, check_, svr_sock_,
                             [this](httplib::Stream& stream, bool last, bool& closed_by_client,
                                    const std::function<void(httplib::Request&)>& setup) {
                               return process_request(stream, last, closed_by_client, setup);
                             });
    return reader_;
  };
  const bool ok = httplib::Server::listen_after_bind();
  new_task_queue = make_workers;
  reader_ = nullptr;
  return ok;
}

bool HttpServer::process_and_close_socket(socket_t sock) {
  // On the accept loop's thread (the reader runs its tasks at once): the reader takes it from here.
  if (reader_) {
    reader_->add(sock);
    return true;
  }
  ::close(sock);
  return false;
}

}  // namespace drawlark
