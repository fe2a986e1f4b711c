// Panel widths, heights and positions of the comic strip picture. See comic_layout.h.
#include "providers/comic_layout.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace drawlark {
namespace {

constexpr double kMaxU32 = 4'294'967'295.0;

// Clamped to 0 .. 2^32 - 1, then truncated toward zero.
std::uint32_t clamp_u32(double value) {
  // Written as !(value > 0) so that NaN as well as zero and negatives give 0.
  if (!(value > 0)) return 0;
  if (value >= kMaxU32) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

// The nearest integer, halves away from zero (value is never negative here).
double round_half_away(double value) { return std::round(value); }

// Positions add up in 64 bits and stick at the maximum instead of wrapping; the canvas check then
// rejects them.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// Every panel has the same width: the widest readable picture, or the mode's default when none is
// readable. Each height keeps its picture's aspect; at width 800, a 400x300 picture gets 800 /
// 1.333 = 600.
ComicLayout plan_comic_layout(const std::vector<std::optional<PictureSize>>& sizes, std::string_view mode) {
  ComicLayout layout;
  layout.staircase = mode == "staircase";
  std::uint32_t width = layout.staircase ? kStaircaseDefaultWidth : kStripDefaultWidth;
  bool any = false;
  std::uint32_t widest = 0;
  for (const auto& size : sizes) {
    if (!size) continue;
    any = true;
    widest = std::max(widest, size->width);
  }
  // The floor of 1 keeps the panel width nonzero when every readable picture reports width 0.
  if (any) width = std::max<std::uint32_t>(widest, 1);
  layout.panel_width = width;

  std::vector<std::uint32_t> heights;
  heights.reserve(sizes.size());
  for (const auto& size : sizes) {
    // A picture with no readable size gets a square panel.
    if (!size) {
      heights.push_back(width);
      continue;
    }
    const double ratio = size->height == 0 ? 1.0 : static_cast<double>(size->width) / static_cast<double>(size->height);
    heights.push_back(clamp_u32(static_cast<double>(width) / ratio));
  }

  // In the strip, gaps go only between panels, with no outer margin.
  if (!layout.staircase) {
    layout.canvas_width = width;
    std::uint64_t y = 0;
    for (std::size_t i = 0; i < heights.size(); ++i) {
      if (i > 0) y = add_saturating(y, kComicGap);
      layout.panels.push_back({i, 0, y, width, heights[i]});
      y = add_saturating(y, heights[i]);
    }
    layout.canvas_height = y;
    return layout;
  }

  // For the staircase, two columns plus a gap on each side and one between them; a width of 560
  // gives 1156.
  layout.canvas_width = 2 * static_cast<std::uint64_t>(width) + 3 * kComicGap;
  std::uint64_t left_y = kComicGap;
  for (std::size_t i = 0; i < heights.size(); i += 2) {
    layout.panels.push_back({i, kComicGap, left_y, width, heights[i]});
    left_y = add_saturating(left_y, heights[i]);
  }
  const std::uint64_t right_x = static_cast<std::uint64_t>(width) + 2 * kComicGap;
  // The right column starts half the first panel's height lower, which makes the staircase offset;
  // a first height of 420 starts it at 12 + 210 = 222.
  std::uint64_t right_y = kComicGap + (heights.empty() ? 0 : heights[0] / 2);
  for (std::size_t i = 1; i < heights.size(); i += 2) {
    layout.panels.push_back({i, right_x, right_y, width, heights[i]});
    right_y = add_saturating(right_y, heights[i]);
  }
  layout.canvas_height = add_saturating(std::max(left_y, right_y), kComicGap);
  return layout;
}

bool comic_layout_fits(const ComicLayout& layout) {
  if (layout.canvas_width > kComicMaxSide || layout.canvas_height > kComicMaxSide) return false;
  // The side check comes first, so each factor is at most 10,000,000 and the product cannot
  // overflow 64 bits.
  return layout.canvas_width * layout.canvas_height <= kComicMaxPixels;
}

// The picture is scaled to the panel's width first, then to its height if still too tall. Fitting
// 1000x500 into 800x300 gives 800x400, then 600x300.
PictureSize fit_into_panel(PictureSize picture, PictureSize panel) {
  if (picture.width <= panel.width && picture.height <= panel.height) return picture;
  double w = picture.width;
  double h = picture.height;
  if (picture.width > panel.width) {
    h = std::max(1.0, round_half_away(h * panel.width / picture.width));
    w = panel.width;
  }
  if (h > panel.height) {
    w = std::max(1.0, round_half_away(w * panel.height / h));
    h = panel.height;
  }
  return {clamp_u32(w), clamp_u32(h)};
}

}  // namespace drawlark
