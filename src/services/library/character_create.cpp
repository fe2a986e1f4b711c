/*
 * Creates library entries for people and products, saves a pending entry once its sheet picture
 * exists, starts a sheet run again, and lists an entry's stored reference sources. Both create
 * paths check the body and style, normalise uploaded reference pictures on the upload decoders
 * before anything is written, then insert the row as 'generating' together with its source images
 * in one grouped write. A sheet run is started afterwards, and the answer is the entry's view as
 * stored. Status changes go through UPDATEs that also match the status read beforehand, and a
 * changed-row count other than one is answered with kStateChanged.
 */
#include "services/library/character_create.h"

#include <filesystem>
#include <span>
#include <utility>

#include <SQLiteCpp/Statement.h>

#include "base/file_beneath.h"
#include "base/uuid_text.h"
#include "db/pool.h"
#include "db/sql.h"
#include "db/write_group.h"
#include "models/rows.h"
#include "services/library/character_sheets.h"
#include "services/library/character_view.h"
#include "services/library/character_view_db.h"
#include "services/library/style_checks.h"
#include "services/runtime/sessions.h"
#include "services/runtime/storage.h"

namespace drawlark {

namespace {

using models::CharacterCreate;

// A new person always starts as 'generating'; the last placeholder takes the row id, which also
// serves as the first generation id.
constexpr const char* kInsertPerson =
    "INSERT INTO characters (id, name, age, gender, appearance, style_id, voice_id, status, product_generation_id)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, 'generating', ?)";

// Products have no age, gender or voice; the kind is fixed here rather than bound.
constexpr const char* kInsertProduct =
    "INSERT INTO characters (id, name, appearance, kind, product_size, style_id, status, product_generation_id)\n"
    "VALUES (?, ?, ?, 'product', ?, ?, 'generating', ?)";

const std::string kPrimaryImage =
    select_from(models::kCharacterImageColumns, "character_images WHERE character_id = ? AND is_primary = 1 LIMIT 1");

// Only a 'pending' row becomes active: if another call changed the status after it was read, no
// row matches and finalize refuses.
constexpr const char* kSave =
    "UPDATE characters SET status = 'active', error = NULL, updated_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now')\n"
    "         WHERE id = ? AND status = 'pending'";

// SQL evaluates the right-hand sides against the row as it was before the update, so
// product_restore_active records whether the entry was 'active' before this run. Matching the
// status read beforehand makes the update fail, with zero rows, if the status changed in between.
constexpr const char* kMarkRun =
    "UPDATE characters SET status = 'generating', error = NULL,\n"
    "         product_restore_active = (status = 'active'), product_generation_id = ?\n"
    "         WHERE id = ? AND status = ?";

constexpr std::string_view kStateChanged = "该条目的状态已变化，请刷新后重试";

Result<std::string> checked_style(DbPool& pool, const std::optional<std::string>& style_id) {
  return with_db(pool, "校验画风失败", [&](SQLite::Database& db) { return require_style(db, style_id); });
}

std::string owned(std::string_view text) { return std::string(text); }

// The id and status are handed to the sheet run as success_status and generation_id; the run is
// started only after the row is written.
void start_run(const SheetStarter& starter, const WorkspaceSession& ws, std::string character_id,
               std::string success_status, const std::optional<std::string>& token, std::string generation_id) {
  start_character_sheet(starter.tasks, starter.line,
                        SheetRunInput{
                            .pool = ws.pool,
                            .storage_dir = ws.storage_dir,
                            .character_id = std::move(character_id),
                            .success_status = std::move(success_status),
                            .token = token,
                            .generation_id = std::move(generation_id),
                            .image_settings = starter.image_settings,
                        });
}

Result<models::CharacterView> answer(DbPool& pool, std::string_view character_id) {
  return load_character_view(pool, character_id);
}

// Product fields are refused on a person. Clothing pictures require login only when some are
// given. They are normalised before the id exists, so a refused picture leaves nothing in the
// database.
Result<models::CharacterView> create_person(const SheetStarter& starter, const WorkspaceSession& ws,
                                            const CharacterCreate& body, const std::optional<std::string>& token) {
  if (body.product_size || body.product_sources) return fail("请在产品分类上传产品参考图", ErrorCode::InvalidCharacter);
  if (models::is_blank(body.name) || models::is_blank(body.appearance))
    return fail("请填写角色姓名与外貌", ErrorCode::Error);
  const std::string style_id = TRY(checked_style(*ws.pool, body.style_id));
  const auto clothing =
      body.clothing_sources ? std::span<const std::string>(*body.clothing_sources) : std::span<const std::string>();
  if (!clothing.empty()) TRY(models::require_login_for_clothing(token));
  const std::vector<std::string> sources = TRY(normalize_reference_images(
      starter.decoders, clothing, {}, reference_source_label(ReferenceSourceKind::Clothing)));

  const std::string id = Uuid::random_v4().str();
  TRY(grouped_write(*ws.pool, "创建角色失败", [&](DbTx& tx) -> Result<void> {
    // id is bound twice: once as the row id and once as product_generation_id.
    TRY(tx.exec("创建角色失败", kInsertPerson, id, body.name, body.age, body.gender, body.appearance, style_id,
                body.voice_id, id));
    if (!sources.empty()) TRY(replace_source_images(tx, id, sources, ReferenceSourceKind::Clothing));
    return {};
  }));
  // A newly created entry's run is given 'pending', so the user must still save it with
  // finalize_character.
  start_run(starter, ws, id, "pending", token, id);
  return answer(*ws.pool, id);
}

// Products always require login, whether or not pictures are given; the description check is told
// whether any product pictures came.
Result<models::CharacterView> create_product(const SheetStarter& starter, const WorkspaceSession& ws,
                                             const CharacterCreate& body, const std::optional<std::string>& token) {
  if (body.clothing_sources) return fail("请在人物分类上传服饰参考图", ErrorCode::InvalidCharacter);
  TRY(models::require_login_for_product(token));
  TRY(models::validate_product_fields(body.name, body.appearance, body.product_size));
  const std::string style_id = TRY(checked_style(*ws.pool, body.style_id));
  const auto images =
      body.product_sources ? std::span<const std::string>(*body.product_sources) : std::span<const std::string>();
  TRY(models::check_product_description(body.appearance, !images.empty()));
  const std::vector<std::string> sources = TRY(
      normalize_reference_images(starter.decoders, images, {}, reference_source_label(ReferenceSourceKind::Product)));

  const std::string id = Uuid::random_v4().str();
  // Products store trimmed text, while the person path stores the body's text as given.
  const std::string name = owned(models::trim_white_space(body.name));
  const std::string supplement = owned(models::trim_white_space(body.appearance));
  const std::string size = owned(models::trim_white_space(*body.product_size));
  TRY(grouped_write(*ws.pool, "创建产品失败", [&](DbTx& tx) -> Result<void> {
    TRY(tx.exec("创建产品失败", kInsertProduct, id, name, supplement, size, style_id, id));
    // Unlike the person path, replace_source_images is called even when sources is empty.
    TRY(replace_source_images(tx, id, sources, ReferenceSourceKind::Product));
    return {};
  }));
  start_run(starter, ws, id, "pending", token, id);
  return answer(*ws.pool, id);
}

}  // namespace

Result<models::CharacterView> create_character_body(const SheetStarter& starter, const WorkspaceSession& ws,
                                                    const CharacterCreate& body,
                                                    const std::optional<std::string>& token) {
  // A missing kind means a person, so bodies without a kind create people.
  if (!body.kind || *body.kind == "person") return create_person(starter, ws, body, token);
  if (*body.kind == "product") return create_product(starter, ws, body, token);
  return fail("无效的角色库类型", ErrorCode::InvalidCharacter);
}

Result<models::CharacterView> finalize_character(DbPool& pool, const std::filesystem::path& storage_dir,
                                                 std::string_view character_id) {
  const models::Character character = TRY(load_character(pool, character_id));
  // Only entries whose sheet run has left them 'pending' can be saved.
  if (character.status != "pending") return fail("仅待保存的角色可执行保存", ErrorCode::InvalidCharacter);
  auto primary = TRY(with_db(pool, "查询主图失败", [&](SQLite::Database& db) {
    return query_row(db, kPrimaryImage, models::read_character_image, owned(character_id));
  }));
  // Only a regular file of the storage folder, reached without a link, is the sheet.
  if (!primary || !is_storage_key(primary->storage_key) ||
      !FileBeneath::open(storage_dir, primary->storage_key).is_open())
    return fail("形象图文件缺失，请重新生成", ErrorCode::InvalidImage);
  // The status may have changed since load_character; kSave repeats the 'pending' condition, so
  // this count decides.
  const int changed = TRY(
      with_db(pool, "更新角色失败", [&](SQLite::Database& db) { return exec_bound(db, kSave, owned(character_id)); }));
  if (changed != 1) return fail(kStateChanged, ErrorCode::InvalidCharacter);
  return answer(pool, character_id);
}

Result<models::CharacterView> regenerate_character_image(const SheetStarter& starter, const WorkspaceSession& ws,
                                                         const std::string& character_id,
                                                         const std::optional<std::string>& token) {
  DbPool& pool = *ws.pool;
  const models::Character c = TRY(load_character(pool, character_id));
  const bool product = c.kind == "product";
  if (product) TRY(models::require_login_for_product(token));
  // Entries still generating are refused here. kMarkRun also guards against a run starting between
  // this read and the update.
  if (c.status == "generating") return fail("该角色正在生成中", ErrorCode::Error);
  TRY(checked_style(pool, c.style_id));

  // An active entry stays active after the new run; any other status leads to 'pending'. For
  // example, 'active' gives 'active', and 'pending' gives 'pending'.
  const std::string success_status = c.status == "active" ? "active" : "pending";
  const std::string generation_id = Uuid::random_v4().str();
  // The source-image checks and the conditional update share one transaction, so they see the same
  // rows.
  TRY(write_transaction(pool, "更新角色失败", [&](DbTx& tx) -> Result<void> {
    if (product) {
      TRY(models::validate_product_fields(c.name, c.appearance, c.product_size));
      const bool has_images = TRY(has_source_images(tx, character_id, ReferenceSourceKind::Product));
      TRY(models::check_product_description(c.appearance, has_images));
    } else if (TRY(has_source_images(tx, character_id, ReferenceSourceKind::Clothing))) {
      TRY(models::require_login_for_clothing(token));
    }
    const int changed = TRY(tx.exec("更新角色失败", kMarkRun, generation_id, character_id, c.status));
    if (changed != 1) return fail(kStateChanged, ErrorCode::InvalidCharacter);
    return {};
  }));
  // Each regeneration gets a fresh generation id, which kMarkRun also writes to
  // product_generation_id.
  start_run(starter, ws, character_id, success_status, token, generation_id);
  return answer(pool, character_id);
}

Result<std::vector<std::string>> list_character_sources(DbPool& pool, std::string_view character_id,
                                                        ReferenceSourceKind kind) {
  const models::Character c = TRY(load_character(pool, character_id));
  // Asking for the wrong kind of source is refused rather than answered with an empty list.
  if (kind == ReferenceSourceKind::Clothing && c.kind != "person")
    return fail("该条目不是人物", ErrorCode::InvalidCharacter);
  if (kind == ReferenceSourceKind::Product && c.kind != "product")
    return fail("该条目不是产品", ErrorCode::InvalidCharacter);
  return load_source_images(pool, character_id, kind);
}

}  // namespace drawlark
