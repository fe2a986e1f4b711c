/*
 * Loads single shots and checks that projects exist, and builds shot views enriched with character
 * summaries and keys, the selected image's key, the image count and the style name. ShotViews
 * builds views one shot at a time. It prepares each lookup statement lazily and caches character
 * keys and style names per builder. list_shot_views instead runs one read transaction. Inside it,
 * ProjectLookups reads each kind of derived value for the whole project with one statement and
 * hands it out per shot. Both paths are meant to give equal values for the same shot.
 */
#include "services/shots/shot_lookups.h"
#include "services/shots/shot_lookups_db.h"

#include <optional>
#include <string>
#include <unordered_map>

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "db/sql.h"
#include "models/rows.h"

namespace drawlark {

namespace {

const std::string kLoadShot = select_from(models::kShotColumns, "shots WHERE id = ?");
constexpr const char* kProjectExists = "SELECT 1 FROM projects WHERE id = ?";
// Ties on "index" fall back to created_at and then id, so the list order is stable even among
// equal indexes.
const std::string kProjectShots =
    select_from(models::kShotColumns, "shots WHERE project_id = ? ORDER BY \"index\", created_at, id");

// Equal names keep a fixed order by id.
constexpr const char* kShotCharacters =
    "SELECT c.id, c.name FROM characters c JOIN shot_characters sc ON sc.character_id = c.id "
    "WHERE sc.shot_id = ? ORDER BY c.name, c.id";
// The latest primary image, else the latest image of any kind: one statement, the primary ones first.
constexpr const char* kCharacterKey =
    "SELECT storage_key FROM character_images WHERE character_id = ? "
    "ORDER BY is_primary = 1 DESC, created_at DESC, rowid DESC LIMIT 1";
// No row when the selected id names no image, which leaves the view's key unset.
constexpr const char* kImageKey = "SELECT storage_key FROM shot_images WHERE id = ?";
// COUNT(*) always yields one row, with 0 for a shot without images.
constexpr const char* kImageCount = "SELECT COUNT(*) FROM shot_images WHERE shot_id = ?";
// A style id that names no style yields no row.
constexpr const char* kStyleName = "SELECT name FROM styles WHERE id = ?";

// Action text shared by every failure while building a view, whether for one shot or a list.
constexpr const char* kViewFailed = "查询分镜失败";

// The same lookups for a whole project, one statement each, for the list.
constexpr const char* kProjectCharacters =
    "SELECT sc.shot_id, c.id, c.name FROM shots s JOIN shot_characters sc ON sc.shot_id = s.id "
    "JOIN characters c ON c.id = sc.character_id WHERE s.project_id = ? ORDER BY c.name, c.id";
// Each character uses the same ordering as kCharacterKey, so the list and the single view choose
// the same key. A character without any image gets NULL here. Only characters bound to some shot
// of the project are read.
constexpr const char* kProjectCharacterKeys =
    "SELECT c.id, (SELECT storage_key FROM character_images ci WHERE ci.character_id = c.id "
    "ORDER BY ci.is_primary = 1 DESC, ci.created_at DESC, ci.rowid DESC LIMIT 1) FROM characters c "
    "WHERE c.id IN (SELECT sc.character_id FROM shots s JOIN shot_characters sc ON sc.shot_id = s.id "
    "WHERE s.project_id = ?)";
// One row per shot of the project. The key is NULL when no image matches the selected id or none
// is selected. The count is 0 for a shot without images.
constexpr const char* kProjectImages =
    "SELECT s.id, (SELECT storage_key FROM shot_images si WHERE si.id = s.selected_image_id), "
    "(SELECT COUNT(*) FROM shot_images si WHERE si.shot_id = s.id) FROM shots s WHERE s.project_id = ?";
// Only styles some shot of the project refers to; ids naming no style produce no row.
constexpr const char* kProjectStyles =
    "SELECT id, name FROM styles WHERE id IN (SELECT style_id FROM shots WHERE project_id = ?)";

// Turns NULL into nullopt, so "no key" stays distinct from an empty key.
std::optional<std::string> opt_text(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return column.getString();
}

// Row readers of the one- and two-column lookups.
models::CharacterSummary read_character_summary(SQLite::Statement& q) {
  return {.id = q.getColumn(0).getString(), .name = q.getColumn(1).getString()};
}
std::string read_text(SQLite::Statement& q) { return q.getColumn(0).getString(); }
std::int64_t read_count(SQLite::Statement& q) { return q.getColumn(0).getInt64(); }
// A row's existence is the whole answer, so its columns are never read.
bool read_presence(SQLite::Statement&) { return true; }

// Every derived value of a project's views, read inside the list's read transaction.
struct ProjectLookups {
  // Rows come in name-then-id order across the project. Appending keeps that order within each
  // shot's list.
  std::unordered_map<std::string, std::vector<models::CharacterSummary>> characters;  // by shot, name order
  // Keyed by character id; nullopt when the character has no image.
  std::unordered_map<std::string, std::optional<std::string>> character_keys;
  std::unordered_map<std::string, std::optional<std::string>> selected_keys;  // by shot
  std::unordered_map<std::string, std::int64_t> image_counts;                 // by shot
  std::unordered_map<std::string, std::string> style_names;                   // by style

  // Throws on a database error.
  void read(SQLite::Database& db, const std::string& project_id) {
    SQLite::Statement characters_q(db, kProjectCharacters);
    characters_q.bind(1, project_id);
    while (characters_q.executeStep())
      characters[characters_q.getColumn(0).getString()].push_back(
          {.id = characters_q.getColumn(1).getString(), .name = characters_q.getColumn(2).getString()});

    // Both queries cover the same characters (those bound to the project's shots). When no shot
    // has a character, the key query would return nothing, so it is skipped.
    if (!characters.empty()) {
      SQLite::Statement keys_q(db, kProjectCharacterKeys);
      keys_q.bind(1, project_id);
      while (keys_q.executeStep())
        character_keys.emplace(keys_q.getColumn(0).getString(), opt_text(keys_q.getColumn(1)));
    }

    SQLite::Statement images_q(db, kProjectImages);
    images_q.bind(1, project_id);
    while (images_q.executeStep()) {
      // Copied once into selected_keys, then moved into image_counts.
      std::string shot_id = images_q.getColumn(0).getString();
      selected_keys.emplace(shot_id, opt_text(images_q.getColumn(1)));
      image_counts.emplace(std::move(shot_id), images_q.getColumn(2).getInt64());
    }

    SQLite::Statement styles_q(db, kProjectStyles);
    styles_q.bind(1, project_id);
    while (styles_q.executeStep())
      style_names.emplace(styles_q.getColumn(0).getString(), styles_q.getColumn(1).getString());
  }

  // Hands each shot's characters over: a list has every shot once.
  models::ShotView view(const models::Shot& shot) {
    models::ShotView view = models::shot_view_of(shot);
    // A shot without bound characters keeps an empty list.
    if (auto found = characters.find(shot.id); found != characters.end()) view.characters = std::move(found->second);
    view.character_ids.reserve(view.characters.size());
    for (auto& character : view.characters) {
      view.character_ids.push_back(character.id);
      // A character absent from the key map leaves its key unset, the same as a missing image.
      if (auto key = character_keys.find(character.id); key != character_keys.end())
        character.primary_image_storage_key = key->second;
    }
    // The key is looked up only for a shot with a selection, matching ShotViews::view.
    if (shot.selected_image_id) {
      if (auto key = selected_keys.find(shot.id); key != selected_keys.end())
        view.selected_image_storage_key = key->second;
    }
    // Every shot row of the project gets a count from kProjectImages; the guard covers any shot
    // not in that result.
    if (auto n = image_counts.find(shot.id); n != image_counts.end()) view.image_count = n->second;
    if (shot.style_id) {
      auto name = style_names.find(*shot.style_id);
      // An id with no style row becomes an empty name, the same result ShotViews gives.
      view.style_name = name == style_names.end() ? std::string() : name->second;
    }
    return view;
  }
};

}  // namespace

// ---- load_shot, ensure_project_exists --------------------------------------------------------

Result<models::Shot> load_shot(SQLite::Database& db, std::string_view shot_id) {
  // A database error comes back as a failure under this action text. A missing row is not an error
  // at this step.
  auto found = TRY(with_db(db, "查询分镜失败", [&](SQLite::Database& conn) {
    return query_row(conn, kLoadShot, models::read_shot, std::string(shot_id));
  }));
  // The absence of the shot is reported as NotFound, distinct from a database failure.
  if (!found) return fail("分镜不存在", ErrorCode::NotFound);
  return std::move(*found);
}

// Borrows a pooled connection; a failure to get it uses the same action text as the query.
Result<models::Shot> load_shot(DbPool& pool, std::string_view shot_id) {
  return with_db(pool, "查询分镜失败", [&](SQLite::Database& db) { return load_shot(db, shot_id); });
}

// Mirrors load_shot: database errors fail under the action text, and a missing project is
// NotFound.
Result<void> ensure_project_exists(SQLite::Database& db, std::string_view project_id) {
  auto found = TRY(with_db(db, "查询项目失败", [&](SQLite::Database& conn) {
    return query_row(conn, kProjectExists, read_presence, std::string(project_id));
  }));
  if (!found) return fail("项目不存在", ErrorCode::NotFound);
  return {};
}

Result<void> ensure_project_exists(DbPool& pool, std::string_view project_id) {
  return with_db(pool, "查询项目失败", [&](SQLite::Database& db) { return ensure_project_exists(db, project_id); });
}

// ---- views ------------------------------------------------------------------------------------

struct ShotViews::Statements {
  // Prepares nothing up front; each statement is built the first time a view needs it.
  explicit Statements(SQLite::Database& connection) : db(connection) {}

  // Prepares the statement in the slot on first use and hands back the same one to every later
  // view of this builder.
  SQLite::Statement& get(std::optional<SQLite::Statement>& slot, const char* sql) {
    if (!slot) slot.emplace(db, sql);
    return *slot;
  }

  // The connection is held by reference, so the builder must not outlive it.
  SQLite::Database& db;
  std::optional<SQLite::Statement> characters;
  std::optional<SQLite::Statement> character_key;
  std::optional<SQLite::Statement> image_key;
  std::optional<SQLite::Statement> image_count;
  std::optional<SQLite::Statement> style_name;
  // A character's key and a style's name are read once per builder: the builder of a list lives
  // inside one read transaction, where they cannot change.
  std::unordered_map<std::string, std::optional<std::string>> character_keys;
  std::unordered_map<std::string, std::string> style_names;
};

// Constructing the builder prepares no statements yet.
ShotViews::ShotViews(SQLite::Database& db) : statements_(std::make_unique<Statements>(db)) {}
// Defined here, where Statements is a complete type, as unique_ptr requires to destroy it.
ShotViews::~ShotViews() = default;

// The whole view is built inside with_db, so a database error in any lookup fails it under
// kViewFailed.
Result<models::ShotView> ShotViews::view(const models::Shot& shot) {
  Statements& s = *statements_;
  return with_db(s.db, kViewFailed, [&](SQLite::Database&) {
    models::ShotView view = models::shot_view_of(shot);
    // Characters are read for every view, since they differ per shot; only per-character keys are
    // cached.
    view.characters = query_rows(s.get(s.characters, kShotCharacters), read_character_summary, shot.id);

    for (auto& character : view.characters) {
      view.character_ids.push_back(character.id);
      auto cached = s.character_keys.find(character.id);
      if (cached == s.character_keys.end()) {
        auto key = query_row(s.get(s.character_key, kCharacterKey), read_text, character.id);
        cached = s.character_keys.emplace(character.id, std::move(key)).first;
      }
      character.primary_image_storage_key = cached->second;
    }

    if (shot.selected_image_id)
      view.selected_image_storage_key = query_row(s.get(s.image_key, kImageKey), read_text, *shot.selected_image_id);

    // value_or(0) is defensive, since COUNT(*) always returns a row.
    view.image_count = query_row(s.get(s.image_count, kImageCount), read_count, shot.id).value_or(0);

    if (shot.style_id) {
      auto cached = s.style_names.find(*shot.style_id);
      if (cached == s.style_names.end()) {
        // A style id that names no style: present and empty.
        std::string name = query_row(s.get(s.style_name, kStyleName), read_text, *shot.style_id).value_or("");
        cached = s.style_names.emplace(*shot.style_id, std::move(name)).first;
      }
      view.style_name = cached->second;
    }
    return view;
  });
}

// Uses a fresh builder, so its caches and statements live only for this one view.
Result<models::ShotView> load_shot_view(SQLite::Database& db, const models::Shot& shot) {
  ShotViews views(db);
  return views.view(shot);
}

Result<models::ShotView> load_shot_view(DbPool& pool, const models::Shot& shot) {
  return with_db(pool, kViewFailed, [&](SQLite::Database& db) { return load_shot_view(db, shot); });
}

// When the connection is in autocommit, no transaction is open yet. The call then reruns itself
// inside read_transaction, and that inner call takes the path below because autocommit is off.
Result<std::vector<models::ShotView>> list_shot_views(SQLite::Database& db, std::string_view project_id) {
  // One read transaction for the whole list (unless the caller already holds one): every view sees
  // the same state, and the file is locked once instead of once per statement.
  if (sqlite3_get_autocommit(db.getHandle()) != 0) {
    return read_transaction(db, "查询分镜列表失败",
                            [&](SQLite::Database& conn) { return list_shot_views(conn, project_id); });
  }
  // A missing project fails as NotFound; an existing project with no shots gives an empty list.
  TRY(ensure_project_exists(db, project_id));
  const std::string id(project_id);
  auto shots = TRY(with_db(db, "查询分镜列表失败", [&](SQLite::Database& conn) {
    return query_rows(conn, kProjectShots, models::read_shot, id);
  }));
  // The views take the same values load_shot_view gives, read for all shots at once.
  ProjectLookups lookups;
  // Errors from any of the project-wide lookups fail the list under kViewFailed.
  TRY(with_db(db, kViewFailed, [&](SQLite::Database& conn) { lookups.read(conn, id); }));
  std::vector<models::ShotView> views;
  views.reserve(shots.size());
  // Each shot appears once in the list, which the moving ProjectLookups::view relies on.
  for (const auto& shot : shots) views.push_back(lookups.view(shot));
  return views;
}

// The pool overload's connection failures use the project action text; errors from the list itself
// keep their own texts.
Result<std::vector<models::ShotView>> list_shot_views(DbPool& pool, std::string_view project_id) {
  return with_db(pool, "查询项目失败", [&](SQLite::Database& db) { return list_shot_views(db, project_id); });
}

}  // namespace drawlark
