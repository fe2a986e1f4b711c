// The image module (libdrawlark-images.so) as the program sees it: one C entry answering a table of
// the operations that need libvips. The program loads the module on the first picture it decodes
// (reference_images.cpp), so a run that decodes none never loads libvips and its libraries.
// Module and program are built together from these sources; the version guards against a stale file.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "providers/comic_render.h"
#include "providers/reference_images.h"

namespace drawlark {

// Why the decoder refused an upload.
enum class UploadRefusal : std::uint8_t { Unreadable, TooManyPixels };

// Person reference pictures of replacement projects: each side 300 to 6000 pixels, longer side
// below 2.5 times the shorter, at most 536,870,912 bytes to decode; stored with the longer side at
// most 1536 pixels (the shorter at least 615 when scaled down).
inline constexpr std::uint64_t kPersonMinSide = 300;
inline constexpr std::uint64_t kPersonMaxSide = 6000;
inline constexpr std::uint64_t kPersonDecodeBytes = 536'870'912;
inline constexpr std::uint64_t kPersonLongSide = 1536;
inline constexpr std::uint64_t kPersonMinShortSide = 615;

// Why the decoder refused a person picture, in the order the checks run.
enum class PersonRefusal : std::uint8_t {
  Unreadable,     // not decodable, cut short, or over the allocation limit
  SideOverLimit,  // the header names a side above 6000 pixels
  SideRange,      // a side outside 300..6000
  Ratio,          // 2 x longer >= 5 x shorter
  EncodeFailed,   // the JPEG could not be written
};

struct ImageModule {
  std::uint32_t version;
  // upload_jpeg_data_url (image_codec.h).
  std::expected<std::string, UploadRefusal> (*upload_data_url)(std::string_view bytes, PictureFormat format);
  // A stored picture (decode_stored_picture) as a JPEG data URL within limit x limit; the error is
  // the decoder's or encoder's text.
  std::expected<std::string, std::string> (*stored_data_url)(std::string_view bytes, std::uint32_t limit);
  // render_comic_strip (comic_render.h).
  std::expected<void, ComicStripFailure> (*comic_strip)(const std::vector<models::ExportImage>& images,
                                                        const std::vector<std::filesystem::path>& files,
                                                        std::string_view mode, const std::filesystem::path& out_path);
  // person_reference_jpeg (image_codec.h).
  std::expected<std::string, PersonRefusal> (*person_jpeg)(std::string_view bytes, PictureFormat format);
  // upload_decode_bytes (image_codec.h).
  std::expected<std::uint64_t, UploadRefusal> (*upload_decode_bytes)(std::string_view bytes, PictureFormat format);
};

inline constexpr std::uint32_t kImageModuleVersion = 4;
inline constexpr std::string_view kImageModuleFile = "libdrawlark-images.so";
inline constexpr const char* kImageModuleEntry = "drawlark_image_module";
using ImageModuleEntry = const ImageModule* (*)();

}  // namespace drawlark
