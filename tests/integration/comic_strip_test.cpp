// The comic strip picture against real libvips and real files: canvas sizes, panel positions, the
// placeholder's border and label, white gaps, the PNG's chunks, the size guard and write failures.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <vips/vips8>

#include "providers/comic_strip.h"
#include "providers/image_codec.h"
#include "support/core_fixture.h"

namespace drawlark {
namespace {

namespace fs = std::filesystem;
using vips::VImage;
using Rgb = std::array<int, 3>;

// The colours every check compares against: kOutline and kLabel are the border and label ink a
// placeholder must show, while red and blue only fill the test pictures so panels can be told
// apart.
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kOutline{210, 210, 215};
constexpr Rgb kLabel{134, 134, 139};
constexpr Rgb kRed{200, 30, 40};
constexpr Rgb kBlue{20, 60, 190};

// ---- files --------------------------------------------------------------------------------------

std::string read_file(const fs::path& file) {
  // A file that cannot be opened reads as an empty string, which png_chunks turns into an empty
  // chunk list, so the chunk check fails instead of crashing.
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& file, std::string_view bytes) {
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Takes over the caller's reference: the bytes are copied out before the reference is dropped, so
// the blob must not be touched after this call.
std::string blob_bytes(VipsBlob* blob) {
  std::size_t size = 0;
  const void* data = vips_blob_get(blob, &size);
  std::string out(static_cast<const char*>(data), size);
  vips_area_unref(VIPS_AREA(blob));
  return out;
}

// An 8-bit three-band image of one colour: new_from_image keeps the black image's size and format
// and sets every pixel to the constant.
VImage solid(int w, int h, Rgb c) {
  return VImage::black(w, h, VImage::option()->set("bands", 3))
      .new_from_image({double(c[0]), double(c[1]), double(c[2])});
}

std::string png_of(int w, int h, Rgb c) { return blob_bytes(solid(w, h, c).pngsave_buffer()); }

// The reflected CRC-32 that PNG uses over each chunk's type and data; chunk() needs it so that
// hand-built chunks carry valid checksums.
std::uint32_t crc32_of(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // XORed in only for odd values, without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A PNG chunk with its length and checksum.
std::string chunk(std::string_view type, std::string_view data) {
  auto be32 = [](std::uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  std::string body = std::string(type) + std::string(data);
  const std::uint32_t crc = crc32_of(body);
  // The length field counts only the data, while the checksum covers type plus data, so an empty
  // IEND is twelve bytes in all.
  return be32(std::uint32_t(data.size())) + body + be32(crc);
}

// A PNG whose header claims w x h RGB pixels and whose data is one empty block.
std::string png_header_only(std::uint32_t w, std::uint32_t h) {
  auto be32 = [](std::uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  // IHDR data: width, height, bit depth 8, colour type 2 (RGB), then compression, filter and
  // interlace all zero.
  const std::string ihdr = be32(w) + be32(h) + std::string{8, 2, 0, 0, 0};
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) +
         chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) + chunk("IEND", "");
}

// ---- the decoded picture ---------------------------------------------------------------------

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  Rgb at(int x, int y) const {
    // There is no bounds check, so callers assert the size first. Example: width 1024, pixel (1,
    // 2) starts at byte (2*1024 + 1) * 3 = 6147.
    const std::size_t i = (std::size_t(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

Picture decode(const fs::path& file) {
  VImage image = VImage::new_from_file(file.c_str(), VImage::option()->set("access", VIPS_ACCESS_RANDOM));
  // These two checks make the fixed three bytes per pixel in Picture::at correct; another format
  // would shift every lookup.
  EXPECT_EQ(image.bands(), 3);
  EXPECT_EQ(image.format(), VIPS_FORMAT_UCHAR);
  Picture p{image.width(), image.height(), {}};
  std::size_t size = 0;
  // write_to_memory hands back a buffer the caller owns; it is copied into the vector and then
  // released with g_free.
  auto* mem = static_cast<std::uint8_t*>(image.write_to_memory(&size));
  p.rgb.assign(mem, mem + size);
  g_free(mem);
  return p;
}

struct PngInfo {
  std::vector<std::string> chunks;
  int bit_depth = 0;
  int colour_type = 0;
  int interlace = 0;
};

PngInfo png_chunks(const std::string& bytes) {
  PngInfo info;
  // Chunks start after the eight-byte signature. Each chunk is 12 bytes of length, type and
  // checksum plus its data, and the loop stops when fewer than 12 bytes remain.
  std::size_t at = 8;
  while (at + 12 <= bytes.size()) {
    const auto b = [&](std::size_t i) { return std::uint32_t(std::uint8_t(bytes[i])); };
    const std::uint32_t length = b(at) << 24 | b(at + 1) << 16 | b(at + 2) << 8 | b(at + 3);
    const std::string type = bytes.substr(at + 4, 4);
    if (type == "IHDR") {
      // IHDR data starts 8 bytes into the chunk: width and height take 8 bytes, so bit depth is at
      // +16, colour type at +17 and interlace at +20.
      info.bit_depth = std::uint8_t(bytes[at + 16]);
      info.colour_type = std::uint8_t(bytes[at + 17]);
      info.interlace = std::uint8_t(bytes[at + 20]);
    }
    // Runs of the same type collapse into one entry, so split IDAT data still reads as a single
    // "IDAT", while any extra chunk type changes the list.
    if (info.chunks.empty() || info.chunks.back() != type) info.chunks.push_back(type);
    at += 12 + length;
  }
  return info;
}

// ---- the cases ---------------------------------------------------------------------------------

struct Stored {
  std::string key;
  std::string bytes;
};

struct PixelCheck {
  int x, y;
  Rgb colour;
};

// A placeholder panel whose border and label are checked.
struct PlaceholderCheck {
  int x, y, w, h;
};

struct Case {
  std::string name;
  std::string mode;
  std::vector<Stored> files;
  std::vector<std::string> keys;  // the exported images, in order (a key without a file: missing)
  int width, height;
  std::vector<PixelCheck> pixels;
  std::vector<PlaceholderCheck> placeholders;
};

void check_placeholder(const Picture& p, const PlaceholderCheck& c, const std::string& name) {
  SCOPED_TRACE(name + " placeholder at " + std::to_string(c.x) + "," + std::to_string(c.y));
  // The border is two pixels thick, but a panel one pixel wide or tall has only one ring, so the
  // inner ring's indices never leave the panel.
  const int ring = (c.w > 1 && c.h > 1) ? 2 : 1;
  // The border: every pixel of the two outer rings, sampled along each edge.
  for (int r = 0; r < ring; ++r) {
    // Samples about 37 points per edge: for w = 800 the step is 800 / 37 = 21. The max with 1
    // keeps narrow edges from looping forever on a step of zero.
    for (int x = c.x; x < c.x + c.w; x += std::max(1, c.w / 37)) {
      EXPECT_EQ(p.at(x, c.y + r), kOutline) << x;
      EXPECT_EQ(p.at(x, c.y + c.h - 1 - r), kOutline) << x;
    }
    for (int y = c.y; y < c.y + c.h; y += std::max(1, c.h / 37)) {
      EXPECT_EQ(p.at(c.x + r, y), kOutline) << y;
      EXPECT_EQ(p.at(c.x + c.w - 1 - r, y), kOutline) << y;
    }
  }
  // Panels smaller than 60 in either side are checked for their border only; the white margin and
  // the label are not looked for.
  if (c.w < 60 || c.h < 60) return;
  // Just inside the border: white.
  EXPECT_EQ(p.at(c.x + 2, c.y + 2), kWhite);
  EXPECT_EQ(p.at(c.x + c.w - 3, c.y + c.h - 3), kWhite);
  // The label: pixels in the label colour near the centre, the inked box centred.
  int solid_label = 0, left = c.w, right = -1, top = c.h, bottom = -1;
  // Scans the inside of the border in panel coordinates, tracking the bounding box of every
  // non-white pixel and counting those within 3 of the label colour on each channel.
  for (int y = 2; y < c.h - 2; ++y) {
    for (int x = 2; x < c.w - 2; ++x) {
      const Rgb px = p.at(c.x + x, c.y + y);
      if (px == kWhite) continue;
      left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
      if (std::abs(px[0] - kLabel[0]) <= 3 && std::abs(px[1] - kLabel[1]) <= 3 && std::abs(px[2] - kLabel[2]) <= 3)
        ++solid_label;
      // Every inked pixel lies between white and the label colour.
      EXPECT_GE(px[0], kLabel[0]);
      EXPECT_EQ(px[0], px[1]);
      EXPECT_GE(px[2], px[0]);
    }
  }
  EXPECT_GT(solid_label, 40);
  // left + right close to w puts the box's centre near the panel's middle. Example: w = 800 with
  // ink from 370 to 430 gives 800, a difference of 0, under 24.
  EXPECT_LT(std::abs((left + right) - c.w), 24) << left << ".." << right;
  EXPECT_LT(std::abs((top + bottom) - c.h), 30) << top << ".." << bottom;
  // The ink's box must also stay small, under 80 wide and 48 tall, whatever the panel's size.
  EXPECT_LT(right - left, 80);
  EXPECT_LT(bottom - top, 48);
}

std::vector<Case> cases() {
  const std::string truncated = [] {
    // Random noise barely compresses, so cutting the PNG in half ends inside the pixel data. The
    // header still reads as 600 x 300, which the SVG case expects as a placeholder of that size.
    const std::string whole = blob_bytes(VImage::gaussnoise(600, 300)
                                             .cast(VIPS_FORMAT_UCHAR)
                                             .bandjoin({VImage::gaussnoise(600, 300).cast(VIPS_FORMAT_UCHAR),
                                                        VImage::gaussnoise(600, 300).cast(VIPS_FORMAT_UCHAR)})
                                             .pngsave_buffer());
    return whole.substr(0, whole.size() / 2);
  }();
  const std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"400\" height=\"400\"><rect width=\"400\" height=\"400\" "
      "fill=\"red\"/></svg>";
  // The expected numbers show a 12-pixel gap between stacked panels. A smaller picture is centred
  // in a square panel as wide as the canvas, without enlarging: the 512 picture below a 1024 one
  // spans rows 1036+256 = 1292 to 1803 and columns 256 to 767. A placeholder whose picture gives
  // no usable size (missing, SVG, or a header above the decoder's limit) is a square as wide as
  // the canvas. In the staircase of three, pictures sit at (12,12), (1048,524) and (12,1036).
  return {
      {"tall image unchanged",
       "strip",
       {{"a.png", png_of(1024, 1536, kRed)}},
       {"a.png"},
       1024,
       1536,
       {{0, 0, kRed}, {1023, 1535, kRed}, {512, 768, kRed}},
       {}},
      {"small image centred, not enlarged",
       "strip",
       {{"a.png", png_of(1024, 1024, kRed)}, {"b.png", png_of(512, 512, kBlue)}},
       {"a.png", "b.png"},
       1024,
       2060,
       {{1023, 1023, kRed},
        {0, 1024, kWhite},
        {500, 1035, kWhite},
        {0, 1036, kWhite},
        {255, 1292, kWhite},
        {256, 1291, kWhite},
        {256, 1292, kBlue},
        {767, 1803, kBlue},
        {768, 1803, kWhite},
        {767, 1804, kWhite},
        {1023, 2059, kWhite}},
       {}},
      {"truncating division of the panel height",
       "strip",
       {{"a.png", png_of(1152, 896, kRed)}},
       {"a.png"},
       1152,
       895,
       {{0, 0, kRed}, {1150, 0, kRed}, {1150, 894, kRed}, {1151, 0, kWhite}, {1151, 894, kWhite}},
       {}},
      {"wide image sets the width",
       "strip",
       {{"w.png", png_of(2000, 500, kRed)}, {"s.png", png_of(1000, 1000, kBlue)}},
       {"w.png", "s.png"},
       2000,
       2512,
       {{1999, 499, kRed},
        {1000, 505, kWhite},
        {499, 1012, kWhite},
        {500, 1012, kBlue},
        {1499, 2011, kBlue},
        {1500, 2011, kWhite},
        {1000, 1011, kWhite}},
       {}},
      {"every image unreadable, strip",
       "strip",
       {},
       {"x.png", "y.png", "z.png"},
       800,
       2424,
       {{400, 800, kWhite}, {400, 811, kWhite}},
       {{0, 0, 800, 800}, {0, 812, 800, 800}, {0, 1624, 800, 800}}},
      {"every image unreadable, staircase of one",
       "staircase",
       {},
       {"x.png"},
       1156,
       584,
       {{11, 11, kWhite}, {700, 300, kWhite}, {1155, 583, kWhite}, {300, 573, kWhite}},
       {{12, 12, 560, 560}}},
      {"staircase of three",
       "staircase",
       {{"a.png", png_of(1024, 1024, kRed)}, {"b.png", png_of(1024, 1024, kBlue)}},
       {"a.png", "b.png", "a.png"},
       2084,
       2072,
       {{11, 12, kWhite},
        {12, 12, kRed},
        {1035, 1035, kRed},
        {12, 1036, kRed},
        {1035, 2059, kRed},
        {12, 2060, kWhite},
        {1048, 523, kWhite},
        {1048, 524, kBlue},
        {2071, 1547, kBlue},
        {2072, 1547, kWhite},
        {1048, 1548, kWhite},
        {1040, 600, kWhite}},
       {}},
      {"capital S is the strip", "Staircase", {}, {"x.png"}, 800, 800, {}, {{0, 0, 800, 800}}},
      {"SVG and truncated PNG are placeholders",
       "strip",
       {{"v.svg", svg}, {"t.png", truncated}},
       {"v.svg", "t.png"},
       600,
       912,
       {{300, 605, kWhite}},
       {{0, 0, 600, 600}, {0, 612, 600, 300}}},
      {"one pixel wide",
       "strip",
       {{"n.png", png_of(1, 4, kRed)}},
       {"n.png", "gone.png"},
       1,
       17,
       {{0, 0, kRed}, {0, 3, kRed}, {0, 4, kWhite}, {0, 15, kWhite}, {0, 16, kOutline}},
       {{0, 16, 1, 1}}},
      {"header claiming more than the decoder allows",
       "strip",
       {{"huge.png", png_header_only(20000, 20000)}, {"s.png", png_of(100, 50, kRed)}},
       {"huge.png", "s.png"},
       100,
       162,
       {{99, 161, kRed}, {50, 112, kRed}, {50, 111, kWhite}, {50, 100, kWhite}},
       {{0, 0, 100, 100}}},
  };
}

class ComicStrip : public ::testing::Test {
 protected:
  // Runs before every test so that libvips is ready; each test gets its own temporary folder.
  void SetUp() override { ensure_image_library(); }
  testing::TempDir temp;
};

TEST_F(ComicStrip, PanelsAndPlaceholdersSitWhereTheLayoutPutsThem) {
  const std::vector<Case> all = cases();
  for (std::size_t n = 0; n < all.size(); ++n) {
    const Case& c = all[n];
    SCOPED_TRACE(c.name);
    // Each case writes into a folder of its own, so files from one case are never found by
    // another.
    const fs::path storage = temp.path() / ("case-" + std::to_string(n));
    fs::create_directories(storage);
    for (const Stored& f : c.files) write_file(storage / f.key, f.bytes);
    std::vector<models::ExportImage> images;
    // Each key becomes an export image whose third value is its position, so panels follow the
    // order of c.keys.
    for (std::size_t i = 0; i < c.keys.size(); ++i) images.push_back({c.keys[i], "png", std::uint32_t(i)});
    const fs::path out = storage / "out.png";
    const Result<void> done = compose_comic_strip(images, c.mode, storage, out);
    // A failed compose stops the whole test, so the cases after it do not run.
    ASSERT_TRUE(done.has_value()) << done.error().message;

    const PngInfo info = png_chunks(read_file(out));
    EXPECT_EQ(info.chunks, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    EXPECT_EQ(info.colour_type, 2);
    EXPECT_EQ(info.bit_depth, 8);
    EXPECT_EQ(info.interlace, 0);

    const Picture p = decode(out);
    // Asserting the size before the pixel checks keeps every Picture::at lookup inside the decoded
    // buffer.
    ASSERT_EQ(p.width, c.width);
    ASSERT_EQ(p.height, c.height);
    for (const PixelCheck& px : c.pixels) EXPECT_EQ(p.at(px.x, px.y), px.colour) << px.x << "," << px.y;
    for (const PlaceholderCheck& ph : c.placeholders) check_placeholder(p, ph, c.name);
  }
}

// The PNG with its IDAT chunks changed: damage(chunk, is_last_idat) answers each whole chunk (its
// length, type, data and checksum) anew; every other chunk stays as it was.
template <class Damage>
std::string png_with_damaged_data(const std::string& png, Damage damage) {
  // Each entry keeps the whole chunk, including its length and checksum, so untouched chunks are
  // copied back byte for byte.
  std::vector<std::pair<std::string, std::string>> chunks;  // type, whole chunk
  std::size_t at = 8;
  while (at + 12 <= png.size()) {
    const auto b = [&](std::size_t i) { return std::uint32_t(std::uint8_t(png[i])); };
    const std::uint32_t length = b(at) << 24 | b(at + 1) << 16 | b(at + 2) << 8 | b(at + 3);
    chunks.emplace_back(png.substr(at + 4, 4), png.substr(at, 12 + length));
    at += 12 + length;
  }
  std::size_t last_idat = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i)
    if (chunks[i].first == "IDAT") last_idat = i;
  std::string out = png.substr(0, 8);
  for (std::size_t i = 0; i < chunks.size(); ++i)
    out += chunks[i].first == "IDAT" ? damage(chunks[i].second, i == last_idat) : chunks[i].second;
  return out;
}

TEST_F(ComicStrip, DamagedPictureDataIsAPlaceholderInEveryExport) {
  // Pictures whose header reads but whose data does not: an IDAT checksum zeroed (the last one,
  // which the loader checks only after it has handed out every row, or all of them), or IDAT
  // holding a zlib header and eighteen 0xFF bytes. Beside them good pictures, so the canvas is drawn
  // by many threads at once. Each export has files of its own, as each new project does; the
  // damage of the last chunk went unnoticed by chance in about a third of the writes and checks,
  // so sixty exports show it every time.
  const std::string good_top = png_of(640, 480, kRed);
  const std::string good_bottom = png_of(640, 480, kBlue);
  const std::string noisy = blob_bytes(VImage::gaussnoise(640, 480)
                                           .cast(VIPS_FORMAT_UCHAR)
                                           .bandjoin({VImage::gaussnoise(640, 480).cast(VIPS_FORMAT_UCHAR),
                                                      VImage::gaussnoise(640, 480).cast(VIPS_FORMAT_UCHAR)})
                                           .pngsave_buffer());
  // Overwrites the chunk's last four bytes, its checksum, leaving the data itself intact.
  const auto zero_checksum = [](std::string c) {
    c.replace(c.size() - 4, 4, std::string(4, '\0'));
    return c;
  };
  const std::string last_crc_zeroed =
      png_with_damaged_data(noisy, [&](const std::string& c, bool last) { return last ? zero_checksum(c) : c; });
  const std::string every_crc_zeroed =
      png_with_damaged_data(noisy, [&](const std::string& c, bool) { return zero_checksum(c); });
  // All IDAT chunks but the last are dropped, and the last is rebuilt through chunk(), so its
  // checksum is valid and only the compressed data is bad.
  std::string bad_deflate = png_with_damaged_data(noisy, [](const std::string&, bool last) {
    return last ? chunk("IDAT", std::string("\x78\x9c", 2) + std::string(18, '\xff')) : std::string();
  });
  struct Damaged {
    const char* why;
    std::string bytes;
  };
  const Damaged damaged[] = {{"last IDAT checksum zeroed", last_crc_zeroed},
                             {"every IDAT checksum zeroed", every_crc_zeroed},
                             {"IDAT of 78 9c and eighteen ff", bad_deflate}};
  constexpr int kRuns = 60;
  for (const Damaged& d : damaged) {
    SCOPED_TRACE(d.why);
    int failed = 0;
    for (int run = 0; run < kRuns; ++run) {
      // &d - damaged is the index of the damage kind, so every run of every kind has a separate
      // folder.
      const fs::path storage = temp.path() / ("damaged-" + std::to_string(&d - damaged) + "-" + std::to_string(run));
      fs::create_directories(storage);
      const std::string tag = std::to_string(run);
      write_file(storage / ("top" + tag + ".png"), good_top);
      write_file(storage / ("bad" + tag + ".png"), d.bytes);
      write_file(storage / ("bottom" + tag + ".png"), good_bottom);
      const std::vector<models::ExportImage> images = {
          {"top" + tag + ".png", "png", 0}, {"bad" + tag + ".png", "png", 1}, {"bottom" + tag + ".png", "png", 2}};
      const fs::path out = storage / "out.png";
      const Result<void> done = compose_comic_strip(images, "strip", storage, out);
      // A failed compose is counted and the loop goes on, so the final count reports how many of
      // the sixty runs failed.
      if (!done) {
        ++failed;
        ADD_FAILURE() << "run " << run << ": " << done.error().message;
        continue;
      }
      const Picture p = decode(out);
      ASSERT_EQ(p.width, 640);
      // Three 480-tall panels with two 12-pixel gaps: 1440 + 24 = 1464.
      ASSERT_EQ(p.height, 3 * 480 + 2 * 12);
      EXPECT_EQ(p.at(320, 240), kRed);
      // Panels repeat every 480 + 12 = 492 rows, so the third panel's centre row is 2 * 492 + 240
      // = 1224.
      EXPECT_EQ(p.at(320, 2 * 492 + 240), kBlue);
      // The damaged picture's placeholder keeps the 640 x 480 size its header declares.
      check_placeholder(p, {0, 492, 640, 480}, d.why);
      fs::remove_all(storage);
    }
    EXPECT_EQ(failed, 0) << "of " << kRuns;
  }
}

TEST_F(ComicStrip, TransparentPixelsShowTheirStoredColour) {
  // Left half opaque blue, right half fully transparent with the stored colour red.
  const VImage rgb = solid(64, 32, kRed).insert(solid(32, 32, kBlue), 0, 0);
  // Alpha is 255 over the blue half and 0 over the red half, so the red pixels are fully
  // transparent.
  const VImage alpha =
      VImage::black(64, 32).new_from_image({0.0}).insert(VImage::black(32, 32).new_from_image({255.0}), 0, 0);
  write_file(temp.path() / "t.png", blob_bytes(rgb.bandjoin(alpha.cast(VIPS_FORMAT_UCHAR)).pngsave_buffer()));
  const fs::path out = temp.path() / "out.png";
  ASSERT_TRUE(compose_comic_strip({{"t.png", "png", 0}}, "strip", temp.path(), out).has_value());
  const Picture p = decode(out);
  ASSERT_EQ(p.width, 64);
  // The output must keep the stored colour of transparent pixels rather than blending them toward
  // any background.
  EXPECT_EQ(p.at(5, 5), kBlue);
  EXPECT_EQ(p.at(60, 30), kRed);
}

TEST_F(ComicStrip, TooLargeACanvasWritesNothing) {
  write_file(temp.path() / "a.png", png_of(1024, 1024, kRed));
  write_file(temp.path() / "b.png", png_header_only(1024, 1024));
  // 600 panels of 1024 x 1024: 1024 x 621,588 pixels, more than 500,000,000. The first picture is
  // whole; the others are headers without pixel data, whose panels keep their pictures' size, so
  // the canvas is the same without decoding 600 pictures first.
  std::vector<models::ExportImage> images;
  // The canvas height is 600 * 1024 + 599 * 12 = 621,588, so the canvas has 1024 * 621,588 =
  // 636,506,112 pixels.
  for (std::uint32_t i = 0; i < 600; ++i) images.push_back({i == 0 ? "a.png" : "b.png", "png", i});
  const fs::path out = temp.path() / "out.png";
  Result<void> done = compose_comic_strip(images, "strip", temp.path(), out);
  ASSERT_FALSE(done.has_value());
  // The error must match in both message and code.
  EXPECT_EQ(done.error(), AppError("导出图片过大，请减少分镜或缩小图片", ErrorCode::Error));
  // A refused canvas must not leave even a partial file at the destination.
  EXPECT_FALSE(fs::exists(out));

  // A side over 10,000,000 px: a header of 1 x 9,000,000 twice, stacked.
  write_file(temp.path() / "tall.png", png_header_only(1, 9'000'000));
  // Stacked, the two headers give a canvas 1 wide and 2 * 9,000,000 + 12 tall. That is only about
  // 18,000,000 pixels, so the side limit alone refuses it.
  done = compose_comic_strip({{"tall.png", "png", 0}, {"tall.png", "png", 1}}, "strip", temp.path(), out);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message, "导出图片过大，请减少分镜或缩小图片");
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(ComicStrip, AFileThatCannotBeWrittenIsAWriteFailureAndLeavesNothing) {
  write_file(temp.path() / "a.png", png_of(64, 64, kRed));
  // The destination's parent folder does not exist, so writing the result must fail.
  const fs::path out = temp.path() / "missing-folder" / "out.png";
  const Result<void> done = compose_comic_strip({{"a.png", "png", 0}}, "strip", temp.path(), out);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().code, ErrorCode::Error);
  EXPECT_TRUE(done.error().message.starts_with("写入临时文件失败: ")) << done.error().message;
  // The prefix must be followed by some detail about the failure, not stand on its own.
  EXPECT_GT(done.error().message.size(), std::string("写入临时文件失败: ").size());
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace drawlark
