/*
 * Lists and deletes characters and manages their sheets, the character_images rows. Each command
 * first loads the character so that a missing one answers not_found, then repeats its check under
 * the write lock, because rows may change in between. Deleting a character or a sheet collects the
 * storage keys of the removed rows inside the transaction. It keeps only the keys that no
 * remaining row of any picture table names, and removes those files after the commit. Choosing a
 * main sheet rewrites every flag of the character in one statement.
 */
#include "services/library/characters.h"

#include <string>

#include <SQLiteCpp/Statement.h>

#include "db/sql.h"
#include "models/rows.h"
#include "services/library/character_view.h"
#include "services/library/character_view_db.h"
#include "services/runtime/sessions.h"
#include "services/runtime/storage.h"

namespace drawlark {

namespace {

// Read before the DELETE, while the character's images can still be found.
constexpr const char* kCharacterImageKeys = "SELECT storage_key FROM character_images WHERE character_id = ?";
// A character that is not generating can always be deleted. A generating one can be deleted only
// if it is a person without clothing source pictures. For example, a generating product is
// refused, and so is a generating person with one clothing picture.
constexpr const char* kDeleteCharacter =
    "DELETE FROM characters WHERE id = ? AND (status != 'generating' OR (\n"
    "kind != 'product' AND NOT EXISTS (\n"
    "SELECT 1 FROM clothing_source_images WHERE character_id = characters.id\n"
    ")\n"
    "))";
constexpr const char* kCharacterExists = "SELECT EXISTS (SELECT 1 FROM characters WHERE id = ?)";

// Main sheet first, then the rest oldest first.
const std::string kSheetsInOrder = select_from(
    models::kCharacterImageColumns, "character_images WHERE character_id = ? ORDER BY is_primary DESC, created_at ASC");
const std::string kSheetOfCharacter =
    select_from(models::kCharacterImageColumns, "character_images WHERE id = ? AND character_id = ?");
const std::string kSheetById = select_from(models::kCharacterImageColumns, "character_images WHERE id = ?");
// Serves both as an existence check and as a reader of the current main flag.
constexpr const char* kSheetStillThere = "SELECT is_primary FROM character_images WHERE id = ? AND character_id = ?";
// (id = ?) is 1 for the chosen row and 0 for every other row of the character, so exactly one flag
// remains set.
constexpr const char* kChooseMainSheet = "UPDATE character_images SET is_primary = (id = ?) WHERE character_id = ?";
// The character id is bound twice, once for the count and once for the row.
constexpr const char* kProductSheetState =
    "SELECT status, (SELECT COUNT(*) FROM character_images WHERE character_id = ?)\n"
    "FROM characters WHERE id = ?";
constexpr const char* kDeleteSheet = "DELETE FROM character_images WHERE id = ?";
// The replacement main sheet after the main one is removed.
constexpr const char* kOldestSheet =
    "SELECT id FROM character_images WHERE character_id = ? ORDER BY created_at ASC LIMIT 1";
constexpr const char* kPromoteSheet = "UPDATE character_images SET is_primary = 1 WHERE id = ?";

// Whether any row of the tables that name stored pictures still names the key.
constexpr const char* kKeyStillNamed =
    "SELECT EXISTS (SELECT 1 FROM character_images WHERE storage_key = ?1)"
    " OR EXISTS (SELECT 1 FROM styles WHERE preview_storage_key = ?1)"
    " OR EXISTS (SELECT 1 FROM shot_images WHERE storage_key = ?1)"
    " OR EXISTS (SELECT 1 FROM projects WHERE cover_storage_key = ?1)"
    " OR EXISTS (SELECT 1 FROM image_project_outputs WHERE storage_key = ?1)";

std::string first_text(SQLite::Statement& row) { return row.getColumn(0).getString(); }

// Of the keys read back from deleted rows, those that are stored keys and that no remaining row
// names: the files that may go once the transaction commits. Runs inside that transaction, so a
// row written meanwhile is seen.
Result<std::vector<std::string>> files_to_remove(DbTx& tx, std::string_view action,
                                                 const std::vector<std::string>& keys) {
  // One statement is reset and rebound for each key. Keys that fail is_storage_key are skipped,
  // and a key still named by any row is kept.
  return tx.step(action, [&](SQLite::Database& db) {
    std::vector<std::string> unnamed;
    SQLite::Statement named(db, kKeyStillNamed);
    for (const std::string& key : keys) {
      if (!is_storage_key(key)) continue;
      named.reset();
      named.bind(1, key);
      if (named.executeStep() && named.getColumn(0).getInt() == 0) unnamed.push_back(key);
    }
    named.reset();
    return unnamed;
  });
}

// Runs only after the commit, so a rolled-back delete never loses a file.
void remove_files(const WorkspaceSession& session, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) remove_storage_file(session.storage_dir, key);
}

// Requires the image to belong to this character, so another character's image id answers
// not_found.
Result<models::CharacterImage> read_sheet_of(DbPool& pool, std::string_view character_id, std::string_view image_id) {
  auto image = TRY(with_db(pool, "查询图片失败", [&](SQLite::Database& db) {
    return query_row(db, kSheetOfCharacter, models::read_character_image, std::string(image_id),
                     std::string(character_id));
  }));
  if (!image) return fail("图片不存在", ErrorCode::NotFound);
  return std::move(*image);
}

}  // namespace

Result<std::vector<models::CharacterView>> list_character_views(DbPool& pool) {
  return with_db(pool, "查询角色列表失败", [](SQLite::Database& db) { return read_all_character_views(db); });
}

Result<std::vector<std::string>> delete_character_rows(DbPool& pool, std::string_view character_id) {
  const std::string id(character_id);
  return write_transaction(pool, "删除角色失败", [&](DbTx& tx) -> Result<std::vector<std::string>> {
    auto keys = TRY(tx.step("收集角色图失败",
                            [&](SQLite::Database& db) { return query_rows(db, kCharacterImageKeys, first_text, id); }));
    const int deleted = TRY(tx.exec("删除角色失败", kDeleteCharacter, id));
    // Zero deleted rows can mean two things, and the existence check tells them apart.
    if (deleted == 0) {
      // Refused by the generating rule, or deleted by another call since it was read.
      const bool still_there = TRY(tx.step("删除角色失败", [&](SQLite::Database& db) {
        // Reading no row counts as gone.
        return query_row(
                   db, kCharacterExists, [](SQLite::Statement& row) { return row.getColumn(0).getInt() != 0; }, id)
            .value_or(false);
      }));
      if (!still_there) return fail("角色不存在", ErrorCode::NotFound);
      return fail("设定图生成中，请完成后再删除", ErrorCode::InvalidCharacter);
    }
    // The keys were read before the delete, but they are filtered after it and inside the
    // transaction, so rows that were just deleted no longer hold them back.
    return files_to_remove(tx, "删除角色失败", keys);
  });
}

Result<void> remove_character(const WorkspaceSession& session, std::string_view character_id) {
  // Answers not_found before any write is attempted.
  TRY(load_character(*session.pool, character_id));
  const auto files = TRY(delete_character_rows(*session.pool, character_id));
  remove_files(session, files);
  return {};
}

Result<std::vector<models::CharacterImageView>> list_sheets_of_character(DbPool& pool, std::string_view character_id) {
  // Checked first, so an unknown character answers not_found instead of an empty list.
  TRY(load_character(pool, character_id));
  auto images = TRY(with_db(pool, "查询参考图失败", [&](SQLite::Database& db) {
    return query_rows(db, kSheetsInOrder, models::read_character_image, std::string(character_id));
  }));
  std::vector<models::CharacterImageView> views;
  views.reserve(images.size());
  for (const auto& image : images) views.push_back(models::character_image_view_of(image));
  return views;
}

Result<models::CharacterImage> set_main_sheet_flag(DbPool& pool, std::string_view character_id,
                                                   std::string_view image_id) {
  const std::string character(character_id);
  const std::string image(image_id);
  // The flags change only while the image is still the character's: a sheet deleted since it was
  // read leaves everything as it was instead of a character without a main sheet. The image is
  // read back under the same write lock, so a deletion right after the commit cannot take it away
  // from the answer.
  return write_transaction(
      pool, TxActions{"开启事务失败", "提交主图失败"}, [&](DbTx& tx) -> Result<models::CharacterImage> {
        // When the image is gone, the function returns before the flag update, so the character is
        // never left without a main sheet.
        const bool still_there = TRY(tx.step("更新主图失败", [&](SQLite::Database& db) {
          return query_row(
                     db, kSheetStillThere, [](SQLite::Statement&) { return true; }, image, character)
              .value_or(false);
        }));
        if (!still_there) return fail("图片不存在", ErrorCode::NotFound);
        TRY(tx.exec("更新主图失败", kChooseMainSheet, image, character));
        // Read back by id under the same lock that wrote the flag.
        auto chosen = TRY(tx.step("重读图片失败", [&](SQLite::Database& db) {
          return query_row(db, kSheetById, models::read_character_image, image);
        }));
        if (!chosen) return fail(db_failure("重读图片失败", "图片已不存在"));
        return std::move(*chosen);
      });
}

Result<models::CharacterImageView> choose_main_sheet(DbPool& pool, std::string_view character_id,
                                                     std::string_view image_id) {
  // These two pre-checks give not_found for an unknown character or a foreign image before the
  // write transaction opens.
  TRY(load_character(pool, character_id));
  TRY(read_sheet_of(pool, character_id, image_id));
  const models::CharacterImage chosen = TRY(set_main_sheet_flag(pool, character_id, image_id));
  return models::character_image_view_of(chosen);
}

Result<void> remove_sheet(const WorkspaceSession& session, std::string_view character_id, std::string_view image_id) {
  DbPool& pool = *session.pool;
  const models::Character owner = TRY(load_character(pool, character_id));
  const models::CharacterImage sheet = TRY(read_sheet_of(pool, character_id, image_id));
  const std::string character(character_id);
  const std::string image(image_id);
  auto files = TRY(write_transaction(
      pool, TxActions{"开启事务失败", "提交删除失败"}, [&](DbTx& tx) -> Result<std::vector<std::string>> {
        // The main-sheet flag as it stands under the write lock: a choice made since the read
        // above decides which sheet is promoted.
        const auto is_primary = TRY(tx.step("查询图片失败", [&](SQLite::Database& db) {
          return query_row(
              db, kSheetStillThere, [](SQLite::Statement& row) { return row.getColumn(0).getInt() != 0; }, image,
              character);
        }));
        // No value means the sheet was removed since it was read. Otherwise the value holds its
        // current main flag.
        if (!is_primary) return fail("图片不存在", ErrorCode::NotFound);
        if (owner.kind == "product") {
          TRY(tx.step("读取产品设定图失败", [&](SQLite::Database& db) -> Result<void> {
            SQLite::Statement state(db, kProductSheetState);
            bind_all(state, character, character);
            if (!state.executeStep()) return fail(db_failure("读取产品设定图失败", "角色不存在"));
            const std::string status = state.getColumn(0).getString();
            const std::int64_t count = state.getColumn(1).getInt64();
            if (status == "generating") return fail("产品设定图生成中，请完成后再删除", ErrorCode::InvalidImage);
            // The count includes the sheet being deleted. An active product with one sheet is
            // refused, and one with two may drop one. A pending product may drop its last sheet.
            if (status == "active" && count < 2)
              return fail("已保存的产品至少需要保留一张设定图", ErrorCode::InvalidImage);
            return {};
          }));
        }
        TRY(tx.exec("删除图片失败", kDeleteSheet, image));
        // The oldest remaining sheet becomes main. If no sheet remains, the character has no main
        // sheet.
        if (*is_primary) {
          auto next = TRY(tx.step("查询候选主图失败", [&](SQLite::Database& db) {
            return query_row(db, kOldestSheet, first_text, character);
          }));
          if (next) TRY(tx.exec("提升主图失败", kPromoteSheet, *next));
        }
        // The file goes only if no other row names its key.
        return files_to_remove(tx, "删除图片失败", {sheet.storage_key});
      }));
  remove_files(session, files);
  return {};
}

}  // namespace drawlark
