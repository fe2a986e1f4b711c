/*
 * Checks the key against the storage key pattern before it becomes a path, then leaves the
 * guarded, size-limited read to read_file_beneath; every failure becomes nullopt.
 */
#include "services/runtime/stored_reads.h"

#include <utility>

#include "base/file_beneath.h"
#include "services/runtime/storage.h"

namespace drawlark {

std::optional<std::string> read_storage_file(const std::filesystem::path& folder, std::string_view key,
                                             std::uint64_t limit) {
  if (!is_storage_key(key)) return std::nullopt;
  auto bytes = read_file_beneath(folder, std::string(key), limit);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace drawlark
