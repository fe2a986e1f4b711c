// Cloud image generation against the stand-in on loopback: the body and endpoint of every kind,
// the picture typed by its own bytes, the waits after HTTP 429 (shortened through the settings),
// failed answers through the shared error rule, transport failures and time-outs, and answers
// that carry no picture.
#include <gtest/gtest.h>

#include <memory>

#include "providers/cloud.h"
#include "providers/image_generation.h"
#include "support/standin_process.h"

namespace drawlark {
namespace {

using std::chrono::milliseconds;
using testing::StandinProcess;

// Each case checks that the returned bytes begin with one of these prefixes. The case's MIME type
// and extension must match the prefix, which shows the client types a picture by its leading
// bytes.
constexpr const char* kPngSignature = "\x89PNG\r\n\x1a\n";
constexpr const char* kJpegSignature = "\xff\xd8\xff";
// The request sends this data URL as a reference image. The expected bodies splice it in
// unchanged, so it must reach the body's reference_images array byte for byte.
constexpr const char* kReference = "data:image/jpeg;base64,/9j/4AAQSkZJRg==";

// Every test shares one StandinProcess and one access token. SetUp resets the process before each
// test, so queued faults and logged requests never carry over from an earlier test.
class ImageGenerationTest : public ::testing::Test {
 protected:
  // Starts the process once for the suite and issues one access token for its default user. Every
  // test that calls generate reuses that token.
  static void SetUpTestSuite() {
    cloud_ = std::make_unique<StandinProcess>();
    token_ = cloud_->issue_tokens(StandinProcess::kDefaultUserId).access_token;
  }
  // Resetting the unique_ptr destroys the StandinProcess after the last test of the suite.
  static void TearDownTestSuite() { cloud_.reset(); }
  // Clears queued faults and the request log, so each test's request counts start from zero.
  // Http429IsRepeatedAfterEachWait relies on this between its sections.
  void SetUp() override { cloud_->reset(); }

  // The rule's waits of 5, 15 and 30 s, shortened to as many milliseconds.
  static ImageGenerationSettings settings(milliseconds timeout = std::chrono::seconds(600)) {
    // Three waits allow three repetitions after 429, so at most four requests go out. The 600 s
    // default time-out is only shortened by the transport test.
    return ImageGenerationSettings{cloud_->base_url(), timeout, {milliseconds(5), milliseconds(15), milliseconds(30)}};
  }
  // Uses the suite's token and default settings. Tests that need another token, another time-out
  // or no waits call generate_image directly.
  static Result<GeneratedImage> generate(const ImageRequest& request) {
    return generate_image(token_, request, settings());
  }
  // The prompt mixes CJK text, angle brackets and an ampersand, and the expected bodies show these
  // sent unescaped. Seed and ref_strength are set only so the bodies can show that neither is
  // sent.
  static ImageRequest request(ImageKind kind, std::vector<std::string> references = {}) {
    ImageRequest r;
    r.prompt = "雨夜 <霓虹> & 猫";
    r.aspect_ratio = "16:9";
    r.reference_images = std::move(references);
    r.seed = 7;
    r.ref_strength = 0.4;
    r.kind = kind;
    return r;
  }
  // Queues a canned answer for path that serves the next `times` requests to it. A fault with
  // times 3 followed by a normal answer therefore yields four requests.
  static void fault(const std::string& path, int status, const std::string& body, int times = 1,
                    const std::string& content_type = "application/json") {
    cloud_->add_fault(
        {{"path", path}, {"status", status}, {"body", body}, {"content_type", content_type}, {"times", times}});
  }

  // Static inline members, so SetUpTestSuite can fill them without an out-of-class definition.
  static inline std::unique_ptr<StandinProcess> cloud_;
  static inline std::string token_;
};

// One row per kind: what the client sends (path and exact body) and what the answer's bytes must
// be typed as.
struct KindCase {
  const char* why;
  ImageKind kind;
  std::vector<std::string> references;
  const char* path;
  std::string body;  // exactly as sent: keys in ascending order, no seed or strength
  const char* signature;
  const char* mime;
  const char* extension;
};

// The request log is cleared before each case, so exactly one logged request belongs to each kind.
TEST_F(ImageGenerationTest, EveryKindReachesItsEndpointWithItsBody) {
  // Parsed from upper case, so the project case can show that the id goes out in lower case.
  const Uuid project = *Uuid::parse("A0B1C2D3-E4F5-4607-8899-AABBCCDDEEFF");
  // Shared fragment for the expected bodies, which sit between aspect_ratio and the keys sorting
  // after "prompt".
  const std::string prompt = R"("prompt":"雨夜 <霓虹> & 猫")";
  const KindCase cases[] = {
      {"shot: no extra key",
       ImageKind::shot(),
       {kReference},
       "/images/generate",
       R"({"aspect_ratio":"16:9",)" + prompt + R"(,"reference_images":[")" + kReference + R"("]})",
       kPngSignature,
       "image/png",
       "png"},
      {"project: its id in lowercase",
       ImageKind::project(project),
       {},
       "/images/generate-project",
       R"({"aspect_ratio":"16:9","project_id":"a0b1c2d3-e4f5-4607-8899-aabbccddeeff",)" + prompt +
           R"(,"reference_images":[]})",
       kPngSignature,
       "image/png",
       "png"},
      {"product without pictures: text only",
       ImageKind::product(),
       {},
       "/images/generate-product",
       R"({"aspect_ratio":"16:9",)" + prompt + R"(,"reference_images":[],"text_only":true})",
       kJpegSignature,
       "image/jpeg",
       "jpeg"},
      {"product with a picture",
       ImageKind::product(),
       {kReference},
       "/images/generate-product",
       R"({"aspect_ratio":"16:9",)" + prompt + R"(,"reference_images":[")" + kReference + R"("],"text_only":false})",
       kJpegSignature,
       "image/jpeg",
       "jpeg"},
      {"character: pictures in order",
       ImageKind::character(),
       {kReference, "data:image/png;base64,iVBORw=="},
       "/images/generate-character",
       R"({"aspect_ratio":"16:9",)" + prompt + R"(,"reference_images":[")" + kReference +
           R"(","data:image/png;base64,iVBORw=="]})",
       kPngSignature,
       "image/png",
       "png"},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.why);
    cloud_->clear_requests();
    // generate builds its request from the fixed prompt and 16:9 ratio; only kind and references
    // vary per case.
    auto image = generate(request(c.kind, c.references));
    ASSERT_TRUE(image.has_value()) << image.error().message;
    EXPECT_TRUE(image->bytes.starts_with(c.signature));
    EXPECT_EQ(image->mime_type, c.mime);
    EXPECT_EQ(image->extension, c.extension);
    // The params returned for every kind carry only the provider name.
    EXPECT_EQ(image->params, (Json{{"provider", "cloud"}}));
    const auto log = cloud_->requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], "POST");
    EXPECT_EQ(log[0]["path"], c.path);
    // Compared as raw text, so key order, spacing and escaping all matter, not only the JSON
    // value.
    EXPECT_EQ(log[0]["body"], c.body);
    EXPECT_EQ(log[0]["headers"]["authorization"], "Bearer " + token_);
    EXPECT_EQ(log[0]["headers"]["content-type"], "application/json");
  }
}

// An unset ratio goes out as 1:1; a given ratio, including 21:9, goes out unchanged.
TEST_F(ImageGenerationTest, AspectRatioIsSentAsGivenOrSquare) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "1:1"}, {"5:4", "5:4"}, {"21:9", "21:9"}};
  for (const auto& [aspect, sent] : cases) {
    cloud_->clear_requests();
    ImageRequest r = request(ImageKind::shot());
    r.aspect_ratio = aspect;
    ASSERT_TRUE(generate(r).has_value());
    const auto log = cloud_->requests();
    ASSERT_EQ(log.size(), 1u);
    // Only aspect_ratio matters here, so the body is parsed rather than compared as text.
    EXPECT_EQ(Json::parse(log[0]["body"].get<std::string>())["aspect_ratio"], sent);
  }
}

TEST_F(ImageGenerationTest, RefusedLoginIsInvalidToken) {
  // Issued with a negative lifetime, so it is already expired when it is used.
  const auto expired = cloud_->issue_tokens(StandinProcess::kDefaultUserId, -60).access_token;
  // One malformed and one expired token; each must map to invalid_token with a non-empty message.
  for (const std::string& token : {std::string("not-a-token"), expired}) {
    auto image = generate_image(token, request(ImageKind::shot()), settings());
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error().code, "invalid_token");
    EXPECT_FALSE(image.error().message.empty());
  }
  EXPECT_EQ(cloud_->requests().size(), 2u);  // 401 is not repeated
}

// With waits of 5, 15 and 30 ms, three 429 answers followed by a picture take four requests in
// all.
TEST_F(ImageGenerationTest, Http429IsRepeatedAfterEachWait) {
  // Three refusals, then the real picture.
  fault("/images/generate", 429, R"({"message":"请求过于频繁","code":"rate_limited"})", 3);
  auto image = generate(request(ImageKind::shot()));
  ASSERT_TRUE(image.has_value()) << image.error().message;
  EXPECT_TRUE(image->bytes.starts_with(kPngSignature));
  EXPECT_EQ(cloud_->requests().size(), 4u);

  // Four refusals: the fourth answer is mapped, and no fifth request goes out.
  cloud_->reset();
  // Five refusals are queued but only four are consumed: three repetitions, then the fourth 429 is
  // final.
  fault("/images/generate-project", 429, R"({"message":"请求过于频繁","code":"rate_limited"})", 5);
  auto refused = generate(request(ImageKind::project(Uuid::random_v4())));
  // The answer's own message is kept, but the code is image_provider_error, not the body's
  // rate_limited.
  EXPECT_EQ(refused, fail("请求过于频繁", "image_provider_error"));
  EXPECT_EQ(cloud_->requests().size(), 4u);

  // A fourth 429 without a message gets the formatted fallback.
  cloud_->reset();
  // An empty plain-text body has no message, so the generic sentence carrying the status in
  // parentheses is used.
  fault("/images/generate", 429, "", 4, "text/plain");
  EXPECT_EQ(generate(request(ImageKind::shot())),
            fail("生图服务暂时不可用，请稍后重试（429）", "image_provider_error"));

  // Between the refusals other failures are not repeated.
  cloud_->reset();
  // The first request gets 429 and the repetition gets 503. The 503 is final, which gives two
  // requests in all.
  fault("/images/generate", 429, "", 1, "text/plain");
  fault("/images/generate", 503, "", 1, "text/plain");
  EXPECT_EQ(generate(request(ImageKind::shot())),
            fail("生图服务暂时不可用，请稍后重试（503）", "image_provider_error"));
  EXPECT_EQ(cloud_->requests().size(), 2u);

  // No waits configured: the first 429 is final.
  cloud_->reset();
  fault("/images/generate", 429, "", 1, "text/plain");
  // An empty wait list means no repetition, so one request is logged.
  EXPECT_EQ(generate_image(token_, request(ImageKind::shot()),
                           ImageGenerationSettings{cloud_->base_url(), std::chrono::seconds(600), {}}),
            fail("生图服务暂时不可用，请稍后重试（429）", "image_provider_error"));
  EXPECT_EQ(cloud_->requests().size(), 1u);
}

// One failed answer: the status and body served, and the AppError that must result.
struct StatusCase {
  const char* why;
  int status;
  std::string body;
  std::string content_type;
  AppError expected;
};

TEST_F(ImageGenerationTest, FailedAnswersGoThroughTheSharedRule) {
  // The code in the body decides invalid_token, not the status. A bare 401 becomes a provider
  // error, while a 403 whose code is unauthorized becomes invalid_token with the re-login
  // sentence.
  const StatusCase cases[] = {
      {"502 with an empty message",
       502,
       R"({"code":"upstream","message":""})",
       "application/json",
       {"生图服务暂时不可用，请稍后重试（502）", "image_provider_error"}},
      {"500 with an HTML page",
       500,
       "<html>oops</html>",
       "text/html",
       {"生图服务暂时不可用，请稍后重试（500）", "image_provider_error"}},
      {"401 without a code is not invalid_token",
       401,
       "",
       "text/plain",
       {"生图服务暂时不可用，请稍后重试（401）", "image_provider_error"}},
      {"402 with the service's sentence",
       402,
       R"({"code":"insufficient_credits","message":"积分不足"})",
       "application/json",
       {"积分不足", "image_provider_error"}},
      {"403 with code unauthorized",
       403,
       R"({"code":"unauthorized"})",
       "application/json",
       {"登录已过期，请重新登录", "invalid_token"}},
      {"a redirect is not followed and is a failure",
       302,
       "",
       "text/plain",
       {"生图服务暂时不可用，请稍后重试（302）", "image_provider_error"}},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.why);
    cloud_->reset();
    // Every status case uses the character endpoint; each fault serves one answer and the counts
    // show no repetition.
    fault("/images/generate-character", c.status, c.body, 1, c.content_type);
    EXPECT_EQ(generate(request(ImageKind::character())), fail(c.expected));
    EXPECT_EQ(cloud_->requests().size(), 1u);
  }
}

// Every 200 answer here is labelled image/png but its bytes are not an accepted picture, so every
// kind must refuse it.
TEST_F(ImageGenerationTest, SuccessWithoutAPictureIsRefusedForEveryKind) {
  const std::pair<const char*, std::string> bodies[] = {
      {"empty", ""},
      {"GIF", std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00", 13)},
      {"JSON", R"({"url":"https://example.invalid/a.png"})"},
      {"RIFF that is not WebP", std::string("RIFF\x04\x00\x00\x00WAVE", 12)},
      {"WebP signature cut short", "RIFF"},
  };
  // A random project id is enough, since the fault answers whatever the body holds.
  const ImageKind kinds[] = {ImageKind::shot(), ImageKind::project(Uuid::random_v4()), ImageKind::product(),
                             ImageKind::character()};
  for (const ImageKind& kind : kinds) {
    for (const auto& [what, body] : bodies) {
      SCOPED_TRACE(std::string(image_kind_path(kind.type)) + ": " + what);
      cloud_->reset();
      // The path comes from image_kind_path, so it is the same one each kind's request goes to.
      fault("/images/" + std::string(image_kind_path(kind.type)), 200, body, 1, "image/png");
      EXPECT_EQ(generate(request(kind)), fail("生图服务未返回有效图片", "image_provider_error"));
    }
  }
}

TEST_F(ImageGenerationTest, PictureIsTypedByItsBytesNotItsHeader) {
  // A WebP picture (its signature is plain text, so a fault can carry it) labelled as PNG.
  const std::string ascii_webp("RIFF\x1a\x00\x00\x00WEBPVP8L", 16);
  // The explicit length keeps the embedded zero bytes in the string. The header says PNG, but the
  // bytes decide.
  fault("/images/generate", 200, ascii_webp, 1, "image/png");
  auto image = generate(request(ImageKind::shot()));
  ASSERT_TRUE(image.has_value()) << image.error().message;
  // Typed as WebP from the RIFF...WEBP bytes, despite the image/png header.
  EXPECT_EQ(image->mime_type, "image/webp");
  EXPECT_EQ(image->extension, "webp");
  // The bytes are returned exactly as received, without re-encoding.
  EXPECT_EQ(image->bytes, ascii_webp);

  // The stand-in's product pictures are JPEG whatever is asked; a shot is PNG.
  auto product = generate(request(ImageKind::product()));
  ASSERT_TRUE(product.has_value());
  // Its bytes begin as JPEG, so the extension is jpeg, as in the kind table.
  EXPECT_EQ(product->extension, "jpeg");
}

TEST_F(ImageGenerationTest, TransportFailuresAreNotRepeated) {
  // A dropped connection, a late answer, a failed repetition and a closed port all map to this one
  // error.
  const auto network = fail("生图服务网络异常", "image_provider_error");

  // The request is logged but no HTTP answer comes back.
  cloud_->add_fault({{"path", "/images/generate"}, {"drop", true}, {"times", 1}});
  EXPECT_EQ(generate(request(ImageKind::shot())), network);
  EXPECT_EQ(cloud_->requests().size(), 1u);

  // The time-out bounds the whole exchange: an answer that is late fails and is not asked again.
  cloud_->reset();
  cloud_->add_fault({{"path", "/images/generate"}, {"delay_ms", 3000}, {"times", 1}});
  // A 300 ms time-out against a 3000 ms delay: the exchange fails, and the log shows a single
  // request.
  EXPECT_EQ(generate_image(token_, request(ImageKind::shot()), settings(milliseconds(300))), network);
  EXPECT_EQ(cloud_->requests().size(), 1u);

  // A repetition after 429 that then fails in transport ends there too.
  cloud_->reset();
  // The 429 is repeated after the first wait, and that repetition is dropped, which gives two
  // requests and a network error.
  fault("/images/generate", 429, "", 1, "text/plain");
  cloud_->add_fault({{"path", "/images/generate"}, {"drop", true}, {"times", 1}});
  EXPECT_EQ(generate(request(ImageKind::shot())), network);
  EXPECT_EQ(cloud_->requests().size(), 2u);

  // Nothing listening.
  EXPECT_EQ(generate_image(token_, request(ImageKind::shot()),
                           ImageGenerationSettings{"http://127.0.0.1:1/api/v1", std::chrono::seconds(5), {}}),
            network);
}

}  // namespace
}  // namespace drawlark
