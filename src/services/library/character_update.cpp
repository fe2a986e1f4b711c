// update_character: a person's or a product's fields and source pictures, by the kind's rules.
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>

#include "db/sql.h"
#include "services/library/character_view.h"
#include "services/library/character_view_db.h"
#include "services/library/characters.h"
#include "services/library/reference_inputs.h"
#include "services/library/style_checks.h"

namespace drawlark {

namespace {

// Also reported when the guarded UPDATE changes no row, because the status may have turned
// generating after the row was read.
constexpr const char* kPersonGenerating = "人物形象图生成中，请完成后再编辑";
constexpr const char* kProductGenerating = "产品设定图生成中，请完成后再编辑";

// The status guard repeats the pre-check under the write lock. Every field is written, so
// update_product passes the merged and trimmed values.
constexpr const char* kUpdateProduct =
    "UPDATE characters SET name = ?, appearance = ?, product_size = ?, style_id = ?,\n"
    "         updated_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now')\n"
    "         WHERE id = ? AND kind = 'product' AND status != 'generating'";

// require_style on a pooled connection.
Result<std::string> usable_style(DbPool& pool, const std::optional<std::string>& style_id) {
  // Takes its own pooled connection, outside any transaction.
  auto lease = pool.acquire();
  if (!lease) return fail(db_failure("校验画风失败", lease.error().message));
  return require_style(lease->db(), style_id);
}

// The new list of the kind, normalised against the stored one; none when the body gave no list.
Result<std::optional<std::vector<std::string>>> new_source_list(DbPool& pool, UploadDecoders& decoders,
                                                                const std::string& character_id,
                                                                const std::optional<std::vector<std::string>>& sent,
                                                                ReferenceSourceKind kind) {
  // An empty optional means "keep the stored list". An empty vector would replace the list with
  // nothing.
  if (!sent) return std::optional<std::vector<std::string>>{};
  // The stored list is read before any write transaction, so normalising, which may decode
  // uploads, holds no write lock.
  const auto stored = TRY(load_source_images(pool, character_id, kind));
  auto list = TRY(normalize_reference_images(decoders, *sent, stored, reference_source_label(kind)));
  return std::optional<std::vector<std::string>>{std::move(list)};
}

// One "<column> = ?" of the person's statement with its value (NULL when none).
struct Assignment {
  const char* sql;
  std::optional<std::string> value;
};

// The checks run in order: product-only fields, the generating state, the clothing list, then the
// style. The first failure answers, and nothing is written.
Result<void> update_person(DbPool& pool, UploadDecoders& decoders, const models::Character& stored,
                           const models::CharacterUpdate& update) {
  if (!update.product_size.is_absent() || update.product_sources)
    return fail("仅产品支持尺寸和原始参考图设置", ErrorCode::InvalidCharacter);
  if (stored.status == "generating") return fail(kPersonGenerating, ErrorCode::InvalidCharacter);
  const auto clothing =
      TRY(new_source_list(pool, decoders, stored.id, update.clothing_sources, ReferenceSourceKind::Clothing));
  std::optional<std::string> style;
  // Sending null is refused. Leaving the field absent keeps the stored style.
  if (update.style_id.is_null()) return fail("请选择画风", ErrorCode::InvalidStyle);
  if (update.style_id.has_value()) style = TRY(usable_style(pool, update.style_id.value));

  // updated_at always changes, even when the body sets no field.
  std::string sql = "UPDATE characters SET updated_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now')";
  std::vector<Assignment> assignments;
  if (update.name) assignments.push_back({", name = ?", *update.name});
  if (auto age = update.age.change()) assignments.push_back({", age = ?", *age});
  if (auto gender = update.gender.change()) assignments.push_back({", gender = ?", *gender});
  if (update.appearance) assignments.push_back({", appearance = ?", *update.appearance});
  if (style) assignments.push_back({", style_id = ?", style});
  if (auto voice = update.voice_id.change()) assignments.push_back({", voice_id = ?", *voice});
  // The SQL text and the bind loop below both walk assignments in the same order. This keeps each
  // "?" paired with its value, and the id is bound last for the WHERE.
  for (const Assignment& a : assignments) sql += a.sql;
  sql += " WHERE id = ? AND status != 'generating'";

  return write_transaction(pool, "更新角色失败", [&](DbTx& tx) -> Result<void> {
    const int changed = TRY(tx.step("更新角色失败", [&](SQLite::Database& db) {
      SQLite::Statement statement(db, sql);
      int index = 0;
      for (const Assignment& a : assignments) bind_or_null(statement, ++index, a.value);
      statement.bind(++index, stored.id);
      return statement.exec();
    }));
    // The clothing pictures are replaced only after the row update succeeded, inside the same
    // transaction.
    if (changed != 1) return fail(kPersonGenerating, ErrorCode::InvalidCharacter);
    if (clothing) TRY(replace_source_images(tx, stored.id, *clothing, ReferenceSourceKind::Clothing));
    return {};
  });
}

Result<void> update_product(DbPool& pool, UploadDecoders& decoders, const models::Character& stored,
                            const models::CharacterUpdate& update) {
  if (update.clothing_sources) return fail("请在人物分类上传服饰参考图", ErrorCode::InvalidCharacter);
  if (!update.age.is_absent() || !update.gender.is_absent() || !update.voice_id.is_absent())
    return fail("产品只支持名称、参考图、补充说明、尺寸和画风", ErrorCode::InvalidCharacter);
  if (stored.status == "generating") return fail(kProductGenerating, ErrorCode::InvalidCharacter);

  // A field the body left out keeps its stored value. The merged set is validated as a whole, so
  // an edit of one field cannot leave the product invalid.
  const std::string& name = update.name ? *update.name : stored.name;
  const std::string& supplement = update.appearance ? *update.appearance : stored.appearance;
  const std::optional<std::string> size = update.product_size.change().value_or(stored.product_size);
  const std::optional<std::string> style_id = update.style_id.change().value_or(stored.style_id);
  TRY(models::validate_product_fields(name, supplement, size));
  const std::string style = TRY(usable_style(pool, style_id));
  const auto products =
      TRY(new_source_list(pool, decoders, stored.id, update.product_sources, ReferenceSourceKind::Product));

  // Values are trimmed only after validation. The stored name, supplement and size are what the
  // trimmed text says.
  const std::string trimmed_name(models::trim_white_space(name));
  const std::string trimmed_supplement(models::trim_white_space(supplement));
  const std::optional<std::string> trimmed_size =
      size ? std::optional<std::string>(std::string(models::trim_white_space(*size))) : std::nullopt;
  return write_transaction(pool, "更新产品失败", [&](DbTx& tx) -> Result<void> {
    const int changed =
        TRY(tx.exec("更新产品失败", kUpdateProduct, trimmed_name, trimmed_supplement, trimmed_size, style, stored.id));
    if (changed != 1) return fail(kProductGenerating, ErrorCode::InvalidCharacter);
    if (products) TRY(replace_source_images(tx, stored.id, *products, ReferenceSourceKind::Product));
    // A product keeps a supplement or at least one picture, whether or not this edit touched them.
    const bool has_pictures = TRY(has_source_images(tx, stored.id, ReferenceSourceKind::Product));
    if (trimmed_supplement.empty() && !has_pictures)
      return fail("请填写补充说明或上传产品参考图", ErrorCode::InvalidImage);
    return {};
  });
}

}  // namespace

Result<models::CharacterView> edit_character(DbPool& pool, UploadDecoders& decoders, std::string_view character_id,
                                             const models::CharacterUpdate& update) {
  // The kind is read from the stored row, and an update never changes it. The answer is read again
  // after the write, so it shows the committed state.
  const models::Character stored = TRY(load_character(pool, character_id));
  if (stored.kind == "product")
    TRY(update_product(pool, decoders, stored, update));
  else
    TRY(update_person(pool, decoders, stored, update));
  return load_character_view(pool, stored.id);
}

}  // namespace drawlark
