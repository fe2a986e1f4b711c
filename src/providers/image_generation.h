// One generated picture from a prompt, an aspect ratio, reference pictures and a kind. With a
// login token the cloud service draws it; without one (absent or empty) a placeholder SVG is drawn
// at once, offline. Nothing is stored here: the caller writes the bytes and records the params.
//
// A call blocks its task while it waits for the network and for the waits after HTTP 429; run it
// on the task pool, never on a UI thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "base/settings.h"
#include "base/uuid_text.h"

namespace drawlark {

// The kind decides the endpoint under "/images/" and one extra body key.
struct ImageKind {
  enum class Type { Shot, Project, Product, Character };
  Type type = Type::Shot;
  Uuid project_id;  // Project only: the image project the picture belongs to

  static ImageKind shot() { return {Type::Shot, {}}; }
  static ImageKind project(Uuid id) { return {Type::Project, id}; }
  static ImageKind product() { return {Type::Product, {}}; }
  static ImageKind character() { return {Type::Character, {}}; }
};

// "generate", "generate-project", "generate-product", "generate-character".
std::string_view image_kind_path(ImageKind::Type type);

struct ImageRequest {
  std::string prompt;
  std::optional<std::string> aspect_ratio;    // absent: "1:1"
  std::vector<std::string> reference_images;  // data URLs, sent in this order
  std::optional<std::int64_t> seed;           // read by neither provider; callers record it
  std::optional<double> ref_strength;         // likewise
  ImageKind kind;
};

struct GeneratedImage {
  std::string bytes;
  std::string mime_type;  // image/png, image/jpeg, image/webp (cloud); image/svg+xml (mock)
  std::string extension;  // png, jpeg, webp (cloud); svg (mock); no dot
  Json params;            // {"provider": "cloud"} or {"aspect_ratio", "provider": "mock", "size"}
};

// Where and how the cloud provider sends its requests.
struct ImageGenerationSettings {
  std::string base;                                              // the cloud base address
  std::chrono::milliseconds timeout{std::chrono::seconds(600)};  // each request, whole exchange
  std::vector<std::chrono::milliseconds> retry_waits;            // one wait per repetition after HTTP 429
};

// The waits after HTTP 429, in units of the retry unit (Settings::image_retry_unit): 5, 15, 30.
inline constexpr int kImageRetryWaitUnits[] = {5, 15, 30};

// The waits of kImageRetryWaitUnits, each in `unit`.
std::vector<std::chrono::milliseconds> image_retry_waits(std::chrono::milliseconds unit);

// cloud_api_base(), 600 s and image_retry_waits(retry_unit); by default the unit of a Settings
// read from nothing (one second).
ImageGenerationSettings default_image_generation_settings(
    std::chrono::milliseconds retry_unit = Settings{}.image_retry_unit);

// The cloud provider for a non-empty token (blanks count as a token), else the mock provider.
Result<GeneratedImage> generate_image(const std::optional<std::string>& token, const ImageRequest& request,
                                      const ImageGenerationSettings& settings);

// The cloud provider alone: POST {base}/images/<kind path>. Only HTTP 429 is repeated, after each
// of settings.retry_waits in turn. A successful answer must be PNG, JPEG or WebP by its leading
// bytes, whatever its Content-Type; anything else fails with "生图服务未返回有效图片".
Result<GeneratedImage> generate_cloud_image(std::string_view token, const ImageRequest& request,
                                            const ImageGenerationSettings& settings);

// The placeholder picture: a seven-line SVG naming the aspect, the size and the prompt.
GeneratedImage mock_image(const ImageRequest& request);

// The mock picture's size for an aspect text ("16:9" -> "2848x1600"); the whole text must match.
std::optional<std::string_view> image_size_for_aspect(std::string_view aspect);

// "&" -> "&amp;", "<" -> "&lt;", ">" -> "&gt;"; quotes stay.
std::string escape_xml(std::string_view text);

}  // namespace drawlark
