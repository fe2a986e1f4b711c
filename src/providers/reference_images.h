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

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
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

// The upload decoders: threads of their own named kUploadDecoderName, started as needed up to
// `threads` (upload_decoder_limit(): half the cores the process may run on, at least one) and
// running at nice kUploadDecoderNice under the batch policy, so a burst of uploads leaves the other
// half of the processor to the commands and never delays their answers when it wakes. The pixels of the pictures being
// decoded at one moment stay within a byte budget shared by every caller: a picture waits for its share, counted from
// its header, before any pixel is decoded, in the order the pictures came (one larger than the whole budget waits until
// it is alone). When the last decode of a burst is done and no other follows for a moment, the memory it took is given
// back to the system. The core owns one; its threads end when it goes, after the work already handed to it.
inline constexpr const char* kUploadDecoderName = "upload-decoder";
inline constexpr int kUploadDecoderNice = 5;
inline constexpr std::uint64_t kUploadDecodeBudget = 96ull << 20;
std::size_t upload_decoder_limit();

class UploadDecoders {
 public:
  explicit UploadDecoders(std::size_t threads = upload_decoder_limit(), std::uint64_t budget = kUploadDecodeBudget);
  ~UploadDecoders();
  UploadDecoders(const UploadDecoders&) = delete;
  UploadDecoders& operator=(const UploadDecoders&) = delete;

  // Runs every piece of work on the decoders, next to each other in the line, and waits for them.
  void run_all(std::vector<std::move_only_function<void()>> works);

  // Waits until `bytes` fit within the budget beside what is decoding now, in arrival order, then
  // counts them until release(bytes).
  void reserve(std::uint64_t bytes);
  void release(std::uint64_t bytes);

  std::uint64_t budget() const { return budget_; }
  std::uint64_t reserved() const;       // now
  std::uint64_t most_reserved() const;  // the most reserved at one moment so far

 private:
  void serve();

  const std::size_t limit_;
  const std::uint64_t budget_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable budget_freed_;
  std::deque<std::move_only_function<void()>> line_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t busy_ = 0;
  bool stopping_ = false;
  std::uint64_t reserved_ = 0;
  std::uint64_t most_reserved_ = 0;
  std::uint64_t next_ticket_ = 0;  // arrival order of reservations
  std::uint64_t serving_ = 0;
};

// Checks an uploaded picture ("data:image/png|jpeg|webp;base64,...") and answers it as a JPEG data
// URL of at most 1536 x 1536, turned upright by its EXIF orientation. Every refusal has the code
// invalid_image and a message naming `label`; when the image module cannot be loaded, the code is
// error and the message names the module. Blocking: the picture is decoded on one of `decoders`
// while the calling thread waits.
Result<std::string> read_data_url_image(UploadDecoders& decoders, std::string_view data_url, std::string_view label);

// The same for several pictures of one upload, each answer in the order given: they join the
// decoders' line together, so they are decoded side by side and one upload is done before the
// uploads sent after it start.
std::vector<Result<std::string>> read_data_url_images(UploadDecoders& decoders, std::span<const std::string> data_urls,
                                                      std::string_view label);

// The data URL of a stored file for a generation request: a JPEG of at most 768 x 768 when the
// bytes decode, otherwise the unchanged bytes (raw_data_url), as also when the image module cannot
// be loaded (logged once per call). Never fails.
std::string reference_image_data_url(std::string_view file_name, std::string_view bytes);

// "data:<type>;base64,<bytes>" with the type taken from the file name's extension.
std::string raw_data_url(std::string_view file_name, std::string_view bytes);

// invalid_image: "请提供有效的 JPG、PNG 或 WebP " and the label.
AppError unreadable_image_error(std::string_view label);

// Loads the image module from the first of these folders that holds a usable one (the program
// searches DRAWLARK_RESOURCE_DIR when set, then its own folder and the one above it: see
// resource_folders()). The error names every file tried and why it was passed over; uploads then
// fail with it, and stored references go as they are.
Result<void> probe_image_module(const std::vector<std::filesystem::path>& folders);

struct ImageModule;
// The image module of this process, loaded on the first call (thread-safe; later calls answer the
// same outcome): the error (code error) names every file tried, as probe_image_module's does.
Result<const ImageModule*> image_module_api();

}  // namespace drawlark
