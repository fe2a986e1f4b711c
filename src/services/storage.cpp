/*
 * Stores byte blobs as files in a storage folder under random keys and deletes them again by key.
 * write_storage_file writes to a hidden temporary name and renames it, so a file under its key
 * only ever appears with all its bytes. is_storage_key is the shared gate: remove_storage_file
 * turns into a path only text that has the exact shape of a key write_storage_file can produce.
 */
#include "services/storage.h"

#include <cctype>
#include <cstdio>
#include <fstream>

#include <re2/re2.h>

#include "base/uuid_text.h"

namespace drawlark {

bool is_storage_key(std::string_view text) {
  // Exactly 32 lower-case hex digits, a dot and one of six lower-case extensions; anything else,
  // including a path or an upper-case extension, fails to match.
  static const RE2 kPattern("[a-f0-9]{32}\\.(png|svg|jpg|jpeg|webp|mp4)");
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), kPattern);
}

std::expected<std::string, std::error_code> write_storage_file(const std::filesystem::path& folder,
                                                               std::span<const std::uint8_t> bytes,
                                                               std::string_view extension) {
  while (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  std::string ext(extension);
  // Lower-cased so an extension given as "PNG" yields "png", the form the key pattern accepts.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string hex = Uuid::random_v4().str();
  // Dropping the four dashes leaves the 32 hex digits the key pattern expects, e.g. a key of 32
  // digits followed by ".png".
  std::erase(hex, '-');
  const std::string key = hex + "." + ext;

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(ec);

  const auto final_path = folder / key;
  // The leading dot makes the temporary name fail is_storage_key, so remove_storage_file never
  // touches a half-written file.
  const auto temp_path = folder / ("." + key + ".part");
  {
    std::ofstream out(temp_path, std::ios::binary | std::ios::trunc);
    if (out) out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (out) out.flush();
    if (!out) {
      // A failed stream need not set errno; EIO stands in when it is 0.
      ec = std::error_code(errno ? errno : EIO, std::generic_category());
      out.close();
      std::error_code ignored;
      std::filesystem::remove(temp_path, ignored);
      return std::unexpected(ec);
    }
  }
  // Only after a complete write does the file take its key name; if the rename fails the temporary
  // file is removed and no key is returned.
  std::filesystem::rename(temp_path, final_path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temp_path, ignored);
    return std::unexpected(ec);
  }
  return key;
}

void remove_storage_file(const std::filesystem::path& folder, std::string_view key) {
  // Keys come from rows and from the page: anything but a stored key never becomes a path.
  if (!is_storage_key(key)) return;
  const auto path = folder / std::string(key);
  std::error_code ec;
  // symlink_status does not follow links, so a symlink or directory under a key name is left in
  // place; an error reading the status also returns here.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) return;
  std::filesystem::remove(path, ec);
}

}  // namespace drawlark
