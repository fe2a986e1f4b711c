// The archive of a comic export: every exported shot image stored unchanged (no compression) under
// a numbered name, with fixed dates and Unix permissions, written straight into a file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/app_error.h"
#include "models/export_image.h"

namespace drawlark {

// "01.png", "02.jpg", ..., "100.png": the image's index + 1, at least two digits, then its extension.
std::string export_zip_entry_name(const models::ExportImage& image);

// Writes the archive of `images` (in list order) to `out_path`, which must not exist yet. The stored
// files are read while the archive is written, one at a time, so neither the archive nor a whole
// image is held in memory. A stored file that cannot be read fails the whole archive
// ("读取分镜图失败: {}"); on any failure nothing is left at `out_path`.
Result<void> write_export_zip(const std::vector<models::ExportImage>& images, const std::filesystem::path& storage_dir,
                              const std::filesystem::path& out_path);

}  // namespace drawlark
