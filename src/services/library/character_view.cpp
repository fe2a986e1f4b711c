#include "services/library/character_view.h"
#include "services/library/character_view_db.h"

#include <optional>

#include <SQLiteCpp/Statement.h>
#include <spdlog/spdlog.h>

#include "db/row.h"
#include "db/sql.h"
#include "models/rows.h"

namespace drawlark {

const std::string kCharacterSelect =
    "SELECT id, name, age, gender, appearance, kind, product_size, style_id,\n"
    "voice_id, status, error, created_at, updated_at FROM characters";

namespace {

constexpr const char* kLog = "services.character_view";

const std::string kCharacterById = kCharacterSelect + " WHERE id = ?";

// The row's columns under their own names, the style's name, the number of images and the
// representing image's columns under "image_" names: the newest main sheet, else the newest
// image of any kind (ties by insertion order, the later first). Callers append a WHERE on c or
// the list order.
constexpr const char* kViewSelect =
    "SELECT c.id AS id, c.name AS name, c.age AS age, c.gender AS gender, c.appearance AS appearance,\n"
    "c.kind AS kind, c.product_size AS product_size, c.style_id AS style_id, c.voice_id AS voice_id,\n"
    "c.status AS status, c.error AS error, c.created_at AS created_at, c.updated_at AS updated_at,\n"
    "s.name AS style_name,\n"
    "(SELECT COUNT(*) FROM character_images n WHERE n.character_id = c.id) AS image_count,\n"
    "i.id AS image_id, i.storage_key AS image_storage_key, i.prompt AS image_prompt,\n"
    "i.is_primary AS image_is_primary, i.created_at AS image_created_at\n"
    "FROM characters c\n"
    "LEFT JOIN styles s ON s.id = c.style_id\n"
    "LEFT JOIN character_images i ON i.rowid = coalesce(\n"
    "(SELECT p.rowid FROM character_images p WHERE p.character_id = c.id AND p.is_primary = 1\n"
    "ORDER BY p.created_at DESC, p.rowid DESC LIMIT 1),\n"
    "(SELECT p.rowid FROM character_images p WHERE p.character_id = c.id\n"
    "ORDER BY p.created_at DESC, p.rowid DESC LIMIT 1))";
const std::string kViewById = std::string(kViewSelect) + "\nWHERE c.id = ?";
const std::string kAllViews = std::string(kViewSelect) + "\nORDER BY c.updated_at DESC, c.created_at DESC, c.rowid";

// Column positions in kViewSelect, past the row's own columns (read by name).
enum ViewColumn : int {
  kStyleName = 13,
  kImageCount,
  kImageId,
  kImageStorageKey,
  kImagePrompt,
  kImageIsPrimary,
  kImageCreatedAt,
};

// The representing image of the current row, if it has one. An image whose columns do not read
// is left out (and logged): the view never fails for its image.
std::optional<models::CharacterImageView> read_image(SQLite::Statement& row, const std::string& character_id) {
  if (row.isColumnNull(kImageId)) return std::nullopt;
  const std::string action = fmt::format("主图 查询失败 ({})", character_id);
  auto image = db_step(action, [&] {
    const db::Row columns(row);
    return models::CharacterImageView{.id = columns.text("image_id"),
                                      .storage_key = columns.text("image_storage_key"),
                                      .prompt = columns.opt_text("image_prompt"),
                                      .is_primary = columns.boolean("image_is_primary"),
                                      .created_at = columns.text("image_created_at")};
  });
  if (image) return std::move(*image);
  spdlog::warn("[{}] {}", kLog, image.error().message);
  return std::nullopt;
}

// The view of the current row of a kViewSelect statement. Throws db::RowError when the
// character's own columns do not read.
models::CharacterView read_view(SQLite::Statement& row) {
  models::CharacterView view = models::character_view_of(models::read_character(row));
  if (view.style_id && !row.isColumnNull(kStyleName)) view.style_name = row.getColumn(kStyleName).getString();
  view.image_count = row.getColumn(kImageCount).getInt64();
  view.primary_image = read_image(row, view.id);
  return view;
}

}  // namespace

Result<models::Character> load_character(SQLite::Database& db, std::string_view character_id) {
  auto row = TRY(with_db(db, "查询角色失败", [&](SQLite::Database& conn) {
    return query_row(conn, kCharacterById, models::read_character, std::string(character_id));
  }));
  if (!row) return fail("角色不存在", ErrorCode::NotFound);
  return std::move(*row);
}

Result<models::Character> load_character(DbPool& pool, std::string_view character_id) {
  auto row = TRY(with_db(pool, "查询角色失败", [&](SQLite::Database& conn) {
    return query_row(conn, kCharacterById, models::read_character, std::string(character_id));
  }));
  if (!row) return fail("角色不存在", ErrorCode::NotFound);
  return std::move(*row);
}

Result<models::CharacterView> load_character_view(DbPool& pool, std::string_view character_id) {
  auto view = TRY(with_db(pool, "查询角色失败", [&](SQLite::Database& db) {
    return query_row(db, kViewById, read_view, std::string(character_id));
  }));
  if (!view) return fail("角色不存在", ErrorCode::NotFound);
  return std::move(*view);
}

std::vector<models::CharacterView> read_all_character_views(SQLite::Database& db) {
  return query_rows(db, kAllViews, read_view);
}

}  // namespace drawlark
