// One stored shot image of a comic export: its storage key, the extension its key carries (lower
// case), and its place among the exported images.
#pragma once

#include <cstdint>
#include <string>

namespace drawlark::models {

struct ExportImage {
  std::string storage_key;
  std::string extension;    // after the key's last ".", ASCII letters lowered; "png" for a key without one
  std::uint32_t index = 0;  // 0-based among the exported images

  bool operator==(const ExportImage&) const = default;
};

}  // namespace drawlark::models
