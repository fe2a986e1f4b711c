// The entry of the image module (libdrawlark-images.so): the only symbol it exports.
#include <utility>

#include "providers/comic_render.h"
#include "providers/image_codec.h"
#include "providers/image_module.h"

namespace drawlark {
namespace {

// Fills the single stored_data_url slot: a decoding error's text is passed on unchanged, otherwise
// the decoded picture is encoded within limit x limit.
std::expected<std::string, std::string> stored_data_url(std::string_view bytes, std::uint32_t limit) {
  auto picture = decode_stored_picture(bytes);
  if (!picture) return std::unexpected(std::move(picture).error());
  return jpeg_data_url(*picture, limit);
}

// The version lets the loading program refuse a table built from other sources.
constexpr ImageModule kModule{
    .version = kImageModuleVersion,
    .upload_data_url = &upload_jpeg_data_url,
    .stored_data_url = &stored_data_url,
    .comic_strip = &render_comic_strip,
    .person_jpeg = &person_reference_jpeg,
    .upload_decode_bytes = &upload_decode_bytes,
};

}  // namespace
}  // namespace drawlark

// extern "C" keeps the name unmangled so it matches kImageModuleEntry. The table has static
// storage, so the pointer stays valid while the module is loaded.
extern "C" __attribute__((visibility("default"))) const drawlark::ImageModule* drawlark_image_module() {
  return &drawlark::kModule;
}
