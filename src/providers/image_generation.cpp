/*
 * Produces one generated picture, either by posting a JSON body to the cloud service or by drawing
 * a placeholder SVG offline. generate_image picks the provider from the token.
 * generate_cloud_image serialises the request with cloud_body, posts it to /images/ plus the kind
 * path, repeats only after HTTP 429, and accepts an answer only when its leading bytes sniff as
 * PNG, JPEG or WebP. mock_image takes its size from the table read by image_size_for_aspect,
 * derives the font sizes and positions from the shorter side, and escapes caller text before it
 * goes into the SVG.
 */
#include "providers/image_generation.h"

#include "base/process_stop.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "base/config.h"
#include "base/text_codec.h"
#include "providers/cloud.h"
#include "providers/reference_images.h"

namespace drawlark {

namespace {

constexpr std::string_view kNoPicture = "生图服务未返回有效图片";
constexpr std::string_view kDefaultAspect = "1:1";
constexpr std::string_view kMockFallbackSize = "1024x1024";
// The limit handed to utf8_prefix for the prompt line; when it shortens the prompt, an ellipsis is
// appended.
constexpr std::size_t kPromptLineChars = 80;

struct AspectSize {
  std::string_view aspect;
  std::string_view size;
};
// Matched by the whole aspect text. Every size has exactly one 'x' between width and height, which
// the parsing in mock_image relies on.
constexpr AspectSize kAspectSizes[] = {
    {"1:1", "2048x2048"}, {"2:3", "1664x2496"},  {"3:2", "2496x1664"},  {"3:4", "1728x2304"},
    {"4:3", "2304x1728"}, {"9:16", "1600x2848"}, {"16:9", "2848x1600"}, {"21:9", "3136x1344"},
};

struct PictureType {
  std::string_view mime;
  std::string_view extension;
};

// By the leading bytes only; an answer's Content-Type is never trusted.
std::optional<PictureType> sniff_picture(std::string_view bytes) {
  // Any other sniffed format, GIF and BMP included, yields nullopt, so the cloud answer fails with
  // kNoPicture.
  switch (sniff_picture_format(bytes)) {
    case PictureFormat::Png:
      return PictureType{"image/png", "png"};
    case PictureFormat::Jpeg:
      return PictureType{"image/jpeg", "jpeg"};
    case PictureFormat::Webp:
      return PictureType{"image/webp", "webp"};
    default:
      return std::nullopt;
  }
}

std::string cloud_body(const ImageRequest& request) {
  // Reference images keep the request's order; a missing aspect is sent as "1:1".
  Json body = {
      {"prompt", request.prompt},
      {"aspect_ratio", request.aspect_ratio.value_or(std::string(kDefaultAspect))},
      {"reference_images", request.reference_images},
  };
  switch (request.kind.type) {
    case ImageKind::Type::Project:
      body["project_id"] = request.kind.project_id.str();
      break;
    case ImageKind::Type::Product:
      // True exactly when no reference picture is sent.
      body["text_only"] = request.reference_images.empty();
      break;
    case ImageKind::Type::Shot:
    case ImageKind::Type::Character:
      break;
  }
  return body.dump();  // Json keeps its keys in ascending order
}

AppError network_failure() { return AppError::make(kImageOperation.network_message, kImageOperation.code); }

// std::nearbyint under the default rounding mode sends halves to the even neighbour: 977.5 -> 978,
// 976.5 -> 976.
long long round_half_even(double value) { return static_cast<long long>(std::nearbyint(value)); }

}  // namespace

std::string_view image_kind_path(ImageKind::Type type) {
  switch (type) {
    case ImageKind::Type::Shot:
      return "generate";
    case ImageKind::Type::Project:
      return "generate-project";
    case ImageKind::Type::Product:
      return "generate-product";
    case ImageKind::Type::Character:
      return "generate-character";
  }
  // Reached only by a value outside the enumerators; it falls back to the shot endpoint.
  return "generate";
}

std::vector<std::chrono::milliseconds> image_retry_waits(std::chrono::milliseconds unit) {
  std::vector<std::chrono::milliseconds> waits;
  // With a unit of one second this gives 5 s, 15 s and 30 s.
  for (int units : kImageRetryWaitUnits) waits.push_back(unit * units);
  return waits;
}

ImageGenerationSettings default_image_generation_settings(std::chrono::milliseconds retry_unit) {
  return ImageGenerationSettings{cloud_api_base(), kImageOperation.timeout, image_retry_waits(retry_unit)};
}

Result<GeneratedImage> generate_image(const std::optional<std::string>& token, const ImageRequest& request,
                                      const ImageGenerationSettings& settings) {
  // Only an absent or empty token selects the mock; a token of blanks still goes to the cloud.
  if (!token || token->empty()) return mock_image(request);
  return generate_cloud_image(*token, request, settings);
}

Result<GeneratedImage> generate_cloud_image(std::string_view token, const ImageRequest& request,
                                            const ImageGenerationSettings& settings) {
  const std::string body = cloud_body(request);
  const std::string path = "/images/" + std::string(image_kind_path(request.kind.type));
  const CloudClient client(settings.base, settings.timeout);

  // Indexes settings.retry_waits. Once every wait is used, a further 429 falls into the non-2xx
  // branch, so three waits allow at most four posts.
  std::size_t waits_used = 0;
  for (;;) {
    HttpResult sent = client.post_json(path, token, body, kPictureAnswerLimit);
    // A transport failure is not repeated, whatever waits remain.
    if (!sent.ok()) return fail(network_failure());
    HttpResponse& answer = *sent.response;
    if (answer.status == 429 && waits_used < settings.retry_waits.size()) {
      // When pause_unless_stopping returns false, the call ends with the network failure instead
      // of posting again.
      if (!pause_unless_stopping(settings.retry_waits[waits_used++])) return fail(network_failure());
      continue;
    }
    if (answer.status < 200 || answer.status > 299) {
      // The status is a long; clamping keeps the cast to uint16 from wrapping on an out-of-range
      // value.
      const auto status = static_cast<std::uint16_t>(std::clamp(answer.status, 0L, 65535L));
      return fail(map_cloud_error(status, answer.body, kImageOperation.fallback_message, kImageOperation.code));
    }
    const auto type = sniff_picture(answer.body);
    if (!type) return fail(kNoPicture, kImageOperation.code);
    return GeneratedImage{std::move(answer.body), std::string(type->mime), std::string(type->extension),
                          Json{{"provider", "cloud"}}};
  }
}

GeneratedImage mock_image(const ImageRequest& request) {
  const std::string aspect = request.aspect_ratio.value_or(std::string(kDefaultAspect));
  const std::string_view size = image_size_for_aspect(aspect).value_or(kMockFallbackSize);

  // The size always comes from kAspectSizes or kMockFallbackSize, so the 'x' is present and both
  // halves are parsed.
  const auto x = size.find('x');
  long long w = 0;
  long long h = 0;
  std::from_chars(size.data(), size.data() + x, w);
  std::from_chars(size.data() + x + 1, size.data() + size.size(), h);

  // For 2048x2048: m=2048, f=max(93,14)=93, p=max(128,16)=128, frame 1792x1792, cx=1024,
  // y1=round(977.5)=978, y2=1117, y3=1024+223=1247, f2=55, f3=51.
  const long long m = std::min(w, h);
  const long long f = std::max(m / 22, 14LL);
  const long long p = std::max(m / 16, 16LL);
  const double wd = static_cast<double>(w);
  const double hd = static_cast<double>(h);
  const double fd = static_cast<double>(f);
  const long long cx = round_half_even(wd * 0.5);
  const long long y1 = round_half_even(hd * 0.5 - 0.5 * fd);
  const long long y2 = round_half_even(hd * 0.5 + fd);
  const long long y3 = round_half_even(hd * 0.5 + std::trunc(2.4 * fd));
  const auto f2 = static_cast<long long>(std::trunc(0.6 * fd));
  const auto f3 = static_cast<long long>(std::trunc(0.55 * fd));

  const std::string_view head = utf8_prefix(request.prompt, kPromptLineChars);
  // The ellipsis is added before escaping and only when utf8_prefix dropped part of the prompt.
  const bool cut = head.size() < request.prompt.size();
  const std::string prompt_line = escape_xml(cut ? std::string(head) + "…" : std::string(head));

  // The aspect and the prompt are caller text and are escaped. The size comes from the table and
  // is inserted as is. Both texts land only in element content, so unescaped quotes cannot end an
  // attribute.
  std::string svg = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{w}\" height=\"{h}\" font-family=\"sans-serif\">\n"
      "  <rect width=\"100%\" height=\"100%\" fill=\"#f5f5f7\"/>\n"
      "  <rect x=\"{p}\" y=\"{p}\" width=\"{fw}\" height=\"{fh}\" rx=\"{p}\" fill=\"none\" stroke=\"#0071e3\" "
      "stroke-width=\"2\" stroke-dasharray=\"8 8\"/>\n"
      "  <text x=\"{cx}\" y=\"{y1}\" text-anchor=\"middle\" font-size=\"{f}\" fill=\"#1d1d1f\">MOCK 占位图</text>\n"
      "  <text x=\"{cx}\" y=\"{y2}\" text-anchor=\"middle\" font-size=\"{f2}\" fill=\"#6e6e73\">{aspect} · "
      "{size}</text>\n"
      "  <text x=\"{cx}\" y=\"{y3}\" text-anchor=\"middle\" font-size=\"{f3}\" fill=\"#86868b\">{prompt}</text>\n"
      "</svg>",
      fmt::arg("w", w), fmt::arg("h", h), fmt::arg("p", p), fmt::arg("fw", w - 2 * p), fmt::arg("fh", h - 2 * p),
      fmt::arg("cx", cx), fmt::arg("y1", y1), fmt::arg("y2", y2), fmt::arg("y3", y3), fmt::arg("f", f),
      fmt::arg("f2", f2), fmt::arg("f3", f3), fmt::arg("aspect", escape_xml(aspect)), fmt::arg("size", size),
      fmt::arg("prompt", prompt_line));

  // The params record the aspect unescaped, as the request gave it.
  return GeneratedImage{std::move(svg), "image/svg+xml", "svg",
                        Json{{"aspect_ratio", aspect}, {"provider", "mock"}, {"size", size}}};
}

std::optional<std::string_view> image_size_for_aspect(std::string_view aspect) {
  for (const auto& entry : kAspectSizes)
    if (entry.aspect == aspect) return entry.size;
  return std::nullopt;
}

std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The input is scanned byte by byte; bytes of multibyte UTF-8 characters never equal these ASCII
  // characters and pass through unchanged.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace drawlark
