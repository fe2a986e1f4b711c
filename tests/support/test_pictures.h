// Small pictures made by libvips for the tests.
#pragma once

#include <string>
#include <vector>

#include <vips/vips8>

#include "base/base64.h"
#include "providers/image_codec.h"

namespace drawlark::testing {

// A width x height PNG file's bytes, of one colour (blue unless given).
inline std::string png_bytes(int width, int height, std::vector<double> rgb = {30, 120, 200}) {
  ensure_image_library();
  vips::VImage img = vips::VImage::black(width, height).new_from_image(rgb).cast(VIPS_FORMAT_UCHAR);
  img = img.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  void* buffer = nullptr;
  std::size_t size = 0;
  img.write_to_buffer(".png", &buffer, &size);
  std::string bytes(static_cast<const char*>(buffer), size);
  g_free(buffer);
  return bytes;
}

// An 8 x 8 red PNG as a data URL.
inline std::string png_data_url() { return "data:image/png;base64," + encode_base64(png_bytes(8, 8, {200, 40, 40})); }

}  // namespace drawlark::testing
