// Reference pictures for generation requests: checking uploaded data URLs, shrinking and re-encoding
// pictures as JPEG, and turning stored files into the data URLs that requests carry.
//
// Outside bytes are decoded only after their first bytes name a format we accept, and only through
// that format's own libvips loader: libvips' untrusted loaders (SVG, PDF, ImageMagick and the like)
// are blocked for the whole process. Dimensions and decoded size are checked from the header before
// any pixel is decoded.
//
// libvips and its hundred libraries live in a module of their own (libdrawlark-images.so beside the
// program, see image_codec.h), loaded on the first call that decodes a picture: a program that never
// decodes one never loads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"

namespace drawlark {

// Upload limits.
inline constexpr std::size_t kUploadMaxBytes = 10'485'760;        // decoded picture file
inline constexpr std::size_t kUploadMaxBase64Chars = 13'981'016;  // base64 text of 10 MiB
inline constexpr int kDecodeMaxSide = 8192;                       // width and height
inline constexpr std::uint64_t kDecodeMaxBytes = 134'217'728;     // decoded pixels, 128 MiB
inline constexpr std::uint64_t kUploadMaxPixels = 24'000'000;     // width x height

inline constexpr int kJpegQuality = 85;
inline constexpr std::uint32_t kUploadSizeLimit = 1536;    // uploads; person pictures too
inline constexpr std::uint32_t kReferenceSizeLimit = 768;  // stored pictures sent with a request
inline constexpr std::uint32_t kProductSizeLimit = 1280;   // product pictures of video segments

// A picture format recognised by its first bytes.
enum class PictureFormat { Unknown, Jpeg, Png, Webp, Gif, Tiff, Bmp };

// The format named by the leading bytes only; a declared type (Content-Type, a data URL's media
// type) is never trusted. Inline: the image module uses it too.
inline PictureFormat sniff_picture_format(std::string_view b) {
  using namespace std::string_view_literals;
  if (b.starts_with("\x89PNG\r\n\x1a\n"sv)) return PictureFormat::Png;
  if (b.starts_with("\xff\xd8\xff"sv)) return PictureFormat::Jpeg;
  if (b.size() >= 12 && b.starts_with("RIFF"sv) && b.substr(8, 4) == "WEBP"sv) return PictureFormat::Webp;
  if (b.starts_with("GIF87a"sv) || b.starts_with("GIF89a"sv)) return PictureFormat::Gif;
  if (b.starts_with("II*\0"sv) || b.starts_with("MM\0*"sv)) return PictureFormat::Tiff;
  if (b.starts_with("BM"sv)) return PictureFormat::Bmp;
  return PictureFormat::Unknown;
}

// Checks an uploaded picture ("data:image/png|jpeg|webp;base64,...") and answers it as a JPEG data
// URL of at most 1536 x 1536, turned upright by its EXIF orientation. Every refusal has the code
// invalid_image and a message naming `label`; when the image module cannot be loaded, the code is
// error and the message names the module. Blocking: the picture is decoded on one of the upload
// decoders (below) while the calling thread waits; call it from a blocking worker.
Result<std::string> read_data_url_image(std::string_view data_url, std::string_view label);

// The same for several pictures of one upload, each answer in the order given: they join the
// decoders' line together, so they are decoded side by side and one upload is done before the
// uploads sent after it start.
std::vector<Result<std::string>> read_data_url_images(std::span<const std::string> data_urls, std::string_view label);

// The upload decoders: threads of their own named kUploadDecoderName, started as needed up to
// upload_decoder_limit() (half the cores, at least one) and running at nice kUploadDecoderNice,
// so a burst of uploads leaves the other half of the processor to the commands.
inline constexpr const char* kUploadDecoderName = "upload-decoder";
inline constexpr int kUploadDecoderNice = 5;
std::size_t upload_decoder_limit();

// The data URL of a stored file for a generation request: a JPEG of at most 768 x 768 when the
// bytes decode, otherwise the unchanged bytes (raw_data_url), as also when the image module cannot
// be loaded (logged once per call). Never fails.
std::string reference_image_data_url(std::string_view file_name, std::string_view bytes);

// "data:<type>;base64,<bytes>" with the type taken from the file name's extension.
std::string raw_data_url(std::string_view file_name, std::string_view bytes);

// invalid_image: "请提供有效的 JPG、PNG 或 WebP " and the label.
AppError unreadable_image_error(std::string_view label);

// Loads the image module from the first of these folders that holds a usable one (the program
// searches its own folder, the one above it, then DRAWLARK_RESOURCE_DIR). The error names every file
// tried and why it was passed over; uploads then fail with it, and stored references go as they are.
Result<void> probe_image_module(const std::vector<std::filesystem::path>& folders);

struct ImageModule;
// The image module of this process, loaded on the first call (thread-safe; later calls answer the
// same outcome): the error (code error) names every file tried, as probe_image_module's does.
Result<const ImageModule*> image_module_api();

}  // namespace drawlark
