// Stored media files: one flat file per storage key in the account's storage folder.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace drawlark {

// 32 lowercase hex digits, ".", and png, svg, jpg, jpeg, webp or mp4 — the whole text.
bool is_storage_key(std::string_view text);

// A new random key with the extension (leading dots dropped, lower-cased).
std::string new_storage_key(std::string_view extension);

// Stores the bytes as <folder>/<key> (the folder is made when missing, 0700): written 0600 under a
// hidden temporary name beside it, then renamed, so the file appears under its final name only
// once it is completely written. A failed write leaves nothing behind.
std::error_code write_storage_file_as(const std::filesystem::path& folder, const std::string& key,
                                      std::span<const std::uint8_t> bytes);

// Stores the bytes under a new key (see new_storage_key) and returns the key.
std::expected<std::string, std::error_code> write_storage_file(const std::filesystem::path& folder,
                                                               std::span<const std::uint8_t> bytes,
                                                               std::string_view extension);

// Removes <folder>/<key> when the key is a stored key and the file a regular file; anything else
// (an empty or foreign text, a folder, a missing file) is skipped, and every error is ignored.
void remove_storage_file(const std::filesystem::path& folder, std::string_view key);

// Removes what a write under the key may have left: the file and its temporary, finished or not.
void remove_storage_file_and_temporary(const std::filesystem::path& folder, std::string_view key);

}  // namespace drawlark
