/*
 * Names, writes and removes the flat media files of a storage folder. A new key is a random UUID
 * with its dashes removed, plus a lower-cased extension. A write goes to a hidden ".<key>.part"
 * file first and is renamed onto the key only after every byte is written and the descriptor is
 * closed. Removal accepts only texts matching the key pattern and touches only regular files.
 */
#include "services/runtime/storage.h"

#include <cerrno>

#include <re2/re2.h>
#include <unistd.h>

#include "base/text_codec.h"
#include "base/uuid_text.h"
#include "services/runtime/private_files.h"

namespace drawlark {

namespace {

std::filesystem::path temporary_path(const std::filesystem::path& folder, std::string_view key) {
  return folder / ("." + std::string(key) + ".part");
}

// errno can be zero after a failure that did not set it; EIO is used then, so a caller never gets
// an error_code that reads as success.
std::error_code last_error() { return {errno ? errno : EIO, std::generic_category()}; }

// Writes every byte to the descriptor, retrying short writes and interruptions.
bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool is_storage_key(std::string_view text) {
  // The pattern is compiled once, on the first call. FullMatch requires the whole text to match,
  // so a key with a prefix or suffix fails.
  static const RE2 kPattern("[a-f0-9]{32}\\.(png|svg|jpg|jpeg|webp|mp4)");
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), kPattern);
}

std::string new_storage_key(std::string_view extension) {
  while (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  // For example ".PNG" becomes "png", giving "<32 hex digits>.png", since the UUID text loses its
  // four dashes.
  const std::string ext = ascii_lower(extension);
  std::string hex = Uuid::random_v4().str();
  std::erase(hex, '-');
  return hex + "." + ext;
}

std::error_code write_storage_file_as(const std::filesystem::path& folder, const std::string& key,
                                      std::span<const std::uint8_t> bytes) {
  if (auto ec = create_private_folders(folder)) return ec;

  const auto final_path = folder / key;
  const auto temp_path = temporary_path(folder, key);
  const int fd = create_private_file(temp_path);
  if (fd < 0) return last_error();
  const bool written = write_all(fd, bytes);
  std::error_code ec = written ? std::error_code() : last_error();
  // A close failure counts only when nothing failed before and it is not EINTR, so an earlier
  // write error stays the reported one.
  if (::close(fd) != 0 && !ec && errno != EINTR) ec = last_error();
  if (!ec) std::filesystem::rename(temp_path, final_path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temp_path, ignored);
  }
  return ec;
}

std::expected<std::string, std::error_code> write_storage_file(const std::filesystem::path& folder,
                                                               std::span<const std::uint8_t> bytes,
                                                               std::string_view extension) {
  std::string key = new_storage_key(extension);
  if (auto ec = write_storage_file_as(folder, key, bytes)) return std::unexpected(ec);
  return key;
}

void remove_storage_file(const std::filesystem::path& folder, std::string_view key) {
  // Keys come from rows and from the page: anything but a stored key never becomes a path.
  if (!is_storage_key(key)) return;
  const auto path = folder / std::string(key);
  std::error_code ec;
  // symlink_status does not follow links, so a link or folder named like a key is left in place.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) return;
  std::filesystem::remove(path, ec);
}

void remove_storage_file_and_temporary(const std::filesystem::path& folder, std::string_view key) {
  if (!is_storage_key(key)) return;
  remove_storage_file(folder, key);
  const auto temp = temporary_path(folder, key);
  std::error_code ec;
  if (std::filesystem::is_regular_file(std::filesystem::symlink_status(temp, ec))) std::filesystem::remove(temp, ec);
}

}  // namespace drawlark
