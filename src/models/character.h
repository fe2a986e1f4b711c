// Characters (角色库: persons and products): the rows of tables characters and character_images,
// the views the character commands answer, the bodies of create_character and update_character,
// the characters of one shot as generation reads them, and the named input checks that
// creation, regeneration, update and sheet generation share.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "base/text_codec.h"
#include "models/three_state.h"

namespace drawlark::models {

// ---- rows -------------------------------------------------------------------------------------

// One row of table characters. product_restore_active and product_generation_id are not read.
struct Character {
  std::string id;
  std::string name;
  std::optional<std::string> age;
  std::optional<std::string> gender;
  std::string appearance;  // a product's supplement
  std::string kind;        // "person" or "product"
  std::optional<std::string> product_size;
  std::optional<std::string> style_id;
  std::optional<std::string> voice_id;
  std::string status;  // "active", "generating", "pending" or "failed"
  std::optional<std::string> error;
  std::string created_at;
  std::string updated_at;

  bool operator==(const Character&) const = default;
};

// One row of table character_images.
struct CharacterImage {
  std::string id;
  std::string character_id;
  std::string storage_key;
  std::optional<std::string> prompt;
  std::optional<Json> params;
  bool is_primary = false;
  std::string created_at;

  bool operator==(const CharacterImage&) const = default;
};

// One character of a shot, as image and video generation read them (kShotCharacterRefsSql).
struct ShotCharacterRef {
  std::string character_id;
  std::string name;
  std::optional<std::string> storage_key;  // newest primary image, else newest image
  std::optional<std::string> voice_id;     // always none for products
  bool is_product = false;
  std::optional<std::string> product_size;

  bool operator==(const ShotCharacterRef&) const = default;
};

// The columns each reader reads, in the table's order. A shot's character reads table characters
// under the name c ("FROM characters c").
inline constexpr std::string_view kCharacterColumns =
    "id, name, age, gender, appearance, style_id, created_at, updated_at, status, error, voice_id, kind, "
    "product_size";
inline constexpr std::string_view kCharacterImageColumns =
    "id, character_id, storage_key, prompt, params, is_primary, created_at";
inline constexpr std::string_view kShotCharacterRefColumns =
    "c.id AS character_id, c.name, COALESCE( (SELECT storage_key FROM character_images "
    "WHERE character_id = c.id AND is_primary = 1 ORDER BY created_at DESC, rowid DESC LIMIT 1), "
    "(SELECT storage_key FROM character_images WHERE character_id = c.id ORDER BY created_at DESC, "
    "rowid DESC LIMIT 1)) AS storage_key, CASE WHEN c.kind = 'person' THEN c.voice_id END AS voice_id, "
    "(c.kind = 'product') AS is_product, c.product_size";

// The characters bound to one shot (bind the shot id), ordered by name, then id.
inline const std::string kShotCharacterRefsSql =
    "SELECT " + std::string(kShotCharacterRefColumns) +
    " FROM characters c JOIN shot_characters sc ON sc.character_id = c.id WHERE sc.shot_id = ? ORDER BY c.name, c.id";

// ---- views ------------------------------------------------------------------------------------

struct CharacterImageView {
  std::string id;
  std::string storage_key;
  std::optional<std::string> prompt;
  bool is_primary = false;
  std::string created_at;
};

CharacterImageView character_image_view_of(const CharacterImage& image);

struct CharacterView {
  std::string id;
  std::string name;
  std::optional<std::string> age;
  std::optional<std::string> gender;
  std::string appearance;
  std::string kind;
  std::optional<std::string> product_size;
  std::optional<std::string> style_id;
  std::optional<std::string> style_name;
  std::optional<std::string> voice_id;
  std::optional<CharacterImageView> primary_image;
  std::int64_t image_count = 0;
  std::string status;
  std::optional<std::string> error;
  std::string created_at;
};

// The row's values copied over; style_name, primary_image and image_count are left for the
// caller to fill.
CharacterView character_view_of(const Character& character);

OJson write_view(const CharacterImageView& view);
OJson write_views(const std::vector<CharacterImageView>& views);
OJson write_view(const CharacterView& view);
OJson write_views(const std::vector<CharacterView>& views);

// ---- bodies -----------------------------------------------------------------------------------

// Body of create_character. name and appearance are required; an empty text or an empty list is
// a value, not none.
struct CharacterCreate {
  std::string name;
  std::optional<std::string> age;
  std::optional<std::string> gender;
  std::string appearance;
  std::optional<std::string> kind;  // none means person
  std::optional<std::string> product_size;
  std::optional<std::vector<std::string>> product_sources;
  std::optional<std::vector<std::string>> clothing_sources;
  std::optional<std::string> style_id;
  std::optional<std::string> voice_id;
};

std::expected<CharacterCreate, std::string> read_character_create(const Json& body);

// Body of update_character; it has no kind. name, appearance and the lists treat absent and null
// alike (not given).
struct CharacterUpdate {
  std::optional<std::string> name;
  ThreeState age;
  ThreeState gender;
  std::optional<std::string> appearance;
  ThreeState product_size;
  std::optional<std::vector<std::string>> product_sources;
  std::optional<std::vector<std::string>> clothing_sources;
  ThreeState style_id;
  ThreeState voice_id;
};

std::expected<CharacterUpdate, std::string> read_character_update(const Json& body);

// ---- input checks -----------------------------------------------------------------------------

// The Unicode measures the checks below use (see app/text_codec.h).
using drawlark::char_count;
using drawlark::is_blank;
using drawlark::trim_white_space;
// U+0000..U+001F or U+007F..U+009F anywhere in the text.
bool has_control_char(std::string_view text);

// The token must be given and non-blank; otherwise `message` with code invalid_token.
Result<void> require_token(const std::optional<std::string>& token, std::string_view message);
// The token must be given and non-blank.
Result<void> require_login_for_product(const std::optional<std::string>& token);
Result<void> require_login_for_clothing(const std::optional<std::string>& token);
// Name, supplement and size of a product, in that order; the first failure answers.
Result<void> validate_product_fields(std::string_view name, std::string_view supplement,
                                     const std::optional<std::string>& size);
// A product needs a non-blank supplement or at least one product image.
Result<void> check_product_description(std::string_view supplement, bool has_images);

}  // namespace drawlark::models
