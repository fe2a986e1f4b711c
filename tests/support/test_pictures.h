// Small pictures made by libvips for the tests.
#pragma once

#include <string>

#include <vips/vips8>

#include "base/base64.h"
#include "providers/image_codec.h"

namespace drawlark::testing {

// An 8 x 8 red PNG as a data URL.
inline std::string png_data_url() {
  ensure_image_library();
  vips::VImage img = vips::VImage::black(8, 8).new_from_image({200, 40, 40}).cast(VIPS_FORMAT_UCHAR);
  img = img.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  void* buffer = nullptr;
  std::size_t size = 0;
  img.write_to_buffer(".png", &buffer, &size);
  std::string bytes(static_cast<const char*>(buffer), size);
  g_free(buffer);
  return "data:image/png;base64," + encode_base64(bytes);
}

}  // namespace drawlark::testing
