// The loopback media server hands the media answer over byte for byte (the HTTP library must not cut
// a ranged body a second time) and refuses requests without the key or from a foreign Host.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <httplib.h>

#include "host/http_server.h"
#include "host/loopback_media_server.h"

namespace drawlark {
namespace {

// Starts a server on the loopback address with a fixed key. Its handler counts calls, records the
// last request and returns answer_, all under mutex_, because the handler runs on the server's
// threads while the test thread reads them. Each test sets answer_ before it sends a request.
class LoopbackMediaServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<LoopbackMediaServer>(
        [this](const MediaRequest& request) {
          std::lock_guard lock(mutex_);
          ++calls_;
          seen_ = request;
          return answer_;
        },
        std::string(kKey));
    // The client below is built from port() only once start has succeeded.
    ASSERT_TRUE(server_->start());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    client_->set_read_timeout(kRequestDeadline);  // the server's own limit on one request
  }

  httplib::Result get(const std::string& path, httplib::Headers headers = {}) { return client_->Get(path, headers); }
  // Media URLs take the form /<key>/vexa-asset/<name>. The handler only sees "/<name>", as
  // seen_.path shows in the range test.
  std::string media_path(const std::string& name) const { return fmt::format("/{}/vexa-asset/{}", kKey, name); }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // This key has 32 hex characters, while random_key produces 48. The server accepts the key it is
  // given.
  static constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
  std::mutex mutex_;
  int calls_ = 0;
  MediaRequest seen_;
  MediaResponse answer_;
  std::unique_ptr<LoopbackMediaServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(LoopbackMediaServerTest, BaseUrlNamesPortAndKey) {
  EXPECT_EQ(server_->base_url(), fmt::format("http://127.0.0.1:{}/{}/vexa-asset/", server_->port(), kKey));
}

TEST_F(LoopbackMediaServerTest, PassesTheRangeAndSendsAPartialAnswerUnchanged) {
  answer_.status = 206;
  answer_.body = "abc";
  answer_.headers = {{"Content-Type", "video/mp4"}, {"Content-Range", "bytes 5-7/100"}, {"Accept-Ranges", "bytes"}};
  // The Range header reaches the handler as its raw value, "bytes=5-7". The 206 answer comes back
  // with one Content-Range and a Content-Length of 3, which is the body's length and not the total
  // of 100.
  auto res = get(media_path("s1_clip.mp4"), {{"Range", "bytes=5-7"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 206);
  EXPECT_EQ(res->body, "abc");
  EXPECT_EQ(res->get_header_value_count("Content-Range"), 1u);
  EXPECT_EQ(res->get_header_value("Content-Range"), "bytes 5-7/100");
  EXPECT_EQ(res->get_header_value("Content-Type"), "video/mp4");
  EXPECT_EQ(res->get_header_value("Content-Length"), "3");
  ASSERT_TRUE(seen_.range);
  EXPECT_EQ(*seen_.range, "bytes=5-7");
  EXPECT_EQ(seen_.path, "/s1_clip.mp4");
}

TEST_F(LoopbackMediaServerTest, AWholeAnswerToARangedRequestIsNotCut) {
  answer_.status = 200;
  answer_.body = "0123456789";
  answer_.headers = {{"Content-Type", "image/png"}};
  // The handler ignores the range and answers 200 with all ten bytes. The server must pass them on
  // rather than cutting out bytes 2-3 itself.
  auto res = get(media_path("s1_a.png"), {{"Range", "bytes=2-3"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "0123456789");
  EXPECT_FALSE(res->has_header("Content-Range"));
}

TEST_F(LoopbackMediaServerTest, GivesTheMediaStatusAndHeaders) {
  answer_.status = 416;
  answer_.body = "";
  // The header claims 999 bytes over an empty body. The server may drop Content-Length or send it
  // once, but never with that value.
  answer_.headers = {{"Content-Type", "text/plain"}, {"Content-Range", "bytes */100"}, {"Content-Length", "999"}};
  auto res = get(media_path("s1_clip.mp4"), {{"Range", "bytes=200-"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 416);
  EXPECT_EQ(res->get_header_value("Content-Range"), "bytes */100");
  // The length is the body's, once, whatever the media answer claimed.
  EXPECT_EQ(res->get_header_value_count("Content-Length"), res->has_header("Content-Length") ? 1u : 0u);
  EXPECT_NE(res->get_header_value("Content-Length"), "999");
}

TEST_F(LoopbackMediaServerTest, DecodesTheNameAndLeavesTheQueryOut) {
  answer_.status = 404;
  answer_.body = "not found";
  // %20 decodes to a space and the percent escapes to raw UTF-8 bytes. The ?v=3 query is left out
  // of the path, and with no Range header seen_.range stays empty.
  auto res = get(media_path("s1_a%20b%E5%9B%BE.png?v=3"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "not found");
  EXPECT_EQ(seen_.path, "/s1_a b\xE5\x9B\xBE.png");
  EXPECT_FALSE(seen_.range);
}

TEST_F(LoopbackMediaServerTest, RefusesAWrongKey) {
  answer_.status = 200;
  answer_.body = "secret";
  // Each path has the key altered (one extra leading character, or one missing) or has no key at
  // all, and the bare "/" is included. All of them get 403 with some other body, and the handler
  // is never called.
  for (const std::string& path :
       {fmt::format("/x{}/vexa-asset/a.png", kKey), fmt::format("/{}/vexa-asset/a.png", kKey.substr(1)),
        std::string("/vexa-asset/a.png"), std::string("//vexa-asset/a.png"), std::string("/")}) {
    auto res = get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 403) << path;
    EXPECT_NE(res->body, "secret") << path;
  }
  EXPECT_EQ(calls(), 0);
}

TEST_F(LoopbackMediaServerTest, ChecksTheHostHeader) {
  answer_.status = 200;
  answer_.body = "ok";
  const auto port = server_->port();
  for (const std::string& host :
       {std::string("example.com"), fmt::format("evil.test:{}", port), fmt::format("127.0.0.1:{}", port + 1),
        std::string("127.0.0.1"), std::string("localhost")}) {
    auto res = get(media_path("a.png"), {{"Host", host}});
    ASSERT_TRUE(res) << host;
    EXPECT_EQ(res->status, 403) << host;
  }
  EXPECT_EQ(calls(), 0);
  for (const std::string& host : {fmt::format("127.0.0.1:{}", port), fmt::format("localhost:{}", port)}) {
    auto res = get(media_path("a.png"), {{"Host", host}});
    ASSERT_TRUE(res) << host;
    EXPECT_EQ(res->status, 200) << host;
    EXPECT_EQ(res->body, "ok") << host;
  }
}

TEST_F(LoopbackMediaServerTest, AnswersOnlyUnderTheMediaPath) {
  // A correct key with a segment other than vexa-asset gives 404 rather than 403, and the handler
  // is still not called.
  auto res = get(fmt::format("/{}/other/a.png", kKey));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(calls(), 0);
}

TEST(LoopbackMediaServerKey, IsFreshHexEachTime) {
  auto a = LoopbackMediaServer::random_key();
  auto b = LoopbackMediaServer::random_key();
  // Each key is 48 lowercase hex characters, and two calls give different keys.
  EXPECT_EQ(a.size(), 48u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace drawlark
