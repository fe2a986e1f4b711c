// The table of system styles and the built-in preview pictures.
#include "services/library/style_presets.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace drawlark {
namespace {

// One row per preset, in the order system_style_seeds must return them.
struct Expected {
  std::string_view name;
  std::string_view file;
  // Checked only within a ±15% window by PromptsHaveTheirShapeAndLength.
  std::size_t chars;       // approximate length of the prompt in characters
  // The number of pieces after splitting the prompt on '\n'; none of them may be empty.
  std::size_t paragraphs;  // lines separated by "\n"
};

// Row i is compared with seed i, so any reordering of the table fails, not just a renamed entry.
constexpr Expected kExpected[] = {
    {"黑白漫画", "bw_comic.webp", 232, 1},
    {"国风", "guofeng.webp", 365, 1},
    {"日漫", "anime.webp", 426, 1},
    {"水彩", "watercolor.webp", 408, 1},
    {"赛博朋克", "cyberpunk.webp", 426, 1},
    {"吉卜力", "ghibli.webp", 59, 1},
    {"版画印刷风", "printmaking.webp", 137, 1},
    {"丑萌手绘", "ugly_cute.webp", 149, 1},
    {"3D 黏土/胶体雕刻风", "clay.webp", 238, 4},
    {"粗糙低保真插画风", "lofi_doodle.webp", 260, 4},
    {"欧式复古暖调绘本风", "euro_storybook.webp", 223, 4},
    {"松散墨水线条与写意水粉风", "loose_ink_gouache.webp", 225, 4},
    {"老上海月份牌商业画风", "shanghai_calendar.webp", 343, 4},
    {"经典中式复古连环画风", "lianhuanhua.webp", 350, 4},
    {"现代高精写实风", "hyperreal.webp", 550, 5},
    {"70年代欧洲传统手绘动画风", "euro_70s_animation.webp", 272, 4},
    {"法比清线速写风", "ligne_claire.webp", 481, 5},
    {"现代新国潮插画风", "neo_chinese.webp", 468, 5},
};

// The seventh preset's prompt, pinned byte for byte (399 bytes).
constexpr std::string_view kPrompt7 =
    "一幅2D扁平插画，独立动画电影风格，都市慢节奏日常生活场景，Lofi惬意氛围。极简的人物五官与简练的表情，"
    "带手绘质感的墨水线稿轮廓，扁平纯色填充，带硬边缘阴影的赛璐珞上色，无渐变。房间内繁复且真实的日常物件细节。"
    "柔和的马卡龙色调，复古色调。细微的胶片颗粒，孔版印刷纸张纹理。";
// The eighth preset's prompt, pinned byte for byte (447 bytes).
constexpr std::string_view kPrompt8 =
    "廉价的记号笔或蜡笔快速勾勒的草图；画风凌乱、粗糙，带有童稚感；透视失准且比例怪异；面部特征略微夸张。"
    "添加：简单的卡通背景（如建筑物、树木、街道）；随机的草图线条和细节；不均匀的上色和可见的笔触。"
    "风格：看起来像是一幅懒散的画作，未经打磨；幽默且略显傻气；类似网络梗图、随性、网络风格。切勿：画得逼真。";

// Four bytes in UTF-8: three for the full-width colon and one for the ASCII space.
constexpr std::string_view kHeadingMark = "： ";  // full-width colon and a blank

// Number of code points, or nothing when the text is not well-formed UTF-8.
std::optional<std::size_t> utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    // A byte that cannot start a sequence, or a sequence that runs past the end, makes the whole
    // text count as not UTF-8.
    if (len == 0 || i + len > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return std::nullopt;
    i += len;
  }
  return n;
}

// Unlike a split that only collects terminated lines, this one also keeps the piece after the last
// line feed. "a\nb" gives {"a","b"}, "a\n" gives {"a",""} and "" gives {""}. This is why the
// non-empty check below catches a trailing or doubled line feed.
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t end = s.find('\n', start);
    out.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

std::size_t count(std::string_view s, std::string_view what) {
  std::size_t n = 0;
  // Counts non-overlapping matches, because each search resumes after the end of the previous
  // match.
  for (std::size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, at + what.size())) ++n;
  return n;
}

// Both the names and the preview file names must match the expected table position by position.
TEST(StylePresets, TableHoldsTheEighteenPresetsInOrder) {
  const auto seeds = system_style_seeds();
  ASSERT_EQ(seeds.size(), std::size(kExpected));
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(seeds[i].name, kExpected[i].name);
    EXPECT_EQ(seeds[i].preview_file, kExpected[i].file);
  }
}

// set::insert reports false for a value already present, which flags a repeated name or file.
TEST(StylePresets, NamesAndPreviewFilesAreUnique) {
  std::set<std::string_view> names, files;
  for (const SystemStyleSeed& s : system_style_seeds()) {
    EXPECT_TRUE(names.insert(s.name).second) << s.name;
    EXPECT_TRUE(files.insert(s.preview_file).second) << s.preview_file;
  }
}

// The lengths are asserted as well as the text, so an equal-looking edit that changes the bytes
// still shows as a size change.
TEST(StylePresets, QuotedPromptsAreByteExact) {
  const auto seeds = system_style_seeds();
  ASSERT_GE(seeds.size(), 8u);
  EXPECT_EQ(seeds[6].prompt, kPrompt7);
  EXPECT_EQ(seeds[7].prompt, kPrompt8);
  EXPECT_EQ(seeds[6].prompt.size(), 399u);
  EXPECT_EQ(seeds[7].prompt.size(), 447u);
}

TEST(StylePresets, PromptsHaveTheirShapeAndLength) {
  const auto seeds = system_style_seeds();
  ASSERT_EQ(seeds.size(), std::size(kExpected));
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    const std::size_t number = i + 1;
    const std::string_view prompt = seeds[i].prompt;
    SCOPED_TRACE(std::string(seeds[i].name));
    const auto chars = utf8_length(prompt);
    ASSERT_TRUE(chars.has_value()) << "not UTF-8";
    // Integer form of 85%..115%, which avoids division. For an expected 232 characters: chars*100
    // >= 19720 needs at least 198, and chars*100 <= 26680 allows at most 266.
    EXPECT_GE(*chars * 100, kExpected[i].chars * 85);
    EXPECT_LE(*chars * 100, kExpected[i].chars * 115);
    EXPECT_EQ(prompt.find('\r'), std::string_view::npos);
    const auto lines = split_lines(prompt);
    ASSERT_EQ(lines.size(), kExpected[i].paragraphs);
    // An empty piece means a doubled, leading or trailing line feed.
    for (std::string_view line : lines) EXPECT_FALSE(line.empty());

    // The first five presets are one paragraph each: a keyword list containing a quality word,
    // followed by exactly four "heading： " marks, with explanations in balanced full-width
    // brackets.
    if (number <= 5) {
      // A keyword list with quality words, then four headings with explanations in full-width brackets.
      EXPECT_NE(prompt.find("杰作"), std::string_view::npos);
      EXPECT_EQ(count(prompt, kHeadingMark), 4u);
      EXPECT_GE(count(prompt, "（"), 4u);
      EXPECT_EQ(count(prompt, "（"), count(prompt, "）"));
    }
    // From the ninth preset on, every paragraph opens with a short heading followed by the mark.
    if (number >= 9) {
      for (std::size_t k = 0; k < lines.size(); ++k) {
        const std::size_t mark = lines[k].find(kHeadingMark);
        ASSERT_NE(mark, std::string_view::npos) << "paragraph " << k + 1;
        EXPECT_GT(mark, 0u);
        // 7 × 3 = 21 bytes, which is at most seven three-byte characters before the colon.
        EXPECT_LE(mark, 7u * 3) << "heading too long in paragraph " << k + 1;
        // The first full-width colon of the paragraph must be the mark itself, so no colon without
        // the following blank comes earlier.
        EXPECT_EQ(lines[k].find("："), mark) << "paragraph " << k + 1;
      }
      EXPECT_TRUE(lines.front().starts_with("画风与媒介： "));
      // Four-paragraph presets end under one closing heading and five-paragraph presets under
      // another.
      const std::string_view last = lines.size() == 4 ? "色彩与基调： " : "视觉基调与美学： ";
      EXPECT_TRUE(lines.back().starts_with(last)) << lines.back().substr(0, 30);
    }
  }
}

// Each heading is searched for from the end of the previous match, so the four headings must
// appear in this order.
TEST(StylePresets, FirstPresetUsesItsFourHeadingsInOrder) {
  const std::string_view prompt = system_style_seeds()[0].prompt;
  std::size_t at = 0;
  for (std::string_view heading : {"基础定调： ", "线条与材质： ", "光影与明暗： ", "漫画特有元素： "}) {
    const std::size_t found = prompt.find(heading, at);
    ASSERT_NE(found, std::string_view::npos) << heading;
    at = found + heading.size();
  }
}

// ---- WebP ---------------------------------------------------------------------------------

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}

struct Vp8Frame {
  unsigned width = 0, height = 0;
};

// Reads a RIFF/WEBP file down to the key frame header of its lossy VP8 bitstream; an error text
// when anything is off.
std::variant<Vp8Frame, std::string> read_webp(std::span<const std::uint8_t> b) {
  auto tag = [&](std::size_t at, std::string_view t) {
    return at + 4 <= b.size() && std::string_view(reinterpret_cast<const char*>(b.data() + at), 4) == t;
  };
  // 30 bytes is the smallest size that can work: a 12-byte RIFF header, an 8-byte chunk header and
  // the 10 bytes of the VP8 frame header.
  if (b.size() < 30 || !tag(0, "RIFF") || !tag(8, "WEBP")) return std::string("no RIFF/WEBP header");
  // The RIFF size counts everything after its own first eight bytes.
  if (le32(b, 4) != b.size() - 8) return std::string("RIFF size does not match the file");
  for (std::size_t at = 12; at + 8 <= b.size();) {
    const std::uint32_t size = le32(b, at + 4);
    // The chunk's size field must stay within the file before any of the chunk's bytes are read.
    if (at + 8 + size > b.size()) return std::string("chunk runs past the end");
    // A lossless picture is reported as an error, since the previews are required to be lossy.
    if (tag(at, "VP8L")) return std::string("lossless bitstream");
    if (tag(at, "VP8 ")) {
      if (size < 10) return std::string("VP8 chunk too short");
      const std::size_t f = at + 8;
      // The VP8 frame tag is three little-endian bytes. Bit 0 is 0 for a key frame, and bits 5..23
      // hold the size of the first partition.
      const std::uint32_t frame_tag = b[f] | b[f + 1] << 8 | b[f + 2] << 16;
      if ((frame_tag & 1) != 0) return std::string("not a key frame");
      // The first partition must fit in the chunk after the 10 header bytes.
      if (((frame_tag >> 5) & 0x7FFFF) > size - 10) return std::string("first partition past the chunk");
      if (b[f + 3] != 0x9D || b[f + 4] != 0x01 || b[f + 5] != 0x2A) return std::string("no VP8 start code");
      // Each dimension is 16 bits little-endian: the top two bits are a scale factor and the low
      // 14 bits the size. 1536 is 0x600, which fits in 14 bits.
      const unsigned w = b[f + 6] | b[f + 7] << 8, h = b[f + 8] | b[f + 9] << 8;
      if ((w >> 14) != 0 || (h >> 14) != 0) return std::string("scaled frame");
      return Vp8Frame{w & 0x3FFF, h & 0x3FFF};
    }
    // Chunks are padded to an even length: a 7-byte chunk moves the walk 8 + 7 + 1 = 16 bytes
    // forward.
    at += 8 + size + (size & 1);
  }
  return std::string("no VP8 chunk");
}

// Every preset's preview must decode as a lossy VP8 key frame of exactly 1536×1536 and stay under
// 800 KiB (819200 bytes).
TEST(StylePreviews, EveryPresetHasALossyWebpOf1536Square) {
  std::size_t total = 0;
  for (const SystemStyleSeed& s : system_style_seeds()) {
    SCOPED_TRACE(std::string(s.preview_file));
    const auto bytes = style_preview_file(s.preview_file);
    ASSERT_TRUE(bytes.has_value());
    const auto frame = read_webp(*bytes);
    ASSERT_TRUE(std::holds_alternative<Vp8Frame>(frame)) << std::get<std::string>(frame);
    EXPECT_EQ(std::get<Vp8Frame>(frame).width, 1536u);
    EXPECT_EQ(std::get<Vp8Frame>(frame).height, 1536u);
    EXPECT_LT(bytes->size(), 800u * 1024);
    total += bytes->size();
  }
  EXPECT_GT(total, 0u);
}

// A set of whole byte vectors catches two presets that ship byte-identical pictures.
TEST(StylePreviews, PicturesDiffer) {
  std::set<std::vector<std::uint8_t>> seen;
  for (const SystemStyleSeed& s : system_style_seeds()) {
    const auto bytes = style_preview_file(s.preview_file);
    ASSERT_TRUE(bytes.has_value()) << s.preview_file;
    EXPECT_TRUE(seen.emplace(bytes->begin(), bytes->end()).second) << s.preview_file << " repeats another picture";
  }
}

// The lookup is exact: case, extension, a trailing blank, a path prefix and the empty name all
// miss.
TEST(StylePreviews, LookupIsByExactFileName) {
  const struct {
    std::string_view name;
    bool found;
  } cases[] = {
      {"bw_comic.webp", true},
      {"neo_chinese.webp", true},
      {"anime.webp", true},
      {"BW_COMIC.webp", false},
      {"Bw_comic.webp", false},
      {"bw_comic.WEBP", false},
      {"bw_comic", false},
      {"bw_comic.webp ", false},
      {"resources/styles/bw_comic.webp", false},
      {"bw_comic.png", false},
      {"", false},
      {"zzz.webp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(style_preview_file(c.name).has_value(), c.found) << "'" << c.name << "'";
}

}  // namespace
}  // namespace drawlark
