// The cloud calls against a hostile service of our own on loopback: a 1 GiB answer (announced, and
// running until the connection closes), an answer that drips, and one that is no JSON. Each call
// fails with its own network or format error, reads no more than its bound, and a drip ends long
// before the call's whole time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "providers/cloud.h"
#include "providers/cloud_llm.h"
#include "providers/http_client.h"
#include "providers/image_generation.h"
#include "support/hostile_server.h"

namespace drawlark {
namespace {

using testing::HostileServer;
using namespace std::chrono_literals;

constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::string_view kToken = "hostile-token";
constexpr auto kLongTimeout = 60s;  // each call's whole exchange: longer than any row may take

// One cloud call against `base`: its error message, or "" when it succeeded.
struct Call {
  const char* name;
  std::function<std::string(const std::string& base)> run;
  std::string network_error;
  std::string format_error;
};

std::string message_of(const auto& result) { return result ? std::string() : result.error().message; }

std::vector<Call> calls() {
  return {
      {"the account check",
       [](const std::string& base) { return message_of(fetch_account(base, std::string(kToken), kLongTimeout)); },
       "暂时无法验证账号，请检查网络后重试", workspace_unavailable().message},
      {"an image generation",
       [](const std::string& base) {
         ImageRequest request;
         request.prompt = "a cat";
         return message_of(generate_cloud_image(kToken, request, ImageGenerationSettings{base, kLongTimeout, {}}));
       },
       std::string(kImageOperation.network_message), "生图服务未返回有效图片"},
      {"the split's chat request",
       [](const std::string& base) {
         return message_of(cloud_llm_chat(kToken, {{"user", "分镜"}}, {}, ChatSettings{base, kLongTimeout}));
       },
       std::string(kChatOperation.network_message), std::string(kChatOperation.network_message)},
  };
}

TEST(HostileCloudAnswers, EachCallFailsWithItsOwnErrorReadingNoFurtherThanItsBound) {
  struct Case {
    const char* why;
    std::function<HostileServer::Answer()> answer;
    bool network;                       // the network error, else the format error
    std::uint64_t most_sent;            // what the server may have written before the client hung up
    std::chrono::milliseconds longest;  // how long the call may take
  };
  const std::vector<Case> cases = {
      {"1 GiB announced", [] { return HostileServer::huge(kGiB, true); }, true, 64ull << 20, 20s},
      {"1 GiB until the connection closes", [] { return HostileServer::huge(kGiB, false); }, true, 64ull << 20, 20s},
      {"1 GiB of picture-shaped bytes", [] { return HostileServer::huge(kGiB, false, "image/png"); }, true, 64ull << 20,
       20s},
      {"a drip of one byte every 200 ms", [] { return HostileServer::drip(200ms); }, true, 1 << 20, 30s},
      {"malformed JSON", [] { return HostileServer::fixed(200, R"({"id":"u1","phone":)"); }, false, 1 << 20, 10s},
  };
  // The calls of a case run at once, each against a server of its own: a drip takes each call its
  // whole stall time, which need not be waited out three times over.
  for (const Case& c : cases) {
    std::vector<std::thread> running;
    for (const Call& call : calls())
      running.emplace_back([&c, call] {
        SCOPED_TRACE(std::string(c.why) + ", " + call.name);
        HostileServer server(c.answer());
        const auto started = std::chrono::steady_clock::now();
        const std::string message = call.run(server.base_url());
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(message, c.network ? call.network_error : call.format_error);
        EXPECT_GE(server.requests(), 1);
        EXPECT_LE(server.bytes_sent(), c.most_sent);
        EXPECT_LT(took, c.longest);
      });
    for (std::thread& t : running) t.join();
  }
}

TEST(HostileCloudAnswers, TheClientNamesWhyItStopped) {
  struct Case {
    const char* why;
    HostileServer::Answer answer;
    std::size_t max_body;
    std::optional<HttpFailureKind> failure;  // none: the answer is taken
  };
  const std::vector<Case> cases = {
      {"an announced length past the bound", HostileServer::huge(1 << 20, true), 1000, HttpFailureKind::TooLarge},
      {"an unannounced body past the bound", HostileServer::huge(1 << 20, false), 1000, HttpFailureKind::TooLarge},
      {"a body exactly at the bound", HostileServer::huge(1000, true), 1000, std::nullopt},
      {"a drip", HostileServer::drip(100ms), 1 << 20, HttpFailureKind::TimedOut},
  };
  enum class Way { Sent, StreamedAndKept, StreamedAndHandedOn };
  for (const Way way : {Way::Sent, Way::StreamedAndKept, Way::StreamedAndHandedOn}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.why) + (way == Way::Sent              ? ", sent"
                                         : way == Way::StreamedAndKept ? ", streamed and kept"
                                                                       : ", streamed and handed on"));
      HostileServer server(c.answer);
      HttpRequest request;
      request.url = server.base_url() + "/x";
      request.max_body = c.max_body;
      request.stall_timeout = 1s;
      std::uint64_t handed_on = 0;
      HttpBodyHandlers handlers;
      if (way == Way::StreamedAndHandedOn) {
        handlers.on_head = [](const HttpResponse&) { return HttpBodyRoute::Stream; };
        handlers.on_body = [&](std::string_view bytes) {
          handed_on += bytes.size();
          return true;
        };
      }
      const auto started = std::chrono::steady_clock::now();
      const HttpResult result = way == Way::Sent ? http_send(request) : http_send_streamed(request, handlers);
      EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
      EXPECT_LE(handed_on, c.max_body);
      if (!c.failure) {
        ASSERT_TRUE(result.ok()) << result.failure->text;
        EXPECT_EQ(result.response->body.size() + handed_on, c.max_body);
        continue;
      }
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.failure->kind, *c.failure) << result.failure->text;
    }
  }
}

}  // namespace
}  // namespace drawlark
