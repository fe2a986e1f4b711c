// The eighteen system styles carried inside the program, with their preview pictures.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace drawlark {

struct SystemStyleSeed {
  std::string_view name;
  std::string_view prompt;
  std::string_view preview_file;  // a file name of the built-in previews, e.g. "bw_comic.webp"
};

// In the fixed order of insertion.
std::span<const SystemStyleSeed> system_style_seeds();

// The bytes of a built-in preview picture found by its exact file name.
std::optional<std::span<const std::uint8_t>> style_preview_file(std::string_view file_name);

}  // namespace drawlark
