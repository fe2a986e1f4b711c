// Clients without the key that send request heads a byte at a time must hold neither the server's threads nor all of
// its descriptors: requests with the key are answered beside them. Driven over real sockets, against the real program
// and against the HTTP edge alone.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "host/http_server.h"
#include "support/build_paths.h"
#include "support/core_fixture.h"
#include "support/dribbling_heads.h"
#include "support/program_process.h"

namespace drawlark {
namespace {

namespace fs = std::filesystem;
using testing::DribblingHeads;
using ::testing::HasSubstr;
using testing::ProgramOptions;
using testing::ProgramProcess;

// The connections held open without the key, and reopened whenever they end.
constexpr std::size_t kHeldConnections = 1100;
// How long a request with the key may take beside them: generous, as the machine is shared.
constexpr auto kAnswerBound = std::chrono::seconds(10);
// How long a test waits for any one answer before it fails instead of hanging.
constexpr time_t kWaitCap = 15;

// A head that never ends: far longer than one connection can send a byte at a time before the
// server gives up on it.
std::string endless_head(int port, std::string_view method_and_path) {
  return fmt::format("{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\nX-Pad: {}",
                     method_and_path, port, std::string(8000, 'a'));
}

// The same program under a shell that first lowers its limit of open files (soft and hard) to `n`.
fs::path program_with_open_file_limit(const fs::path& dir, int n) {
  const fs::path script = dir / "limited-drawlark";
  std::ofstream(script) << fmt::format("#!/bin/sh\nulimit -n {}\nexec '{}' \"$@\"\n", n,
                                       drawlark::build_paths::program());
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

class KeylessHeads : public ::testing::TestWithParam<std::optional<int>> {};

TEST_P(KeylessHeads, RequestsWithTheKeyAreAnsweredBesideThem) {
  ASSERT_GE(testing::raise_open_files_to_hard_limit(), kHeldConnections + 256)
      << "this test needs more open files than the hard limit allows";
  std::optional<testing::TempDir> scripts;
  ProgramOptions options;
  if (GetParam()) {
    scripts.emplace();
    options.binary = program_with_open_file_limit(scripts->path(), *GetParam()).string();
  }
  ProgramProcess program(options);
  DribblingHeads held(program.port(), kHeldConnections, endless_head(program.port(), "POST /invoke/ping"));
  if (!GetParam()) {
    // With files enough, every one of them is open and sending; under the low limit the program closes the oldest to
    // make room, so they come and go.
    ASSERT_TRUE(held.wait_until_sending(std::chrono::seconds(60))) << held.sending() << " sending";
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }

  struct Case {
    const char* why;
    bool page;  // GET /?key=KEY as a browser opens it; otherwise POST /invoke/ping with the key header
  };
  const Case cases[] = {{"a command", false}, {"the page", true}, {"a command again", false}};
  const auto ask_all = [&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.why);
      httplib::Client client = c.page ? program.bare_client() : program.client();
      client.set_connection_timeout(kWaitCap, 0);
      client.set_read_timeout(kWaitCap, 0);
      client.set_write_timeout(kWaitCap, 0);
      const auto sent = std::chrono::steady_clock::now();
      auto res = c.page ? client.Get("/?key=" + program.key()) : client.Post("/invoke/ping", "{}", "application/json");
      const auto took = std::chrono::steady_clock::now() - sent;
      ASSERT_TRUE(res) << httplib::to_string(res.error()) << " after " << std::chrono::duration<double>(took).count()
                       << " s";
      EXPECT_EQ(res->status, 200);
      EXPECT_LT(took, kAnswerBound) << std::chrono::duration<double>(took).count() << " s";
      if (!c.page) {
        EXPECT_EQ(res->body, "\"pong\"");
      }
    }
  };
  {
    SCOPED_TRACE("while the first ones are held");
    ask_all();
  }
  // The program gives up on them and they come again: half of them at least.
  const auto reopen_until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (held.opened() < kHeldConnections * 3 / 2 && std::chrono::steady_clock::now() < reopen_until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GE(held.opened(), kHeldConnections * 3 / 2) << "the held connections were not ended and reopened";
  {
    SCOPED_TRACE("while they are reopened");
    ask_all();
  }
  // Stopping with all of them open ends cleanly.
  EXPECT_EQ(program.stop(), 0) << program.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(OpenFiles, KeylessHeads, ::testing::Values(std::nullopt, std::optional<int>(256)),
                         [](const ::testing::TestParamInfo<std::optional<int>>& param) {
                           return param.param ? fmt::format("Limit{}", *param.param) : std::string("AsManyAsAllowed");
                         });

// ---------------------------------------------------------------------------------------------
// The edge alone, with a single thread to serve requests: whatever waits for a head must not take it

class OneThreadServer {
 public:
  explicit OneThreadServer(const std::function<void(HttpServer&)>& setup) {
    server_.new_task_queue = [] { return new httplib::ThreadPool(1); };
    // Long enough that a server that waits for a head on its only thread is seen to hang.
    server_.set_request_deadline(std::chrono::seconds(40));
    server_.set_keep_alive_timeout(40);
    server_.set_read_timeout(40, 0);
    setup(server_);
    port_ = server_.bind_loopback(0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~OneThreadServer() {
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(kWaitCap, 0);
    c.set_write_timeout(kWaitCap, 0);
    c.set_connection_timeout(kWaitCap, 0);
    return c;
  }

 private:
  HttpServer server_;
  int port_ = 0;
  std::thread thread_;
};

// Sends all of `text` on `fd`.
bool send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until what arrived ends with `ends_with`, the connection ends, or the cap.
std::string read_answer(int fd, std::string_view ends_with) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitCap);
  char buffer[4096];
  while (!std::string_view(got).ends_with(ends_with) && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(OneThreadEdge, TheNextHeadOnAKeptConnectionHoldsNoThread) {
  OneThreadServer server([](HttpServer& s) {
    s.Post("/", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("got " + req.body, "text/plain");
    });
  });
  // A kept-alive connection is answered, then starts its next request and stops half way.
  const int kept = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(server.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(kept, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_TRUE(send_all(kept, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nfirst"));
  EXPECT_THAT(read_answer(kept, "got first"), HasSubstr("HTTP/1.1 200"));
  ASSERT_TRUE(send_all(kept, "POST / HTTP/1.1\r\nHost: x\r\n"));

  // Another client is answered meanwhile, on the server's only thread.
  const auto sent = std::chrono::steady_clock::now();
  auto res = server.client().Post("/", "other", "text/plain");
  const auto took = std::chrono::steady_clock::now() - sent;
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->body, "got other");
  EXPECT_LT(took, kAnswerBound);

  // The kept connection's request, once whole, is answered too.
  ASSERT_TRUE(send_all(kept, "Content-Length: 6\r\n\r\nsecond"));
  EXPECT_THAT(read_answer(kept, "got second"), HasSubstr("HTTP/1.1 200"));
  ::close(kept);
}

TEST(OneThreadEdge, HeadsThatFailTheCheckAreRefusedWithoutAThread) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  OneThreadServer server([&](HttpServer& s) {
    s.Post("/hold", [released](const httplib::Request&, httplib::Response& res) {
      released.wait();
      res.set_content("let go", "text/plain");
    });
    s.check_heads([](const httplib::Request& req) -> std::optional<std::string> {
      if (req.get_header_value("X-Key") == "k" || req.get_param_value("key") == "k") return std::nullopt;
      return "forbidden: no key";
    });
  });
  // The server's only thread is taken by a request that waits for the test to let it go.
  httplib::Client holder = server.client();
  auto held = std::async(std::launch::async, [&] { return holder.Post("/hold", {{"X-Key", "k"}}, "", "text/plain"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  struct Case {
    const char* why;
    std::string target;
    httplib::Headers headers;
  };
  const Case cases[] = {
      {"no key", "/hold", {}},
      {"a wrong key", "/hold", {{"X-Key", "x"}}},
      {"a wrong key in the query", "/hold?key=x", {}},
      {"a percent-encoded wrong key", "/hold?key=%6Bx", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto res = server.client().Post(c.target, c.headers, "{}", "application/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 403);
    EXPECT_EQ(res->body, "forbidden: no key");
    EXPECT_THAT(res->get_header_value("Content-Type"), HasSubstr("text/plain"));
    EXPECT_EQ(res->get_header_value("Connection"), "close");
  }
  release.set_value();
  auto let_go = held.get();
  ASSERT_TRUE(let_go) << httplib::to_string(let_go.error());
  EXPECT_EQ(let_go->body, "let go");
  // The query is seen decoded, as the library decodes it for the handlers.
  auto decoded = server.client().Post("/hold?key=%6B", "", "text/plain");
  ASSERT_TRUE(decoded) << httplib::to_string(decoded.error());
  EXPECT_EQ(decoded->status, 200);
}

// Reads exactly sizeof(T) bytes from `fd` within the cap; nothing when they did not come.
template <typename T>
std::optional<T> read_value(int fd) {
  T value{};
  char* at = reinterpret_cast<char*>(&value);
  std::size_t got = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitCap);
  while (got < sizeof value && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, at + got, sizeof value - got);
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return got == sizeof value ? std::optional<T>(value) : std::nullopt;
}

// When heads come faster than the reader takes them in, the connections it has not yet taken wait in
// the kernel's queue: a flood never takes the last of the process's descriptors, whatever else it
// needs them for (its database, its files, its child processes' pipes). The server runs in a child
// process with a low limit of open files, and a check of heads slow enough that the reader falls
// far behind; the child opens a file again and again meanwhile.
TEST(OneThreadEdge, AReaderFarBehindLeavesTheProcessDescriptorsToOpen) {
  constexpr rlim_t kOpenFiles = 256;
  constexpr std::size_t kFlood = 600;
  constexpr auto kWatched = std::chrono::seconds(3);
  ASSERT_GE(testing::raise_open_files_to_hard_limit(), kFlood + 64);
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    const rlimit low{kOpenFiles, kOpenFiles};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(2);
    int failed_opens = 0;
    {
      OneThreadServer server([](HttpServer& s) {
        s.Post("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
        s.check_heads([](const httplib::Request&) -> std::optional<std::string> {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          return "forbidden: no key";
        });
      });
      const int port = server.port();
      if (::write(report[1], &port, sizeof port) != sizeof port) ::_exit(3);
      const auto until = std::chrono::steady_clock::now() + kWatched;
      while (std::chrono::steady_clock::now() < until) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
          ++failed_opens;
        else
          ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    ::_exit(::write(report[1], &failed_opens, sizeof failed_opens) == sizeof failed_opens ? 0 : 4);
  }
  ::close(report[1]);
  const auto reap = [&] {
    int status = 0;
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  };
  const std::optional<int> port = read_value<int>(report[0]);
  if (!port) reap();
  ASSERT_TRUE(port) << "the server did not start";

  // Each connection sends a whole head at once: the reader's slow check is what holds them back.
  std::vector<int> flood;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(*port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (std::size_t i = 0; i < kFlood; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    flood.push_back(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
    if (!send_all(fd, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")) break;
  }
  EXPECT_EQ(flood.size(), kFlood) << "the flood's connections were not all made";

  const std::optional<int> failed_opens = read_value<int>(report[0]);
  for (int fd : flood) ::close(fd);
  ::close(report[0]);
  int status = 0;
  if (!failed_opens) ::kill(child, SIGKILL);
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(failed_opens) << "the server's process did not report";
  EXPECT_EQ(*failed_opens, 0) << "opening a file failed that often while the flood came";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace drawlark
