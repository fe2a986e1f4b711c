// Where the panels of a comic strip picture go: the common panel width, each panel's height and
// position, and the canvas size, all in 64 bits and checked against the picture size limits
// before anything is drawn. Also the fit of one picture inside its panel. No pixels here.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace drawlark {

// Width and height of a stored picture, read from its header.
struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PictureSize&) const = default;
};

// A panel's place on the canvas (top-left corner) and its size; `image` is its place in the list.
struct PanelPlace {
  std::size_t image = 0;
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PanelPlace&) const = default;
};

struct ComicLayout {
  bool staircase = false;
  std::uint32_t panel_width = 0;
  std::uint64_t canvas_width = 0;
  std::uint64_t canvas_height = 0;
  // In drawing order: the list order for the strip; the left column top to bottom, then the right
  // column, for the staircase.
  std::vector<PanelPlace> panels;
};

inline constexpr std::uint32_t kStripDefaultWidth = 800;
inline constexpr std::uint32_t kStaircaseDefaultWidth = 560;
inline constexpr std::uint32_t kComicGap = 12;
// The largest picture written: no side over 10,000,000 px, at most 500,000,000 px in all.
inline constexpr std::uint64_t kComicMaxSide = 10'000'000;
inline constexpr std::uint64_t kComicMaxPixels = 500'000'000;

// The layout of the pictures of `sizes` (nullopt: no readable size) in `mode` ("staircase", byte
// for byte, or anything else for the strip). Never fails; check it with comic_layout_fits.
ComicLayout plan_comic_layout(const std::vector<std::optional<PictureSize>>& sizes, std::string_view mode);

// Whether the canvas stays within kComicMaxSide and kComicMaxPixels.
bool comic_layout_fits(const ComicLayout& layout);

// The size a picture of `picture` takes in a panel of `panel`: unchanged when it fits, otherwise
// shrunk to the panel's width and then its height, aspect kept, halves rounded away from zero,
// never below 1. Never larger than the picture.
PictureSize fit_into_panel(PictureSize picture, PictureSize panel);

}  // namespace drawlark
