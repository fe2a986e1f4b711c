#include "services/runtime/pending_files.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "services/runtime/storage.h"

namespace drawlark {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "services.pending_files";
constexpr const char* kRecordPending = "INSERT INTO pending_files (storage_key) VALUES (?)";
constexpr const char* kClearPending = "DELETE FROM pending_files WHERE storage_key = ?";
constexpr const char* kPendingKeys = "SELECT storage_key FROM pending_files";
constexpr const char* kTables =
    "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND name <> 'pending_files' "
    "ORDER BY name";
constexpr const char* kColumns = "SELECT name FROM pragma_table_info(?)";

std::string sql_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string first_text(SQLite::Statement& row) { return row.getColumn(0).getString(); }

// The ".<key>.download-XXXXXX" files a download of each key was streaming into when it was cut
// off; one look through the folder for all of them.
void remove_download_temporaries(const fs::path& folder, const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::size_t mark = name.rfind(".download-");
    if (!name.starts_with('.') || mark == std::string::npos || mark < 1) continue;
    if (std::find(keys.begin(), keys.end(), name.substr(1, mark - 1)) == keys.end()) continue;
    std::error_code one;
    if (fs::is_regular_file(it->symlink_status(one))) fs::remove(it->path(), one);
  }
}

}  // namespace

// One statement per table: does any column of any row hold the text (?1)? Every column of every
// table is looked at, and a text inside a longer one (a JSON value, say) counts too, so that a file
// some row names is never taken for a leftover.
RowNamingCheck::RowNamingCheck(SQLite::Database& db) {
  for (const std::string& table : query_rows(db, kTables, first_text)) {
    const auto columns = query_rows(db, kColumns, first_text, table);
    if (columns.empty()) continue;
    std::string where;
    for (const std::string& column : columns) {
      if (!where.empty()) where += " OR ";
      where += fmt::format("instr({}, ?1) > 0", sql_name(column));
    }
    checks_.emplace_back(db, fmt::format("SELECT 1 FROM {} WHERE {} LIMIT 1", sql_name(table), where));
  }
}

bool RowNamingCheck::named(const std::string& text) {
  for (SQLite::Statement& check : checks_) {
    check.reset();
    check.bind(1, text);
    const bool found = check.executeStep();
    check.reset();
    if (found) return true;
  }
  return false;
}

AppError storage_write_failure(const std::string& reason) {
  return AppError::internal(fmt::format("写入 storage 文件失败: {}", reason));
}

Result<std::string> store_pending_file(SQLite::Database& db, const fs::path& folder,
                                       std::span<const std::uint8_t> bytes, std::string_view extension,
                                       StoreFailure failure) {
  std::string key = TRY(reserve_pending_file(db, extension, failure));
  if (auto ec = write_storage_file_as(folder, key, bytes)) {
    drop_pending_file(db, folder, key);  // clears the record; the write left no file
    return fail(failure(ec.message()));
  }
  return key;
}

Result<std::string> reserve_pending_file(SQLite::Database& db, std::string_view extension, StoreFailure failure) {
  std::string key = new_storage_key(extension);
  auto recorded = write_transaction(db, "登记 storage 文件失败", [&](DbTx& tx) -> Result<void> {
    TRY(tx.exec("登记 storage 文件失败", kRecordPending, key));
    return {};
  });
  if (!recorded) return fail(failure(recorded.error().message));
  return key;
}

Result<std::string> store_pending_file(DbPool& pool, const fs::path& folder, std::span<const std::uint8_t> bytes,
                                       std::string_view extension, StoreFailure failure) {
  std::string key = TRY(reserve_pending_file(pool, extension, failure));
  if (auto ec = write_storage_file_as(folder, key, bytes)) {
    drop_pending_file(pool, folder, key);  // clears the record; the write left no file
    return fail(failure(ec.message()));
  }
  return key;
}

Result<std::string> reserve_pending_file(DbPool& pool, std::string_view extension, StoreFailure failure) {
  std::string key = new_storage_key(extension);
  auto recorded = grouped_write(pool, "登记 storage 文件失败", [&](DbTx& tx) -> Result<void> {
    TRY(tx.exec("登记 storage 文件失败", kRecordPending, key));
    return {};
  });
  if (!recorded) return fail(failure(recorded.error().message));
  return key;
}

void drop_pending_file(DbPool& pool, const fs::path& folder, const std::string& key) {
  auto lease = pool.acquire();
  if (lease) return drop_pending_file(lease->db(), folder, key);
  remove_storage_file_and_temporary(folder, key);
  spdlog::warn("[{}] 未入库文件的登记暂未清除,下次打开工作区时清理: {}: {}", kLog, key, lease.error().message);
}

Result<void> settle_pending_file(DbTx& tx, const DbAction& action, const std::string& key) {
  TRY(tx.exec(action, kClearPending, key));
  return {};
}

void drop_pending_file(SQLite::Database& db, const fs::path& folder, const std::string& key) {
  remove_storage_file_and_temporary(folder, key);
  // The step is named by its key: the log line reads "<key>: <database error>".
  auto cleared = with_db(db, key, [&](SQLite::Database& conn) { exec_bound(conn, kClearPending, key); });
  if (!cleared) spdlog::warn("[{}] 未入库文件的登记暂未清除,下次打开工作区时清理: {}", kLog, cleared.error().message);
}

Result<int> sweep_pending_files(DbPool& pool, const fs::path& folder) {
  return with_db(pool, "清理未入库文件失败", [&](SQLite::Database& db) -> Result<int> {
    const auto keys = query_rows(db, kPendingKeys, first_text);
    if (keys.empty()) return 0;
    RowNamingCheck check(db);
    std::vector<std::string> dropped;
    for (const std::string& key : keys) {
      if (!check.named(key)) {
        // The file first: a kill before the record is cleared only repeats this at the next open.
        remove_storage_file_and_temporary(folder, key);
        dropped.push_back(key);
      }
      exec_bound(db, kClearPending, key);
    }
    remove_download_temporaries(folder, dropped);
    const auto removed = static_cast<int>(dropped.size());
    spdlog::info("[{}] 清理中断留下的文件登记 {} 条,移除未入库文件 {} 个", kLog, keys.size(), removed);
    return removed;
  });
}

}  // namespace drawlark
