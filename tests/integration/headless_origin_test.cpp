// The headless host against other pages of this machine: commands and dialog answers are taken only
// from the host's own pages, as JSON, and a hostile file in a media folder holds up nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "app/core.h"
#include "host/headless_server.h"
#include "services/runtime/host_handle.h"
#include "support/core_fixture.h"
#include "support/program_process.h"

namespace drawlark {
namespace {

using ::testing::HasSubstr;
using testing::ProgramOptions;
using testing::ProgramProcess;
using ::testing::StartsWith;

// Only a guard against a hang stalling the suite; no test depends on how long anything takes.
constexpr int kSafetySeconds = 60;
// The key the server is built with; every request here carries it, as a cookie or as the
// X-Host-Key header, so any refusal comes from the origin and type checks rather than from a
// missing key.
constexpr const char* kKey = "origin-test-key";

// Each test gets a fresh core and a headless server over it. fixture_ is declared before server_,
// so the core exists when the server's constructor takes it, because members are built in
// declaration order.
class OwnPagesHost : public ::testing::Test {
 protected:
  // The server is started before the test body runs, and port() is only read after this point.
  OwnPagesHost() : server_(fixture_.core(), options()) { server_.start(); }

  // Only the key is set; every other option keeps its default.
  static HeadlessOptions options() {
    HeadlessOptions o;
    o.key = kKey;
    return o;
  }
  // The port as text is used both in URLs and in the name of the key cookie.
  std::string port() const { return std::to_string(server_.port()); }
  // A POST with exactly these headers (the Host one added) and the key cookie a browser would send.
  httplib::Result post(const std::string& path, const httplib::Headers& headers, const std::string& body) {
    httplib::Client client("http://127.0.0.1:" + port());
    client.set_read_timeout(kSafetySeconds, 0);
    httplib::Request req;
    req.method = "POST";
    req.path = path;
    req.headers = headers;
    // The cookie's name ends in the port, in the form the program's page sets through Set-Cookie
    // in the last test.
    req.headers.emplace("Cookie", "drawlark_key_" + port() + "=" + kKey);
    req.body = body;
    // The result is empty when no answer came, and callers report this through error().
    return client.send(req);
  }

  testing::CoreFixture fixture_;
  HeadlessServer server_;
};

// Each case is sent to two endpoints, a command and a dialog answer. Both must reach the same
// verdict: run and answered, or refused with nothing changed.
TEST_F(OwnPagesHost, CommandsAndDialogAnswersComeOnlyFromTheHostsOwnPagesAsJson) {
  const std::string own = "http://127.0.0.1:" + port();
  const std::string json = "application/json";
  // why labels the trace. taken says whether the host should act. with_body set to false sends an
  // empty body.
  struct Case {
    const char* why;
    httplib::Headers headers;
    bool taken;
    bool with_body = true;
  };
  const Case cases[] = {
      {"the page's own request", {{"Origin", own}, {"Content-Type", json}}, true},
      {"the page opened under localhost", {{"Origin", "http://localhost:" + port()}, {"Content-Type", json}}, true},
      {"a client that is no browser", {{"Content-Type", json}}, true},
      {"a browser that names no origin but says same-origin",
       {{"Sec-Fetch-Site", "same-origin"}, {"Content-Type", json}},
       true},
      {"a request the user made", {{"Sec-Fetch-Site", "none"}, {"Content-Type", json}}, true},
      {"JSON with a character set", {{"Origin", own}, {"Content-Type", "application/json; charset=utf-8"}}, true},
      {"the media type in capitals", {{"Origin", own}, {"Content-Type", "Application/JSON"}}, true},
      {"a page on another port sending text",
       {{"Origin", "http://127.0.0.1:9999"}, {"Content-Type", "text/plain"}},
       false},
      {"a page on another port sending JSON", {{"Origin", "http://127.0.0.1:9999"}, {"Content-Type", json}}, false},
      {"localhost on another port", {{"Origin", "http://localhost:9999"}, {"Content-Type", json}}, false},
      {"another scheme", {{"Origin", "https://127.0.0.1:" + port()}, {"Content-Type", json}}, false},
      {"an opaque origin", {{"Origin", "null"}, {"Content-Type", json}}, false},
      {"another host", {{"Origin", "http://evil.example"}, {"Content-Type", json}}, false},
      {"a host that only starts like ours", {{"Origin", own + ".evil.example"}, {"Content-Type", json}}, false},
      {"our origin and another one",
       {{"Origin", own}, {"Origin", "http://evil.example"}, {"Content-Type", json}},
       false},
      {"no origin, cross-site", {{"Sec-Fetch-Site", "cross-site"}, {"Content-Type", json}}, false},
      {"no origin, same-site", {{"Sec-Fetch-Site", "same-site"}, {"Content-Type", json}}, false},
      {"our origin sending text", {{"Origin", own}, {"Content-Type", "text/plain"}}, false},
      {"no origin sending text", {{"Content-Type", "text/plain;charset=UTF-8"}}, false},
      {"a form", {{"Origin", own}, {"Content-Type", "application/x-www-form-urlencoded"}}, false},
      {"a multipart form", {{"Origin", own}, {"Content-Type", "multipart/form-data; boundary=x"}}, false},
      {"a type that only starts like JSON", {{"Origin", own}, {"Content-Type", "application/jsonx"}}, false},
      {"two types", {{"Origin", own}, {"Content-Type", json}, {"Content-Type", "text/plain"}}, false},
      {"no type and no body", {{"Origin", own}}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    {
      SCOPED_TRACE("a command closing a session");
      // A new session is opened each round, so the count is 1 before the command and 0 only if the
      // command ran.
      const std::string session = fixture_.open_session(Uuid::random_v4());
      ASSERT_EQ(fixture_.core().state().session_count(), 1u);
      // The body names the session as JSON. When with_body is false the body is empty, which also
      // leaves the type out.
      auto res = post("/invoke/close_workspace", c.headers,
                      c.with_body ? R"({"sessionId":")" + session + R"("})" : std::string());
      ASSERT_TRUE(res) << httplib::to_string(res.error());
      if (c.taken) {
        EXPECT_EQ(res->status, 200) << res->body;
        EXPECT_EQ(fixture_.core().state().session_count(), 0u) << "the command ran";
      } else {
        // A refusal is a 403 in plain text starting with "forbidden: ", and the session stays
        // open.
        EXPECT_EQ(res->status, 403) << res->body;
        EXPECT_THAT(res->get_header_value("Content-Type"), StartsWith("text/plain"));
        EXPECT_THAT(res->body, StartsWith("forbidden: "));
        EXPECT_EQ(fixture_.core().state().session_count(), 1u) << "the command must not run";
      }
      // The next round asserts exactly one session after opening its own. This call therefore has
      // to leave no session open, including the one a refused command left behind.
      fixture_.core().on_page_load_started("main");
    }
    {
      SCOPED_TRACE("a dialog answer");
      // The body is a JSON string. If the host takes it, it waits for the next dialog.
      auto res = post("/host/dialog", c.headers, c.with_body ? R"("保存")" : std::string());
      ASSERT_TRUE(res) << httplib::to_string(res.error());
      // An answer that is taken gets 204 with no body.
      EXPECT_EQ(res->status, c.taken ? 204 : 403) << res->body;
      // The queued answer is the next dialog's; a refused one leaves the queue empty (cancel).
      EXPECT_EQ(fixture_.core().host().ask(MessageDialog{.title = "save?", .buttons = {"保存", "取消"}}),
                c.taken ? std::optional<std::string>("保存") : std::nullopt);
    }
  }
}

// A GET marked cross-site reaches the route's own answer rather than a 403.
TEST_F(OwnPagesHost, PagesAndMediaStillTakeRequestsWithoutAType) {
  // Only commands and dialog answers are bound to the pages' JSON requests.
  httplib::Client client("http://127.0.0.1:" + port());
  client.set_read_timeout(kSafetySeconds, 0);
  // The cookie authenticates the request. The cross-site marker is one that a POSTed command would
  // be refused for.
  client.set_default_headers({{"Cookie", "drawlark_key_" + port() + "=" + kKey}, {"Sec-Fetch-Site", "cross-site"}});
  auto media = client.Get("/vexa-asset/x_y.png");
  ASSERT_TRUE(media);
  // The media lookup gives its own 404 "not found" for a name it does not hold, not a refusal.
  EXPECT_EQ(media->status, 404);
  EXPECT_EQ(media->body, "not found");
  auto by_get = client.Get("/invoke/ping");
  ASSERT_TRUE(by_get);
  // 405 comes from the method check, so the request got past the origin rule.
  EXPECT_EQ(by_get->status, 405);
}

// The test places a named pipe where a storage key would live. Opening a FIFO for reading blocks
// until a writer appears, so a server that opened it would hang. The request must instead get 404,
// and stopping the server must not wait on it.
TEST_F(OwnPagesHost, AFifoNamedLikeAStorageKeyIsNotFoundAndStopsNothing) {
  const std::string session = fixture_.open_session(Uuid::random_v4());
  // 32 hex digits and an extension, the shape of a storage key. The media path is
  // "<session>_<key>".
  const std::string key = "0123456789abcdef0123456789abcdef.png";
  const auto fifo = fixture_.core().state().data_dir() / "storage" / key;
  std::filesystem::create_directories(fifo.parent_path());
  // The FIFO is created with mode 0600, so only the owner can read and write it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // The request runs on its own thread, so the test can notice a hang and unblock it.
  auto answer = std::async(std::launch::async, [&] {
    httplib::Client client("http://127.0.0.1:" + port());
    // The client's timeout is longer than the wait below, so the test's wait gives up first.
    client.set_read_timeout(kSafetySeconds + 5, 0);
    client.set_default_headers({{"X-Host-Key", kKey}});
    auto res = client.Get("/vexa-asset/" + session + "_" + key);
    // Only the status and body leave the thread; nullopt means no answer arrived.
    return res ? std::optional<std::pair<int, std::string>>({res->status, res->body}) : std::nullopt;
  });
  // Opening the write end with O_NONBLOCK succeeds only while some reader has the FIFO open. Doing
  // so lets a blocked open in the server return.
  if (answer.wait_for(std::chrono::seconds(kSafetySeconds)) != std::future_status::ready) {
    ADD_FAILURE() << "the media request waits on the FIFO";
    int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // wakes the reader
    if (writer >= 0) ::close(writer);
  }
  // get() waits for the request thread to finish, whether it ended by itself or after the writer
  // opened.
  auto res = answer.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->first, 404);
  EXPECT_EQ(res->second, "not found");

  // Stopping does not wait on anything the request left behind.
  auto stopped = std::async(std::launch::async, [&] { server_.stop(); });
  // stop() runs on another thread so that a stop which hangs fails this check instead of the whole
  // suite.
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(kSafetySeconds)), std::future_status::ready);
}

// This runs the real program with a fake xdg-open placed first on PATH. The fake records URLs
// instead of opening them, so the test can see which requests led to an opener being started.
TEST(HeadlessProgramOrigin, AnotherPortsPageCannotOpenUrls) {
  testing::TempDir bin;
  const std::filesystem::path record = bin.path() / "opened.txt";
  {
    // Appends each URL it is given, one per line.
    std::ofstream script(bin.path() / "xdg-open");
    // The script appends its first argument to the record file, whose path is quoted in single
    // quotes.
    script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record.string() << "'\n";
  }
  // owner_all gives the owner read, write and execute, so the script can be run.
  std::filesystem::permissions(bin.path() / "xdg-open", std::filesystem::perms::owner_all);
  ProgramOptions options;
  // The temp folder comes first so its xdg-open is found. The system folders follow so that sh and
  // printf can still be found.
  options.env["PATH"] = bin.path().string() + ":/usr/bin:/bin";
  ProgramProcess program(options);

  // The browser holds the key cookie from the host's page.
  auto page = program.bare_client().Get("/?key=" + program.key());
  ASSERT_TRUE(page);
  const std::string set_cookie = page->get_header_value("Set-Cookie");
  // The name=value part is cut at the first ';' to drop the attributes. With no ';', find gives
  // npos and the whole value is kept.
  const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  ASSERT_THAT(cookie, HasSubstr(program.key()));

  const std::string hostile = "https://hostile.example/from-another-page";
  // A page on another port posts text/plain, a request a browser page can send without a
  // preflight. It must get 403.
  auto refused =
      program.bare_client().Post("/invoke/open_external", {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:9999"}},
                                 R"({"url":")" + hostile + R"("})", "text/plain");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403) << refused->body;

  const std::string own = "https://example.com/from-the-page";
  // The same command from the program's own origin, sent as JSON, is taken.
  auto taken = program.bare_client().Post("/invoke/open_external", {{"Cookie", cookie}, {"Origin", program.origin()}},
                                          R"({"url":")" + own + R"("})", "application/json");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->status, 200) << taken->body;
  // The opener runs on its own; wait for the page's URL (bounded only as a guard). Had the refused
  // request run, its opener would have started first.
  std::string text;
  // The loop polls up to kSafetySeconds*100 times at 10 ms each, so 60 s with the current value,
  // re-reading the whole file each time.
  for (int i = 0; i < kSafetySeconds * 100 && text.find(own) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(record);
    std::stringstream read;
    read << in.rdbuf();
    text = read.str();
  }
  // Equality rather than a substring match, so any extra line, such as the refused URL, fails the
  // test.
  EXPECT_EQ(text, own + "\n");
}

}  // namespace
}  // namespace drawlark
