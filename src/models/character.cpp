/*
 * Reads character, character image and shot reference records from database rows by column name,
 * turns records into the views the pages receive, and writes those views as JSON objects whose
 * absent optionals become null. Create and update bodies are parsed through the two field tables
 * below. The input checks return a Result: success, or a failure carrying a user-facing message
 * and an error code. validate_product_fields stops at the first rule that fails. Views built here
 * start with style_name, primary_image and image_count empty or zero; any other value must be set
 * on the returned view.
 */
#include "models/character.h"

#include "db/row.h"
#include "models/record.h"
#include "models/rows.h"
#include "models/view_util.h"

namespace drawlark::models {

using records::kHasDefault;

namespace {

// In the array form, kind, product_size and both source lists must be there (each may be null);
// age, gender, style_id and voice_id may be left off.
const records::Record<CharacterCreate> kCharacterCreate{"CharacterCreate",
                                                        {{"name", &CharacterCreate::name},
                                                         {"age", &CharacterCreate::age, kHasDefault},
                                                         {"gender", &CharacterCreate::gender, kHasDefault},
                                                         {"appearance", &CharacterCreate::appearance},
                                                         {"kind", &CharacterCreate::kind},
                                                         {"product_size", &CharacterCreate::product_size},
                                                         {"product_sources", &CharacterCreate::product_sources},
                                                         {"clothing_sources", &CharacterCreate::clothing_sources},
                                                         {"style_id", &CharacterCreate::style_id, kHasDefault},
                                                         {"voice_id", &CharacterCreate::voice_id, kHasDefault}}};

// In the array form name, appearance and both source lists must be there (each may be null);
// the three-state fields may be left off.
const records::Record<CharacterUpdate> kCharacterUpdate{"CharacterUpdate",
                                                        {{"name", &CharacterUpdate::name},
                                                         {"age", &CharacterUpdate::age, kHasDefault},
                                                         {"gender", &CharacterUpdate::gender, kHasDefault},
                                                         {"appearance", &CharacterUpdate::appearance},
                                                         {"product_size", &CharacterUpdate::product_size, kHasDefault},
                                                         {"product_sources", &CharacterUpdate::product_sources},
                                                         {"clothing_sources", &CharacterUpdate::clothing_sources},
                                                         {"style_id", &CharacterUpdate::style_id, kHasDefault},
                                                         {"voice_id", &CharacterUpdate::voice_id, kHasDefault}}};

}  // namespace

// ---- rows -------------------------------------------------------------------------------------

Character read_character(SQLite::Statement& statement) {
  // Each column is looked up by name, so the statement's SELECT must return every column named
  // here; the opt_ readers are used exactly for the fields that are optional in Character.
  const db::Row row(statement);
  return Character{
      .id = row.text("id"),
      .name = row.text("name"),
      .age = row.opt_text("age"),
      .gender = row.opt_text("gender"),
      .appearance = row.text("appearance"),
      .kind = row.text("kind"),
      .product_size = row.opt_text("product_size"),
      .style_id = row.opt_text("style_id"),
      .voice_id = row.opt_text("voice_id"),
      .status = row.text("status"),
      .error = row.opt_text("error"),
      .created_at = row.text("created_at"),
      .updated_at = row.text("updated_at"),
  };
}

// params is read as optional JSON, and is_primary is read as a boolean column.
CharacterImage read_character_image(SQLite::Statement& statement) {
  const db::Row row(statement);
  return CharacterImage{
      .id = row.text("id"),
      .character_id = row.text("character_id"),
      .storage_key = row.text("storage_key"),
      .prompt = row.opt_text("prompt"),
      .params = row.opt_json("params"),
      .is_primary = row.boolean("is_primary"),
      .created_at = row.text("created_at"),
  };
}

// Unlike CharacterImage, storage_key may be absent here, and is_product marks a product reference.
ShotCharacterRef read_shot_character_ref(SQLite::Statement& statement) {
  const db::Row row(statement);
  return ShotCharacterRef{
      .character_id = row.text("character_id"),
      .name = row.text("name"),
      .storage_key = row.opt_text("storage_key"),
      .voice_id = row.opt_text("voice_id"),
      .is_product = row.boolean("is_product"),
      .product_size = row.opt_text("product_size"),
  };
}

// ---- views ------------------------------------------------------------------------------------

CharacterImageView character_image_view_of(const CharacterImage& i) {
  // The view leaves out the record's character_id and params.
  return CharacterImageView{.id = i.id,
                            .storage_key = i.storage_key,
                            .prompt = i.prompt,
                            .is_primary = i.is_primary,
                            .created_at = i.created_at};
}

// style_name, primary_image and image_count have no source in Character, so they start at nullopt,
// nullopt and 0 here.
CharacterView character_view_of(const Character& c) {
  return CharacterView{
      .id = c.id,
      .name = c.name,
      .age = c.age,
      .gender = c.gender,
      .appearance = c.appearance,
      .kind = c.kind,
      .product_size = c.product_size,
      .style_id = c.style_id,
      .style_name = std::nullopt,
      .voice_id = c.voice_id,
      .primary_image = std::nullopt,
      .image_count = 0,
      .status = c.status,
      .error = c.error,
      .created_at = c.created_at,
  };
}

// An absent prompt is written as JSON null, so the key is always present.
OJson write_view(const CharacterImageView& i) {
  return detail::ViewObject(5)
      .add("id", i.id)
      .add("storage_key", i.storage_key)
      .add("prompt", detail::or_null(i.prompt))
      .add("is_primary", i.is_primary)
      .add("created_at", i.created_at)
      .take();
}

OJson write_views(const std::vector<CharacterImageView>& views) { return detail::list_of(views); }

// A present primary_image is nested through the image writer above, and an absent one becomes
// null. Every other optional also becomes null, so all fifteen keys always appear.
OJson write_view(const CharacterView& c) {
  return detail::ViewObject(15)
      .add("id", c.id)
      .add("name", c.name)
      .add("age", detail::or_null(c.age))
      .add("gender", detail::or_null(c.gender))
      .add("appearance", c.appearance)
      .add("kind", c.kind)
      .add("product_size", detail::or_null(c.product_size))
      .add("style_id", detail::or_null(c.style_id))
      .add("style_name", detail::or_null(c.style_name))
      .add("voice_id", detail::or_null(c.voice_id))
      .add("primary_image", c.primary_image ? write_view(*c.primary_image) : OJson(nullptr))
      .add("image_count", c.image_count)
      .add("status", c.status)
      .add("error", detail::or_null(c.error))
      .add("created_at", c.created_at)
      .take();
}

OJson write_views(const std::vector<CharacterView>& views) { return detail::list_of(views); }

// ---- bodies -----------------------------------------------------------------------------------

std::expected<CharacterCreate, std::string> read_character_create(const Json& body) {
  // Which fields are required and which may be left off is set by the kCharacterCreate table. The
  // result holds either the record or an error message.
  return kCharacterCreate.read(body);
}

// kCharacterUpdate has no kind entry, unlike the create table, so kind is not read from update
// bodies.
std::expected<CharacterUpdate, std::string> read_character_update(const Json& body) {
  return kCharacterUpdate.read(body);
}

// ---- input checks -----------------------------------------------------------------------------

bool has_control_char(std::string_view text) {
  // The loop walks code points, not bytes: decode_utf8_at sets len to each code point's byte
  // length, and i advances by it. It refuses C0 (0x00–0x1F, which includes tab and newline) and
  // DEL plus C1 (0x7F–0x9F). Example: "a\tb" fails at the tab, while "é" (U+00E9) passes because
  // it is above 0x9F.
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    const char32_t c = decode_utf8_at(text, i, len);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    i += len;
  }
  return false;
}

Result<void> require_token(const std::optional<std::string>& token, std::string_view message) {
  // An absent token and a blank one both fail with the caller's message and InvalidToken.
  if (!token || is_blank(*token)) return fail(message, ErrorCode::InvalidToken);
  return {};
}

// This is require_token with the product message; the clothing variant below differs only in its
// message.
Result<void> require_login_for_product(const std::optional<std::string>& token) {
  return require_token(token, "请先登录后生成产品设定图");
}

Result<void> require_login_for_clothing(const std::optional<std::string>& token) {
  return require_token(token, "请先登录后使用服饰参考图生成形象");
}

Result<void> validate_product_fields(std::string_view name, std::string_view supplement,
                                     const std::optional<std::string>& size) {
  // Length is counted in characters on the trimmed name, but the control check scans the untrimmed
  // name. Example: 80 Chinese characters (240 bytes) pass, and 81 fail.
  const std::string_view trimmed_name = trim_white_space(name);
  if (trimmed_name.empty() || char_count(trimmed_name) > 80 || has_control_char(name))
    return fail("请填写 1 到 80 字的产品名称", ErrorCode::InvalidCharacter);
  // The supplement may contain line breaks; only a NUL byte is refused. Its limit is 1200
  // characters after trimming.
  if (char_count(trim_white_space(supplement)) > 1200 || supplement.find('\0') != std::string_view::npos)
    return fail("产品补充说明最多 1200 字，请检查内容", ErrorCode::InvalidCharacter);
  // A missing or blank size fails before its length is checked. Because has_control_char refuses
  // newlines, the size must fit on one line.
  if (!size || is_blank(*size)) return fail("请填写产品尺寸参考", ErrorCode::InvalidCharacter);
  if (char_count(trim_white_space(*size)) > 120 || has_control_char(*size))
    return fail("尺寸参考最多 120 字，请在一行内填写", ErrorCode::InvalidCharacter);
  return {};
}

Result<void> check_product_description(std::string_view supplement, bool has_images) {
  // The check passes with at least one image or a non-blank supplement. It fails only when both
  // are missing, and then with InvalidImage rather than InvalidCharacter.
  if (has_images || !is_blank(supplement)) return {};
  return fail("请填写补充说明或上传产品参考图", ErrorCode::InvalidImage);
}

}  // namespace drawlark::models
