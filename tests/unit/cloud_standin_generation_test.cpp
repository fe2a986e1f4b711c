// The generation endpoints of the cloud stand-in, driven as a real child process over real HTTP on
// loopback: pictures that decode to the requested shape, deterministic language-model answers that
// the program's own storyboard readers accept, the account check, malformed bodies and the faults
// other tests rely on.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <vips/vips8>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "services/storyboard/storyboard_parse.h"
#include "services/storyboard/storyboard_prompts.h"
#include "support/standin_process.h"

namespace drawlark {
namespace {

using nlohmann::json;
using testing::StandinProcess;

constexpr const char* kSessionOver = "登录已失效，请重新登录";
// A lowercase, hyphenated run id sent as request_id on storyboard calls. The same id in capitals
// is expected to be refused, and /llm/chat is expected to refuse any request_id at all.
constexpr const char* kRunId = "0b7e6f4c-1111-4222-8333-444455556666";
// Project id for the project image route and for storyboard calls. Only this lowercase form is
// accepted; the 400 test sends it in capitals and in braces and expects both to be refused.
constexpr const char* kProjectId = "7d1c2a3b-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
// A reference picture as the program sends it; the stand-in reads only the data URL's form.
constexpr const char* kReference = "data:image/jpeg;base64,/9j/4AAQSkZJRgABAQAAAQABAAD/2w==";

// ---- a PNG reader written apart from the stand-in's encoder ------------------------------------

std::uint32_t be32(const std::string& s, std::size_t at) {
  // Reads four bytes starting at `at` as a big-endian unsigned number, the way PNG stores lengths,
  // CRCs and IHDR sizes. Each byte passes through unsigned char first so values of 0x80 and above
  // do not sign-extend. The caller must make sure four bytes exist. Example: bytes 00 00 0B 20
  // give 2848.
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

// Computes the bitwise CRC-32 with the reflected polynomial that PNG uses, one bit at a time and
// without a table. The caller feeds it a chunk's type and data but not its length field, as PNG
// requires.
std::uint32_t crc32_of(std::string_view data) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char c : data) {
    crc ^= c;
    // `0u - (crc & 1u)` is all ones when the low bit is set and zero otherwise. The polynomial is
    // therefore XORed in only for odd values, with no branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  // The register starts as all ones and is inverted at the end; both steps are part of the PNG CRC
  // definition.
  return ~crc;
}

// Holds a decoded PNG as plain bytes, so the tests can check sizes and individual pixels without
// relying on the image library.
struct Picture {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<std::uint8_t> pixels;  // rows top to bottom, channels interleaved

  // Returns the channel values of one pixel; there is no bounds check, so x and y must lie inside
  // the picture. The index is computed in size_t to avoid int overflow. Example: in an RGB picture
  // 2848 wide, pixel (1,1) starts at (1*2848+1)*3 = 8547.
  std::vector<int> at(int x, int y) const {
    const auto* p = &pixels[(static_cast<std::size_t>(y) * width + x) * channels];
    return std::vector<int>(p, p + channels);
  }
};

// Every chunk's CRC, IHDR first and IEND last, 8-bit non-interlaced grey/RGB/RGBA, the zlib stream
// inflated (through httplib's gzip decompressor, which also takes zlib streams) and every scanline
// unfiltered. Failure: the reason.
std::variant<Picture, std::string> decode_png(const std::string& bytes) {
  // Anything without the standard eight-byte signature is refused at once; the chunk walk then
  // starts at offset 8.
  if (!bytes.starts_with(std::string("\x89PNG\r\n\x1a\n", 8))) return std::string("no PNG signature");
  Picture picture;
  std::string compressed;
  bool ended = false;
  // Each chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, which is where the 12
  // bytes of overhead come from.
  for (std::size_t at = 8; at < bytes.size();) {
    // `ended` is set by IEND, so reaching another loop turn means bytes remain after it.
    if (ended) return std::string("bytes after IEND");
    // Fewer than 12 bytes left cannot hold even an empty chunk.
    if (bytes.size() - at < 12) return std::string("cut-off chunk");
    const std::uint32_t length = be32(bytes, at);
    // This is written as a subtraction, which is valid because the line above guarantees at least
    // 12 bytes remain. A length such as 0xffffffff therefore cannot wrap an addition and slip past
    // the check.
    if (bytes.size() - at - 12 < length) return std::string("chunk longer than the file");
    const std::string type = bytes.substr(at + 4, 4);
    const std::string data = bytes.substr(at + 8, length);
    // The CRC covers the type and the data; a mismatch reports which chunk type failed.
    if (crc32_of(bytes.substr(at + 4, 4 + length)) != be32(bytes, at + 8 + length)) return "bad CRC in " + type;
    // Only the chunk at offset 8 is checked here; it must be IHDR.
    if (at == 8 && type != "IHDR") return std::string("IHDR is not first");
    if (type == "IHDR") {
      // IHDR holds width, then height, then bit depth at byte 8, colour type at 9 and interlace
      // method at 12. Any depth other than 8, or any interlace other than none, is refused.
      picture.width = static_cast<int>(be32(data, 0));
      picture.height = static_cast<int>(be32(data, 4));
      const int depth = static_cast<unsigned char>(data[8]), colour = static_cast<unsigned char>(data[9]);
      if (depth != 8 || data[12] != 0) return std::string("not 8-bit non-interlaced");
      // Maps colour types to channel counts: 0 grey gives 1, 2 RGB gives 3, 4 grey with alpha
      // gives 2, 6 RGBA gives 4. Palette type 3 and any unknown type give 0 and are refused.
      picture.channels = colour == 0 ? 1 : colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 0;
      if (picture.channels == 0) return std::string("unexpected colour type");
    }
    // Image data may be split over several IDAT chunks; appending them in order rebuilds the
    // single zlib stream.
    if (type == "IDAT") compressed += data;
    if (type == "IEND") ended = true;
    at += 12 + length;
  }
  // A file that runs out before any IEND chunk is refused.
  if (!ended) return std::string("no IEND");

  std::string raw;
  // The callback appends each inflated piece and returns true to keep the decompressor going.
  // Failure to set up or to inflate is reported as one reason.
  httplib::detail::gzip_decompressor inflater;
  if (!inflater.is_valid() ||
      !inflater.decompress(compressed.data(), compressed.size(), [&](const char* d, std::size_t n) {
        raw.append(d, n);
        return true;
      }))
    return std::string("IDAT does not inflate");
  // `stride` is the number of pixel bytes per row; each inflated row also has one leading filter
  // byte. Example: at 2848x1600 RGB, stride is 8544, so the inflated data must be exactly
  // 8545*1600 bytes.
  const std::size_t stride = static_cast<std::size_t>(picture.width) * picture.channels;
  if (raw.size() != (stride + 1) * picture.height) return std::string("inflated size does not fit the header");

  // Rows are unfiltered top to bottom into a zeroed buffer, so the row above is always already
  // restored when the next row reads it.
  picture.pixels.assign(stride * picture.height, 0);
  // With 8-bit samples, bytes per pixel equals the channel count; this is the distance back to the
  // left neighbour `a`.
  const int bpp = picture.channels;
  for (int y = 0; y < picture.height; ++y) {
    const auto filter = static_cast<unsigned char>(raw[y * (stride + 1)]);
    std::uint8_t* row = &picture.pixels[y * stride];
    const std::uint8_t* up = y > 0 ? &picture.pixels[(y - 1) * stride] : nullptr;
    for (std::size_t i = 0; i < stride; ++i) {
      const int x = static_cast<unsigned char>(raw[y * (stride + 1) + 1 + i]);
      // `a` is the byte to the left, `b` the byte above and `c` the byte above-left. Following
      // PNG, neighbours past the left edge or above the top row count as 0.
      const int a = i >= static_cast<std::size_t>(bpp) ? row[i - bpp] : 0;
      const int b = up ? up[i] : 0;
      const int c = up && i >= static_cast<std::size_t>(bpp) ? up[i - bpp] : 0;
      int predicted = 0;
      switch (filter) {
        case 0:
          predicted = 0;
          break;
        case 1:
          predicted = a;
          break;
        case 2:
          predicted = b;
          break;
        case 3:
          // The average filter rounds down through integer division, as PNG specifies.
          predicted = (a + b) / 2;
          break;
        case 4: {
          // The Paeth predictor picks the neighbour closest to a+b-c, with ties going first to a
          // and then to b. Example: a=10, b=20, c=15 gives p=15, pa=5, pb=5, pc=0, so c is chosen.
          const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default:
          return "unknown filter " + std::to_string(filter);
      }
      // The sum wraps modulo 256 through the uint8 cast, which is how PNG undoes a filter.
      row[i] = static_cast<std::uint8_t>(x + predicted);
    }
  }
  return picture;
}

// ---- JPEG: the frame header read by hand, the pixels by the image library ---------------------

struct JpegFrame {
  // Values read straight from the first frame header; width and height are in pixels, and
  // components is the number of colour components.
  int width = 0;
  int height = 0;
  int components = 0;
};

// Walks the marker segments from SOI to the first SOS; the file must end with EOI.
std::variant<JpegFrame, std::string> read_jpeg_frame(const std::string& bytes) {
  // Requires SOI at the start and EOI at the very end. The end check lets the walk below stop at
  // the scan without reading the entropy-coded data.
  if (!bytes.starts_with("\xff\xd8")) return std::string("no JPEG signature");
  if (!bytes.ends_with("\xff\xd9")) return std::string("no EOI at the end");
  std::optional<JpegFrame> frame;
  // Each segment is FF, a marker byte and a two-byte big-endian length that counts itself but not
  // the marker, hence the step of 2+length. The loop needs four bytes to read a marker and its
  // length.
  for (std::size_t at = 2; at + 4 <= bytes.size();) {
    if (static_cast<unsigned char>(bytes[at]) != 0xff) return std::string("marker expected");
    const int marker = static_cast<unsigned char>(bytes[at + 1]);
    const std::size_t length =
        static_cast<unsigned char>(bytes[at + 2]) << 8 | static_cast<unsigned char>(bytes[at + 3]);
    // Frame headers are markers C0 to CF, except C4 (Huffman tables) and C8 and CC (not frames). A
    // later frame header would replace an earlier one.
    if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc) {
      if (at + 10 > bytes.size()) return std::string("cut-off frame header");
      // Inside the frame header, precision is at +4, height at +5..6, width at +7..8 and the
      // component count at +9. Width is read first because JpegFrame lists it first. The bound
      // checked just above covers byte +9.
      frame = JpegFrame{static_cast<unsigned char>(bytes[at + 7]) << 8 | static_cast<unsigned char>(bytes[at + 8]),
                        static_cast<unsigned char>(bytes[at + 5]) << 8 | static_cast<unsigned char>(bytes[at + 6]),
                        static_cast<unsigned char>(bytes[at + 9])};
    }
    // Walking stops at the start of scan: the compressed data after it is not laid out in
    // segments.
    if (marker == 0xda) break;
    at += 2 + length;
  }
  // A file that reaches its scan, or runs out, without any frame header is refused.
  if (!frame) return std::string("no frame header before the scan");
  return *frame;
}

// libvips must be initialised once per process before any buffer is loaded; call_once lets every
// test call this freely.
void ensure_vips() {
  static std::once_flag once;
  std::call_once(once, [] { ASSERT_EQ(VIPS_INIT("drawlark-tests"), 0); });
}

// ---- requests --------------------------------------------------------------------------------

httplib::Result post(StandinProcess& cloud, const std::string& path, const std::string& body,
                     const std::string& token) {
  // An empty token sends no Authorization header at all, which is how the account test covers the
  // missing-header case.
  httplib::Headers headers;
  if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
  auto client = cloud.client();
  // Every request gets a 60-second read timeout; a slower answer comes back as an empty Result,
  // which the callers assert against.
  client.set_read_timeout(std::chrono::seconds(60));
  // Every route sits under /api/v1, and the content type is always JSON, even when a test sends
  // text that is not JSON.
  return client.Post("/api/v1" + path, headers, body, "application/json");
}

// Every image body starts with a prompt, a ratio and an empty reference list. `extra` is merged
// with update, so its keys replace these defaults; a reference list given there replaces the empty
// array.
json image_body(const std::string& prompt, const std::string& aspect_ratio, json extra = json::object()) {
  json body = {{"prompt", prompt}, {"aspect_ratio", aspect_ratio}, {"reference_images", json::array()}};
  body.update(extra);
  return body;
}

// The default chat body, with temperature 0.6 and the json_object format. The 400 test removes or
// alters each key in turn, showing that each one is required.
json chat_body(json messages, const std::string& response_format = "json_object") {
  return {{"messages", std::move(messages)}, {"temperature", 0.6}, {"response_format", response_format}};
}

// Storyboard requests are chat bodies plus the run and project ids. /llm/chat itself refuses
// request_id.
json storyboard_body(json messages) {
  json body = chat_body(std::move(messages));
  body["request_id"] = kRunId;
  body["project_id"] = kProjectId;
  return body;
}

// The "content" of a successful chat answer.
std::string chat_content(const httplib::Result& res) {
  // Uses non-fatal checks so the helper can still return. A failed request yields an empty string,
  // which the callers' own comparisons then reject.
  EXPECT_TRUE(res);
  if (!res) return {};
  EXPECT_EQ(res->status, 200) << res->body;
  // Parses with exceptions off: text that is not JSON becomes a discarded value, which is not an
  // object, so the check below fails instead of throwing.
  const json body = json::parse(res->body, nullptr, false);
  EXPECT_TRUE(body.is_object() && body.contains("content") && body["content"].is_string()) << res->body;
  // Falls back to an empty string when "content" is missing or the body did not parse.
  return body.value("content", std::string());
}

class CloudStandinGeneration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cloud_ = std::make_unique<StandinProcess>(); }
  static void TearDownTestSuite() { cloud_.reset(); }
  void SetUp() override {
    cloud_->reset();
    token_ = cloud_->issue_tokens(StandinProcess::kDefaultUserId).access_token;
  }

  static StandinProcess& cloud() { return *cloud_; }
  // An inline static member, so it is defined in the class and shared by all tests in the suite.
  static inline std::unique_ptr<StandinProcess> cloud_;
  std::string token_;
};

TEST_F(CloudStandinGeneration, ImageEndpointsAnswerPicturesOfTheRequestedShape) {
  struct Case {
    const char* why;
    std::string path;
    json body;
    bool jpeg;
    // Worked example: 5:3 keeps 2048 as the longer side, and 2048*3/5 = 1228.8 rounds to 1229.
    // Ratios that are not two numbers, ratios with a term out of range, and empty ratios all fall
    // back to 1024 square.
    int width, height;  // the service's size for the ratio; other ratios keep a longer side of 2048
  };
  const Case cases[] = {
      {"shot, 16:9", "/images/generate", image_body("雨夜的街道", "16:9"), false, 2848, 1600},
      {"shot, 1:1", "/images/generate", image_body("猫", "1:1"), false, 2048, 2048},
      {"shot with references, 3:4", "/images/generate",
       image_body("猫", "3:4", {{"reference_images", {kReference, kReference}}}), false, 1728, 2304},
      {"image project, 9:16", "/images/generate-project", image_body("海报", "9:16", {{"project_id", kProjectId}}),
       false, 1600, 2848},
      {"character sheet, 2:3", "/images/generate-character", image_body("少女，三视图", "2:3"), false, 1664, 2496},
      {"product without references is a JPEG", "/images/generate-product",
       image_body("白色马克杯", "4:3", {{"text_only", true}}), true, 2304, 1728},
      {"product with a reference, 21:9", "/images/generate-product",
       image_body("白色马克杯", "21:9", {{"text_only", false}, {"reference_images", {kReference}}}), true, 3136, 1344},
      {"another ratio keeps its shape, rounded", "/images/generate", image_body("猫", "5:3"), false, 2048, 1229},
      {"ratio that is no ratio: square", "/images/generate", image_body("猫", "wide"), false, 1024, 1024},
      {"ratio term out of range: square", "/images/generate", image_body("猫", "1:1000"), false, 1024, 1024},
      {"empty ratio: square", "/images/generate", image_body("猫", ""), false, 1024, 1024},
  };
  // libvips is needed only for the whole-file read at the end of each case.
  ensure_vips();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto res = post(cloud(), c.path, c.body.dump(), token_);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    // Only the product route answers with a JPEG; every other route answers with a PNG.
    EXPECT_EQ(res->get_header_value("Content-Type"), c.jpeg ? "image/jpeg" : "image/png");

    if (c.jpeg) {
      const auto frame = read_jpeg_frame(res->body);
      ASSERT_TRUE(std::holds_alternative<JpegFrame>(frame)) << std::get<std::string>(frame);
      EXPECT_EQ(std::get<JpegFrame>(frame).width, c.width);
      EXPECT_EQ(std::get<JpegFrame>(frame).height, c.height);
      // Three components means a colour picture.
      EXPECT_EQ(std::get<JpegFrame>(frame).components, 3);
    } else {
      const auto decoded = decode_png(res->body);
      ASSERT_TRUE(std::holds_alternative<Picture>(decoded)) << std::get<std::string>(decoded);
      const Picture& png = std::get<Picture>(decoded);
      EXPECT_EQ(png.width, c.width);
      EXPECT_EQ(png.height, c.height);
      // Three channels means RGB without alpha.
      EXPECT_EQ(png.channels, 3);
      // A gradient: the corners differ and the middle lies between them in every channel.
      const auto first = png.at(0, 0), last = png.at(png.width - 1, png.height - 1),
                 middle = png.at(png.width / 2, png.height / 2);
      // Corners that differ rule out a flat fill. The ±1 below leaves room for rounding in the
      // gradient.
      EXPECT_NE(first, last);
      for (int k = 0; k < 3; ++k) {
        EXPECT_GE(middle[k], std::min(first[k], last[k]) - 1);
        EXPECT_LE(middle[k], std::max(first[k], last[k]) + 1);
      }
    }

    // The image library reads every answer whole, at the same size.
    const auto picture = vips::VImage::new_from_buffer(res->body, "", vips::VImage::option()->set("fail", true));
    const auto pixels = picture.copy_memory();
    EXPECT_EQ(pixels.width(), c.width);
    EXPECT_EQ(pixels.height(), c.height);
    EXPECT_EQ(pixels.bands(), 3);
  }
}

TEST_F(CloudStandinGeneration, PicturesRepeatForEqualRequestsAndFollowThePrompt) {
  // Returns the body, or an empty string when the request failed; the non-fatal check records that
  // failure, and the comparisons that follow fail visibly too.
  const auto bytes_for = [&](const std::string& path, const json& body) {
    const auto res = post(cloud(), path, body.dump(), token_);
    EXPECT_TRUE(res && res->status == 200);
    return res ? res->body : std::string();
  };
  const std::string sea = bytes_for("/images/generate", image_body("海边日落", "16:9"));
  // The same request must give byte-for-byte the same file.
  EXPECT_EQ(bytes_for("/images/generate", image_body("海边日落", "16:9")), sea);
  // The reference pictures do not change the picture; the prompt and the kind do.
  EXPECT_EQ(bytes_for("/images/generate", image_body("海边日落", "16:9", {{"reference_images", {kReference}}})), sea);

  // Compares only the top-left pixel, which shows the gradient changed. A failed decode gives an
  // empty vector.
  const auto corner = [](const std::string& bytes) {
    const auto decoded = decode_png(bytes);
    return std::holds_alternative<Picture>(decoded) ? std::get<Picture>(decoded).at(0, 0) : std::vector<int>{};
  };
  // Makes sure the reference corner is a real pixel, so an empty vector on one side cannot make
  // the inequality checks below pass.
  ASSERT_FALSE(corner(sea).empty());
  EXPECT_NE(corner(bytes_for("/images/generate", image_body("森林清晨", "16:9"))), corner(sea));
  // The same prompt and ratio on the character route must also start the gradient differently.
  EXPECT_NE(corner(bytes_for("/images/generate-character", image_body("海边日落", "16:9"))), corner(sea));

  // A picture made before never answers for the same prompt at another size, asked once or again.
  struct Sized {
    const char* ratio;
    int width;
    int height;
  };
  // The 16:9 picture of this prompt was already made above, so each ratio here follows an earlier
  // request for the same prompt at a different size. The second round repeats the ratio. 2:1 gives
  // 2048x1024, keeping 2048 as the longer side.
  for (const Sized& want : {Sized{"1:1", 2048, 2048}, Sized{"16:9", 2848, 1600}, Sized{"2:1", 2048, 1024}}) {
    for (int round = 0; round < 2; ++round) {
      const auto decoded = decode_png(bytes_for("/images/generate", image_body("海边日落", want.ratio)));
      ASSERT_TRUE(std::holds_alternative<Picture>(decoded)) << want.ratio;
      EXPECT_EQ(std::get<Picture>(decoded).width, want.width) << want.ratio << " round " << round;
      EXPECT_EQ(std::get<Picture>(decoded).height, want.height) << want.ratio << " round " << round;
    }
  }
}

TEST_F(CloudStandinGeneration, EveryGenerationEndpointNeedsALiveTokenOfAKnownAccount) {
  // The -60 argument gives the token labelled below as expired a minute ago.
  const std::string expired = cloud().issue_tokens(StandinProcess::kDefaultUserId, -60).access_token;
  // Issued for an id other than the default account; it must be refused as an unknown account.
  const std::string stranger = cloud().issue_tokens("0b7e6f4c-1111-4222-8333-444455556666").access_token;
  struct Endpoint {
    std::string path;
    json body;
  };
  const Endpoint endpoints[] = {
      {"/images/generate", image_body("猫", "1:1")},
      {"/images/generate-project", image_body("猫", "1:1", {{"project_id", kProjectId}})},
      {"/images/generate-product", image_body("猫", "1:1", {{"text_only", true}})},
      {"/images/generate-character", image_body("猫", "1:1")},
      {"/llm/chat", chat_body({{{"role", "user"}, {"content", "你好。"}}})},
      {"/llm/storyboard", storyboard_body({{{"role", "user"}, {"content", "故事文本：\n你好。"}}})},
  };
  struct Credential {
    const char* why;
    std::string token;
  };
  const Credential credentials[] = {
      {"no Authorization header", ""},
      {"expired a minute ago", expired},
      {"signed for an unknown account", stranger},
      {"not a token", "abc.def.ghi"},
  };
  // Six endpoints times four credentials gives 24 refusals, each with the identical JSON body.
  for (const Endpoint& e : endpoints) {
    for (const Credential& c : credentials) {
      SCOPED_TRACE(e.path + ": " + c.why);
      const auto res = post(cloud(), e.path, e.body.dump(), c.token);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 401);
      // The whole object is compared, so any extra key in the body also fails.
      EXPECT_EQ(json::parse(res->body, nullptr, false), (json{{"message", kSessionOver}, {"code", "unauthorized"}}));
    }
    // The account check comes before the body is looked at.
    const auto garbage = post(cloud(), e.path, "not json", "");
    ASSERT_TRUE(garbage);
    EXPECT_EQ(garbage->status, 401);
    // The same endpoint with the valid token and a well-formed body succeeds, which shows the 401s
    // came from the credential and not from the body.
    const auto fine = post(cloud(), e.path, e.body.dump(), token_);
    ASSERT_TRUE(fine);
    EXPECT_EQ(fine->status, 200) << e.path << " " << fine->body;
  }
}

TEST_F(CloudStandinGeneration, BodiesOfAnotherShapeAreRefusedWith400) {
  const json hello = {{{"role", "user"}, {"content", "你好。"}}};
  // Both helpers take the body by value, so each case changes its own copy of a freshly built
  // body.
  const auto with = [](json body, const std::string& key, json value) {
    body[key] = std::move(value);
    return body;
  };
  const auto without = [](json body, const std::string& key) {
    body.erase(key);
    return body;
  };
  struct Case {
    const char* why;
    std::string path;
    std::string body;
  };
  // Unknown keys such as seed are refused, and text_only is accepted only on the product route.
  // There it must be a boolean that agrees with the references: true needs none, false needs at
  // least one.
  const Case cases[] = {
      {"not JSON", "/images/generate", "prompt=猫"},
      {"an array", "/images/generate", "[]"},
      {"no prompt", "/images/generate", without(image_body("猫", "1:1"), "prompt").dump()},
      {"prompt a number", "/images/generate", with(image_body("猫", "1:1"), "prompt", 7).dump()},
      {"no aspect ratio", "/images/generate", without(image_body("猫", "1:1"), "aspect_ratio").dump()},
      {"references not an array", "/images/generate",
       with(image_body("猫", "1:1"), "reference_images", kReference).dump()},
      {"reference not a data URL", "/images/generate",
       with(image_body("猫", "1:1"), "reference_images", {"https://example.invalid/a.png"}).dump()},
      {"seed is never sent", "/images/generate", with(image_body("猫", "1:1"), "seed", 42).dump()},
      {"text_only belongs to products", "/images/generate", with(image_body("猫", "1:1"), "text_only", true).dump()},
      {"project without project_id", "/images/generate-project", image_body("猫", "1:1").dump()},
      {"project_id in capitals", "/images/generate-project",
       image_body("猫", "1:1", {{"project_id", "7D1C2A3B-4E5F-4A6B-8C7D-9E0F1A2B3C4D"}}).dump()},
      {"project_id braced", "/images/generate-project",
       image_body("猫", "1:1", {{"project_id", std::string("{") + kProjectId + "}"}}).dump()},
      {"product without text_only", "/images/generate-product", image_body("猫", "1:1").dump()},
      {"text_only as text", "/images/generate-product", image_body("猫", "1:1", {{"text_only", "true"}}).dump()},
      {"text_only true with a reference", "/images/generate-product",
       image_body("猫", "1:1", {{"text_only", true}, {"reference_images", {kReference}}}).dump()},
      {"text_only false without references", "/images/generate-product",
       image_body("猫", "1:1", {{"text_only", false}}).dump()},
      {"no messages", "/llm/chat", without(chat_body(hello), "messages").dump()},
      {"empty messages", "/llm/chat", chat_body(json::array()).dump()},
      {"message without role", "/llm/chat", chat_body({{{"content", "你好"}}}).dump()},
      {"unknown role", "/llm/chat", chat_body({{{"role", "tool"}, {"content", "你好"}}}).dump()},
      {"content not a text", "/llm/chat", chat_body({{{"role", "user"}, {"content", {"a"}}}}).dump()},
      {"extra key in a message", "/llm/chat",
       chat_body({{{"role", "user"}, {"content", "你好"}, {"name", "x"}}}).dump()},
      {"no temperature", "/llm/chat", without(chat_body(hello), "temperature").dump()},
      {"temperature as text", "/llm/chat", with(chat_body(hello), "temperature", "0.6").dump()},
      {"temperature above 2", "/llm/chat", with(chat_body(hello), "temperature", 2.5).dump()},
      {"no response format", "/llm/chat", without(chat_body(hello), "response_format").dump()},
      {"unknown response format", "/llm/chat", chat_body(hello, "xml").dump()},
      {"chat with a run id", "/llm/chat", with(chat_body(hello), "request_id", kRunId).dump()},
      {"storyboard without request_id", "/llm/storyboard", without(storyboard_body(hello), "request_id").dump()},
      {"storyboard without project_id", "/llm/storyboard", without(storyboard_body(hello), "project_id").dump()},
      {"storyboard run id in capitals", "/llm/storyboard",
       with(storyboard_body(hello), "request_id", "0B7E6F4C-1111-4222-8333-444455556666").dump()},
  };
  // Every case must get 400 with code bad_request and a message that begins with the shared
  // prefix; any text after the prefix is free.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto res = post(cloud(), c.path, c.body, token_);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << res->body;
    const json body = json::parse(res->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << res->body;
    EXPECT_EQ(body.value("code", ""), "bad_request");
    EXPECT_TRUE(body.value("message", "").starts_with("请求格式错误")) << res->body;
  }
}

// The sentences of the story below, in order, and how they group into paragraphs.
const std::vector<std::vector<std::string>> kStorySentences = {
    {"清晨，小满推开窗。", "雨停了！", "她抓起书包跑下楼？"},
    {"街角的面包店亮着灯。", "老板递给她一个热面包。", "她道了谢。", "又继续奔跑。", "钟声响起。", "校门就要关了!"},
};
// Two blanks in front, a blank line of spaces between the paragraphs, a line feed at the end; the
// second paragraph spans two lines.
const std::string kStory =
    "  清晨，小满推开窗。雨停了！她抓起书包跑下楼？\n   \n街角的面包店亮着灯。老板递给她一个热面包。\n"
    "她道了谢。又继续奔跑。钟声响起。校门就要关了!\n";

TEST_F(CloudStandinGeneration, StoryboardAnswersAreReadByTheSplitReaders) {
  // Sends the given system prompt together with the user message that the program's own helper
  // builds from the story, and returns the answer's content.
  const auto ask = [&](std::string_view system_prompt) {
    return chat_content(post(cloud(), "/llm/storyboard",
                             storyboard_body({{{"role", "system"}, {"content", system_prompt}},
                                              {{"role", "user"}, {"content", split_user_message(kStory)}}})
                                 .dump(),
                             token_));
  };

  // Video: one shot per sentence, at most five shots to an act, paragraphs never share an act.
  const std::string video = ask(split_system_prompt("video"));
  // Asking twice must give the same text.
  EXPECT_EQ(ask(split_system_prompt("video")), video);
  const auto acts = parse_video_answer(video);
  ASSERT_TRUE(acts) << acts.error().message;
  // The first paragraph's 3 sentences make one act. The second paragraph's 6 sentences make an act
  // of 5 and then an act of 1, since an act holds at most five shots and paragraphs never share
  // one.
  const std::vector<std::size_t> act_sizes = {3, 5, 1};
  ASSERT_EQ(acts->size(), act_sizes.size()) << video;
  for (std::size_t i = 0; i < acts->size(); ++i) {
    EXPECT_EQ((*acts)[i].shots.size(), act_sizes[i]);
    EXPECT_TRUE((*acts)[i].title.has_value());
  }
  std::vector<std::string> expected_contents;
  for (const auto& paragraph : kStorySentences)
    expected_contents.insert(expected_contents.end(), paragraph.begin(), paragraph.end());
  const auto rows = flatten_acts(*acts);
  ASSERT_EQ(rows.size(), expected_contents.size());
  // The act index of each of the 9 rows: three rows in act 0, five in act 1, one in act 2.
  const std::vector<std::int64_t> act_of_row = {0, 0, 0, 1, 1, 1, 1, 1, 2};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].content, expected_contents[i]);
    EXPECT_EQ(rows[i].act_index, act_of_row[i]);
    // Every row must carry a shot size, a camera, a scene and a mood.
    EXPECT_TRUE(rows[i].shot_size && rows[i].camera && rows[i].act_scene && rows[i].act_mood);
    ASSERT_TRUE(rows[i].audio);
    // Each row's audio must contain that row's sentence.
    EXPECT_NE(rows[i].audio->find(expected_contents[i]), std::string::npos) << *rows[i].audio;
  }

  // Comic: each line, unchanged apart from the blanks around it, one act each: consecutive lines
  // are not run together into one act.
  const std::string comic = ask(split_system_prompt("comic"));
  EXPECT_EQ(ask(split_system_prompt("comic")), comic);
  const auto texts = parse_comic_answer(comic);
  ASSERT_TRUE(texts) << texts.error().message;
  // The line of spaces disappears, the leading blanks are trimmed, and the second paragraph's two
  // lines stay as two acts.
  EXPECT_EQ(*texts, (std::vector<std::string>{"清晨，小满推开窗。雨停了！她抓起书包跑下楼？",
                                              "街角的面包店亮着灯。老板递给她一个热面包。",
                                              "她道了谢。又继续奔跑。钟声响起。校门就要关了!"}));

  // A line of many sentences is cut, as a page of panels holds only so many.
  const std::string long_line = "一。二。三。四。五。六。七。八。九。";
  const auto long_acts = parse_comic_answer(
      chat_content(post(cloud(), "/llm/storyboard",
                        storyboard_body({{{"role", "system"}, {"content", split_system_prompt("comic")}},
                                         {{"role", "user"}, {"content", split_user_message(long_line)}}})
                            .dump(),
                        token_)));
  ASSERT_TRUE(long_acts) << long_acts.error().message;
  // Nine sentences are cut into groups of four: 4, 4 and 1.
  EXPECT_EQ(*long_acts, (std::vector<std::string>{"一。二。三。四。", "五。六。七。八。", "九。"}));

  // A story of blanks only gives no acts, which the readers refuse.
  const std::string blank =
      chat_content(post(cloud(), "/llm/storyboard",
                        storyboard_body({{{"role", "system"}, {"content", split_system_prompt("video")}},
                                         {{"role", "user"}, {"content", split_user_message(" \n\u3000\n")}}})
                            .dump(),
                        token_));
  // The story holds only a space, line feeds and an ideographic space (U+3000), so all of it
  // counts as blank and the answer is an empty acts array. json::parse throws here if the content
  // is not JSON.
  EXPECT_EQ(json::parse(blank), (json{{"acts", json::array()}}));
  EXPECT_FALSE(parse_video_answer(blank).has_value());
}

TEST_F(CloudStandinGeneration, ChatAnswersDependOnlyOnTheMessages) {
  struct Case {
    const char* why;
    json body;
    std::string expected;  // exact content; empty: a JSON object with one shot per sentence of kStory
  };
  const json story_messages = {{{"role", "system"}, {"content", "把故事改写成镜头。"}},
                               {{"role", "user"}, {"content", kStory}}};
  const Case cases[] = {
      {"text answer counts messages and characters",
       chat_body({{{"role", "system"}, {"content", "简短回答"}}, {{"role", "user"}, {"content", "你好，世界"}}},
                 "text"),
       "已收到 2 条消息，最后一条用户消息共 5 字。"},
      {"text answer reads the last user message",
       chat_body({{{"role", "user"}, {"content", "很长很长的一段话"}},
                  {{"role", "assistant"}, {"content", "好"}},
                  {{"role", "user"}, {"content", "再见"}}},
                 "text"),
       "已收到 3 条消息，最后一条用户消息共 2 字。"},
      {"JSON answer without a shape asked for", chat_body(story_messages), ""},
      {"another temperature changes nothing",
       [&] {
         json body = chat_body(story_messages);
         body["temperature"] = 0.5;
         return body;
       }(),
       ""},
  };
  // Holds the first JSON answer; later JSON cases must equal it, which shows that temperature
  // changes nothing.
  std::optional<std::string> json_answer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string content = chat_content(post(cloud(), "/llm/chat", c.body.dump(), token_));
    // Every body is sent twice, and both answers must match.
    EXPECT_EQ(chat_content(post(cloud(), "/llm/chat", c.body.dump(), token_)), content);
    if (!c.expected.empty()) {
      EXPECT_EQ(content, c.expected);
      continue;
    }
    if (json_answer) {
      EXPECT_EQ(content, *json_answer);
    }
    json_answer = content;
    const json answer = json::parse(content, nullptr, false);
    ASSERT_TRUE(answer.is_object() && answer.contains("shots")) << content;
    std::vector<std::string> visuals;
    // The visual of each shot, in order, must equal the nine sentences of the story, with the
    // paragraph break adding nothing.
    for (const json& shot : answer["shots"]) visuals.push_back(shot.value("visual", ""));
    std::vector<std::string> sentences;
    for (const auto& paragraph : kStorySentences) sentences.insert(sentences.end(), paragraph.begin(), paragraph.end());
    EXPECT_EQ(visuals, sentences);
  }
}

TEST_F(CloudStandinGeneration, FaultsReachTheGenerationRoutes) {
  const std::string body = image_body("猫", "1:1").dump();
  // The first two /images/generate requests get 429; `times` sets how many requests the fault
  // answers.
  cloud().add_fault({{"path", "/images/generate"}, {"status", 429}, {"times", 2}});
  // Exactly one chat request gets status 200 with an empty body instead of a real answer.
  cloud().add_fault({{"path", "/llm/chat"}, {"status", 200}, {"body", ""}, {"times", 1}});

  struct Expect {
    std::string path;
    std::string body;
    int status;
    bool real_answer;
  };
  const json chat = chat_body({{{"role", "user"}, {"content", "你好。"}}});
  // The order matters: the faults are used up by the first requests, and after that the real
  // answers return.
  const Expect sequence[] = {
      {"/images/generate", body, 429, false}, {"/images/generate", body, 429, false},
      {"/images/generate", body, 200, true},  {"/llm/chat", chat.dump(), 200, false},
      {"/llm/chat", chat.dump(), 200, true},
  };
  for (const Expect& e : sequence) {
    SCOPED_TRACE(e.path);
    const auto res = post(cloud(), e.path, e.body, token_);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, e.status);
    if (!e.real_answer) {
      if (e.status == 200) {
        EXPECT_EQ(res->body, "");  // the fault's empty body, not an answer
      }
      continue;
    }
    if (e.path == "/images/generate") {
      EXPECT_TRUE(std::holds_alternative<Picture>(decode_png(res->body)));
    } else {
      EXPECT_FALSE(chat_content(res).empty());
    }
  }
  // Every request, faulted or not, is in the log with what was sent.
  const json log = cloud().requests();
  // All five requests are logged, the faulted ones included. The first entry's body is compared
  // after parsing, so key order and spacing do not matter.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0].at("path"), "/images/generate");
  EXPECT_EQ(json::parse(log[0].at("body").get<std::string>()), json::parse(body));
}

}  // namespace
}  // namespace drawlark
