// The headless host: the real program over real HTTP on loopback, plus the HTTP server and its
// host handle run in-process where a test has to reach into the core (events, dialogs, sessions).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "app/core.h"
#include "host/assets.h"
#include "host/headless_events.h"
#include "host/headless_handle.h"
#include "host/headless_server.h"
#include "host/media.h"
#include "support/core_fixture.h"
#include "support/program_process.h"

namespace drawlark {
namespace {

using ::testing::HasSubstr;
using testing::ProgramOptions;
using testing::ProgramProcess;
using ::testing::StartsWith;

// Only a guard against a broken build hanging the suite; no test depends on how long anything takes.
constexpr int kSafetySeconds = 60;

// Returns the literal "<absent>" for a missing header, so a failed expectation shows that the
// header was not sent at all rather than that it was sent empty.
std::string header_of(const httplib::Response& res, const std::string& name) {
  return res.has_header(name) ? res.get_header_value(name) : std::string("<absent>");
}

// "name=value" of a Set-Cookie header.
std::string cookie_pair(const std::string& set_cookie) { return set_cookie.substr(0, set_cookie.find(';')); }

// Reads the cookie's name from the program itself instead of fixing it in the test. A page
// requested with the query key is the only request that hands the cookie out. Returns an empty
// string when the request fails, and the caller asserts it is non-empty.
std::string cookie_name(const ProgramProcess& program) {
  auto res = program.bare_client().Get("/?key=" + program.key());
  if (!res) return {};
  std::string pair = cookie_pair(res->get_header_value("Set-Cookie"));
  return pair.substr(0, pair.find('='));
}

// A raw connection to the program, for requests left open on purpose.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{kSafetySeconds, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // Closes only a descriptor that socket() actually returned; a failed socket() leaves fd_ at -1.
  ~RawConnection() {
    if (fd_ >= 0) close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool send_text(const std::string& text) {
    // MSG_NOSIGNAL makes a send to a peer that has already closed return an error instead of
    // raising SIGPIPE, which would kill the whole test process. A partial send counts as failure,
    // because only the full size compares equal.
    return connected_ && ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // Reads until `marker` has arrived; false when the connection ends first.
  bool read_until(const std::string& marker) {
    char buffer[1024];
    // received_ keeps everything read so far across calls, so a marker that arrived with an
    // earlier chunk is found without another recv. A timeout or a closed peer gives n <= 0 and
    // ends the wait with false.
    while (received_.find(marker) == std::string::npos) {
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
};

std::string events_request(int port, const std::string& key) {
  return "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Host-Key: " + key + "\r\n\r\n";
}

// ---------------------------------------------------------------------------------------------
// Start and stop

TEST(HeadlessProgram, PrintsOneServingLineWithItsPortAndKey) {
  // Each case runs a fresh program, so the key given through the environment and the randomly
  // generated key are both checked end to end.
  struct Case {
    const char* why;
    std::string key;  // DRAWLARK_HOST_KEY; empty: unset
  };
  const Case cases[] = {
      {"the variable gives the key", "given-key-0123"},
      {"without the variable the program makes a random one", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ProgramOptions options;
    options.key = c.key;
    ProgramProcess program(options);
    // regex_match needs the whole line to match, so trailing text fails the test. The first group
    // is a port of 1 to 5 digits and the second is a key with no whitespace.
    const std::regex line(R"(serving http://127\.0\.0\.1:([0-9]{1,5})/\?key=([^\s]+))");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(program.serving_line(), m, line)) << program.serving_line();
    EXPECT_EQ(std::stoi(m[1]), program.port());
    if (c.key.empty()) {
      EXPECT_GE(program.key().size(), 32u) << "a short random key is guessable";
    } else {
      EXPECT_EQ(program.key(), c.key);
    }
    // A ping sent with the parsed key proves the printed key is the one the server actually
    // checks.
    auto res = program.client().Post("/invoke/ping", "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(program.stop(), 0);
    EXPECT_EQ(program.stdout_text(), "") << "the serving line must be the only output";
  }
}

// Both programs run at the same time with the key variable unset, so each one generates its own
// key.
TEST(HeadlessProgram, TwoRunsWithoutAGivenKeyGetDifferentKeys) {
  ProgramOptions options;
  options.key = "";
  ProgramProcess first(options);
  ProgramProcess second(options);
  EXPECT_NE(first.key(), second.key());
}

TEST(HeadlessProgram, ServesOnTheRequestedPort) {
  // The probe's scope ends before the real run, so its port has been released when it is requested
  // again.
  int free_port = 0;
  {
    ProgramProcess probe;  // a port the system just handed out, free again once it stops
    free_port = probe.port();
  }
  ProgramOptions options;
  options.port = std::to_string(free_port);
  ProgramProcess program(options);
  EXPECT_EQ(program.port(), free_port);
}

TEST(HeadlessProgram, StopSignalsEndTheRunWithStatusZero) {
  // strsignal puts the signal's name into any failure message, which tells the two iterations
  // apart.
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    ProgramOptions options;
    options.expect_clean_exit = false;  // checked here
    ProgramProcess program(options);
    EXPECT_EQ(program.stop(signal), 0) << program.stderr_text();
  }
}

// ---------------------------------------------------------------------------------------------
// Host header and key

TEST(HeadlessProgram, RefusesRequestsWithoutTheKeyOrFromAnotherHost) {
  ProgramProcess program;
  const std::string port = std::to_string(program.port());
  const std::string key = program.key();
  // The cookie name is learned before the table is built, because two of the cases need it.
  const std::string cookie = cookie_name(program);
  ASSERT_FALSE(cookie.empty());

  struct Case {
    const char* why;
    std::string method;
    std::string path;
    httplib::Headers headers;
    int status;
  };
  const Case cases[] = {
      {"no key", "POST", "/invoke/ping", {}, 403},
      {"wrong key", "POST", "/invoke/ping", {{"X-Host-Key", "wrong"}}, 403},
      {"a prefix of the key", "POST", "/invoke/ping", {{"X-Host-Key", key.substr(0, key.size() - 1)}}, 403},
      {"the key and more", "POST", "/invoke/ping", {{"X-Host-Key", key + "x"}}, 403},
      {"empty key", "POST", "/invoke/ping", {{"X-Host-Key", ""}}, 403},
      {"key header", "POST", "/invoke/ping", {{"X-Host-Key", key}}, 200},
      {"key cookie", "POST", "/invoke/ping", {{"Cookie", "other=1; " + cookie + "=" + key}}, 200},
      {"wrong key in the cookie", "POST", "/invoke/ping", {{"Cookie", cookie + "=wrong"}}, 403},
      {"key under another cookie name", "POST", "/invoke/ping", {{"Cookie", "key=" + key}}, 403},
      {"query key on a command", "POST", "/invoke/ping?key=" + key, {}, 403},
      {"query key on media", "GET", "/vexa-asset/x_y.png?key=" + key, {}, 403},
      {"query key on events", "GET", "/events?key=" + key, {}, 403},
      {"query key on a page", "GET", "/?key=" + key, {}, 200},
      {"wrong query key on a page", "GET", "/?key=wrong", {}, 403},
      {"a page without any key", "GET", "/", {}, 403},
      {"the script of the host without a key", "GET", "/host-config.js", {}, 403},
      {"another host name", "POST", "/invoke/ping", {{"X-Host-Key", key}, {"Host", "evil.example:" + port}}, 403},
      {"another port",
       "POST",
       "/invoke/ping",
       {{"X-Host-Key", key}, {"Host", "127.0.0.1:" + std::to_string(program.port() == 1 ? 2 : program.port() - 1)}},
       403},
      {"no port", "POST", "/invoke/ping", {{"X-Host-Key", key}, {"Host", "127.0.0.1"}}, 403},
      {"a name that only starts like ours",
       "POST",
       "/invoke/ping",
       {{"X-Host-Key", key}, {"Host", "127.0.0.1:" + port + ".evil.example"}},
       403},
      {"localhost", "POST", "/invoke/ping", {{"X-Host-Key", key}, {"Host", "localhost:" + port}}, 200},
      {"a page for another host even with the query key",
       "GET",
       "/?key=" + key,
       {{"Host", "evil.example:" + port}},
       403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // bare_client sends no key of its own, as the "no key" case needs in order to get 403. Each
    // case therefore carries exactly the credentials listed in its headers or path.
    httplib::Client client = program.bare_client();
    auto res =
        c.method == "GET" ? client.Get(c.path, c.headers) : client.Post(c.path, c.headers, "{}", "application/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status) << res->body;
    // Every refusal is plain text, whatever path or method was refused.
    if (c.status == 403) {
      EXPECT_THAT(header_of(*res, "Content-Type"), StartsWith("text/plain"));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Commands

TEST(HeadlessProgram, AnswersCommandsWithTheirStatusAndBody) {
  ProgramProcess program;
  // These are compared with EXPECT_EQ, so the charset parameter has to match exactly as well.
  constexpr const char* kJson = "application/json; charset=utf-8";
  constexpr const char* kText = "text/plain; charset=utf-8";
  // What a browser offers: a command's answer on the loopback is sent as it is all the same.
  const httplib::Headers browser = {{"Accept-Encoding", "gzip, deflate, br, zstd"}};
  struct Case {
    const char* why;
    std::string path;
    std::string body;
    int status;
    std::string content_type;
    std::vector<std::string> body_has;  // each must appear
    std::string exact_body = {};        // when set, the whole raw body
  };
  // The name is percent-decoded before lookup, so "%70%69ng" reaches ping. An unknown name gives
  // 404 even when the body is malformed, so lookup comes before body parsing. Argument errors are
  // 400 plain text that names the command. An error from the command itself comes back as 422 with
  // a JSON object.
  const Case cases[] = {
      {"a command answered at once", "/invoke/ping", "{}", 200, kJson, {}, "\"pong\""},
      {"the name is percent-decoded", "/invoke/%70%69ng", "{}", 200, kJson, {}, "\"pong\""},
      {"an empty body is no arguments", "/invoke/ping", "", 200, kJson, {}, "\"pong\""},
      {"unknown command", "/invoke/no_such_command", "{}", 404, kText, {"no_such_command"}},
      {"unknown beats a malformed body", "/invoke/no_such_command", "{", 404, kText, {"no_such_command"}},
      {"a missing argument names key and command",
       "/invoke/get_project",
       "{}",
       400,
       kText,
       {"projectId", "get_project"}},
      {"a wrongly typed argument", "/invoke/get_project", R"({"projectId": 7})", 400, kText, {"get_project"}},
      {"the guard without a session: the error object, message first",
       "/invoke/list_projects",
       "{}",
       422,
       kJson,
       {},
       R"({"message":"本地工作区已关闭","code":"cancelled"})"},
      {"arguments that are no object", "/invoke/ping", "[1]", 400, kText, {"ping", "JSON object"}},
      {"a string is no object", "/invoke/ping", "\"x\"", 400, kText, {"JSON object"}},
      {"a body that is no JSON", "/invoke/ping", "{", 400, kText, {"ping", "not valid JSON"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The browser-like Accept-Encoding is sent on every case, so the check on Content-Encoding
    // below is meaningful.
    auto res = program.client().Post(c.path, browser, c.body, "application/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status) << res->body;
    EXPECT_EQ(header_of(*res, "Content-Type"), c.content_type);
    // The check on Content-Encoding is made only for JSON answers, the ones a command returns.
    if (c.content_type == kJson) {
      EXPECT_FALSE(res->has_header("Content-Encoding")) << "an answer is never compressed";
    }
    for (const std::string& part : c.body_has) EXPECT_THAT(res->body, HasSubstr(part));
    // An empty exact_body means it is not checked, so an expected empty body cannot be expressed
    // through this field.
    if (!c.exact_body.empty()) {
      EXPECT_EQ(res->body, c.exact_body);
    }
  }
}

TEST(HeadlessProgram, OnlyTakesTheMethodsOfEachPath) {
  ProgramProcess program;
  struct Case {
    const char* why;
    std::string method;
    std::string path;
    int status;
  };
  // A known path asked with a method it does not take gives 405. A path that does not exist gives
  // 404, even under /host.
  const Case cases[] = {
      {"a command by GET", "GET", "/invoke/ping", 405},
      {"a dialog answer by GET", "GET", "/host/dialog", 405},
      {"PUT", "PUT", "/invoke/ping", 405},
      {"DELETE", "DELETE", "/", 405},
      {"POST elsewhere", "POST", "/elsewhere", 404},
      {"another host path", "GET", "/host/other", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    httplib::Client client = program.client();
    // Picks the client call from the method string; any method other than GET, PUT or POST falls
    // through to DELETE.
    httplib::Result res = c.method == "GET"    ? client.Get(c.path)
                          : c.method == "PUT"  ? client.Put(c.path, "{}", "application/json")
                          : c.method == "POST" ? client.Post(c.path, "{}", "application/json")
                                               : client.Delete(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_THAT(header_of(*res, "Content-Type"), StartsWith("text/plain"));
    // Every refusal carries a non-empty plain-text reason.
    EXPECT_FALSE(res->body.empty());
  }
}

TEST(HeadlessProgram, OpenRequestsDoNotHoldUpOthers) {
  ProgramProcess program;
  // Event streams never end and stalled bodies wait for bytes: each holds one server thread.
  // More than any fixed pool the server library would make on this machine.
  const int streams = static_cast<int>(std::max(20u, 2 * std::thread::hardware_concurrency()));
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < streams; ++i) {
    auto stream = std::make_unique<RawConnection>(program.port());
    ASSERT_TRUE(stream->send_text(events_request(program.port(), program.key())));
    // ": connected" is the first thing a stream sends. Waiting for it proves the server is already
    // serving this stream before the next one opens.
    ASSERT_TRUE(stream->read_until(": connected")) << "stream " << i << " got: " << stream->received();
    EXPECT_THAT(stream->received(), StartsWith("HTTP/1.1 200"));
    held.push_back(std::move(stream));
  }
  for (int i = 0; i < 4; ++i) {
    auto stalled = std::make_unique<RawConnection>(program.port());
    // Content-Length claims 100 bytes but only "{" is sent, so the server waits for the other 99
    // bytes on this connection.
    ASSERT_TRUE(stalled->send_text("POST /invoke/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(program.port()) +
                                   "\r\nX-Host-Key: " + program.key() +
                                   "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{"));
    held.push_back(std::move(stalled));
  }
  // A fresh connection's ping must still be answered while every stream and stalled request stays
  // open.
  httplib::Client client = program.client();
  client.set_read_timeout(kSafetySeconds, 0);
  auto res = client.Post("/invoke/ping", "{}", "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "\"pong\"");
  // Stopping ends the open streams: the program still exits cleanly.
  held.erase(held.begin() + streams, held.end());
  EXPECT_EQ(program.stop(), 0) << program.stderr_text();
}

// ---------------------------------------------------------------------------------------------
// Pages, the host's script, media, events, dialogs over the program

TEST(HeadlessProgram, APageWithTheKeySetsTheCookieAndThePolicy) {
  ProgramProcess program;
  // Offered every encoding as a browser does, the page is still sent as it is.
  auto res = program.bare_client().Get("/?key=" + program.key(), {{"Accept-Encoding", "gzip, deflate, br, zstd"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_THAT(header_of(*res, "Content-Type"), StartsWith("text/html"));
  EXPECT_FALSE(res->has_header("Content-Encoding"));
  EXPECT_THAT(res->body, HasSubstr("<html"));
  const std::string set_cookie = header_of(*res, "Set-Cookie");
  // The cookie's value is the key itself, which is why the "key cookie" case above authenticates.
  EXPECT_THAT(cookie_pair(set_cookie), ::testing::EndsWith("=" + program.key()));
  for (const char* attribute : {"HttpOnly", "SameSite=Strict", "Path=/"}) EXPECT_THAT(set_cookie, HasSubstr(attribute));
  EXPECT_THAT(header_of(*res, "Content-Security-Policy"), HasSubstr("script-src 'self'"));
  EXPECT_EQ(header_of(*res, "X-Content-Type-Options"), "nosniff");

  // The cookie alone then opens the rest.
  auto with_cookie = program.bare_client().Get("/host-config.js", {{"Cookie", cookie_pair(set_cookie)}});
  ASSERT_TRUE(with_cookie);
  EXPECT_EQ(with_cookie->status, 200);

  // A page requested by the header key alone sets no cookie: only ?key hands it out.
  auto by_header = program.client().Get("/");
  ASSERT_TRUE(by_header);
  EXPECT_EQ(by_header->status, 200);
  EXPECT_FALSE(by_header->has_header("Set-Cookie"));
}

// The script tells the pages which host they run under and where media is served. An empty
// videoBase is checked as exactly that.
TEST(HeadlessProgram, ServesTheHostScript) {
  ProgramProcess program;
  auto res = program.client().Get("/host-config.js");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_THAT(header_of(*res, "Content-Type"), StartsWith("text/javascript"));
  EXPECT_THAT(res->body, HasSubstr(R"("kind":"headless")"));
  EXPECT_THAT(res->body, HasSubstr(R"("mediaBase":"/vexa-asset/")"));
  EXPECT_THAT(res->body, HasSubstr(R"("videoBase":"")"));
}

// The expected answer comes from calling serve_media directly on an in-process fixture core. The
// HTTP layer must then pass status, body and every header through unchanged.
TEST(HeadlessProgram, MediaAnswersAreTheSchemesExactly) {
  ProgramProcess program;
  testing::CoreFixture fixture;
  struct Case {
    const char* why;
    std::string url_path;
    std::string media_path;
    std::optional<std::string> range;
  };
  const Case cases[] = {
      {"a plain request", "/vexa-asset/00000000-0000-0000-0000-000000000000_a.png",
       "/00000000-0000-0000-0000-000000000000_a.png", std::nullopt},
      {"the server must not cut the body to the range itself", "/vexa-asset/s_b.mp4", "/s_b.mp4", "bytes=0-3"},
      {"the path is percent-decoded", "/vexa-asset/s_%E5%9B%BE.png", "/s_图.png", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    MediaResponse expected = serve_media(fixture.core(), MediaRequest{c.media_path, c.range});
    httplib::Headers headers;
    // A Range header is sent only for the case that has one, so the other cases test plain
    // requests.
    if (c.range) headers.emplace("Range", *c.range);
    auto res = program.client().Get(c.url_path, headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, expected.status);
    EXPECT_EQ(res->body, expected.body);
    for (const auto& [name, value] : expected.headers) EXPECT_EQ(header_of(*res, name), value) << name;
    // Content-Range is asserted absent unless serve_media itself produced one, so the HTTP server
    // must not add its own range handling.
    if (!std::any_of(expected.headers.begin(), expected.headers.end(),
                     [](const auto& h) { return h.first == "Content-Range"; })) {
      EXPECT_FALSE(res->has_header("Content-Range"));
    }
  }
}

// The received head holds the status line and headers up to the first comment. A stream with no
// fixed length is sent chunked.
TEST(HeadlessProgram, OpensAnEventStream) {
  ProgramProcess program;
  RawConnection stream(program.port());
  ASSERT_TRUE(stream.send_text(events_request(program.port(), program.key())));
  ASSERT_TRUE(stream.read_until(": connected"));
  const std::string& head = stream.received();
  EXPECT_THAT(head, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(head, HasSubstr("Content-Type: text/event-stream"));
  EXPECT_THAT(head, HasSubstr("Transfer-Encoding: chunked"));
}

TEST(HeadlessProgram, TakesDialogAnswers) {
  ProgramProcess program;
  struct Case {
    const char* why;
    std::string body;
    int status;
  };
  // Any JSON value is taken with 204, including null and a bare string. Only text that is not JSON
  // gets 400.
  const Case cases[] = {
      {"a list of paths", R"(["/tmp/a.png"])", 204},
      {"a button label", R"("确定")", 204},
      {"a cancelled dialog", "null", 204},
      {"no JSON", "[", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto res = program.client().Post("/host/dialog", c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
  }
}

TEST(HeadlessProgram, OpensUrlsWithTheDesktopOpener) {
  testing::TempDir bin;
  const std::filesystem::path record = bin.path() / "opened.txt";
  // Writes its arguments, one per line, then renames the file into place so it appears whole; then
  // runs `then`.
  const auto write_opener = [&](std::string_view then) {
    std::ofstream script(bin.path() / "xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << record.string() << ".part'\nmv '" << record.string()
           << ".part' '" << record.string() << "'\n"
           << then;
  };
  write_opener("");
  // owner_all makes the script executable, which the program needs in order to run it from PATH.
  std::filesystem::permissions(bin.path() / "xdg-open", std::filesystem::perms::owner_all);
  testing::TempDir empty_bin;

  // The URL holds $( ), & and ;. If it passed through a shell, it would be split or would run
  // touch, and the record would not be exactly one argument.
  const std::string url = "https://example.com/a?b=1&c=$(touch%20x);d";
  ProgramOptions with_opener;
  // The fake opener's folder comes first on PATH, so it is found before any real xdg-open.
  with_opener.env["PATH"] = bin.path().string() + ":/usr/bin:/bin";
  // Asks the program to open the URL; the opener runs on its own: waits for its record (bounded
  // only as a guard).
  const auto open_url = [&](ProgramProcess& program) {
    auto res = program.client().Post("/invoke/open_external", OJson{{"url", url}}.dump(), "application/json");
    // Polls every 10 ms for at most kSafetySeconds * 100 tries, which is 60 seconds, because the
    // opener runs apart from the command's answer.
    for (int i = 0; i < kSafetySeconds * 100 && !std::filesystem::exists(record); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return res;
  };
  {
    SCOPED_TRACE("the opener gets the URL as one argument, through no shell");
    ProgramProcess program(with_opener);
    auto res = open_url(program);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->body, "null");
    std::ifstream in(record);
    std::stringstream text;
    text << in.rdbuf();
    // "1" on the first line is the argument count: the URL arrived as one argument.
    EXPECT_EQ(text.str(), "1\n" + url + "\n");
  }
  {
    SCOPED_TRACE("an opener still running when the program stops ends with it; the program exits cleanly");
    // Removes the old record so the wait in open_url sees only this run's opener.
    std::filesystem::remove(record);
    // exec sleep 600 keeps the opener process alive after it has written its record, so it is
    // still running when stop() is called.
    write_opener("exec sleep 600\n");
    ProgramProcess program(with_opener);
    auto res = open_url(program);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    // The record's presence proves the opener had started before the program is stopped.
    ASSERT_TRUE(std::filesystem::exists(record));
    EXPECT_EQ(program.stop(), 0) << program.stderr_text();
  }
  {
    SCOPED_TRACE("no opener on the PATH is the command's error");
    ProgramOptions options;
    // PATH holds only an empty folder, so no xdg-open can be found.
    options.env["PATH"] = empty_bin.path().string();
    ProgramProcess program(options);
    auto res = program.client().Post("/invoke/open_external", OJson{{"url", url}}.dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422);
    EXPECT_THAT(res->body, HasSubstr("xdg-open"));
    EXPECT_THAT(res->body, HasSubstr(R"("code":"error")"));
  }
}

// ---------------------------------------------------------------------------------------------
// In-process: the server on a core the test can reach into

class InProcessHost : public ::testing::Test {
 protected:
  // fixture_ is declared before server_, so the core exists before the server is built on it and
  // outlives the server on destruction. The server is started here, so every test begins with it
  // listening.
  InProcessHost() : server_(fixture_.core(), options()) { server_.start(); }

  static HeadlessOptions options() {
    HeadlessOptions o;
    o.key = "in-process-key";
    return o;
  }
  // Each call returns a new client that already carries the key header and the safety read
  // timeout.
  httplib::Client client() {
    httplib::Client c("http://127.0.0.1:" + std::to_string(server_.port()));
    c.set_default_headers({{"X-Host-Key", "in-process-key"}});
    c.set_read_timeout(kSafetySeconds, 0);
    return c;
  }

  testing::CoreFixture fixture_;
  HeadlessServer server_;
};

// Reads /events on a thread of its own until the server ends the stream or the test stops it.
class EventReader {
 public:
  // The receiving callback appends each chunk under the lock and wakes waiters; returning true
  // keeps the request reading. When Get returns, because the server ended the stream or stop()
  // cancelled it, ended_ is set so that waiters stop waiting.
  explicit EventReader(httplib::Client client) : client_(std::move(client)) {
    thread_ = std::thread([this] {
      auto res = client_.Get("/events", [this](const char* data, std::size_t size) {
        std::lock_guard lock(mutex_);
        text_.append(data, size);
        changed_.notify_all();
        return true;
      });
      std::lock_guard lock(mutex_);
      ended_ = true;
      changed_.notify_all();
    });
  }
  ~EventReader() {
    // stop() cancels the request that is still open, so join() does not wait on a stream that
    // never ends.
    client_.stop();
    thread_.join();
  }
  // Waits until the text received holds `part`; false when the stream ends first.
  bool wait_for(const std::string& part) {
    std::unique_lock lock(mutex_);
    // The predicate also wakes on ended_, so an ended stream returns at once instead of after the
    // full timeout. The final find then decides the result.
    changed_.wait_for(lock, std::chrono::seconds(kSafetySeconds),
                      [&] { return text_.find(part) != std::string::npos || ended_; });
    return text_.find(part) != std::string::npos;
  }
  bool wait_for_end() {
    std::unique_lock lock(mutex_);
    // Returns false when the stream has not ended within kSafetySeconds.
    return changed_.wait_for(lock, std::chrono::seconds(kSafetySeconds), [&] { return ended_; });
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  httplib::Client client_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  bool ended_ = false;
  std::thread thread_;
};

TEST_F(InProcessHost, EveryOpenStreamGetsEveryEventInOrder) {
  EventReader first(client());
  EventReader second(client());
  // Both readers must be subscribed before anything is emitted. An event emitted earlier would not
  // reach a stream that was not yet open.
  ASSERT_TRUE(first.wait_for(": connected\n\n"));
  ASSERT_TRUE(second.wait_for(": connected\n\n"));

  fixture_.core().host().emit("job-progress", OJson{{"jobId", "j1"}, {"progress", 10}});
  // The line feed inside the JSON string is escaped as \n by the serializer, so the event still
  // fits on one data line.
  fixture_.core().host().emit("job-progress", OJson{{"jobId", "j1"}, {"note", "两行\n文字"}});
  fixture_.core().host().emit("job-finished", OJson{{"jobId", "j1"}});

  const std::string expected =
      "event: job-progress\ndata: {\"jobId\":\"j1\",\"progress\":10}\n\n"
      "event: job-progress\ndata: {\"jobId\":\"j1\",\"note\":\"两行\\n文字\"}\n\n"
      "event: job-finished\ndata: {\"jobId\":\"j1\"}\n\n";
  for (EventReader* reader : {&first, &second}) {
    // Waits for the last event first, then for the whole expected text, so a slow delivery is not
    // read as a mismatch.
    ASSERT_TRUE(reader->wait_for("event: job-finished"));
    ASSERT_TRUE(reader->wait_for(expected)) << reader->text();
    // Exact equality means the connected comment comes first and nothing arrives between or after
    // the three events.
    EXPECT_EQ(reader->text(), ": connected\n\n" + expected);
  }
}

TEST_F(InProcessHost, StoppingEndsTheOpenStreams) {
  EventReader reader(client());
  ASSERT_TRUE(reader.wait_for(": connected"));
  fixture_.core().host().emit("last", OJson{{"n", 1}});
  server_.stop();
  EXPECT_TRUE(reader.wait_for_end());
  // The event emitted before stop() must arrive before the stream ends.
  EXPECT_THAT(reader.text(), HasSubstr("event: last\ndata: {\"n\":1}\n\n"))
      << "events published before the stop are still delivered";
}

TEST_F(InProcessHost, OnlyHtmlPagesClearTheSessions) {
  std::string asset_path;
  // Picks the first asset whose content type is not HTML, so the table's own files supply a
  // non-page path without naming one.
  for (const assets::Entry& entry : assets::entries()) {
    auto body = assets::read(entry.path);
    if (body && !assets::content_type_for(entry.path, *body).starts_with("text/html")) {
      asset_path = std::string(entry.path);
      break;
    }
  }
  ASSERT_FALSE(asset_path.empty()) << "the asset table has no file other than pages";

  struct Case {
    const char* why;
    std::string path;
    bool clears;
  };
  const Case cases[] = {
      {"the main page", "/", true},
      {"the main page with the key", "/?key=in-process-key", true},
      {"a route of the front end", "/projects", true},
      {"a file of the pages", asset_path, false},
      {"the host's script", "/host-config.js", false},
      {"a command", "/invoke/ping", false},
      {"media", "/vexa-asset/x_y.png", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case starts with exactly one session, so the count after the request shows whether that
    // request cleared it.
    fixture_.open_session(Uuid{});
    ASSERT_EQ(fixture_.core().state().session_count(), 1u);
    httplib::Client cl = client();
    // Paths under /invoke/ are posted because commands refuse GET; all others are fetched with
    // GET.
    auto res = c.path.starts_with("/invoke/") ? cl.Post(c.path, "{}", "application/json") : cl.Get(c.path);
    ASSERT_TRUE(res);
    // Only the page routes clear the session, including a front-end route such as /projects.
    // Static files, the host script, commands and media leave it open.
    EXPECT_EQ(fixture_.core().state().session_count(), c.clears ? 0u : 1u) << "status " << res->status;
    fixture_.core().on_page_load_started("main");
  }
}

TEST_F(InProcessHost, DialogsTakeQueuedAnswersInOrder) {
  // All five answers are queued first; the dialog calls below then take them one at a time, in
  // order.
  for (const char* body : {R"(["/tmp/a.png", "/tmp/b.png"])", R"("保存")", "null", R"("not a list")", "[1]"}) {
    auto res = client().Post("/host/dialog", body, "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 204);
  }
  HostHandle& host = fixture_.core().host();
  auto picked = host.pick_files(OpenFileDialog{.title = "images", .multiple = true});
  ASSERT_TRUE(picked);
  EXPECT_EQ(*picked, (std::vector<std::filesystem::path>{"/tmp/a.png", "/tmp/b.png"}));
  EXPECT_EQ(host.ask(MessageDialog{.title = "save?", .buttons = {"保存", "取消"}}), std::optional<std::string>("保存"));
  // "not a list" is taken by pick_files and gives nullopt. "[1]" is then taken by ask and gives
  // nullopt. So a mismatched answer is still used up, and the last two calls find the queue empty.
  EXPECT_EQ(host.pick_files(OpenFileDialog{}), std::nullopt) << "null cancels";
  EXPECT_EQ(host.pick_files(OpenFileDialog{}), std::nullopt) << "a label is no answer for an open-file dialog";
  EXPECT_EQ(host.ask(MessageDialog{}), std::nullopt) << "a list is no answer for a message dialog";
  EXPECT_EQ(host.ask(MessageDialog{}), std::nullopt) << "an empty queue cancels";
  EXPECT_EQ(host.pick_files(OpenFileDialog{}), std::nullopt) << "an empty queue cancels";
}

// ---------------------------------------------------------------------------------------------
// The host handle and the broadcaster alone

TEST(HeadlessHandle, SaveAsDialogsSaveIntoTheSaveFolder) {
  EventBroadcaster events;
  struct Case {
    const char* why;
    std::optional<std::filesystem::path> save_dir;
    std::string suggested;
    std::optional<std::filesystem::path> expected;
  };
  // Only the last part of the suggested name is kept inside the folder: "../../etc/passwd" becomes
  // /srv/out/passwd. An empty name, a name of only dots, or no folder all cancel the dialog.
  const Case cases[] = {
      {"the suggested name in the folder", "/srv/out", "漫画.png", "/srv/out/漫画.png"},
      {"without a folder the dialog is cancelled", std::nullopt, "a.png", std::nullopt},
      {"a name cannot climb out of the folder", "/srv/out", "../../etc/passwd", "/srv/out/passwd"},
      {"a name with folders keeps only its last part", "/srv/out", "a/b/c.zip", "/srv/out/c.zip"},
      {"no name is cancelled", "/srv/out", "", std::nullopt},
      {"a name of only dots is cancelled", "/srv/out", "..", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    HeadlessHandle handle(events, c.save_dir);
    EXPECT_EQ(handle.save_file(SaveFileDialog{.suggested_name = c.suggested}), c.expected);
  }
}

TEST(EventBroadcasterTest, WritesEachDataLineAsItsOwnField) {
  struct Case {
    const char* why;
    std::string data;
    std::string expected;
  };
  // Line feed, carriage return plus line feed, and a lone carriage return each start a new data
  // field. Empty data still gives one empty data field.
  const Case cases[] = {
      {"one line", R"({"a":1})", "event: e\ndata: {\"a\":1}\n\n"},
      {"a line feed", "a\nb", "event: e\ndata: a\ndata: b\n\n"},
      {"a carriage return and line feed", "a\r\nb", "event: e\ndata: a\ndata: b\n\n"},
      {"a lone carriage return", "a\rb", "event: e\ndata: a\ndata: b\n\n"},
      {"empty data", "", "event: e\ndata: \n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(sse_message("e", c.data), c.expected);
  }
}

TEST(EventBroadcasterTest, ClosingDeliversWhatIsPendingThenEnds) {
  EventBroadcaster events;
  auto subscription = events.subscribe();
  events.publish("a", "1");
  events.close();
  events.publish("b", "2");  // after the close: goes nowhere
  std::string message;
  // A zero timeout makes next return at once with whatever is pending. The message published
  // before close() is delivered, then Closed follows.
  ASSERT_EQ(subscription->next(message, std::chrono::milliseconds(0)), EventSubscription::Wait::Message);
  EXPECT_EQ(message, "event: a\ndata: 1\n\n");
  EXPECT_EQ(subscription->next(message, std::chrono::milliseconds(0)), EventSubscription::Wait::Closed);
  // A subscription made after close() reports Closed at once instead of staying idle.
  EXPECT_EQ(events.subscribe()->next(message, std::chrono::milliseconds(0)), EventSubscription::Wait::Closed)
      << "a stream opened during the stop must not wait forever";
}

TEST(EventBroadcasterTest, AStreamThatFallsBehindIsCutOffAndOthersGoOn) {
  // The fast subscriber reads each tick as it is published, while the slow one reads nothing.
  // After three publishes the slow one has ticks 0, 1 and 2 unread against the 2 given to the
  // constructor, and it is cut off.
  EventBroadcaster events(2);
  auto slow = events.subscribe();
  auto fast = events.subscribe();
  std::string message;
  for (int i = 0; i < 3; ++i) {
    events.publish("tick", std::to_string(i));
    ASSERT_EQ(fast->next(message, std::chrono::milliseconds(0)), EventSubscription::Wait::Message);
    EXPECT_EQ(message, sse_message("tick", std::to_string(i)));
  }
  EXPECT_EQ(slow->next(message, std::chrono::milliseconds(0)), EventSubscription::Wait::Closed);
  // The cut-off subscriber has been dropped, leaving only the fast one.
  EXPECT_EQ(events.subscriber_count(), 1u);
  // Idle means the stream is still open but has nothing pending: the fast subscriber already read
  // all three ticks.
  EXPECT_EQ(fast->next(message, std::chrono::milliseconds(0)), EventSubscription::Wait::Idle);
}

}  // namespace
}  // namespace drawlark
