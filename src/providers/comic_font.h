// The label font of comic placeholders: Fira Sans Regular, embedded in the image module at build
// time and parsed from memory with FreeType, once per process. The glyphs the labels use ("#" and
// the digits) are rasterised at 48 px in that one parse and kept read-only, so any thread may draw
// labels at the same time.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace drawlark {

inline constexpr std::uint32_t kLabelPixelSize = 48;

// The embedded TrueType bytes.
std::span<const std::uint8_t> embedded_label_font();

// A label set in the font: its measured box (the advances across, the font's ascent plus descent
// down) and the anti-aliased coverage (0..255) of every pixel in that box, row by row.
struct LabelRaster {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> coverage;  // width x height
};

// Sets `text` (only "#" and the digits 0-9 are drawn; other characters are left out). False when the
// embedded font cannot be parsed.
bool rasterise_label(std::string_view text, LabelRaster& out);

}  // namespace drawlark
