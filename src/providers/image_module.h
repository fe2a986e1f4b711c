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

struct ImageModule {
  std::uint32_t version;
  // upload_jpeg_data_url (image_codec.h).
  std::expected<std::string, UploadRefusal> (*upload_data_url)(std::string_view bytes, PictureFormat format);
  // A stored picture (decode_stored_picture) as a JPEG data URL within limit x limit; the error is
  // the decoder's or encoder's text.
  std::expected<std::string, std::string> (*stored_data_url)(std::string_view bytes, std::uint32_t limit);
  // render_comic_strip (comic_render.h).
  std::expected<void, ComicStripFailure> (*comic_strip)(const std::vector<models::ExportImage>& images,
                                                        std::string_view mode, const std::filesystem::path& storage_dir,
                                                        const std::filesystem::path& out_path);
};

inline constexpr std::uint32_t kImageModuleVersion = 2;
inline constexpr std::string_view kImageModuleFile = "libdrawlark-images.so";
inline constexpr const char* kImageModuleEntry = "drawlark_image_module";
using ImageModuleEntry = const ImageModule* (*)();

}  // namespace drawlark
