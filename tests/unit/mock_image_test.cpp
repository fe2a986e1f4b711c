// The placeholder picture drawn without a login token: its bytes for every aspect ratio of the
// size table and for one outside it, the prompt line (cut at 80 characters, escaped for XML), the
// aspect line (escaped too: it comes from the page), and the choice between the two providers.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "providers/cloud.h"
#include "providers/image_generation.h"

namespace drawlark {
namespace {

// The numbers of one picture, worked out by hand from the drawing rule: F = max(min(W,H)/22, 14),
// P = max(min(W,H)/16, 16), X = W/2, Y1 = H/2 - F/2, Y2 = H/2 + F, Y3 = H/2 + trunc(2.4F) (the Ys
// rounded half to even), F2 = trunc(0.6F), F3 = trunc(0.55F).
struct Layout {
  // W, H, P, X, the three Ys and the three font sizes, in the order of the formula above.
  int w, h, p, x, y1, y2, y3, f, f2, f3;
};

// The seven lines, written out from the layout description rather than from the code.
std::string expected_svg(const Layout& l, const std::string& aspect_line, const std::string& prompt_line) {
  // The lines are joined by "\n" plus two spaces of indent, with no newline after the closing tag,
  // so the expected bytes match exactly.
  std::string s;
  s += fmt::format(R"(<svg xmlns="http://www.w3.org/2000/svg" width="{}" height="{}" font-family="sans-serif">)", l.w,
                   l.h);
  s += "\n  <rect width=\"100%\" height=\"100%\" fill=\"#f5f5f7\"/>";
  s += fmt::format(
      "\n  <rect x=\"{0}\" y=\"{0}\" width=\"{1}\" height=\"{2}\" rx=\"{0}\" fill=\"none\" stroke=\"#0071e3\" "
      "stroke-width=\"2\" stroke-dasharray=\"8 8\"/>",
      l.p, l.w - 2 * l.p, l.h - 2 * l.p);
  s += fmt::format(
      "\n  <text x=\"{}\" y=\"{}\" text-anchor=\"middle\" font-size=\"{}\" fill=\"#1d1d1f\">MOCK 占位图</text>", l.x,
      l.y1, l.f);
  // aspect_line arrives already escaped; it is inserted as given.
  s += fmt::format("\n  <text x=\"{}\" y=\"{}\" text-anchor=\"middle\" font-size=\"{}\" fill=\"#6e6e73\">{}</text>",
                   l.x, l.y2, l.f2, aspect_line);
  s += fmt::format("\n  <text x=\"{}\" y=\"{}\" text-anchor=\"middle\" font-size=\"{}\" fill=\"#86868b\">{}</text>",
                   l.x, l.y3, l.f3, prompt_line);
  s += "\n</svg>";
  return s;
}

// Sets only the prompt and the ratio; every other field keeps its default.
ImageRequest request_for(std::optional<std::string> aspect, std::string prompt) {
  ImageRequest r;
  r.prompt = std::move(prompt);
  r.aspect_ratio = std::move(aspect);
  return r;
}

// `size` is the value expected under "size" in params; aspect_line is the drawn text, escapes
// included.
struct RatioCase {
  const char* why;
  std::optional<std::string> aspect;
  const char* size;
  Layout layout;
  const char* aspect_line;  // as drawn
};

// Worked example for 2048x2048: F = 2048/22 = 93, P = 2048/16 = 128, X = 1024, Y1 = 1024 − 46.5 =
// 977.5 → 978, Y2 = 1024 + 93 = 1117, Y3 = 1024 + trunc(223.2) = 1247, F2 = trunc(55.8) = 55, F3 =
// trunc(51.15) = 51.
const RatioCase kRatios[] = {
    {"square; Y1 977.5 rounds to even 978",
     "1:1",
     "2048x2048",
     {2048, 2048, 128, 1024, 978, 1117, 1247, 93, 55, 51},
     "1:1 · 2048x2048"},
    {"no ratio draws the square",
     std::nullopt,
     "2048x2048",
     {2048, 2048, 128, 1024, 978, 1117, 1247, 93, 55, 51},
     "1:1 · 2048x2048"},
    {"portrait 2:3; Y1 1210.5 rounds down to even",
     "2:3",
     "1664x2496",
     {1664, 2496, 104, 832, 1210, 1323, 1428, 75, 45, 41},
     "2:3 · 1664x2496"},
    {"landscape 3:2; Y1 794.5 rounds down to even",
     "3:2",
     "2496x1664",
     {2496, 1664, 104, 1248, 794, 907, 1012, 75, 45, 41},
     "3:2 · 2496x1664"},
    {"3:4; F = 1728/22 drops the remainder",
     "3:4",
     "1728x2304",
     {1728, 2304, 108, 864, 1113, 1230, 1339, 78, 46, 42},
     "3:4 · 1728x2304"},
    {"4:3", "4:3", "2304x1728", {2304, 1728, 108, 1152, 825, 942, 1051, 78, 46, 42}, "4:3 · 2304x1728"},
    {"9:16", "9:16", "1600x2848", {1600, 2848, 100, 800, 1388, 1496, 1596, 72, 43, 39}, "9:16 · 1600x2848"},
    {"16:9", "16:9", "2848x1600", {2848, 1600, 100, 1424, 764, 872, 972, 72, 43, 39}, "16:9 · 2848x1600"},
    {"21:9; Y1 641.5 rounds up to even 642",
     "21:9",
     "3136x1344",
     {3136, 1344, 84, 1568, 642, 733, 818, 61, 36, 33},
     "21:9 · 3136x1344"},
    {"unknown ratio: 1024 square, ratio still named",
     "5:4",
     "1024x1024",
     {1024, 1024, 64, 512, 489, 558, 622, 46, 27, 25},
     "5:4 · 1024x1024"},
    {"the whole text must match",
     " 16:9",
     "1024x1024",
     {1024, 1024, 64, 512, 489, 558, 622, 46, 27, 25},
     " 16:9 · 1024x1024"},
    {"empty ratio is not the default",
     "",
     "1024x1024",
     {1024, 1024, 64, 512, 489, 558, 622, 46, 27, 25},
     " · 1024x1024"},
    {"aspect from the page is escaped",
     "<b>&amp;",
     "1024x1024",
     {1024, 1024, 64, 512, 489, 558, 622, 46, 27, 25},
     "&lt;b&gt;&amp;amp; · 1024x1024"},
};

TEST(MockImage, DrawsEveryRatioByteForByte) {
  for (const RatioCase& c : kRatios) {
    SCOPED_TRACE(c.why);
    // The same CJK prompt is used in every case, so only the ratio changes the output.
    const GeneratedImage image = mock_image(request_for(c.aspect, "一只猫"));
    EXPECT_EQ(image.bytes, expected_svg(c.layout, c.aspect_line, "一只猫"));
    EXPECT_EQ(image.mime_type, "image/svg+xml");
    EXPECT_EQ(image.extension, "svg");
    // The params carry the ratio as given (not escaped) and the drawn size.
    const Json params = {{"aspect_ratio", c.aspect.value_or("1:1")}, {"provider", "mock"}, {"size", c.size}};
    EXPECT_EQ(image.params, params);
  }
}

std::string repeat(std::string_view piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

struct PromptCase {
  const char* why;
  std::string prompt;
  std::string line;
};

// Cutting counts characters, not bytes: 79 cats plus "ab" is 81 characters, so the first 80 are 79
// cats and "a", followed by the ellipsis. Cutting happens before escaping, so 80 "&" become 80
// "&amp;" with nothing cut.
const PromptCase kPrompts[] = {
    {"80 characters are drawn whole", repeat("a", 80), repeat("a", 80)},
    {"81 characters: the first 80 and an ellipsis", repeat("a", 81), repeat("a", 80) + "…"},
    {"characters, not bytes: 80 CJK characters whole", repeat("山", 80), repeat("山", 80)},
    {"characters, not bytes: 81 CJK characters cut", repeat("山", 81), repeat("山", 80) + "…"},
    {"a four-byte character counts once", repeat("🐱", 79) + "ab", repeat("🐱", 79) + "a…"},
    {"markup is escaped", "<script>alert(1)</script> & co", "&lt;script&gt;alert(1)&lt;/script&gt; &amp; co"},
    {"quotes stay", R"(say "hi" it's)", R"(say "hi" it's)"},
    {"an entity is escaped again", "&amp;", "&amp;amp;"},
    {"cut before escaping: 80 ampersands stay whole", repeat("&", 80), repeat("&amp;", 80)},
    {"cut before escaping: 81 brackets lose one", repeat("<", 81), repeat("&lt;", 80) + "…"},
    {"empty prompt", "", ""},
    {"line breaks are kept as they are", "a\nb", "a\nb"},
};

TEST(MockImage, PromptLineIsCutAndEscaped) {
  // The square layout from the ratio table, so only the prompt line varies between cases.
  const Layout square{2048, 2048, 128, 1024, 978, 1117, 1247, 93, 55, 51};
  for (const PromptCase& c : kPrompts) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(mock_image(request_for("1:1", c.prompt)).bytes, expected_svg(square, "1:1 · 2048x2048", c.line));
  }
}

// Kind, references, seed and strength must not change the bytes or the params.
TEST(MockImage, IgnoresKindReferencesSeedAndStrength) {
  ImageRequest plain = request_for("16:9", "海边");
  ImageRequest busy = plain;
  busy.kind = ImageKind::project(Uuid::random_v4());
  busy.reference_images = {"data:image/png;base64,AAAA"};
  busy.seed = 42;
  busy.ref_strength = 0.3;
  const GeneratedImage a = mock_image(plain);
  const GeneratedImage b = mock_image(busy);
  EXPECT_EQ(a.bytes, b.bytes);
  EXPECT_EQ(a.params, b.params);
}

// Only <, > and & are replaced; quotes and non-ASCII text pass through unchanged.
TEST(EscapeXml, ReplacesOnlyTheThreeCharacters) {
  const std::pair<const char*, const char*> cases[] = {
      {"a<b>c&d", "a&lt;b&gt;c&amp;d"},
      {"&lt;", "&amp;lt;"},  // "&" first, so an existing entity is not left alone
      {"'\"", "'\""},
      {"", ""},
      {"中文", "中文"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_xml(in), out) << in;
}

TEST(ImageProvider, NoTokenOrEmptyTokenDrawsOffline) {
  // A base where nothing listens: had the cloud provider been chosen, the call would fail.
  ImageGenerationSettings unreachable{"http://127.0.0.1:1/api/v1", std::chrono::seconds(5), {}};
  const ImageRequest request = request_for("16:9", "海边");
  // Covers both an absent token and an empty one.
  for (const std::optional<std::string>& token : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto image = generate_image(token, request, unreachable);
    ASSERT_TRUE(image.has_value()) << image.error().message;
    EXPECT_EQ(image->extension, "svg");
    EXPECT_NE(image->bytes.find(R"(width="2848" height="1600")"), std::string::npos);
    EXPECT_NE(image->bytes.find(">16:9 · 2848x1600<"), std::string::npos);
    EXPECT_EQ(image->params, (Json{{"aspect_ratio", "16:9"}, {"provider", "mock"}, {"size", "2848x1600"}}));
  }
}

TEST(ImageProvider, BlankTokenGoesToTheCloud) {
  ImageGenerationSettings unreachable{"http://127.0.0.1:1/api/v1", std::chrono::seconds(5), {}};
  // A single space is not treated as empty, so the cloud provider is called and the unreachable
  // base gives the network error.
  auto image = generate_image(std::string(" "), request_for("16:9", "海边"), unreachable);
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error(), AppError::make("生图服务网络异常", "image_provider_error"));
}

TEST(ImageProvider, RetryWaitsFollowTheUnitSetting) {
  using std::chrono::milliseconds;
  // The waits are 5, 15 and 30 times the unit: a 2 ms unit gives 10, 30 and 60 ms, and the default
  // unit gives 5000, 15000 and 30000 ms.
  const auto shortened = image_retry_waits(milliseconds(2));
  const auto normal = image_retry_waits(Settings{}.image_retry_unit);
  EXPECT_EQ(shortened, (std::vector<milliseconds>{milliseconds(10), milliseconds(30), milliseconds(60)}));
  EXPECT_EQ(normal, (std::vector<milliseconds>{milliseconds(5000), milliseconds(15000), milliseconds(30000)}));
}

}  // namespace
}  // namespace drawlark
