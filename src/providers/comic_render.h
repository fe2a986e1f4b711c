// The libvips side of the comic strip picture (built into the image module only; the program calls
// it through image_module.h): reads each stored picture's size from its header, plans the layout
// (comic_layout.h), and streams the canvas into a PNG file through one lazy libvips pipeline, so
// neither the canvas nor the encoded file is ever held whole. Pictures that cannot be read become
// labelled placeholder panels.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/export_image.h"
#include "providers/comic_layout.h"

namespace drawlark {

// Why no picture was written.
enum class ComicStripFault : std::uint8_t {
  TooLarge,  // the canvas is over the size limits (nothing was drawn)
  Write,     // the file could not be written; detail holds the library's text
  Encode,    // the image library failed otherwise; detail holds its text
  Font,      // the embedded label font cannot be parsed
};

struct ComicStripFailure {
  ComicStripFault fault = ComicStripFault::Write;
  std::string detail;
};

// A decoded picture may take at most this much memory; a header that claims more has no size.
inline constexpr std::uint64_t kComicDecodeMaxBytes = 536'870'912;

inline constexpr std::uint8_t kPlaceholderOutline[3] = {210, 210, 215};
inline constexpr std::uint8_t kPlaceholderLabel[3] = {134, 134, 139};

// Writes the picture of `images` in `mode` to `out_path` as an RGB PNG (8 bits, not interlaced, no
// ancillary chunks, fast compression with adaptive filtering). `files` holds, for each image, the
// path its picture is read from (the program's guarded opening of the stored file), or an empty
// path for a stored file that could not be opened (a placeholder). On failure `out_path` may be
// left half written: the caller removes it.
std::expected<void, ComicStripFailure> render_comic_strip(const std::vector<models::ExportImage>& images,
                                                          const std::vector<std::filesystem::path>& files,
                                                          std::string_view mode, const std::filesystem::path& out_path);

}  // namespace drawlark
