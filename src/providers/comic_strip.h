// The comic strip picture: every exported shot image as a panel of one column ("strip") or of two
// staggered columns ("staircase"), images that cannot be read drawn as labelled placeholders, written
// as a PNG file.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "models/export_image.h"

namespace drawlark {

// Writes the picture of `images` (never empty) to `out_path`, streaming: neither the canvas nor the
// PNG is held whole. On failure nothing is left at `out_path`.
Result<void> compose_comic_strip(const std::vector<models::ExportImage>& images, std::string_view mode,
                                 const std::filesystem::path& storage_dir, const std::filesystem::path& out_path);

}  // namespace drawlark
