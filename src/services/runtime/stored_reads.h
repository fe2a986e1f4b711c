// Reading a stored file whole, for the few readers that need its bytes in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace drawlark {

// The most bytes read whole from a stored picture (a generation's reference, say); a larger file
// reads as unreadable.
inline constexpr std::uint64_t kStoredPictureReadLimit = std::uint64_t(128) << 20;

// The bytes of <folder>/<key> when the key is a stored key and the file a regular file reached
// without a link (the guarded open of file_beneath.h), at most the size it had when opened and at
// most `limit`; nothing for everything else (missing, a link, a FIFO, a device, too large).
std::optional<std::string> read_storage_file(const std::filesystem::path& folder, std::string_view key,
                                             std::uint64_t limit = kStoredPictureReadLimit);

}  // namespace drawlark
