// The image generation endpoints of the service.
//
//   POST /images/generate            {prompt, aspect_ratio, reference_images}              shot pictures
//   POST /images/generate-project    {prompt, aspect_ratio, reference_images, project_id}  image projects
//   POST /images/generate-product    {prompt, aspect_ratio, reference_images, text_only}   product pictures
//   POST /images/generate-character  {prompt, aspect_ratio, reference_images}              character sheets
//
// Every one needs a signed-in account and answers 200 with the picture's bytes as the body: a PNG
// (a JPEG for products) with a two-colour diagonal gradient whose colours follow from the kind and
// the prompt, so equal requests give equal bytes and different prompts different pictures. The
// picture has the size the service gives the requested aspect ratio (2848 x 1600 for "16:9", say);
// another ratio ("W:H", whole numbers) keeps a longer side of 2048 pixels, and a ratio that does
// not read as one gives a square of 1024. With --picture-scale N (tests that never look at a
// picture's size) each side is divided by N, at least one pixel. A body that is not the kind's exact key set with
// the right types answers 400 {message, code: "bad_request"}.
#include "standin_routes.h"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>
#include <vips/vips8>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace drawlark::standin {

namespace {

using nlohmann::json;

constexpr int kLargestRatioTerm = 100;

std::atomic<int> g_picture_scale{1};

enum class Format { Png, Jpeg };

struct Kind {
  const char* path;       // under /images/
  const char* extra_key;  // the one key the kind adds to the common three, or nullptr
  Format format;
};

constexpr std::array<Kind, 4> kKinds{{
    {"generate", nullptr, Format::Png},
    {"generate-project", "project_id", Format::Png},
    {"generate-product", "text_only", Format::Jpeg},
    {"generate-character", nullptr, Format::Png},
}};

struct Size {
  int width;
  int height;
};

void ensure_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("drawlark-cloud-standin") != 0) throw std::runtime_error("libvips did not start");
    vips_cache_set_max(0);  // every picture is made once; keep no intermediate images around
  });
}

// "W:H" with both terms whole numbers from 1 to 100; anything else reads as none.
std::optional<Size> parse_ratio(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto term = [](std::string_view digits) -> std::optional<int> {
    int n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    if (n < 1 || n > kLargestRatioTerm) return std::nullopt;
    return n;
  };
  const auto w = term(text.substr(0, colon));
  const auto h = term(text.substr(colon + 1));
  if (!w || !h) return std::nullopt;
  return Size{*w, *h};
}

// The sizes the service makes for its aspect ratios; another ratio that reads as one keeps the
// longer side of the square, and one that does not gives the square of the fallback.
constexpr std::array<std::pair<std::string_view, Size>, 8> kRatioSizes{{
    {"1:1", {2048, 2048}},
    {"2:3", {1664, 2496}},
    {"3:2", {2496, 1664}},
    {"3:4", {1728, 2304}},
    {"4:3", {2304, 1728}},
    {"9:16", {1600, 2848}},
    {"16:9", {2848, 1600}},
    {"21:9", {3136, 1344}},
}};
constexpr int kOtherLongSide = 2048;
constexpr int kFallbackSide = 1024;

Size service_size(std::string_view aspect_ratio) {
  for (const auto& [ratio, size] : kRatioSizes)
    if (ratio == aspect_ratio) return size;
  const auto ratio = parse_ratio(aspect_ratio);
  if (!ratio) return {kFallbackSide, kFallbackSide};
  // The shorter side is rounded to the nearest pixel, at least 1.
  const auto shorter = [](int small, int large) {
    return std::max(1, static_cast<int>(std::lround(static_cast<double>(kOtherLongSide) * small / large)));
  };
  if (ratio->width >= ratio->height) return {kOtherLongSide, shorter(ratio->height, ratio->width)};
  return {shorter(ratio->width, ratio->height), kOtherLongSide};
}

Size picture_size(std::string_view aspect_ratio) {
  const Size size = service_size(aspect_ratio);
  const int scale = g_picture_scale;
  return {std::max(1, size.width / scale), std::max(1, size.height / scale)};
}

std::array<double, 3> colour_from(std::uint64_t bits) {
  // Channels between 40 and 215, so the two ends of a gradient never both clip to black or white.
  return {40.0 + static_cast<double>(bits & 0xff) * 175 / 255,
          40.0 + static_cast<double>((bits >> 8) & 0xff) * 175 / 255,
          40.0 + static_cast<double>((bits >> 16) & 0xff) * 175 / 255};
}

// A gradient from the top left corner (colour `from`) to the bottom right one (colour `to`).
std::string render_picture(Size size, std::uint64_t seed, Format format) {
  ensure_vips();
  const auto from = colour_from(seed);
  const auto to = colour_from(seed >> 24);
  const double span = static_cast<double>(std::max(1, size.width + size.height - 2));
  const vips::VImage xy = vips::VImage::xyz(size.width, size.height);
  const vips::VImage t = (xy[0] + xy[1]) / span;  // 0 at the top left, 1 at the bottom right
  const vips::VImage rgb = (t * std::vector<double>{to[0] - from[0], to[1] - from[1], to[2] - from[2]} +
                            std::vector<double>{from[0], from[1], from[2]})
                               .cast(VIPS_FORMAT_UCHAR)
                               .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  void* buffer = nullptr;
  std::size_t length = 0;
  if (format == Format::Png)
    rgb.write_to_buffer(".png", &buffer, &length, vips::VImage::option()->set("compression", 6));
  else
    rgb.write_to_buffer(".jpg", &buffer, &length, vips::VImage::option()->set("Q", 85)->set("strip", true));
  const std::unique_ptr<void, decltype(&g_free)> owned(buffer, &g_free);
  return std::string(static_cast<const char*>(buffer), length);
}

// Pictures already made, so a request repeated (the same kind, size and prompt) costs no second
// rendering: a real service draws on its own machines, and the stand-in's CPU should not compete
// with the program it serves. Equal requests give equal bytes either way. Bounded in bytes; the
// oldest go first.
class PictureCache {
 public:
  std::shared_ptr<const std::string> picture(Size size, std::uint64_t seed, Format format) {
    const Key key{size.width, size.height, seed, format};
    {
      std::lock_guard lock(mutex_);
      if (const auto found = pictures_.find(key); found != pictures_.end()) return found->second;
    }
    auto made = std::make_shared<const std::string>(render_picture(size, seed, format));
    if (made->size() > kBudget) return made;
    std::lock_guard lock(mutex_);
    if (!pictures_.emplace(key, made).second) return made;
    order_.push_back(key);
    bytes_ += made->size();
    while (bytes_ > kBudget) {
      const auto oldest = pictures_.find(order_.front());
      bytes_ -= oldest->second->size();
      pictures_.erase(oldest);
      order_.pop_front();
    }
    return made;
  }

 private:
  static constexpr std::size_t kBudget = 96u << 20;
  using Key = std::tuple<int, int, std::uint64_t, Format>;
  std::mutex mutex_;
  std::map<Key, std::shared_ptr<const std::string>> pictures_;
  std::deque<Key> order_;
  std::size_t bytes_ = 0;
};

bool is_data_url(const std::string& text) {
  return text.starts_with("data:") && text.find(";base64,") != std::string::npos;
}

// What is wrong with the body for this kind, or nothing.
std::optional<std::string> body_problem(const Kind& kind, const json& body) {
  for (const auto& [key, value] : body.items())
    if (key != "prompt" && key != "aspect_ratio" && key != "reference_images" &&
        (kind.extra_key == nullptr || key != kind.extra_key))
      return "不支持的字段 " + key;
  if (!body.contains("prompt") || !body["prompt"].is_string()) return std::string("prompt 必须是文本");
  if (!body.contains("aspect_ratio") || !body["aspect_ratio"].is_string())
    return std::string("aspect_ratio 必须是文本");
  if (!body.contains("reference_images") || !body["reference_images"].is_array())
    return std::string("reference_images 必须是数组");
  for (const json& image : body["reference_images"])
    if (!image.is_string() || !is_data_url(image.get<std::string>()))
      return std::string("reference_images 只接受 base64 data URL");
  const std::string_view extra = kind.extra_key ? kind.extra_key : "";
  if (extra == "project_id") {
    if (!body.contains("project_id") || !body["project_id"].is_string() ||
        !is_canonical_uuid(body["project_id"].get<std::string>()))
      return std::string("project_id 必须是小写带连字符的 UUID");
  }
  if (extra == "text_only") {
    if (!body.contains("text_only") || !body["text_only"].is_boolean()) return std::string("text_only 必须是布尔值");
    if (body["text_only"].get<bool>() != body["reference_images"].empty())
      return std::string("text_only 与 reference_images 不一致");
  }
  return std::nullopt;
}

void generate(const Kind& kind, const State& state, const httplib::Request& req, httplib::Response& res) {
  if (!require_user(state, req, res)) return;
  const auto body = read_json_object(req, res);
  if (!body) return;
  if (const auto problem = body_problem(kind, *body)) {
    send_error(res, 400, "请求格式错误：" + *problem, "bad_request");
    return;
  }
  const std::string prompt = (*body)["prompt"].get<std::string>();
  const std::string aspect_ratio = (*body)["aspect_ratio"].get<std::string>();
  const Size size = picture_size(aspect_ratio);
  static PictureCache cache;
  const auto picture = cache.picture(size, fingerprint(prompt, fingerprint(kind.path)), kind.format);
  spdlog::info("images/{}: {}x{} for aspect {}", kind.path, size.width, size.height, aspect_ratio);
  res.status = 200;
  res.set_content(*picture, kind.format == Format::Png ? "image/png" : "image/jpeg");
}

}  // namespace

std::uint64_t fingerprint(std::string_view text, std::uint64_t hash) {
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

bool is_canonical_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void set_picture_scale(int scale) { g_picture_scale = std::max(1, scale); }

void register_image_routes(Router& router, State& state) {
  for (const Kind& kind : kKinds)
    router.post(
        std::string("/images/") + kind.path,
        [&state, &kind](const httplib::Request& req, httplib::Response& res) { generate(kind, state, req, res); });
}

}  // namespace drawlark::standin
