// Uploaded and stored reference pictures: data URL checks, decoder limits, orientation, resizing,
// flattening and the data URLs that generation requests carry. Every picture is made here.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "providers/image_codec.h"
#include "providers/reference_images.h"

namespace drawlark {
namespace {

using vips::VImage;

// The decoders these tests share, as a core would own them.
UploadDecoders& test_decoders() {
  // A function-local static, so every test shares one UploadDecoders. It is built on first use,
  // and C++ initialises it once even when first reached from several threads.
  static UploadDecoders decoders;
  return decoders;
}

// Expected messages are compared byte for byte. kUnreadable is the text unreadable_image_error
// builds for this label, as CarriesTheLabel shows for another label.
const std::string kLabel = "参考图";
const std::string kUploadRefused = "请上传有效的 JPG、PNG 或 WebP 参考图";
const std::string kUnreadable = "请提供有效的 JPG、PNG 或 WebP 参考图";
const std::string kTooLarge = "单张参考图不能超过 10 MB";
const std::string kTooManyPixels = "参考图像素过大，请缩小后重试";
// Each accepted upload, and each stored picture that decodes, comes back with this exact header.
const std::string kJpegPrefix = "data:image/jpeg;base64,";

// ---- helpers: base64 by OpenSSL, pictures by libvips ------------------------------------------

std::string b64(std::string_view bytes) {
  // Four characters per started group of three bytes, so 5 bytes need 8 characters. n is the count
  // written, and resize trims the buffer to it.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string unb64(std::string_view text) {
  // EVP_DecodeBlock yields three bytes for every four characters, padding included, so the padding
  // count is taken off afterwards. For example, "YQ==" decodes to 3 bytes, and removing 2 leaves
  // the single byte "a".
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // A negative count means the text was not base64. The size is clamped to zero so the padding
  // step still runs.
  EXPECT_GE(n, 0) << "not base64";
  out.resize(static_cast<std::size_t>(std::max(n, 0)));
  const std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(out.size() - pad);
  return out;
}

// Copies the blob's bytes, then drops the reference that the *save_buffer call handed back.
std::string blob_bytes(VipsBlob* blob) {
  std::size_t n = 0;
  const void* data = vips_blob_get(blob, &n);
  std::string out(static_cast<const char*>(data), n);
  vips_area_unref(VIPS_AREA(blob));
  return out;
}

// A w x h picture of one colour (any band count); values are cast to `format`.
VImage solid(int w, int h, std::vector<double> colour, VipsBandFormat format = VIPS_FORMAT_UCHAR) {
  ensure_image_library();
  return VImage::black(w, h).cast(format).new_from_image(colour);
}

VImage rgb(int w, int h, std::vector<double> colour) {
  // The sRGB tag makes the savers and converters treat the three bands as colour.
  return solid(w, h, std::move(colour)).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Each encoder runs with libvips defaults. The bytes are only a source for the code under test.
std::string png_of(const VImage& img) { return blob_bytes(img.pngsave_buffer()); }
std::string jpeg_of(const VImage& img) { return blob_bytes(img.jpegsave_buffer()); }
std::string webp_of(const VImage& img) { return blob_bytes(img.webpsave_buffer()); }
std::string gif_of(const VImage& img) { return blob_bytes(img.gifsave_buffer()); }
std::string tiff_of(const VImage& img) { return blob_bytes(img.tiffsave_buffer()); }

std::string png_url(const VImage& img) { return "data:image/png;base64," + b64(png_of(img)); }

// The picture inside a JPEG data URL, fully decoded.
VImage jpeg_in(const std::string& url) {
  EXPECT_TRUE(url.starts_with(kJpegPrefix)) << url.substr(0, 40);
  const std::string bytes = unb64(std::string_view(url).substr(kJpegPrefix.size()));
  EXPECT_TRUE(bytes.starts_with("\xff\xd8\xff")) << "not a JPEG";
  VipsBlob* blob = vips_blob_new(nullptr, bytes.data(), bytes.size());
  VImage decoded = VImage::jpegload_buffer(blob).copy_memory();
  vips_area_unref(VIPS_AREA(blob));
  return decoded;
}

std::vector<double> pixel(const VImage& img, int x, int y) { return img.getpoint(x, y); }

// The dominant primary of an RGB pixel, or 'w' (white), 'k' (black), '?' otherwise.
char colour_name(const std::vector<double>& p) {
  // A channel counts as high above 180 and as low below 80. A mid value such as 127 in any channel
  // gives '?'.
  const bool r = p[0] > 180, g = p[1] > 180, b = p[2] > 180;
  const bool lr = p[0] < 80, lg = p[1] < 80, lb = p[2] < 80;
  if (r && g && b) return 'w';
  if (lr && lg && lb) return 'k';
  if (r && lg && lb) return 'r';
  if (lr && g && lb) return 'g';
  if (lr && lg && b) return 'b';
  return '?';
}

// The reflected CRC-32 that PNG chunk trailers carry, computed bit by bit. (0u - (c & 1u)) is all
// ones only when the low bit is set, so the polynomial is XORed in only then.
std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char ch : bytes) {
    c ^= ch;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

void put_be32(std::string& s, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The length counts only the data, while the CRC covers the type and data together, as PNG lays
// out a chunk.
void put_chunk(std::string& png, std::string_view type, std::string_view data) {
  put_be32(png, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type) + std::string(data);
  png += body;
  put_be32(png, crc32(body));
}

// A PNG claiming w x h whose only pixel data is an empty zlib stream: its header reads, its pixels
// never decode.
std::string png_without_pixels(std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t colour_type) {
  // IHDR holds width, height, bit depth, colour type, then compression, filter and interlace, all
  // zero. In PNG, colour type 0 is grey, 2 is RGB and 6 is RGBA.
  std::string ihdr;
  put_be32(ihdr, w);
  put_be32(ihdr, h);
  ihdr += std::string{static_cast<char>(depth), static_cast<char>(colour_type), 0, 0, 0};
  std::string png = "\x89PNG\r\n\x1a\n";
  put_chunk(png, "IHDR", ihdr);
  put_chunk(png, "IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
  put_chunk(png, "IEND", "");
  return png;
}

// Little-endian, as the BMP headers store their numbers.
void put_le(std::string& s, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// An uncompressed BMP, top half red and bottom half blue as shown.
std::string bmp_halves(int w, int h, int bits, bool top_down, std::uint32_t compression = 0) {
  // Rows are padded to whole 4-byte words. At 15 pixels and 24 bits, (360 + 31) / 32 * 4 gives 48
  // bytes: 45 of pixels and 3 of padding.
  const int stride = (w * bits + 31) / 32 * 4;
  std::string s = "BM";
  // The header is 54 bytes: a 14-byte file header followed by a 40-byte info header.
  put_le(s, static_cast<std::uint32_t>(54 + stride * h), 4);
  put_le(s, 0, 4);
  put_le(s, 54, 4);
  put_le(s, 40, 4);
  put_le(s, static_cast<std::uint32_t>(w), 4);
  // A negative height, stored as its two's complement, marks rows stored top first.
  put_le(s, static_cast<std::uint32_t>(top_down ? -h : h), 4);
  put_le(s, 1, 2);
  put_le(s, static_cast<std::uint32_t>(bits), 2);
  put_le(s, compression, 4);
  put_le(s, static_cast<std::uint32_t>(stride * h), 4);
  put_le(s, 2835, 4);
  put_le(s, 2835, 4);
  put_le(s, 0, 4);
  put_le(s, 0, 4);
  for (int row = 0; row < h; ++row) {
    // Bottom-up files store the last shown row first, so the stored row is mapped back to the row
    // a viewer sees.
    const int shown_row = top_down ? row : h - 1 - row;
    const bool red = shown_row < h / 2;
    std::string line;
    for (int x = 0; x < w; ++x) {
      line += red ? std::string("\x00\x00\xff", 3) : std::string("\xff\x00\x00", 3);  // B, G, R
      // At 32 bits each pixel has a fourth byte after B, G and R.
      if (bits == 32) line.push_back('\x7f');
    }
    line.resize(static_cast<std::size_t>(stride), '\0');
    s += line;
  }
  return s;
}

// 40 x 20: top-left quarter red, top-right quarter blue, bottom half green.
VImage quadrants() {
  // ExifOrientationIsAppliedToUploads reads this layout: the top band is split red and blue, the
  // bottom band is green.
  const VImage top = rgb(20, 10, {255, 0, 0}).join(rgb(20, 10, {0, 0, 255}), VIPS_DIRECTION_HORIZONTAL);
  return top.join(rgb(40, 10, {0, 255, 0}), VIPS_DIRECTION_VERTICAL);
}

std::string jpeg_with_orientation(const VImage& img, int orientation) {
  // The orientation is set on a copy, so the caller's image keeps no tag. The JPEG saver writes it
  // into the EXIF block.
  VImage tagged = img.copy();
  tagged.set("orientation", orientation);
  return jpeg_of(tagged);
}

// upload sets exactly one of the two.
struct Outcome {
  std::optional<std::string> url;
  std::optional<AppError> error;
};

Outcome upload(const std::string& data_url) {
  // Every upload goes through the shared decoders from test_decoders().
  auto r = read_data_url_image(test_decoders(), data_url, kLabel);
  if (r) return {std::move(*r), std::nullopt};
  return {std::nullopt, r.error()};
}

// "" expects success; otherwise the exact message (always with code invalid_image).
void expect_outcome(const Outcome& o, const std::string& message, const std::string& why) {
  // Success is judged only by the JPEG data-URL header. The picture inside is checked by the tests
  // that need it.
  if (message.empty()) {
    ASSERT_TRUE(o.url) << why << ": refused with " << (o.error ? o.error->message : "");
    EXPECT_TRUE(o.url->starts_with(kJpegPrefix)) << why;
    return;
  }
  ASSERT_TRUE(o.error) << why << ": accepted";
  EXPECT_EQ(o.error->message, message) << why;
  EXPECT_EQ(o.error->code, "invalid_image") << why;
}

// ---- the data URL's header ------------------------------------------------------------------

TEST(ReadDataUrlImage, HeadersAreComparedExactly) {
  // Only three headers are accepted, each compared exactly, including case. Because the content is
  // decoded rather than trusted from the header, a PNG sent under the jpeg or webp header still
  // passes.
  const std::string payload = b64(png_of(rgb(8, 8, {10, 200, 30})));
  struct Case {
    std::string url;
    std::string message;
  };
  const Case cases[] = {
      {"data:image/png;base64," + payload, ""},
      {"data:image/jpeg;base64," + payload, ""},  // the declared type need not match the content
      {"data:image/webp;base64," + payload, ""},
      {"data:image/gif;base64," + payload, kUploadRefused},
      {"data:image/jpg;base64," + payload, kUploadRefused},
      {"data:image/PNG;base64," + payload, kUploadRefused},
      {"Data:image/png;base64," + payload, kUploadRefused},
      {"data:image/png;base64 ," + payload, kUploadRefused},
      {" data:image/png;base64," + payload, kUploadRefused},
      {"data:image/png," + payload, kUploadRefused},
      {"data:image/png;charset=utf-8;base64," + payload, kUploadRefused},
      {"data:image/png;base64" + payload, kUploadRefused},  // no comma at all
      {"", kUploadRefused},
      {",", kUploadRefused},
  };
  for (const auto& c : cases) expect_outcome(upload(c.url), c.message, c.url.substr(0, 40));
}

// ---- base64 ---------------------------------------------------------------------------------

TEST(ReadDataUrlImage, OnlyCanonicalStandardBase64IsAccepted) {
  // PNG readers stop at IEND, so a trailing byte keeps the picture readable and gives "==" padding.
  ensure_image_library();
  std::string bytes = png_of(
      VImage::gaussnoise(64, 64, VImage::option()->set("mean", 128.0)->set("sigma", 60.0)).cast(VIPS_FORMAT_UCHAR));
  // Zero bytes are appended until the size is 3k + 1. The last group then holds one byte and ends
  // in two padding characters.
  do bytes.push_back('\0');
  while (bytes.size() % 3 != 1);
  const std::string good = b64(bytes);
  ASSERT_TRUE(good.ends_with("A==")) << "a trailing zero byte encodes as A==";
  // The URL-safe case below only differs from the canonical text if some + or / is present.
  ASSERT_NE(good.find_first_of("+/"), std::string::npos) << "the payload must use + or /";

  std::string url_safe = good;
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  std::string odd_bits = good;
  // In "A==", the 'A' carries the last byte's low 2 bits plus 4 unused bits. 'B' sets one unused
  // bit while the decoded byte stays the same.
  odd_bits[odd_bits.size() - 3] = 'B';  // same byte, a non-zero unused bit
  const std::string prefix = "data:image/png;base64,";
  struct Case {
    const char* why;
    std::string payload;
    std::string message;
  };
  const Case cases[] = {
      {"canonical", good, ""},
      {"line break every 76 characters", good.substr(0, 76) + "\n" + good.substr(76), kUploadRefused},
      {"CRLF at the end", good + "\r\n", kUploadRefused},
      {"a blank inside", good.substr(0, 100) + " " + good.substr(100), kUploadRefused},
      {"padding dropped", good.substr(0, good.size() - 2), kUploadRefused},
      {"one padding character too few", good.substr(0, good.size() - 1), kUploadRefused},
      {"padding repeated", good + "==", kUploadRefused},
      {"padding in the middle", good.substr(0, 8) + "====" + good.substr(8), kUploadRefused},
      {"URL-safe alphabet", url_safe, kUploadRefused},
      {"non-zero bits after the last byte", odd_bits, kUploadRefused},
      {"a foreign character", good.substr(0, 40) + "*" + good.substr(41), kUploadRefused},
      {"nothing after the comma decodes to no bytes, which is no picture", "", kUnreadable},
  };
  for (const auto& c : cases) expect_outcome(upload(prefix + c.payload), c.message, c.why);
}

// ---- recognising the content ----------------------------------------------------------------

TEST(ReadDataUrlImage, OnlyPngJpegAndWebpContentIsDecoded) {
  // Both the png and webp headers must give the same outcome for each content, because the decoder
  // goes by the bytes, not the declared type.
  const VImage img = rgb(24, 16, {30, 60, 220});
  const std::string svg =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="16"><rect width="24" height="16"/></svg>)";
  std::string png_garbage = png_of(img).substr(0, 8) + std::string(200, 'x');
  struct Case {
    const char* why;
    std::string bytes;
    std::string message;
  };
  const Case cases[] = {
      {"PNG", png_of(img), ""},
      {"JPEG", jpeg_of(img), ""},
      {"WebP", webp_of(img), ""},
      {"GIF", gif_of(img), kUnreadable},
      {"TIFF", tiff_of(img), kUnreadable},
      {"BMP", bmp_halves(8, 8, 24, false), kUnreadable},
      {"SVG, which libvips could render", svg, kUnreadable},
      {"RIFF that is not WebP", "RIFF\x24\0\0\0WAVEfmt " + std::string(40, '\0'), kUnreadable},
      {"PNG signature over garbage", png_garbage, kUnreadable},
      {"JPEG cut after its header", jpeg_of(img).substr(0, 200), kUnreadable},
      {"text", "hello, world", kUnreadable},
  };
  for (const auto& c : cases) {
    expect_outcome(upload("data:image/png;base64," + b64(c.bytes)), c.message, c.why);
    expect_outcome(upload("data:image/webp;base64," + b64(c.bytes)), c.message, c.why);
  }
}

// Each loader is called directly by name on an SVG buffer and must throw VError, so none of these
// formats can be decoded through libvips here.
TEST(ReadDataUrlImage, UntrustedLoadersStayBlocked) {
  ensure_image_library();
  const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"></svg>)";
  for (const char* loader : {"svgload_buffer", "magickload_buffer", "pdfload_buffer"}) {
    VImage out;
    VipsBlob* blob = vips_blob_new(nullptr, svg.data(), svg.size());
    EXPECT_THROW(VImage::call(loader, VImage::option()->set("buffer", blob)->set("out", &out)), vips::VError) << loader;
    vips_area_unref(VIPS_AREA(blob));
  }
}

// ---- size limits ----------------------------------------------------------------------------

TEST(ReadDataUrlImage, PayloadAndFileSizeLimits) {
  // JPEG readers stop at the end-of-image marker, so zero padding keeps the picture readable.
  const std::string jpeg = jpeg_of(rgb(32, 32, {200, 40, 40}));
  // Zero bytes after the JPEG's end marker pad the payload to exactly kUploadMaxBytes, then one
  // byte past it.
  std::string at_limit = jpeg;
  at_limit.resize(kUploadMaxBytes, '\0');
  std::string past_limit = jpeg;
  past_limit.resize(kUploadMaxBytes + 1, '\0');
  // 10,485,760 bytes is 3,495,253 full groups plus one byte, giving 3,495,254 groups of 4, which
  // is 13,981,016 characters.
  ASSERT_EQ(b64(at_limit).size(), 13'981'016u);

  struct Case {
    const char* why;
    std::string payload;
    std::string message;
  };
  // 13,981,016 unpadded characters would decode to 13,981,016 / 4 * 3 = 10,485,762 bytes, two
  // over. So the decoded size is checked as well as the text length.
  const Case cases[] = {
      {"10 MiB exactly: the largest payload", b64(at_limit), ""},
      {"one byte more", b64(past_limit), kTooLarge},
      {"one character over the length limit is refused before base64 decoding", std::string(13'981'017, 'A'),
       kTooLarge},
      {"the longest payload without padding decodes to two bytes past 10 MiB", std::string(13'981'016, 'A'), kTooLarge},
      {"10 MiB of zeros passes the size checks and is no picture", b64(std::string(kUploadMaxBytes, '\0')),
       kUnreadable},
  };
  for (const auto& c : cases) expect_outcome(upload("data:image/jpeg;base64," + c.payload), c.message, c.why);
}

// ---- decoder and pixel limits ---------------------------------------------------------------

TEST(ReadDataUrlImage, DimensionsAreCheckedFromTheHeaderBeforeDecoding) {
  // These PNGs have no pixel data: a decode attempt would fail with the unreadable message, so
  // the pixel message proves the refusal came from the header alone.
  struct Case {
    const char* why;
    std::string bytes;
    std::string message;
  };
  // 8000 x 4000 is 32,000,000 pixels. 8192 x 2930 is 24,002,560, just over. Sides over 8192 and
  // the 160,000,000-byte 16-bit RGBA case instead give the unreadable message, so they are turned
  // away by the decoder's limits rather than the pixel count.
  const Case cases[] = {
      {"8000 x 4000 claimed by a 65-byte file", png_without_pixels(8000, 4000, 8, 2), kTooManyPixels},
      {"8192 x 2930: inside the sides, over 24 million pixels", png_without_pixels(8192, 2930, 8, 0), kTooManyPixels},
      {"wider than 8192", png_without_pixels(9000, 100, 8, 2), kUnreadable},
      {"higher than 8192", png_without_pixels(100, 8193, 8, 2), kUnreadable},
      {"a billion pixels", png_without_pixels(100'000, 100'000, 8, 6), kUnreadable},
      {"16-bit RGBA 5000 x 4000 needs 160 MB to decode", png_without_pixels(5000, 4000, 16, 6), kUnreadable},
      {"within every limit but no pixel data", png_without_pixels(600, 400, 8, 2), kUnreadable},
  };
  for (const auto& c : cases) expect_outcome(upload("data:image/png;base64," + b64(c.bytes)), c.message, c.why);
}

TEST(ReadDataUrlImage, RealPicturesAtTheLimits) {
  ensure_image_library();
  // 4100 x 4100 is 16,810,000 pixels, under the pixel limit. At 8 bytes each it needs 134,480,000
  // bytes, so it is refused for memory.
  const VImage rgba16 = solid(4100, 4100, {20000, 40000, 60000, 65535}, VIPS_FORMAT_USHORT)
                            .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
  struct Case {
    const char* why;
    std::string bytes;
    std::string message;
    int width;
    int height;
  };
  // The longer side is brought to 1536 when above it. For 8192 x 100, 100 * 1536 / 8192 = 18.75,
  // which rounds to 19.
  const Case cases[] = {
      {"6000 x 4000 passes and shrinks to 1536 wide", jpeg_of(rgb(6000, 4000, {90, 90, 90})), "", 1536, 1024},
      {"4000 x 6000 shrinks to 1536 high", jpeg_of(rgb(4000, 6000, {90, 90, 90})), "", 1024, 1536},
      {"8192 x 100: a side at the limit", jpeg_of(rgb(8192, 100, {90, 90, 90})), "", 1536, 19},
      {"9000 x 100: decoder limit", jpeg_of(rgb(9000, 100, {90, 90, 90})), kUnreadable, 0, 0},
      {"8000 x 4000: too many pixels", jpeg_of(rgb(8000, 4000, {90, 90, 90})), kTooManyPixels, 0, 0},
      {"16-bit RGBA 4100 x 4100 would take 134.5 MB to decode",
       blob_bytes(rgba16.pngsave_buffer(VImage::option()->set("compression", 1))), kUnreadable, 0, 0},
      {"700 x 500 is not enlarged", jpeg_of(rgb(700, 500, {90, 90, 90})), "", 700, 500},
  };
  for (const auto& c : cases) {
    const Outcome o = upload("data:image/jpeg;base64," + b64(c.bytes));
    expect_outcome(o, c.message, c.why);
    // Sizes are checked only for accepted uploads.
    if (!c.message.empty() || !o.url) continue;
    const VImage out = jpeg_in(*o.url);
    EXPECT_EQ(out.width(), c.width) << c.why;
    EXPECT_EQ(out.height(), c.height) << c.why;
  }
}

// ---- orientation and flattening -------------------------------------------------------------

TEST(ReadDataUrlImage, ExifOrientationIsAppliedToUploads) {
  // Expected colours at the corners (top-left, top-right, bottom-left, bottom-right) as shown.
  struct Case {
    int orientation;
    int width;
    int height;
    const char* corners;
  };
  // For example, orientation 6 turns the picture 90 degrees clockwise. The new top-left is the old
  // bottom-left (green), top-right the old top-left (red), bottom-left the old bottom-right
  // (green), and bottom-right the old top-right (blue), giving "grgb".
  const Case cases[] = {
      {1, 40, 20, "rbgg"}, {2, 40, 20, "brgg"}, {3, 40, 20, "ggbr"}, {4, 40, 20, "ggrb"},
      {5, 20, 40, "rgbg"}, {6, 20, 40, "grgb"}, {7, 20, 40, "gbgr"}, {8, 20, 40, "bgrg"},
  };
  const VImage base = quadrants();
  for (const auto& c : cases) {
    const Outcome o = upload("data:image/jpeg;base64," + b64(jpeg_with_orientation(base, c.orientation)));
    ASSERT_TRUE(o.url) << c.orientation;
    const VImage out = jpeg_in(*o.url);
    ASSERT_EQ(out.width(), c.width) << "orientation " << c.orientation;
    ASSERT_EQ(out.height(), c.height) << "orientation " << c.orientation;
    // Corners are sampled two pixels in from each edge.
    const int r = out.width() - 3, b = out.height() - 3;
    const std::string seen{colour_name(pixel(out, 2, 2)), colour_name(pixel(out, r, 2)), colour_name(pixel(out, 2, b)),
                           colour_name(pixel(out, r, b))};
    EXPECT_EQ(seen, c.corners) << "orientation " << c.orientation;
    // Turned upright once: the source's orientation does not come along to turn it again.
    if (out.get_typeof("orientation") != 0) {
      EXPECT_EQ(out.get_int("orientation"), 1) << "orientation " << c.orientation;
    }
  }
}

TEST(ReadDataUrlImage, TransparencyIsFlattenedOntoWhite) {
  // Left: fully transparent black; middle: half-transparent black; right: opaque red.
  const VImage left = solid(16, 16, {0, 0, 0, 0});
  const VImage middle = solid(16, 16, {0, 0, 0, 128});
  const VImage right = solid(16, 16, {255, 0, 0, 255});
  const VImage img = left.join(middle, VIPS_DIRECTION_HORIZONTAL)
                         .join(right, VIPS_DIRECTION_HORIZONTAL)
                         .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  const Outcome o = upload(png_url(img));
  ASSERT_TRUE(o.url);
  const VImage out = jpeg_in(*o.url);
  // The alpha band is gone: the output has three bands.
  ASSERT_EQ(out.bands(), 3);
  // The fully transparent left square shows the white underneath.
  EXPECT_EQ(colour_name(pixel(out, 8, 8)), 'w');
  for (double v : pixel(out, 24, 8)) EXPECT_NEAR(v, 127, 4) << "(0 x 128 + 127 x 255) / 255";
  EXPECT_EQ(colour_name(pixel(out, 40, 8)), 'r');
}

// An upload that needs no turning, shrinking or flattening streams from its decoder to the encoder;
// what it stores is byte for byte what the whole decode followed by encode_jpeg_fit stores, and
// nothing of the source's metadata (EXIF, colour profile, resolution, comments) comes along.
TEST(ReadDataUrlImage, StreamedUploadsMatchTheWholeDecode) {
  ensure_image_library();
  const VImage texture = VImage::gaussnoise(300, 200, VImage::option()->set("sigma", 40.0)).cast(VIPS_FORMAT_UCHAR);
  // Three bands built from the same noise in different orientations, so the colour picture has
  // real detail to encode.
  const VImage colour = texture.bandjoin({texture.rot180(), texture.fliphor()})
                            .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  VImage tagged = colour.copy(VImage::option()->set("xres", 11.81)->set("yres", 11.81));
  tagged.set("orientation", 1);
  tagged.set("resolution-unit", "cm");
  const std::string with_metadata =
      blob_bytes(tagged.jpegsave_buffer(VImage::option()->set("profile", "srgb")->set("Q", 95)));
  const VImage grey16 = (texture.cast(VIPS_FORMAT_USHORT) * 256)
                            .cast(VIPS_FORMAT_USHORT)
                            .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_GREY16));
  std::string cut_in_the_middle = jpeg_of(colour);
  // A quarter of the bytes is cut from the middle. For 1000 bytes, the 250 bytes from offset 500
  // are removed.
  cut_in_the_middle.erase(cut_in_the_middle.size() / 2, cut_in_the_middle.size() / 4);
  struct Case {
    const char* why;
    std::string bytes;
    PictureFormat format;
  };
  const Case cases[] = {
      {"JPEG with EXIF, a colour profile and 300 dpi", with_metadata, PictureFormat::Jpeg},
      {"grey JPEG", jpeg_of(texture), PictureFormat::Jpeg},
      {"RGB PNG", png_of(colour), PictureFormat::Png},
      {"16-bit grey PNG", png_of(grey16), PictureFormat::Png},
      {"WebP", webp_of(colour), PictureFormat::Webp},
      {"1536 x 1536: at the limit, not shrunk", jpeg_of(rgb(1536, 1536, {30, 60, 90})), PictureFormat::Jpeg},
      {"JPEG whose middle is missing", cut_in_the_middle, PictureFormat::Jpeg},
  };
  for (const auto& c : cases) {
    const auto streamed = upload_jpeg_data_url(c.bytes, c.format);
    const auto decoded = decode_stored_picture(c.bytes);
    std::optional<std::string> whole;
    // The reference path decodes the whole stored picture, applies its orientation, and encodes
    // within the upload limit. A failed encode becomes "" so the two results still compare.
    if (decoded) whole = jpeg_data_url(decoded->autorot(), kUploadSizeLimit).value_or("");
    // Both paths must agree on whether a picture is accepted. For accepted pictures the stored
    // data URLs must match byte for byte.
    ASSERT_EQ(streamed.has_value(), whole.has_value()) << c.why;
    if (!whole) continue;
    EXPECT_TRUE(*streamed == *whole) << c.why;
    const VImage out = jpeg_in(*streamed);
    for (const char* field : {"icc-profile-data", "xmp-data", "jpeg-comment"})
      EXPECT_EQ(out.get_typeof(field), 0u) << c.why << ": " << field;
    // libvips gives xres in pixels per millimetre. The 11.81 set above is not carried over, and
    // the output has the default of 1.
    EXPECT_NEAR(out.xres(), 1.0, 0.01) << c.why;
  }
}

// ---- encode_jpeg_fit ------------------------------------------------------------------------

TEST(EncodeJpegFit, ShrinksToFitKeepingTheAspectAndNeverEnlarges) {
  struct Case {
    int w, h;
    std::uint32_t limit;
    int nw, nh;
  };
  // The longer side goes to the limit and the shorter one is rounded. 700 x 500 within 600 gives
  // 500 * 600 / 700 = 428.6, so 429. 1000 x 3 within 768 gives 2.3, so 2. 3000 x 1 stays 1 high.
  // Pictures already inside the limit keep their size.
  const Case cases[] = {
      {3000, 2000, 1536, 1536, 1024}, {2000, 3000, 1536, 1024, 1536}, {2000, 1000, 768, 768, 384},
      {1537, 10, 1536, 1536, 10},     {1000, 3, 768, 768, 2},         {3000, 1, 768, 768, 1},
      {1, 3000, 768, 1, 768},         {1536, 1536, 1536, 1536, 1536}, {1281, 1281, 1280, 1280, 1280},
      {700, 500, 600, 600, 429},      {700, 500, 768, 700, 500},      {700, 500, 1280, 700, 500},
      {700, 500, 1536, 700, 500},     {769, 500, 768, 768, 499},
  };
  for (const auto& c : cases) {
    const auto jpeg = encode_jpeg_fit(rgb(c.w, c.h, {120, 130, 140}), c.limit);
    ASSERT_TRUE(jpeg) << jpeg.error();
    const VImage out = jpeg_in(kJpegPrefix + b64(*jpeg));
    EXPECT_EQ(out.width(), c.nw) << c.w << "x" << c.h << " within " << c.limit;
    EXPECT_EQ(out.height(), c.nh) << c.w << "x" << c.h << " within " << c.limit;
  }
}

TEST(EncodeJpegFit, AcceptsAnyPixelFormat) {
  struct Case {
    const char* why;
    VImage picture;
    char colour;
  };
  ensure_image_library();
  // Each input must come out as three-band 8-bit. Grey with zero alpha flattens to white, and CMYK
  // with full magenta and yellow renders red.
  const Case cases[] = {
      {"8-bit grey", solid(32, 32, {255}).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W)), 'w'},
      {"grey with transparent alpha",
       solid(32, 32, {0, 0}).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W)), 'w'},
      {"16-bit grey",
       solid(32, 32, {0}, VIPS_FORMAT_USHORT).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_GREY16)),
       'k'},
      {"16-bit RGB",
       solid(32, 32, {0, 65535, 0}, VIPS_FORMAT_USHORT)
           .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16)),
       'g'},
      {"16-bit RGBA, opaque",
       solid(32, 32, {0, 0, 65535, 65535}, VIPS_FORMAT_USHORT)
           .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16)),
       'b'},
      {"CMYK", solid(32, 32, {0, 255, 255, 0}).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK)),
       'r'},
      {"float sRGB",
       solid(32, 32, {255, 0, 0}, VIPS_FORMAT_FLOAT)
           .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)),
       'r'},
  };
  for (const auto& c : cases) {
    for (std::uint32_t limit : {64u, 16u}) {
      const auto jpeg = encode_jpeg_fit(c.picture, limit);
      ASSERT_TRUE(jpeg) << c.why << ": " << jpeg.error();
      const VImage out = jpeg_in(kJpegPrefix + b64(*jpeg));
      EXPECT_EQ(out.bands(), 3) << c.why;
      // Width is min(limit, 32): a 64 limit leaves the 32-pixel picture alone, while 16 halves it.
      EXPECT_EQ(out.width(), static_cast<int>(std::min(limit, 32u))) << c.why;
      EXPECT_EQ(colour_name(pixel(out, out.width() / 2, out.height() / 2)), c.colour) << c.why << " at " << limit;
    }
  }
}

// ---- stored pictures ------------------------------------------------------------------------

TEST(ReferenceImageDataUrl, DecodableFilesBecomeJpegsOfAtMost768) {
  struct Case {
    const char* name;
    std::string bytes;
    int width;
    int height;
    const char* top_bottom;  // colours at the middle of the top and bottom rows, "" to skip
  };
  const VImage halves = rgb(40, 20, {255, 0, 0}).join(rgb(40, 20, {0, 0, 255}), VIPS_DIRECTION_VERTICAL);
  // Stored pictures fit within 768, so 2000 x 1000 becomes 768 x 384. Unlike uploads, GIF, TIFF
  // and BMP decode here. The 15-pixel BMP rows need padding.
  const Case cases[] = {
      {"sheet.png", png_of(rgb(2000, 1000, {200, 30, 30})), 768, 384, "rr"},
      {"a.webp", webp_of(rgb(900, 900, {30, 200, 30})), 768, 768, "gg"},
      {"a.jpg", jpeg_of(halves), 40, 40, "rb"},
      {"a.gif", gif_of(halves), 40, 40, "rb"},
      {"a.tiff", tiff_of(halves), 40, 40, "rb"},
      {"bottom-up.bmp", bmp_halves(15, 16, 24, false), 15, 16, "rb"},
      {"top-down.bmp", bmp_halves(15, 16, 24, true), 15, 16, "rb"},
      {"x32.bmp", bmp_halves(16, 16, 32, false), 16, 16, "rb"},
      // Stored pictures keep their stored orientation.
      {"turned.jpg", jpeg_with_orientation(halves, 6), 40, 40, "rb"},
      {"wide-turned.jpg", jpeg_with_orientation(quadrants(), 6), 40, 20, ""},
      // The name does not choose the decoder.
      {"misnamed.svg", png_of(rgb(10, 10, {255, 255, 255})), 10, 10, "ww"},
  };
  for (const auto& c : cases) {
    const std::string url = reference_image_data_url(c.name, c.bytes);
    ASSERT_TRUE(url.starts_with(kJpegPrefix)) << c.name << ": " << url.substr(0, 40);
    const VImage out = jpeg_in(url);
    EXPECT_EQ(out.width(), c.width) << c.name;
    EXPECT_EQ(out.height(), c.height) << c.name;
    if (*c.top_bottom == '\0') continue;
    const std::string seen{colour_name(pixel(out, out.width() / 2, 1)),
                           colour_name(pixel(out, out.width() / 2, out.height() - 2))};
    EXPECT_EQ(seen, c.top_bottom) << c.name;
  }
}

TEST(ReferenceImageDataUrl, UndecodableFilesTravelUnchanged) {
  const std::string svg =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><rect width="64" height="64" fill="red"/></svg>)";
  const std::string png = png_of(rgb(64, 64, {1, 2, 3}));
  struct Case {
    const char* name;
    std::string bytes;
    const char* mime;
  };
  // Each file is returned byte for byte, typed by its name alone as raw_data_url types it. An SVG
  // named .png therefore travels as image/png, and a .bmp as image/png.
  const Case cases[] = {
      {"placeholder.svg", svg, "image/svg+xml"},
      {"placeholder.png", svg, "image/png"},
      {"cut.png", png.substr(0, png.size() / 2), "image/png"},
      {"huge.png", png_without_pixels(9000, 100, 8, 2), "image/png"},
      {"bomb.webp", png_without_pixels(100'000, 100'000, 8, 6), "image/webp"},
      {"rle.bmp", bmp_halves(8, 8, 24, false, 1), "image/png"},
      {"cut.bmp", bmp_halves(64, 64, 24, false).substr(0, 300), "image/png"},
      {"empty.jpeg", "", "image/jpeg"},
  };
  for (const auto& c : cases) {
    const std::string url = reference_image_data_url(c.name, c.bytes);
    const std::string prefix = std::string("data:") + c.mime + ";base64,";
    ASSERT_TRUE(url.starts_with(prefix)) << c.name << ": " << url.substr(0, 40);
    EXPECT_EQ(unb64(std::string_view(url).substr(prefix.size())), c.bytes) << c.name;
  }
}

TEST(RawDataUrl, TypeFollowsTheLastExtensionInLowerCase) {
  struct Case {
    const char* name;
    const char* mime;
  };
  // Only the text after the last dot counts, compared in lower case. jpg and jpeg map to
  // image/jpeg, webp to image/webp, svg to image/svg+xml, and everything else to image/png.
  // "dir.jpg/file" and "a.jpg " match nothing.
  const Case cases[] = {
      {"photo.JPG", "image/jpeg"},
      {"photo.jpeg", "image/jpeg"},
      {"photo.JpEg", "image/jpeg"},
      {"a.webp", "image/webp"},
      {"a.WEBP", "image/webp"},
      {"a.svg", "image/svg+xml"},
      {"a.png", "image/png"},
      {"a.bmp", "image/png"},
      {"a.gif", "image/png"},
      {"noextension", "image/png"},
      {"", "image/png"},
      {"trailing.", "image/png"},
      {"a.jpg.png", "image/png"},
      {"a.png.jpg", "image/jpeg"},
      {"dir.jpg/file", "image/png"},
      {".svg", "image/svg+xml"},
      {"a.jpg ", "image/png"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(raw_data_url(c.name, "x").starts_with(std::string("data:") + c.mime + ";base64,")) << c.name;
  }
  // Every padding length, and every byte value.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Lengths 0 to 3 give groups needing no padding, two padding characters and one. The 256-byte
  // string uses every byte value.
  for (const std::string& bytes : {std::string(), std::string("a"), std::string("ab"), std::string("abc"), all}) {
    const std::string url = raw_data_url("x.png", bytes);
    EXPECT_EQ(unb64(std::string_view(url).substr(std::string("data:image/png;base64,").size())), bytes);
    // The header is 22 characters and the payload a whole number of 4-character groups, so the
    // URL's length is 22 mod 4, which is 2.
    EXPECT_EQ(url.size() % 4, std::string("data:image/png;base64,").size() % 4) << "padded to whole groups";
  }
}

TEST(UnreadableImageError, CarriesTheLabel) {
  const AppError e = unreadable_image_error("服装图");
  EXPECT_EQ(e.message, "请提供有效的 JPG、PNG 或 WebP 服装图");
  EXPECT_EQ(e.code, "invalid_image");
}

// ---- threads --------------------------------------------------------------------------------

TEST(ReadDataUrlImage, ConcurrentCallsAgreeWithASingleCall) {
  // Expected answers are computed once, before any thread starts.
  const std::string upload_url = "data:image/jpeg;base64," + b64(jpeg_with_orientation(quadrants(), 6));
  const std::string stored = png_of(rgb(1000, 500, {10, 200, 10}));
  const auto expected_upload = read_data_url_image(test_decoders(), upload_url, kLabel);
  ASSERT_TRUE(expected_upload);
  const std::string expected_stored = reference_image_data_url("a.png", stored);
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < mismatches.size(); ++i) {
    // Even threads read uploads and odd ones convert stored pictures, four times each. Each thread
    // writes only its own mismatch slot, so no lock is needed.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 4; ++k) {
        if (i % 2 == 0) {
          const auto r = read_data_url_image(test_decoders(), upload_url, kLabel);
          mismatches[i] += !r || *r != *expected_upload;
        } else {
          mismatches[i] += reference_image_data_url("a.png", stored) != expected_stored;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < mismatches.size(); ++i) EXPECT_EQ(mismatches[i], 0) << "thread " << i;
}

TEST(ReadDataUrlImages, EachAnswerIsWhatAReadOfItsOwnWouldGive) {
  const std::vector<std::string> urls = {
      "data:image/png;base64," + b64(png_of(rgb(600, 400, {200, 10, 10}))),
      "data:image/gif;base64,R0lGODlh",  // refused before any decoding
      "data:image/jpeg;base64," + b64(jpeg_with_orientation(quadrants(), 6)),
      "data:image/png;base64,AAAA",  // refused by the decoder
      "no comma",
  };
  // Answers are matched to inputs by position. Refusals from the header, from the decoder and from
  // a missing comma each equal what a single read returns.
  const auto answers = read_data_url_images(test_decoders(), urls, kLabel);
  ASSERT_EQ(answers.size(), urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const auto alone = read_data_url_image(test_decoders(), urls[i], kLabel);
    ASSERT_EQ(answers[i].has_value(), alone.has_value()) << i;
    if (alone)
      EXPECT_EQ(*answers[i], *alone) << i;
    else
      EXPECT_EQ(answers[i].error(), alone.error()) << i;
  }
  // An empty batch gives an empty answer.
  EXPECT_TRUE(read_data_url_images(test_decoders(), std::vector<std::string>{}, kLabel).empty());
}

// The decoder threads of this process, by name, with their nice values.
struct DecoderThread {
  // -100 and -1 stay in place when the stat line ends before the field is read.
  int nice;
  int policy;
};
std::vector<DecoderThread> upload_decoder_threads() {
  std::vector<DecoderThread> threads;
  // Each entry under /proc/self/task is one thread of this process, and its comm file holds the
  // thread's name.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != kUploadDecoderName) continue;
    std::ifstream stat_file(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    // After "pid (comm)": state is field 3, nice field 19, the scheduling policy field 41.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    DecoderThread seen{-100, -1};
    // Numbering starts at 3 to match the proc stat layout. Reading stops at field 41.
    for (int i = 3; i <= 41 && fields >> field; ++i) {
      if (i == 19) seen.nice = std::stoi(field);
      if (i == 41) seen.policy = std::stoi(field);
    }
    threads.push_back(seen);
  }
  return threads;
}

// The number of cores the calling thread may run on.
std::size_t usable_cores() {
  // CPU_COUNT counts the cores set in the calling thread's affinity mask.
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  return static_cast<std::size_t>(CPU_COUNT(&set));
}

TEST(ReadDataUrlImage, UploadsAreDecodedOnAtMostHalfTheCoresAtALowerPriority) {
  // With 6 usable cores the limit is 3. With 1 core it is max(1, 0), which is 1.
  EXPECT_EQ(upload_decoder_limit(), std::max<std::size_t>(1, usable_cores() / 2));
  {
    // A process kept to fewer cores than the machine has decodes on half of those it may use.
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    // The full mask is restored before the result is checked, so a failed expectation does not
    // leave this thread pinned to one core.
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const std::size_t limit_on_one = upload_decoder_limit();
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(limit_on_one, 1u);
  }
  const std::string url = "data:image/png;base64," + b64(png_of(rgb(600, 400, {200, 10, 10})));
  const auto expected = read_data_url_image(test_decoders(), url, kLabel);
  ASSERT_TRUE(expected);
  // Many callers at once: their answers are their own, and the decoding is done by at most the
  // limit of decoder threads, each at the decoders' nice value and under the batch policy, which
  // outlive the calls.
  std::vector<int> mismatches(3 * upload_decoder_limit() + 2, 0);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < mismatches.size(); ++i)
    callers.emplace_back([&, i] {
      for (int k = 0; k < 3; ++k) {
        const auto r = read_data_url_image(test_decoders(), url, kLabel);
        mismatches[i] += !r || *r != *expected;
      }
    });
  for (auto& t : callers) t.join();
  for (std::size_t i = 0; i < mismatches.size(); ++i) EXPECT_EQ(mismatches[i], 0) << "caller " << i;
  // The decoder threads are counted after every caller has returned, so only threads that outlive
  // their calls are seen.
  const std::vector<DecoderThread> decoders = upload_decoder_threads();
  EXPECT_GE(decoders.size(), 1u);
  EXPECT_LE(decoders.size(), upload_decoder_limit());
  for (const DecoderThread& d : decoders) {
    EXPECT_EQ(d.nice, kUploadDecoderNice);
    EXPECT_EQ(d.policy, SCHED_BATCH);
  }
  // Refusals come back from the decoders unchanged.
  const auto refused = read_data_url_image(test_decoders(), "data:image/png;base64,AAAA", kLabel);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kUnreadable);
}

TEST(UploadDecoders, PicturesDecodedAtOnceStayWithinTheByteBudget) {
  // Each of these 800 x 600 pictures holds about 2.9 MB while it is decoded; a budget of 7 MB lets
  // two at a time through, whatever number of decoder threads and callers there are.
  const std::string url = "data:image/png;base64," + b64(png_of(rgb(800, 600, {20, 120, 220})));
  const auto expected = read_data_url_image(test_decoders(), url, kLabel);
  ASSERT_TRUE(expected);
  constexpr std::uint64_t kBudget = 7'000'000;
  // Two decodes of about 2.9 MB each fit in 7 MB; a third would need about 8.7 MB. Each caller
  // sends three pictures in one batch.
  UploadDecoders decoders(4, kBudget);
  std::vector<int> mismatches(6, 0);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < mismatches.size(); ++i)
    callers.emplace_back([&, i] {
      const auto answers = read_data_url_images(decoders, std::vector<std::string>(3, url), kLabel);
      for (const auto& r : answers) mismatches[i] += !r || *r != *expected;
    });
  for (auto& t : callers) t.join();
  for (std::size_t i = 0; i < mismatches.size(); ++i) EXPECT_EQ(mismatches[i], 0) << "caller " << i;
  // A high-water mark above 2 MB shows that at least one decode reserved its share.
  EXPECT_GT(decoders.most_reserved(), 2'000'000u) << "each decode counts its pixels";
  EXPECT_LE(decoders.most_reserved(), kBudget);
  EXPECT_EQ(decoders.reserved(), 0u) << "every share is given back";

  // A picture larger than the whole budget still goes through, alone.
  UploadDecoders tight(4, 1000);
  const auto alone = read_data_url_images(tight, std::vector<std::string>(2, url), kLabel);
  for (const auto& r : alone) EXPECT_TRUE(r && *r == *expected);
  EXPECT_LE(tight.most_reserved(), 3'500'000u) << "one at a time";
  EXPECT_EQ(tight.reserved(), 0u);
}

TEST(UploadDecoders, SharesAreGrantedInArrivalOrder) {
  // Of 100 units, 60 are taken here, leaving 40. Waiter 0 asks for 80 and must wait. Waiters 1 and
  // 2 ask for 30, which would fit, but queue behind it.
  UploadDecoders decoders(1, 100);
  decoders.reserve(60);
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  // The first waiter needs more than is left; the smaller ones behind it, which would fit, do not
  // pass it, and they wait for it to give its share back.
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      decoders.reserve(i == 0 ? 80 : 30);
      {
        std::lock_guard lock(order_mutex);
        order.push_back(i);
      }
      decoders.release(i == 0 ? 80 : 30);
    });
    // The pause between starts fixes the order in which the waiters arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  {
    std::lock_guard lock(order_mutex);
    EXPECT_TRUE(order.empty()) << "nobody passed the first in line";
  }
  // Freeing 60 leaves 100 free, which is enough for waiter 0's 80. The 30-unit waiters follow once
  // it gives its share back.
  decoders.release(60);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order.front(), 0);
  EXPECT_EQ(order.size(), 3u);
  EXPECT_EQ(decoders.reserved(), 0u);
}

}  // namespace
}  // namespace drawlark
