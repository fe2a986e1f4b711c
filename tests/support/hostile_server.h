// A hostile HTTP server on a loopback port for the tests of the program's HTTP client: each
// connection's request is read (head and announced body), then `answer` writes whatever it likes to
// the socket. The helpers below give the usual misbehaviours: an endless or huge body (generated,
// never stored), a drip, a fixed answer. Bytes written are counted, so a test can tell how much of
// a huge answer the client took before it hung up.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace drawlark::testing {

class HostileServer {
 public:
  // Writes the answer on the connection; returns when done or when a write fails.
  using Answer = std::function<void(HostileServer& server, int fd)>;

  explicit HostileServer(Answer answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("the hostile server could not listen");
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~HostileServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::lock_guard lock(mutex_);
    for (std::thread& t : connections_) t.join();
  }
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  // The request line ("POST /path HTTP/1.1") of the connection an answer is writing to; for answers
  // that depend on the path.
  static std::string& current_request_line() {
    thread_local std::string line;
    return line;
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }
  std::uint64_t bytes_sent() const { return sent_; }
  int requests() const { return requests_; }
  bool stopping() const { return stopping_; }

  // Writes all of `bytes`; false once the peer is gone or the server stops.
  bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      if (stopping_) return false;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent_ += static_cast<std::uint64_t>(n);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // 200 with `total` bytes as the body, `leading` (say, the first bytes of a file format) then
  // '7's, generated as it goes; with `announce` the length is in Content-Length, else the body runs
  // until the connection closes.
  static Answer huge(std::uint64_t total, bool announce, std::string content_type = "application/json",
                     std::string leading = {}) {
    return [=](HostileServer& server, int fd) {
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + content_type + "\r\nConnection: close\r\n";
      if (announce) head += "Content-Length: " + std::to_string(total) + "\r\n";
      if (!server.send_all(fd, head + "\r\n" + leading)) return;
      const std::string block(64 * 1024, '7');
      for (std::uint64_t left = total - std::min<std::uint64_t>(total, leading.size()); left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        if (!server.send_all(fd, std::string_view(block).substr(0, n))) return;
        left -= n;
      }
    };
  }

  // 200 announcing a long JSON body, then one byte every `every` for as long as the client stays.
  static Answer drip(std::chrono::milliseconds every) {
    return [=](HostileServer& server, int fd) {
      if (!server.send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{"))
        return;
      while (!server.stopping()) {
        std::this_thread::sleep_for(every);
        if (!server.send_all(fd, " ")) return;
      }
    };
  }

  // `status` with `body` as it is.
  static Answer fixed(int status, std::string body, std::string content_type = "application/json") {
    return [=](HostileServer& server, int fd) {
      server.send_all(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + content_type +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                              body);
    };
  }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard lock(mutex_);
      connections_.emplace_back([this, fd] {
        current_request_line() = read_request(fd);
        ++requests_;
        answer_(*this, fd);
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
      });
    }
  }

  // The head, then as many body bytes as Content-Length gives (or until the peer stops sending);
  // answers the request line.
  std::string read_request(int fd) {
    std::string in;
    char buffer[65536];
    std::size_t head_end = std::string::npos;
    std::size_t want = 0;
    const auto line = [&in] { return in.substr(0, std::min(in.find("\r\n"), in.size())); };
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return line();
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return line();
      in.append(buffer, static_cast<std::size_t>(n));
      if (head_end == std::string::npos) {
        head_end = in.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        std::string lower = in.substr(0, head_end);
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (const auto at = lower.find("content-length:"); at != std::string::npos)
          want = std::stoull(lower.substr(at + 15));
      }
      if (in.size() - head_end - 4 >= want) return line();
    }
    return line();
  }

  Answer answer_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<int> requests_{0};
};

}  // namespace drawlark::testing
