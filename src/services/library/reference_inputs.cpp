/*
 * Cleans up the picture lists a user sends and reads or replaces a character's stored source
 * pictures. normalize_reference_images checks the count, then walk keeps entries already in stored
 * form, sends the rest to read_data_url_images in one batch, and drops duplicate values.
 * ReferenceSourceKind picks the table and the error label. The DbPool overloads open their own
 * connection, the DbTx overloads run on the caller's transaction, and replace_source_images
 * deletes the whole list and inserts it again there.
 */
#include "services/library/reference_inputs.h"

#include <algorithm>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "db/sql.h"
#include "providers/reference_images.h"

namespace drawlark {

namespace {

AppError task_failed(std::string_view label) {
  return AppError::invalid_image(fmt::format("处理{}失败，请重新选择图片", label));
}

Result<std::vector<std::string>> walk(UploadDecoders& decoders, std::span<const std::string> new_list,
                                      std::span<const std::string> stored, std::string_view label) {
  // The entries already in stored form are kept as they are; the others are decoded side by side.
  // The first failure in list order is the answer, as if they had been read one by one.
  const auto is_stored = [&](const std::string& entry) {
    return std::find(stored.begin(), stored.end(), entry) != stored.end();
  };
  // Uploads are read where they are; only a list mixing both is copied.
  std::vector<std::string> fresh;
  const bool mixed = std::any_of(new_list.begin(), new_list.end(), is_stored);
  if (mixed)
    for (const std::string& entry : new_list)
      if (!is_stored(entry)) fresh.push_back(entry);
  std::vector<Result<std::string>> read =
      read_data_url_images(decoders, mixed ? std::span<const std::string>(fresh) : new_list, label);
  // Drops the copied entries once the decodes have answered, because read holds its own strings.
  fresh = {};
  std::vector<std::string> kept;
  kept.reserve(new_list.size());
  std::size_t next = 0;
  for (const std::string& entry : new_list) {
    // next counts only entries that are not stored, in the order they were sent to the decoders.
    // For [A, S, B] with S stored, A takes read[0] and B takes read[1]. TRY returns at the first
    // failed entry, so later results are never looked at.
    std::string value = is_stored(entry) ? entry : TRY(std::move(read[next++]));
    // Duplicates are compared after decoding, so two uploads that decode to the same value leave
    // one copy. The linear search is over at most kMaxReferenceImages entries.
    if (std::find(kept.begin(), kept.end(), value) == kept.end()) kept.push_back(std::move(value));
  }
  return kept;
}

std::string read_list_sql(ReferenceSourceKind kind) {
  return fmt::format("SELECT data_url FROM {} WHERE character_id = ? ORDER BY position", reference_source_table(kind));
}

std::string exists_sql(ReferenceSourceKind kind) {
  return fmt::format("SELECT EXISTS (SELECT 1 FROM {} WHERE character_id = ?)", reference_source_table(kind));
}

std::string read_failure(ReferenceSourceKind kind) { return fmt::format("读取{}失败", reference_source_label(kind)); }

Result<std::vector<std::string>> read_list(SQLite::Database& db, std::string_view character_id,
                                           ReferenceSourceKind kind) {
  const std::string sql = read_list_sql(kind);
  return with_db(db, read_failure(kind), [&](SQLite::Database& c) {
    return query_rows(
        c, sql, [](SQLite::Statement& row) { return row.getColumn(0).getString(); }, std::string(character_id));
  });
}

Result<bool> exists(SQLite::Database& db, std::string_view character_id, ReferenceSourceKind kind) {
  const std::string sql = exists_sql(kind);
  return with_db(db, read_failure(kind), [&](SQLite::Database& c) {
    auto row = query_row(
        c, sql, [](SQLite::Statement& r) { return r.getColumn(0).getInt() != 0; }, std::string(character_id));
    // EXISTS yields one row; value_or(false) only covers a step that returned none.
    return row.value_or(false);
  });
}

}  // namespace

Result<std::vector<std::string>> normalize_reference_images(UploadDecoders& decoders,
                                                            std::span<const std::string> new_list,
                                                            std::span<const std::string> stored,
                                                            std::string_view label) {
  // The count is taken before duplicates are dropped, so four entries are refused even if two are
  // equal.
  if (new_list.size() > kMaxReferenceImages)
    return fail(AppError::invalid_image(fmt::format("最多上传 {} 张{}", kMaxReferenceImages, label)));
  // An empty list never reaches the decoders.
  if (new_list.empty()) return std::vector<std::string>{};
  try {
    return walk(decoders, new_list, stored, label);
  } catch (...) {
    return fail(task_failed(label));
  }
}

std::string_view reference_source_label(ReferenceSourceKind kind) {
  return kind == ReferenceSourceKind::Product ? "产品参考图" : "服饰参考图";
}

std::string_view reference_source_table(ReferenceSourceKind kind) {
  return kind == ReferenceSourceKind::Product ? "product_source_images" : "clothing_source_images";
}

Result<std::vector<std::string>> load_source_images(DbPool& pool, std::string_view character_id,
                                                    ReferenceSourceKind kind) {
  return with_db(pool, read_failure(kind), [&](SQLite::Database& db) { return read_list(db, character_id, kind); });
}

Result<std::vector<std::string>> load_source_images(DbTx& tx, std::string_view character_id, ReferenceSourceKind kind) {
  return read_list(tx.db(), character_id, kind);
}

Result<bool> has_source_images(DbPool& pool, std::string_view character_id, ReferenceSourceKind kind) {
  return with_db(pool, read_failure(kind), [&](SQLite::Database& db) { return exists(db, character_id, kind); });
}

Result<bool> has_source_images(DbTx& tx, std::string_view character_id, ReferenceSourceKind kind) {
  return exists(tx.db(), character_id, kind);
}

Result<void> replace_source_images(DbTx& tx, std::string_view character_id, std::span<const std::string> list,
                                   ReferenceSourceKind kind) {
  const std::string action = fmt::format("保存{}失败", reference_source_label(kind));
  const std::string table(reference_source_table(kind));
  const std::string remove = fmt::format("DELETE FROM {} WHERE character_id = ?", table);
  const std::string insert = fmt::format("INSERT INTO {} (character_id, position, data_url) VALUES (?, ?, ?)", table);
  const std::string id(character_id);
  // The old rows go first so that positions restart at 0. A failed insert returns at once and
  // leaves rollback to the caller's transaction.
  TRY(tx.exec(action, remove, id));
  std::int64_t position = 0;
  for (const std::string& value : list) TRY(tx.exec(action, insert, id, position++, value));
  return {};
}

}  // namespace drawlark
