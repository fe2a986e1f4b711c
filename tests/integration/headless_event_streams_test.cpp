// The headless host's event streams against the real program over loopback: each open stream
// holds a connection and a thread of the host, so only so many may be open at once; the ones past
// that are refused at once while commands go on, and a client that goes away gives its place back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "support/program_process.h"

namespace drawlark {
namespace {

using ::testing::HasSubstr;
using testing::ProgramProcess;

// The most event streams the host keeps open at once.
constexpr int kMaxEventStreams = 32;
// Only a guard against a host that never answers; nothing here measures how long anything takes.
constexpr int kSafetySeconds = 60;

// GET /events with the key on a connection of its own, sent at once and left open until the
// object goes (closing the socket, as a page that goes away does).
class EventStream {
 public:
  EventStream(int port, const std::string& key) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{kSafetySeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    const std::string request =
        "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Host-Key: " + key + "\r\n\r\n";
    sent_ = ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  ~EventStream() {
    if (fd_ >= 0) ::close(fd_);
  }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // The answer's status once its head has arrived (0 when the connection ended first). An open
  // stream's greeting is awaited too, so that the host has subscribed it.
  int status() {
    if (!sent_ || !read_until("\r\n\r\n")) return 0;
    const auto space = received_.find(' ');
    if (!received_.starts_with("HTTP/1.1 ") || space == std::string::npos) return 0;
    const int code = std::stoi(received_.substr(space + 1, 3));
    if (code == 200 && !read_until(": connected\n\n")) return 0;
    return code;
  }

  // Reads until `marker` has arrived; false when the connection ends first.
  bool read_until(const std::string& marker) {
    char buffer[4096];
    while (received_.find(marker) == std::string::npos) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  bool sent_ = false;
  std::string received_;
};

TEST(HeadlessEventStreams, PastTheBoundStreamsAreRefusedAndAClosedOneGivesItsPlaceBack) {
  ProgramProcess program;
  const auto open_one = [&] { return std::make_unique<EventStream>(program.port(), program.key()); };
  const auto ping = [&] {
    httplib::Client client = program.client();
    client.set_read_timeout(kSafetySeconds, 0);
    auto res = client.Post("/invoke/ping", "{}", "application/json");
    return res ? res->status : 0;
  };

  std::vector<std::unique_ptr<EventStream>> open;
  for (int i = 0; i < kMaxEventStreams; ++i) {
    open.push_back(open_one());
    ASSERT_EQ(open.back()->status(), 200) << "stream " << i;
  }

  // Many more asked for at once, all still connected while a command is sent: each is refused, and
  // the command is answered all the same.
  std::vector<std::unique_ptr<EventStream>> refused;
  for (int i = 0; i < 100; ++i) refused.push_back(open_one());
  for (std::size_t i = 0; i < refused.size(); ++i) {
    SCOPED_TRACE("refused stream " + std::to_string(i));
    EXPECT_EQ(refused[i]->status(), 503);
    EXPECT_TRUE(refused[i]->read_until("too many event streams")) << refused[i]->received();
    EXPECT_THAT(refused[i]->received(), HasSubstr("Connection: close"));
  }
  EXPECT_EQ(ping(), 200);
  refused.clear();

  // A page that goes away: its place comes back once the host notices, and only its place.
  open.erase(open.begin());
  std::unique_ptr<EventStream> again;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(kSafetySeconds);
  while (std::chrono::steady_clock::now() < give_up) {
    again = open_one();
    if (again->status() == 200) break;
    again.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_NE(again, nullptr) << "the place of a closed stream never came back";
  open.push_back(std::move(again));
  EXPECT_EQ(open_one()->status(), 503);
  EXPECT_EQ(ping(), 200);
}

}  // namespace
}  // namespace drawlark
