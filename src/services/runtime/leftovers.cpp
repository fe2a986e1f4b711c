#include "services/runtime/leftovers.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "db/pool.h"
#include "db/sql.h"

namespace drawlark {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "services.leftovers";
constexpr std::string_view kPrefix = "leftover:";
constexpr const char* kRecord = "INSERT OR IGNORE INTO pending_files (storage_key) VALUES (?)";
constexpr const char* kForget = "DELETE FROM pending_files WHERE storage_key = ?";
constexpr const char* kRecorded = "SELECT storage_key FROM pending_files WHERE substr(storage_key, 1, 9) = 'leftover:'";

struct KindName {
  LeftoverKind kind;
  std::string_view word;
};
constexpr KindName kKinds[] = {
    {LeftoverKind::ImportStaging, "import-staging"},
    {LeftoverKind::ExportTemporary, "export-temporary"},
    {LeftoverKind::Download, "download"},
    {LeftoverKind::SaveTemporary, "save-temporary"},
    {LeftoverKind::ClipTemporary, "clip-temporary"},
};

std::string_view word_of(LeftoverKind kind) {
  for (const KindName& k : kKinds)
    if (k.kind == kind) return k.word;
  return "unknown";
}

std::string record_key(LeftoverKind kind, const fs::path& path) {
  return fmt::format("{}{}:{}", kPrefix, word_of(kind), fs::absolute(path).lexically_normal().string());
}

bool is_alnum(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

bool is_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Whether the name is one the kind makes (so a record never removes anything else).
bool fits(LeftoverKind kind, std::string_view name) {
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
  }
  return false;
}

// Removes the path without following a link; a folder with everything in it. Whether anything went.
bool remove_path(LeftoverKind kind, const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  bool removed = false;
  if (!ec && fs::exists(status)) {
    if (kind == LeftoverKind::ImportStaging && fs::is_directory(status))
      removed = fs::remove_all(path, ec) > 0;
    else if (fs::is_regular_file(status))
      removed = fs::remove(path, ec);
  }
  if (kind == LeftoverKind::Download) {
    // The partial temporaries a download streams into beside its final name.
    const std::string partial = "." + path.filename().string() + ".download-";
    for (auto it = fs::directory_iterator(path.parent_path(), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      if (!it->path().filename().string().starts_with(partial)) continue;
      std::error_code one;
      if (fs::is_regular_file(it->symlink_status(one)) && fs::remove(it->path(), one)) removed = true;
    }
  }
  return removed;
}

}  // namespace

Result<void> record_leftover(DbPool& pool, LeftoverKind kind, const fs::path& path) {
  const std::string key = record_key(kind, path);
  return write_transaction(pool, "登记临时文件失败", [&](DbTx& tx) -> Result<void> {
    TRY(tx.exec("登记临时文件失败", kRecord, key));
    return {};
  });
}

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
    int removed = 0;
    for (const std::string& key : keys) {
      const std::string_view rest = std::string_view(key).substr(kPrefix.size());
      const std::size_t colon = rest.find(':');
      if (colon != std::string_view::npos) {
        const std::string_view word = rest.substr(0, colon);
        const fs::path path(std::string(rest.substr(colon + 1)));
        for (const KindName& k : kKinds)
          if (k.word == word && path.is_absolute() && fits(k.kind, path.filename().string()) &&
              remove_path(k.kind, path))
            ++removed;
      }
      exec_bound(db, kForget, key);
    }
    if (!keys.empty()) spdlog::info("[{}] 清理中断留下的临时文件登记 {} 条,移除 {} 个", kLog, keys.size(), removed);
    return removed;
  });
}

}  // namespace drawlark
