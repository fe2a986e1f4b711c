// The placeholder label font. See comic_font.h.
#include "providers/comic_font.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>

// Written by the build (cmake/comic_font.cmake) from the font file of the npm package.
extern "C" const std::uint8_t drawlark_label_font[];
// The two symbols mark the start and one past the end of the embedded font bytes, so their
// difference is the byte count used by embedded_label_font.
extern "C" const std::uint8_t drawlark_label_font_end[];

namespace drawlark {
namespace {

// One rendered glyph copied out of FreeType's glyph slot, with its rows packed tightly at width
// bytes each.
struct Glyph {
  int left = 0;     // from the pen position to the bitmap's first column
  int top = 0;      // from the baseline up to the bitmap's first row
  int advance = 0;  // whole pixels
  std::uint32_t width = 0;
  std::uint32_t rows = 0;
  std::vector<std::uint8_t> bitmap;
};

// A character's position in this string is the index of its glyph in LabelFont::glyphs, which both
// parse_font and rasterise_label rely on.
constexpr std::string_view kGlyphs = "#0123456789";

struct LabelFont {
  bool ok = false;
  int ascent = 0;   // pixels above the baseline
  int descent = 0;  // pixels below it
  std::array<Glyph, kGlyphs.size()> glyphs;
};

// Any failure leaves ok false. Glyphs rendered before the failure may stay filled, but callers
// test ok first.
LabelFont parse_font() {
  LabelFont font;
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return font;
  FT_Face face = nullptr;
  const std::span<const std::uint8_t> bytes = embedded_label_font();
  bool ok = FT_New_Memory_Face(library, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face) == 0 &&
            FT_IS_SCALABLE(face) && FT_Set_Pixel_Sizes(face, kLabelPixelSize, kLabelPixelSize) == 0;
  if (ok) {
    // FreeType size metrics are 26.6 fixed point, so dividing by 64 gives pixels and ceil rounds
    // up; an ascender of 2900 becomes 46.
    font.ascent = static_cast<int>(std::ceil(face->size->metrics.ascender / 64.0));
    font.descent = static_cast<int>(std::ceil(-face->size->metrics.descender / 64.0));
    for (std::size_t i = 0; ok && i < kGlyphs.size(); ++i) {
      const FT_UInt index = FT_Get_Char_Index(face, static_cast<FT_ULong>(kGlyphs[i]));
      // A glyph index of 0 means the character is missing. A missing glyph or a non-grey bitmap
      // fails the whole font, so no label is ever set with a partial glyph set.
      if (index == 0 || FT_Load_Glyph(face, index, FT_LOAD_RENDER) != 0 ||
          face->glyph->bitmap.pixel_mode != FT_PIXEL_MODE_GRAY) {
        ok = false;
        break;
      }
      const FT_GlyphSlot slot = face->glyph;
      Glyph& g = font.glyphs[i];
      g.left = slot->bitmap_left;
      g.top = slot->bitmap_top;
      // Adding 32 before shifting right by 6 rounds the 26.6 advance to the nearest pixel; 1700
      // becomes 1732 >> 6 = 27.
      g.advance = static_cast<int>((slot->advance.x + 32) >> 6);
      g.width = slot->bitmap.width;
      g.rows = slot->bitmap.rows;
      g.bitmap.resize(static_cast<std::size_t>(g.width) * g.rows);
      for (std::uint32_t r = 0; r < g.rows; ++r) {
        // The slot's pitch can be wider than the bitmap width, so each row is copied on its own
        // rather than the buffer in one piece.
        const unsigned char* row = slot->bitmap.buffer + static_cast<std::ptrdiff_t>(r) * slot->bitmap.pitch;
        std::copy(row, row + g.width, g.bitmap.begin() + static_cast<std::ptrdiff_t>(r) * g.width);
      }
    }
  }
  // The glyph bitmaps were already copied out, so freeing the face and the library here leaves the
  // returned font complete.
  if (face) FT_Done_Face(face);
  FT_Done_FreeType(library);
  font.ok = ok;
  return font;
}

const LabelFont& label_font() {
  static std::once_flag once;
  static LabelFont font;
  // The font is parsed on the first call only; concurrent first callers wait for that parse, and
  // later calls just read it.
  std::call_once(once, [] { font = parse_font(); });
  return font;
}

}  // namespace

std::span<const std::uint8_t> embedded_label_font() {
  return {drawlark_label_font, static_cast<std::size_t>(drawlark_label_font_end - drawlark_label_font)};
}

// Text with no drawable characters gives a zero-width box with empty coverage and still returns
// true.
bool rasterise_label(std::string_view text, LabelRaster& out) {
  const LabelFont& font = label_font();
  if (!font.ok) return false;
  std::vector<const Glyph*> run;
  int width = 0;
  for (char c : text) {
    const std::size_t at = kGlyphs.find(c);
    if (at == std::string_view::npos) continue;
    run.push_back(&font.glyphs[at]);
    width += font.glyphs[at].advance;
  }
  out.width = static_cast<std::uint32_t>(std::max(width, 0));
  out.height = static_cast<std::uint32_t>(font.ascent + font.descent);
  out.coverage.assign(static_cast<std::size_t>(out.width) * out.height, 0);
  int pen = 0;
  for (const Glyph* g : run) {
    for (std::uint32_t r = 0; r < g->rows; ++r) {
      // The baseline sits ascent rows down the box and a glyph's top is measured up from it; with
      // ascent 46 and top 34, glyph row 0 lands on box row 12.
      const int y = font.ascent - g->top + static_cast<int>(r);
      if (y < 0 || y >= static_cast<int>(out.height)) continue;
      for (std::uint32_t c = 0; c < g->width; ++c) {
        const int x = pen + g->left + static_cast<int>(c);
        if (x < 0 || x >= static_cast<int>(out.width)) continue;
        std::uint8_t& cell = out.coverage[static_cast<std::size_t>(y) * out.width + x];
        // Overlapping glyph edges keep the larger coverage instead of adding, so a cell never goes
        // past 255.
        cell = std::max(cell, g->bitmap[static_cast<std::size_t>(r) * g->width + c]);
      }
    }
    pen += g->advance;
  }
  return true;
}

}  // namespace drawlark
