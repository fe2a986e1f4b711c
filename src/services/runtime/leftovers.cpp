/*
 * Keeps leftover records in the pending-files ledger and removes the paths they name.
 * record_leftover and forget_leftover each write or delete one row whose key record_key builds as
 * "leftover:<kind word>:<normalized absolute path>", so both calls agree for the same path.
 * sweep_leftovers reads every such row, separates the kind word from the path, and removes the
 * path only when the kind is known, the path is absolute and its last component fits that kind's
 * naming pattern. Imported clip folders must also be named by no database row. Every row it reads
 * is then deleted, whether or not anything was removed.
 */
#include "services/runtime/leftovers.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "db/pool.h"
#include "db/sql.h"
#include "services/runtime/pending_files.h"

namespace drawlark {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "services.leftovers";
constexpr std::string_view kPrefix = "leftover:";
constexpr const char* kRecord = "INSERT OR IGNORE INTO pending_files (storage_key) VALUES (?)";
constexpr const char* kForget = "DELETE FROM pending_files WHERE storage_key = ?";
// Nine is the length of kPrefix, so this selects exactly the leftover records and no storage key
// of a stored file.
constexpr const char* kRecorded = "SELECT storage_key FROM pending_files WHERE substr(storage_key, 1, 9) = 'leftover:'";

struct KindName {
  LeftoverKind kind;
  std::string_view word;
};
// The kind words written into keys. The sweep looks a key's word up here, so a key with a word
// missing from this table is cleared without removing anything.
constexpr KindName kKinds[] = {
    {LeftoverKind::ImportStaging, "import-staging"},
    {LeftoverKind::ExportTemporary, "export-temporary"},
    {LeftoverKind::Download, "download"},
    {LeftoverKind::SaveTemporary, "save-temporary"},
    {LeftoverKind::ClipTemporary, "clip-temporary"},
    {LeftoverKind::MergeFolder, "merge-folder"},
    {LeftoverKind::ImportedClip, "imported-clip"},
};

// "unknown" matches no entry of kKinds, so a record written with it is only ever cleared.
std::string_view word_of(LeftoverKind kind) {
  for (const KindName& k : kKinds)
    if (k.kind == kind) return k.word;
  return "unknown";
}

// absolute() and then lexically_normal() make "/w/x/../y" and "/w/y" the same key. forget_leftover
// only deletes the record when its path normalizes to the same text.
std::string record_key(LeftoverKind kind, const fs::path& path) {
  return fmt::format("{}{}:{}", kPrefix, word_of(kind), fs::absolute(path).lexically_normal().string());
}

bool is_alnum(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

bool is_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A clip id as its folder is named: a lowercase hyphenated UUID.
bool is_clip_id(std::string_view s) {
  // Dashes sit at offsets 8, 13, 18 and 23, splitting 8-4-4-4-12 hexadecimal digits. An uppercase
  // digit fails, because is_hex accepts only a to f.
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s.substr(i, 1))) return false;
  }
  return true;
}

// Removes the regular files beside `path` whose names are `prefix` and then what `rest_fits`
// takes; whether any went.
template <class Fits>
bool remove_siblings(const fs::path& path, const std::string& prefix, Fits&& rest_fits) {
  // If the folder can't be read or a step of the iteration fails, the walk stops with what it has
  // removed so far. symlink_status does not follow links, so links and folders among the matches
  // are skipped.
  bool removed = false;
  std::error_code ec;
  for (auto it = fs::directory_iterator(path.parent_path(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !rest_fits(std::string_view(name).substr(prefix.size()))) continue;
    std::error_code one;
    if (fs::is_regular_file(it->symlink_status(one)) && fs::remove(it->path(), one)) removed = true;
  }
  return removed;
}

// Whether the name is one the kind makes (so a record never removes anything else).
bool fits(LeftoverKind kind, std::string_view name) {
  // The lengths are prefix plus suffix. "import-" is 7 characters plus 6 others, giving 13.
  // ".vexa-export-" is 13 characters plus 6 alphanumerics, giving 19. "drawlark-merge-" is 15
  // characters plus 6, giving 21. An export is 32 hex digits plus a 4-character extension, giving
  // 36. A download needs only something after its 10-character prefix.
  switch (kind) {
    case LeftoverKind::ImportStaging:
      return name.size() == 13 && name.starts_with("import-");
    case LeftoverKind::ExportTemporary:
      return name.size() == 36 && (name.ends_with(".png") || name.ends_with(".zip")) && is_hex(name.substr(0, 32));
    case LeftoverKind::Download:
      return name.size() > 10 && name.starts_with(".download-");
    case LeftoverKind::SaveTemporary:
      return name.size() == 19 && name.starts_with(".vexa-export-") && is_alnum(name.substr(13));
    case LeftoverKind::ClipTemporary:
      return (name.size() == 10 || (name.size() == 14 && name.ends_with(".mp4"))) && name.starts_with(".tmp") &&
             is_alnum(name.substr(4, 6));
    case LeftoverKind::MergeFolder:
      return name.size() == 21 && name.starts_with("drawlark-merge-") && is_alnum(name.substr(15));
    case LeftoverKind::ImportedClip:
      return is_clip_id(name);
  }
  return false;
}

// Removes the path without following a link; a folder with everything in it. Whether anything went.
bool remove_path(LeftoverKind kind, const fs::path& path) {
  // Only the three folder kinds may be removed recursively. A file kind whose path is a folder is
  // left alone, and so is a symbolic link of any kind, since its status is neither a directory nor
  // a regular file.
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  // The sibling passes below run even when the path itself is missing, because an interrupted
  // download or archive write may never have reached its final name.
  bool removed = false;
  if (!ec && fs::exists(status)) {
    const bool folder_kind =
        kind == LeftoverKind::ImportStaging || kind == LeftoverKind::MergeFolder || kind == LeftoverKind::ImportedClip;
    if (folder_kind && fs::is_directory(status))
      removed = fs::remove_all(path, ec) > 0;
    else if (fs::is_regular_file(status))
      removed = fs::remove(path, ec);
  }
  // The partial temporaries a download streams into beside its final name.
  if (kind == LeftoverKind::Download &&
      remove_siblings(path, "." + path.filename().string() + ".download-", [](std::string_view) { return true; }))
    removed = true;
  // The zip library writes an archive as "<name>.XXXXXX" beside it, then renames it.
  if (kind == LeftoverKind::ExportTemporary &&
      remove_siblings(path, path.filename().string() + ".",
                      [](std::string_view rest) { return rest.size() == 6 && is_alnum(rest); }))
    removed = true;
  return removed;
}

}  // namespace

// The record must exist before the path does; a crash between creating and recording would leave a
// path the sweep never touches. INSERT OR IGNORE makes recording the same path twice a no-op, so
// one forget clears it.
Result<void> record_leftover(DbPool& pool, LeftoverKind kind, const fs::path& path) {
  const std::string key = record_key(kind, path);
  return write_transaction(pool, "登记临时文件失败", [&](DbTx& tx) -> Result<void> {
    TRY(tx.exec("登记临时文件失败", kRecord, key));
    return {};
  });
}

// A failure is only logged. The record then stays until the next sweep, which removes whatever
// fitting path is there and clears the record.
void forget_leftover(DbPool& pool, LeftoverKind kind, const fs::path& path) {
  const std::string key = record_key(kind, path);
  auto forgotten = write_transaction(pool, "清除临时文件登记失败", [&](DbTx& tx) -> Result<void> {
    TRY(tx.exec("清除临时文件登记失败", kForget, key));
    return {};
  });
  if (!forgotten) spdlog::warn("[{}] {}: {}", kLog, key, forgotten.error().message);
}

Result<int> sweep_leftovers(DbPool& pool) {
  return with_db(pool, "清理中断留下的临时文件失败", [&](SQLite::Database& db) -> Result<int> {
    const auto keys = query_rows(db, kRecorded, [](SQLite::Statement& row) { return row.getColumn(0).getString(); });
    // RowNamingCheck prepares one statement per table, so it is built only when a clip folder
    // actually needs checking, and then reused.
    std::optional<RowNamingCheck> naming;  // made at the first imported clip
    int removed = 0;
    for (const std::string& key : keys) {
      // kRecorded only returns keys starting with kPrefix, so this substr stays inside the key.
      const std::string_view rest = std::string_view(key).substr(kPrefix.size());
      const std::size_t colon = rest.find(':');
      // A key with no colon after the kind word has no path and is only cleared. The path may
      // itself hold colons, since only the first colon is split.
      if (colon != std::string_view::npos) {
        const std::string_view word = rest.substr(0, colon);
        const fs::path path(std::string(rest.substr(colon + 1)));
        for (const KindName& k : kKinds) {
          // record_key always writes absolute paths, so a relative one is not a record this code
          // wrote, and it is never removed.
          if (k.word != word || !path.is_absolute() || !fits(k.kind, path.filename().string())) continue;
          // A clip folder that a draft or a batch names is the user's work, whatever the ledger says.
          if (k.kind == LeftoverKind::ImportedClip) {
            if (!naming) naming.emplace(db);
            if (naming->named(path.filename().string())) continue;
          }
          if (remove_path(k.kind, path)) ++removed;
        }
      }
      // The record is cleared even when the name was refused or the removal failed, so a path left
      // in place is not tried again at a later open.
      exec_bound(db, kForget, key);
    }
    if (!keys.empty()) spdlog::info("[{}] 清理中断留下的临时文件登记 {} 条,移除 {} 个", kLog, keys.size(), removed);
    return removed;
  });
}

}  // namespace drawlark
