// Files stored for rows: the one way a stored file and the row that names it come into being.
//
// A kill can fall between writing a file and committing its row; a file left so is named by no
// row and would stay for ever. So the key is recorded in pending_files (its own short
// transaction) before the file is written, and the transaction that inserts the row naming the
// file also clears that record. A row that does not commit takes its file with it at once; what a
// kill leaves behind is swept when the workspace opens next: a pending file that no row of any
// table names is removed, one that some row names stays.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/app_error.h"
#include "db/sql.h"
#include "db/write_group.h"

namespace drawlark {

// The error when the file cannot be stored (or its key cannot be recorded), from the reason.
using StoreFailure = AppError (*)(const std::string& reason);

// "写入 storage 文件失败: <reason>".
AppError storage_write_failure(const std::string& reason);

// Records a new key with the extension as pending, then writes the bytes under it. On a failure
// nothing is left: neither the file nor the record.
Result<std::string> store_pending_file(SQLite::Database& db, const std::filesystem::path& folder,
                                       std::span<const std::uint8_t> bytes, std::string_view extension,
                                       StoreFailure failure = storage_write_failure);

// Records a new key with the extension as pending, for a file that is written later under it (a
// download streamed to its final name, say): the key is answered only once recorded. Failure:
// failure(reason).
Result<std::string> reserve_pending_file(SQLite::Database& db, std::string_view extension,
                                         StoreFailure failure = storage_write_failure);

// The step of the row's transaction that clears the key's record (named `action` on failure).
Result<void> settle_pending_file(DbTx& tx, const DbAction& action, const std::string& key);

// The row did not commit: the file goes, then its record (a failure there leaves the record to
// the sweep at the next open).
void drop_pending_file(SQLite::Database& db, const std::filesystem::path& folder, const std::string& key);

// Stores the bytes under a new key and runs insert_rows(tx, key) in one write transaction
// (`actions`) that also clears the key's pending record. Answers the key once the rows are
// committed; on any failure the file is removed and the error answered (a failure to store the
// file is failure(reason); the transaction's errors are write_transaction's).
template <class F>
Result<std::string> store_file_with_rows(SQLite::Database& db, const std::filesystem::path& folder,
                                         std::span<const std::uint8_t> bytes, std::string_view extension,
                                         TxActions actions, F&& insert_rows,
                                         StoreFailure failure = storage_write_failure) {
  std::string key = TRY(store_pending_file(db, folder, bytes, extension, failure));
  auto recorded = write_transaction(db, actions, [&](DbTx& tx) -> Result<void> {
    TRY(std::forward<F>(insert_rows)(tx, std::as_const(key)));
    return settle_pending_file(tx, actions.commit, key);
  });
  if (!recorded) {
    drop_pending_file(db, folder, key);  // no row names it
    return fail(std::move(recorded).error());
  }
  return key;
}

// The same three on the pool: the key's record is committed in a group with other callers' writes
// that arrive at the same time (db/write_group.h), and dropping takes a connection of its own.
Result<std::string> store_pending_file(DbPool& pool, const std::filesystem::path& folder,
                                       std::span<const std::uint8_t> bytes, std::string_view extension,
                                       StoreFailure failure = storage_write_failure);
Result<std::string> reserve_pending_file(DbPool& pool, std::string_view extension,
                                         StoreFailure failure = storage_write_failure);
void drop_pending_file(DbPool& pool, const std::filesystem::path& folder, const std::string& key);

// As above, with both commits (the key's record, then the rows) grouped with the writes of other
// callers that arrive at the same time: files that are stored together, a batch's pictures say,
// share their commits, and each file still comes and goes with its own rows (a caller whose rows
// fail is rolled back alone).
template <class F>
Result<std::string> store_file_with_rows(DbPool& pool, const std::filesystem::path& folder,
                                         std::span<const std::uint8_t> bytes, std::string_view extension,
                                         TxActions actions, F&& insert_rows,
                                         StoreFailure failure = storage_write_failure) {
  std::string key = TRY(store_pending_file(pool, folder, bytes, extension, failure));
  auto recorded = grouped_write(pool, actions, [&](DbTx& tx) -> Result<void> {
    TRY(std::forward<F>(insert_rows)(tx, std::as_const(key)));
    return settle_pending_file(tx, actions.commit, key);
  });
  if (!recorded) {
    drop_pending_file(pool, folder, key);  // no row names it
    return fail(std::move(recorded).error());
  }
  return key;
}

// Whether some row names a text: any column of any row of any table but pending_files holds it, a
// part of a longer text (a JSON value, say) too. The statements are made once, for many texts.
class RowNamingCheck {
 public:
  explicit RowNamingCheck(SQLite::Database& db);
  bool named(const std::string& text);

 private:
  std::vector<SQLite::Statement> checks_;
};

// At the open of a workspace, before anything else uses its database: every pending key that no
// row of any table names loses its file (and the file's temporaries: ".<key>.part" and the
// ".<key>.download-*" of a download cut off); every pending record is cleared. Answers the number
// of files removed.
Result<int> sweep_pending_files(DbPool& pool, const std::filesystem::path& folder);

}  // namespace drawlark
