// The HTTP edge of both loopback servers (the headless host and the window host's media server),
// driven with raw requests over real sockets: every Range value reaches the media scheme as it was
// sent and gets the scheme's answer, after the key and Host checks; bodies over the limit are
// refused at once; deep nesting is refused; slow requests are cut off at their deadline.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/core.h"
#include "base/json_errors.h"
#include "commands/registry.h"
#include "host/headless_host.h"
#include "host/headless_server.h"
#include "host/http_server.h"
#include "host/loopback_media_server.h"
#include "host/media.h"
#include "support/core_fixture.h"

namespace drawlark {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Only a guard against a broken build hanging the suite; no test depends on how long anything takes.
constexpr int kSafetySeconds = 60;

// A parsed response. Headers are kept in arrival order, duplicates included.
struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Matching is case-insensitive, since header names are, and the first match wins. Absence gives
  // nullopt, which EXPECT_FALSE checks.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    return std::nullopt;
  }
};

// One raw connection: requests go out byte for byte as the test writes them.
class Raw {
 public:
  // A blocking IPv4 socket to loopback. The receive and send timeouts make a silent server fail
  // recv or send rather than hang. A failed connect leaves connected_ false, so send() returns
  // false.
  explicit Raw(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{kSafetySeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The class owns the descriptor, so copies are forbidden to keep it from being closed twice.
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  // send may write only part of the text, so the loop continues until all of it is gone.
  // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE.
  bool send(std::string_view text) {
    while (connected_ && !text.empty()) {
      ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return connected_;
  }
  // Whether bytes (or the end) have arrived, waiting at most `ms`.
  bool answer_waiting(int ms) {
    // Bytes already buffered count as an answer. poll also reports the end of the connection as
    // readable.
    if (!received_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  // One whole answer (head and a Content-Length body); nothing when the connection ends first.
  std::optional<Answer> answer() {
    // The loop reads until the blank line that ends the head. If the connection ends first, the
    // result is nullopt.
    std::size_t end;
    while ((end = received_.find("\r\n\r\n")) == std::string::npos)
      if (!receive()) return std::nullopt;
    Answer a;
    std::string_view head(received_.data(), end);
    auto line_end = head.find("\r\n");
    std::string_view status_line = head.substr(0, line_end);
    if (!status_line.starts_with("HTTP/1.1 ")) return std::nullopt;
    // The status is read from characters 9 to 11; for example, "HTTP/1.1 413 Payload Too Large"
    // gives 413.
    a.status = std::stoi(std::string(status_line.substr(9, 3)));
    head.remove_prefix(line_end == std::string_view::npos ? head.size() : line_end + 2);
    while (!head.empty()) {
      auto e = head.find("\r\n");
      std::string_view line = head.substr(0, e);
      head.remove_prefix(e == std::string_view::npos ? head.size() : e + 2);
      // Each line is split at its first colon. Leading spaces of the value are dropped and
      // trailing ones kept.
      auto colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      a.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    received_.erase(0, end + 4);
    // Without a Content-Length the body is empty, and chunked bodies are not read. Bytes past the
    // body stay in received_ for the next answer(), which lets pipelined answers be read one by
    // one.
    const std::size_t length = a.header("Content-Length") ? std::stoul(*a.header("Content-Length")) : 0;
    while (received_.size() < length)
      if (!receive()) return std::nullopt;
    a.body = received_.substr(0, length);
    received_.erase(0, length);
    return a;
  }
  // Whether the server closes the connection (after what was already read).
  bool closed_by_server() {
    // The loop drains until recv stops. eof_ is set only on an orderly close, so a receive timeout
    // returns false.
    while (receive()) {
    }
    return eof_;
  }

 private:
  // recv returning 0 marks the end of the connection. An error or a timeout returns false without
  // setting eof_.
  bool receive() {
    char buffer[64 * 1024];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n == 0) eof_ = true;
    if (n <= 0) return false;
    received_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string received_;
};

// Each call opens a new connection, which closes when raw leaves scope.
std::optional<Answer> round_trip(int port, const std::string& request) {
  Raw raw(port);
  if (!raw.send(request)) return std::nullopt;
  return raw.answer();
}

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// ---------------------------------------------------------------------------------------------
// Both servers over one core with one open session

constexpr std::string_view kHostKey = "edge-test-key";
// kClip names a clip folder under video-replacement, and kStoredVideo has the shape of a storage
// key.
constexpr std::string_view kClip = "3f2a9c1e-5b7d-4e8f-a1b2-c3d4e5f60718";
constexpr std::string_view kStoredVideo = "0123456789abcdef0123456789abcdef.mp4";

// Both servers share one core and one session. The clip is 300 bytes, the cover 4 bytes and the
// stored video 300 bytes, so each answer's size and bytes show which file and which part were
// sent.
class BothServers : public ::testing::Test {
 protected:
  BothServers() {
    WorkspaceSession s;
    s.storage_dir = dir_.path() / "storage";
    s.video_replacement_dir = dir_.path() / "video-replacement";
    s.user_id = Uuid::random_v4();
    // The session is created in the current generation. Both optionals are dereferenced, so setup
    // assumes both exist.
    session_ = *core_.state().create_session(*core_.state().current_generation(), s);
    // Byte i is 'a' + i % 26; for example, byte 27 is 'b', so a part's bytes show where it was
    // cut.
    for (int i = 0; i < 300; ++i) clip_bytes_.push_back(static_cast<char>('a' + i % 26));
    write_file(s.video_replacement_dir / std::string(kClip) / "result.mp4", clip_bytes_);
    write_file(s.video_replacement_dir / std::string(kClip) / "cover.jpg", "JPEG");
    write_file(s.storage_dir / std::string(kStoredVideo), std::string(300, 'k'));

    HeadlessOptions options;
    options.key = std::string(kHostKey);
    headless_ = std::make_unique<HeadlessServer>(core_, options);
    headless_->start();
    // The loopback server's handler calls serve_media over the same core, so both servers serve
    // the same files.
    loopback_ = std::make_unique<LoopbackMediaServer>(
        [this](const MediaRequest& request) { return serve_media(core_, request); }, loopback_key_);
    if (!loopback_->start()) ADD_FAILURE() << "the loopback media server did not start";
  }

  struct Server {
    const char* name;
    int port;
    std::string path_prefix;  // before "<session>_<name>"
    std::string key_header;   // the key, for the headless host
  };

  // The headless host takes its key in the X-Host-Key header. The loopback server takes its key as
  // the first path segment and needs no header.
  std::vector<Server> servers() const {
    return {
        {"headless host", headless_->port(), "/vexa-asset/", fmt::format("X-Host-Key: {}\r\n", kHostKey)},
        {"loopback media server", loopback_->port(), fmt::format("/{}/vexa-asset/", loopback_key_), ""},
    };
  }

  // A GET of one media name, with the given extra header lines.
  static std::string media_get(const Server& server, const std::string& path, const std::string& lines,
                               bool with_key = true, std::optional<std::string> host = std::nullopt) {
    return fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n{}{}Connection: close\r\n\r\n", path,
                       host.value_or(fmt::format("127.0.0.1:{}", server.port)), with_key ? server.key_header : "",
                       lines);
  }

  // dir_ is declared before core_, which is built from its path.
  testing::TempDir dir_;
  Core core_{dir_.path(), command_table()};
  std::string session_;
  std::string clip_bytes_;
  std::string loopback_key_ = LoopbackMediaServer::random_key();
  std::unique_ptr<HeadlessServer> headless_;
  std::unique_ptr<LoopbackMediaServer> loopback_;
};

// The same range values are sent to both servers: for the clip video, which honours ranges, for
// the storage key and the cover, which ignore them, and without the key or from a foreign Host,
// which must refuse before any range applies.
TEST_F(BothServers, EveryRangeValueGetsTheMediaSchemesAnswer) {
  struct Part {
    std::size_t first, last;
  };
  struct Case {
    std::string range_lines;   // header lines as sent
    std::optional<Part> clip;  // the clip video's answer: a part, or the whole file
    bool clip_found = true;    // false: 404 "not found"
  };
  const auto range = [](std::string value) { return "Range: " + value + "\r\n"; };
  // Taken as a part: leading '+', a suffix "-100" giving bytes 200 to 299, an open end, an end
  // past the file clamped to 299, outer spaces, and a lowercase header name. Malformed,
  // unsatisfiable, multiple or overflowing values give 404. Values with control or non-ASCII
  // bytes, an unrelated header, or no header give the whole file.
  const Case cases[] = {
      {range("bytes=0-99"), Part{0, 99}},
      {range("bytes=+1-+2"), Part{1, 2}},
      {range("bytes=-100"), Part{200, 299}},
      {range("bytes=250-"), Part{250, 299}},
      {range("bytes=290-100000"), Part{290, 299}},
      {range("  bytes=3-4  "), Part{3, 4}},
      {"range: bytes=5-6\r\n", Part{5, 6}},
      {range("bytes=5-4"), std::nullopt, false},
      {range("items=0-1"), std::nullopt, false},
      {range("BYTES=0-1"), std::nullopt, false},
      {range("bytes= "), std::nullopt, false},
      {range("bytes= 0-1"), std::nullopt, false},
      {range("bytes=\t0-1"), std::nullopt, false},
      {range("bytes=0-1,5-9"), std::nullopt, false},
      {range("bytes=0-1") + range("bytes=5-9"), std::nullopt, false},
      {range("bytes=300-"), std::nullopt, false},
      {range("bytes=-0"), std::nullopt, false},
      {range("bytes=-5-"), std::nullopt, false},
      {range("bytes=18446744073709551615-"), std::nullopt, false},
      {range("bytes=18446744073709551616-"), std::nullopt, false},
      {range("bytes=0-18446744073709551616"), std::nullopt, false},
      {range("bytes=-18446744073709551616"), std::nullopt, false},
      {range("bytes=99999999999999999999999999-"), std::nullopt, false},
      {range("bytes=%30-%31"), std::nullopt, false},
      {range(""), std::nullopt, false},
      {range("bytes=0-1\x01"), std::nullopt},
      {range("bytes=5-4\x7f"), std::nullopt},
      {range("bytes=0-1\r9"), std::nullopt},
      {range("bytes=0-1\xe5\x9b\xbe"), std::nullopt},
      {"X-Drawlark-Raw-Range: bytes=0-1\r\n", std::nullopt},
      {"", std::nullopt},
  };
  const std::string clip_path = session_ + "_" + std::string(kClip) + "_result.mp4";
  const std::string stored_path = session_ + "_" + std::string(kStoredVideo);
  const std::string cover_path = session_ + "_" + std::string(kClip) + "_cover.jpg";
  for (const Server& server : servers()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {:?}", server.name, c.range_lines));
      {
        SCOPED_TRACE("the clip's video");
        auto a = round_trip(server.port, media_get(server, server.path_prefix + clip_path, c.range_lines));
        ASSERT_TRUE(a);
        EXPECT_EQ(a->header("Cache-Control"), "no-store");
        EXPECT_EQ(a->header("Access-Control-Allow-Origin"), "*");
        if (!c.clip_found) {
          EXPECT_EQ(a->status, 404);
          EXPECT_EQ(a->body, "not found");
          EXPECT_FALSE(a->header("Content-Range"));
        } else if (c.clip) {
          EXPECT_EQ(a->status, 206);
          EXPECT_EQ(a->body, clip_bytes_.substr(c.clip->first, c.clip->last - c.clip->first + 1));
          EXPECT_EQ(a->header("Content-Range"), fmt::format("bytes {}-{}/300", c.clip->first, c.clip->last));
          EXPECT_EQ(a->header("Content-Length"), std::to_string(c.clip->last - c.clip->first + 1));
          EXPECT_EQ(a->header("Content-Type"), "video/mp4");
          EXPECT_EQ(a->header("Accept-Ranges"), "bytes");
          EXPECT_EQ(a->header("Access-Control-Expose-Headers"), "Content-Range, Accept-Ranges");
        } else {
          EXPECT_EQ(a->status, 200);
          EXPECT_EQ(a->body, clip_bytes_);
          EXPECT_EQ(a->header("Content-Type"), "video/mp4");
          EXPECT_EQ(a->header("Accept-Ranges"), "bytes");
          EXPECT_FALSE(a->header("Content-Range"));
          EXPECT_FALSE(a->header("Access-Control-Expose-Headers"));
        }
      }
      // Storage keys and covers take no ranges: whatever the value, the whole file.
      for (const auto& [path, bytes, type] : {std::tuple{stored_path, std::string(300, 'k'), "video/mp4"},
                                              std::tuple{cover_path, std::string("JPEG"), "image/jpeg"}}) {
        SCOPED_TRACE(path);
        auto a = round_trip(server.port, media_get(server, server.path_prefix + path, c.range_lines));
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 200);
        EXPECT_EQ(a->body, bytes);
        EXPECT_EQ(a->header("Content-Type"), type);
        EXPECT_EQ(a->header("Content-Length"), std::to_string(bytes.size()));
        EXPECT_EQ(a->header("Cache-Control"), "no-store");
        EXPECT_FALSE(a->header("Content-Range"));
      }
      {
        SCOPED_TRACE("without the key, or from another Host, the answer is 403 whatever the range");
        // The loopback server gets a wrong path key, "0000". The headless host simply gets no key
        // header.
        const std::string wrong_key_prefix = server.key_header.empty() ? "/0000/vexa-asset/" : server.path_prefix;
        const std::string requests[] = {
            media_get(server, wrong_key_prefix + clip_path, c.range_lines, false),
            media_get(server, server.path_prefix + clip_path, c.range_lines, true, "example.com"),
        };
        for (const std::string& request : requests) {
          auto a = round_trip(server.port, request);
          ASSERT_TRUE(a);
          // Both are refused with 403 before the range is considered, so no Content-Range appears.
          EXPECT_EQ(a->status, 403);
          EXPECT_THAT(a->body, HasSubstr("forbidden"));
          EXPECT_FALSE(a->header("Content-Range"));
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Bodies

class HeadlessEdge : public BothServers {
 protected:
  int port() const { return headless_->port(); }
  // The head carries the key and the JSON type. framing supplies the length or transfer lines, and
  // the head ends with the blank line.
  std::string post_head(const std::string& path, const std::string& framing) const {
    return fmt::format(
        "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Host-Key: {}\r\nContent-Type: application/json\r\n{}\r\n", path,
        port(), kHostKey, framing);
  }
  // The whole body is sent with its Content-Length and Connection: close.
  std::optional<Answer> post(const std::string& path, const std::string& body) {
    return round_trip(port(),
                      post_head(path, fmt::format("Content-Length: {}\r\nConnection: close\r\n", body.size())) + body);
  }
};

// For 100 MiB and for one byte over kMaxRequestBody, the 413 must come from the announced length
// while almost none of the body has been sent.
TEST_F(HeadlessEdge, ABodyOverTheLimitIsRefusedFromItsLengthBeforeItIsSent) {
  for (std::size_t length : {std::size_t{100} * 1024 * 1024, kMaxRequestBody + 1}) {
    SCOPED_TRACE(length);
    Raw raw(port());
    ASSERT_TRUE(raw.send(post_head("/invoke/ping", fmt::format("Content-Length: {}\r\n", length))));
    // The body is held back; a byte now and then keeps a server that waits for it from giving up.
    for (int i = 0; i < kSafetySeconds * 10 && !raw.answer_waiting(100); ++i) ASSERT_TRUE(raw.send("["));
    auto a = raw.answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 413);
    EXPECT_THAT(a->header("Content-Type").value_or(""), HasSubstr("text/plain"));
    EXPECT_THAT(a->body, HasSubstr("too large"));
    // The server both announces the close and performs it.
    EXPECT_EQ(a->header("Connection"), "close");
    EXPECT_TRUE(raw.closed_by_server());
  }
}

// The chunked framing announces no length, so the server can only refuse by counting what arrives.
TEST_F(HeadlessEdge, AChunkedBodyOverTheLimitIsRefused) {
  Raw raw(port());
  ASSERT_TRUE(raw.send(post_head("/invoke/ping", "Transfer-Encoding: chunked\r\n")));
  // The chunk's size line is hexadecimal: 65536 is written as "10000".
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 64 * 1024, std::string(64 * 1024, '['));
  std::size_t sent = 0;
  // The loop sends chunks until an answer is waiting or 4 chunks past the limit have gone out.
  while (!raw.answer_waiting(0) && sent < kMaxRequestBody + 4 * chunk.size()) {
    if (!raw.send(chunk)) break;
    sent += chunk.size();
  }
  ASSERT_TRUE(raw.answer_waiting(kSafetySeconds * 1000)) << "no answer after " << sent << " bytes";
  auto a = raw.answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 413);
  EXPECT_THAT(a->body, HasSubstr("too large"));
  // The refusal came only after close to the limit had arrived, not at the head.
  EXPECT_GT(sent, kMaxRequestBody - 2 * chunk.size());
}

TEST_F(HeadlessEdge, TheLargestLegitimateBodyFitsAndBodiesOfManySmallValuesAreRefused) {
  // A 10 MiB picture as the JSON list of its bytes, all of them 255: the longest such list, read
  // as bytes by the command that takes a picture; it reaches the command, which refuses the closed
  // workspace. Elsewhere the same list is ten million values, as is a body of empty objects or
  // lists: the host refuses to build them rather than take many times the body in memory.
  const auto list = [](std::string_view element, std::size_t count) {
    // The reserve covers each element plus its comma and the two brackets.
    std::string body = "[";
    body.reserve(count * (element.size() + 1) + 2);
    for (std::size_t i = 0; i < count; ++i) {
      if (i) body += ',';
      body += element;
    }
    return body + "]";
  };
  // 10 Mi values of "255" with commas make about 40 MiB.
  const std::string picture = list("255", std::size_t{10} * 1024 * 1024);
  struct Case {
    const char* command;
    std::string body;
    int status;
    const char* answer;
  };
  // Only upload_shot_image takes the list as bytes: it reaches the command and gets 422
  // "cancelled". For ping, the same list, or about 13 Mi empty objects or lists, or 4 Mi small
  // nested objects, get 413.
  const Case cases[] = {
      {"upload_shot_image", "{\"shotId\":\"s\",\"filename\":\"a.png\",\"bytes\":" + picture + "}", 422,
       "\"code\":\"cancelled\""},
      {"ping", "{\"image\":" + picture + "}", 413,
       "invalid args for command ping: the body holds too many values to read"},
      {"ping", "{\"x\":" + list("{}", 13 * 1024 * 1024) + "}", 413, "holds too many values"},
      {"ping", "{\"x\":" + list("[]", 13 * 1024 * 1024) + "}", 413, "holds too many values"},
      {"ping", "{\"x\":" + list("{\"a\":{}}", 4 * 1024 * 1024) + "}", 413, "holds too many values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    // Every body stays within the byte limit, so the 413 comes from the value count, not from the
    // size.
    ASSERT_LE(c.body.size(), kMaxRequestBody);
    auto a = post(std::string("/invoke/") + c.command, c.body);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status) << a->body.substr(0, 200);
    EXPECT_THAT(a->body, HasSubstr(c.answer));
  }
  // Smaller bodies of the same kind are read as before.
  auto small = post("/invoke/ping", "{\"x\":" + list("{}", 100000) + "}");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200) << small->body.substr(0, 200);
}

// kMaxJsonDepth brackets, which the message gives as 128, are taken with 204. One more level, or 1
// MiB of unclosed '[', gets 400 naming the depth.
TEST_F(HeadlessEdge, NestingPastTheBoundIsRefused) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto fits = post("/host/dialog", nested(kMaxJsonDepth));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 204);

  for (const std::string path : {"/host/dialog", "/invoke/ping"}) {
    SCOPED_TRACE(path);
    for (const std::string& body : {nested(kMaxJsonDepth + 1), std::string(1024 * 1024, '[')}) {
      auto a = post(path, body);
      ASSERT_TRUE(a);
      EXPECT_EQ(a->status, 400);
      EXPECT_THAT(a->body, HasSubstr("nests deeper than 128 levels"));
    }
  }
  // The object adds one level around kMaxJsonDepth - 1 lists, so the total is exactly
  // kMaxJsonDepth and is taken.
  auto object = post("/invoke/ping", "{\"a\":" + nested(kMaxJsonDepth - 1) + "}");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->status, 200) << object->body;
}

TEST_F(HeadlessEdge, ARequestWithoutLengthHasNoBodyAndTheConnectionGoesOn) {
  Raw raw(port());
  // No Content-Length: no body to wait for. Then two more requests on the same connection, sent at once.
  const std::string ping_without_length = fmt::format(
      "POST /invoke/ping HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Host-Key: {}\r\nContent-Type: application/json\r\n\r\n",
      port(), kHostKey);
  // Three requests go out in one send. Raw::answer keeps the bytes past each answer, so the three
  // answers are read in order from one stream.
  ASSERT_TRUE(raw.send(ping_without_length + post_head("/invoke/ping", "Content-Length: 2\r\n") + "{}" +
                       post_head("/host/dialog", "Content-Length: 4\r\n") + "null"));
  auto first = raw.answer();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  auto second = raw.answer();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  // The ping with no body and the ping with "{}" get the same answer.
  EXPECT_EQ(second->body, first->body);
  auto third = raw.answer();
  ASSERT_TRUE(third);
  // The dialog's answer "null" is taken with 204.
  EXPECT_EQ(third->status, 204);
}

// ---------------------------------------------------------------------------------------------
// The edge alone, with limits a test can wait for

class EdgeServer : public ::testing::Test {
 protected:
  EdgeServer() {
    server_.set_request_deadline(std::chrono::milliseconds(300));
    server_.set_body_limit(1000);
    server_.Get("/", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(request_range(req).value_or("<none>"), "text/plain");
    });
    server_.Post("/", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.body.size()), "text/plain");
    });
    // The server binds to a free loopback port, then listens on its own thread. The loop waits
    // until it is running, so no test connects before it listens.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() must come before join(), or join would wait on a listen that never ends.
  ~EdgeServer() override {
    server_.stop();
    thread_.join();
  }

  HttpServer server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(EdgeServer, RequestsSentOneAfterAnotherOnAKeptConnectionAreEachAnswered) {
  // Each request goes out only after the answer to the one before, as a browser's kept connection
  // sends them: the next head must be found however long the one before it was.
  Raw raw(port_);
  // Five: the most one connection carries.
  for (const std::string& padding :
       {std::string(3000, 'a'), std::string(10, 'b'), std::string(), std::string(500, 'c'), std::string(1, 'd')}) {
    // The paddings vary the head from about 50 bytes to over 3000, so a leftover from one request
    // would break the next.
    SCOPED_TRACE(padding.size());
    ASSERT_TRUE(raw.send("POST / HTTP/1.1\r\nHost: x\r\nX-Pad: " + padding + "\r\nContent-Length: 2\r\n\r\n{}"));
    auto a = raw.answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "2");
  }
}

TEST_F(EdgeServer, ARequestThatDoesNotArriveInTimeIsCutOff) {
  // The head is over 4000 bytes long, so sending it a byte at a time takes far longer than the
  // deadline.
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(4000, 'a') + "\r\n\r\n";
  {
    SCOPED_TRACE("half a head, then nothing");
    Raw raw(port_);
    // 20 bytes and then silence get 408 after the deadline, followed by a close.
    ASSERT_TRUE(raw.send(head.substr(0, 20)));
    auto a = raw.answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 408);
    EXPECT_TRUE(raw.closed_by_server());
  }
  {
    SCOPED_TRACE("a head sent a byte at a time, each soon after the last");
    Raw raw(port_);
    std::size_t sent = 0;
    while (sent < head.size() && !raw.answer_waiting(10) && raw.send(head.substr(sent, 1))) ++sent;
    auto a = raw.answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 408);
    EXPECT_LT(sent, head.size());
    EXPECT_TRUE(raw.closed_by_server());
  }
  {
    SCOPED_TRACE("a whole head, and half the body it announced");
    Raw raw(port_);
    // Only 5 of the 10 announced body bytes are sent.
    ASSERT_TRUE(raw.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345"));
    auto a = raw.answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 408);
    EXPECT_TRUE(raw.closed_by_server());
  }
}

TEST_F(EdgeServer, BodiesOverTheLimitAndBrokenFramingAreRefused) {
  struct Case {
    std::string request;
    int status;
  };
  // Exactly 1000 bytes pass and 1001 get 413. An overflowing, negative or doubled length gets 400.
  // A 1000-byte chunk, 0x3e8, gets 413. gzip gets 501, and chunked together with a length gets
  // 400. A folded line or a space before the colon gets 400. A header line of kMaxRequestHead
  // bytes gets 431.
  const Case cases[] = {
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'b'), 200},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n", 413},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + std::string(1000, 'c') +
           "\r\n0\r\n\r\n",
       413},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Folded: a\r\n b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nRange : bytes=0-1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(kMaxRequestHead, 'l') + "\r\n\r\n", 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 120));
    Raw raw(port_);
    ASSERT_TRUE(raw.send(c.request));
    auto a = raw.answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status) << a->body;
    // Every refusal is plain text with a body, and the server closes the connection.
    if (c.status != 200) {
      EXPECT_THAT(a->header("Content-Type").value_or(""), HasSubstr("text/plain"));
      EXPECT_FALSE(a->body.empty());
      EXPECT_TRUE(raw.closed_by_server());
    }
  }
}

// The header name matches in any case, and surrounding spaces and tabs are trimmed. The bytes in
// between, including control bytes, 0xff and a bare CR, arrive unchanged. Two Range lines are
// joined with ", ". X-Drawlark-Raw-Range sent by the client is never taken as the range, even when
// a Range follows it.
TEST_F(EdgeServer, TheRangeValueReachesTheHandlerAsSent) {
  struct Case {
    std::string lines;
    std::string seen;
  };
  const Case cases[] = {
      {"Range: bytes=%30-1\r\n", "bytes=%30-1"},
      {"RANGE:\tbytes=1-2 \t\r\n", "bytes=1-2"},
      {"Range: a\x01\x7f\xff\r\n", "a\x01\x7f\xff"},
      {"Range: x\ry\r\n", "x\ry"},
      {"Range: a\r\nRange: b\r\n", "a, b"},
      {"Range:\r\n", ""},
      {"X-Drawlark-Raw-Range: bytes=0-1\r\n", "<none>"},
      {"x-drawlark-raw-range: bytes=0-1\r\nRange: bytes=2-3\r\n", "bytes=2-3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    auto a = round_trip(port_, "GET / HTTP/1.1\r\nHost: x\r\n" + c.lines + "Connection: close\r\n\r\n");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, c.seen);
  }
}

}  // namespace
}  // namespace drawlark
