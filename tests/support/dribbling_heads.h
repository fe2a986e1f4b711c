// Many connections to a server on 127.0.0.1 that never finish a request: each sends the given head
// a byte at a time, and whenever the server ends one (or answers it), it is opened again at once.
// One thread drives them all; header-only, for the tests and the benchmarks alike.
//
//   drawlark::testing::DribblingHeads held(port, 1100, "POST /invoke/ping HTTP/1.1\r\nX-Pad: aaaa...");
//   held.wait_until_sending(std::chrono::seconds(30));
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace drawlark::testing {

// Raises this process's soft limit of open files to the hard one; returns the limit then in force.
inline rlim_t raise_open_files_to_hard_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

class DribblingHeads {
 public:
  // A byte of every connection's head goes out this often.
  static constexpr std::chrono::milliseconds kPace{50};

  DribblingHeads(int port, std::size_t count, std::string head) : port_(port), head_(std::move(head)), slots_(count) {
    thread_ = std::thread([this] { run(); });
  }
  ~DribblingHeads() {
    stop_ = true;
    thread_.join();
    for (Slot& s : slots_)
      if (s.fd >= 0) ::close(s.fd);
  }
  DribblingHeads(const DribblingHeads&) = delete;
  DribblingHeads& operator=(const DribblingHeads&) = delete;

  // Connections opened so far, the first ones and those opened again.
  std::size_t opened() const { return opened_; }
  // Connections that have sent at least one byte and are still open.
  std::size_t sending() const { return sending_; }

  // Waits until every connection is open and has sent a byte; false when that did not happen in time.
  bool wait_until_sending(std::chrono::steady_clock::duration limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (sending_ < slots_.size()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  struct Slot {
    int fd = -1;
    std::size_t sent = 0;
  };

  void run() {
    while (!stop_) {
      const auto round = std::chrono::steady_clock::now();
      std::size_t sending = 0;
      for (Slot& s : slots_) {
        if (s.fd < 0) open(s);
        if (s.fd >= 0 && step(s) && s.sent > 0) ++sending;
      }
      sending_ = sending;
      std::this_thread::sleep_until(round + kPace);
    }
  }

  void open(Slot& s) {
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.fd < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    s.sent = 0;
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
      close(s);
      return;
    }
    ++opened_;
  }

  void close(Slot& s) {
    ::close(s.fd);
    s.fd = -1;
  }

  // Sends the next byte; false (and the connection closed) when the server ended it or answered.
  bool step(Slot& s) {
    char answer[512];
    const ssize_t got = ::recv(s.fd, answer, sizeof answer, MSG_DONTWAIT);
    if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN)) {
      close(s);
      return false;
    }
    if (s.sent == head_.size()) {  // the whole head went out: start over on a new connection
      close(s);
      return false;
    }
    const ssize_t n = ::send(s.fd, head_.data() + s.sent, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == 1) {
      ++s.sent;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN) {
      close(s);
      return false;
    }
    return true;
  }

  const int port_;
  const std::string head_;
  std::vector<Slot> slots_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> opened_{0};
  std::atomic<std::size_t> sending_{0};
  std::thread thread_;
};

}  // namespace drawlark::testing
