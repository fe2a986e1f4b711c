/*
 * Reads shots and the values derived for their views from the SQLite database: the shot's
 * characters with each character's latest image key, the selected image's key, the image count and
 * the style name. A single view goes through ShotViews, which prepares each statement on first use
 * and caches character keys and style names for the builder's lifetime. A project's list instead
 * reads every derived value with one statement per kind inside one read transaction, then
 * assembles the views from maps keyed by shot, character or style. Each function has a pool form
 * that leases a connection and delegates to the connection form. Database exceptions become
 * db_failure errors, and a missing row becomes NotFound.
 */
#include "services/shot_lookups.h"

#include <optional>
#include <string>
#include <unordered_map>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include "db/sql.h"

namespace drawlark {

namespace {

constexpr const char* kLoadShot = "SELECT * FROM shots WHERE id = ?";
constexpr const char* kProjectExists = "SELECT 1 FROM projects WHERE id = ?";
// Shots with an equal index fall back to creation time, then id, so the list order is fixed even
// for ties.
constexpr const char* kProjectShots = "SELECT * FROM shots WHERE project_id = ? ORDER BY \"index\", created_at, id";

// Equal names keep a fixed order by id.
constexpr const char* kShotCharacters =
    "SELECT c.id, c.name FROM characters c JOIN shot_characters sc ON sc.character_id = c.id "
    "WHERE sc.shot_id = ? ORDER BY c.name, c.id";
// The latest primary image, else the latest image of any kind: one statement, the primary ones first.
constexpr const char* kCharacterKey =
    "SELECT storage_key FROM character_images WHERE character_id = ? "
    "ORDER BY is_primary = 1 DESC, created_at DESC, rowid DESC LIMIT 1";
constexpr const char* kImageKey = "SELECT storage_key FROM shot_images WHERE id = ?";
constexpr const char* kImageCount = "SELECT COUNT(*) FROM shot_images WHERE shot_id = ?";
constexpr const char* kStyleName = "SELECT name FROM styles WHERE id = ?";

constexpr const char* kViewFailed = "查询分镜失败";

// The same lookups for a whole project, one statement each, for the list.
constexpr const char* kProjectCharacters =
    "SELECT sc.shot_id, c.id, c.name FROM shots s JOIN shot_characters sc ON sc.shot_id = s.id "
    "JOIN characters c ON c.id = sc.character_id WHERE s.project_id = ? ORDER BY c.name, c.id";
// Covers each character that appears in any of the project's shots, choosing the key as
// kCharacterKey does; a character with no images gives NULL.
constexpr const char* kProjectCharacterKeys =
    "SELECT c.id, (SELECT storage_key FROM character_images ci WHERE ci.character_id = c.id "
    "ORDER BY ci.is_primary = 1 DESC, ci.created_at DESC, ci.rowid DESC LIMIT 1) FROM characters c "
    "WHERE c.id IN (SELECT sc.character_id FROM shots s JOIN shot_characters sc ON sc.shot_id = s.id "
    "WHERE s.project_id = ?)";
// Gives one row per shot; the key is NULL when the shot has no selected image or its id names no
// image row, and the count is 0 for a shot without images.
constexpr const char* kProjectImages =
    "SELECT s.id, (SELECT storage_key FROM shot_images si WHERE si.id = s.selected_image_id), "
    "(SELECT COUNT(*) FROM shot_images si WHERE si.shot_id = s.id) FROM shots s WHERE s.project_id = ?";
// Only styles that exist come back, so a shot whose style_id names no style finds nothing here.
constexpr const char* kProjectStyles =
    "SELECT id, name FROM styles WHERE id IN (SELECT style_id FROM shots WHERE project_id = ?)";

// A NULL column becomes nullopt rather than a string, so a missing key stays distinct from a
// present one.
std::optional<std::string> opt_text(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return column.getString();
}

// Every derived value of a project's views, read inside the list's read transaction.
struct ProjectLookups {
  std::unordered_map<std::string, std::vector<models::CharacterSummary>> characters;  // by shot, name order
  // Keyed by character id; nullopt when the character has no image at all.
  std::unordered_map<std::string, std::optional<std::string>> character_keys;
  std::unordered_map<std::string, std::optional<std::string>> selected_keys;          // by shot
  std::unordered_map<std::string, std::int64_t> image_counts;                         // by shot
  std::unordered_map<std::string, std::string> style_names;                           // by style

  // Throws on a database error.
  void read(SQLite::Database& db, const std::string& project_id) {
    SQLite::Statement characters_q(db, kProjectCharacters);
    characters_q.bind(1, project_id);
    while (characters_q.executeStep())
      characters[characters_q.getColumn(0).getString()].push_back(
          {.id = characters_q.getColumn(1).getString(), .name = characters_q.getColumn(2).getString()});

    // With no characters in any shot, no view would look up a key, so the key query is skipped.
    if (!characters.empty()) {
      SQLite::Statement keys_q(db, kProjectCharacterKeys);
      keys_q.bind(1, project_id);
      while (keys_q.executeStep())
        character_keys.emplace(keys_q.getColumn(0).getString(), opt_text(keys_q.getColumn(1)));
    }

    SQLite::Statement images_q(db, kProjectImages);
    images_q.bind(1, project_id);
    while (images_q.executeStep()) {
      std::string shot_id = images_q.getColumn(0).getString();
      // The shot id is copied here and only moved on the next line, so this order must stay.
      selected_keys.emplace(shot_id, opt_text(images_q.getColumn(1)));
      image_counts.emplace(std::move(shot_id), images_q.getColumn(2).getInt64());
    }

    SQLite::Statement styles_q(db, kProjectStyles);
    styles_q.bind(1, project_id);
    while (styles_q.executeStep()) style_names.emplace(styles_q.getColumn(0).getString(), styles_q.getColumn(1).getString());
  }

  // Hands each shot's characters over: a list has every shot once.
  models::ShotView view(const models::Shot& shot) {
    models::ShotView view = models::shot_view_of(shot);
    if (auto found = characters.find(shot.id); found != characters.end()) view.characters = std::move(found->second);
    view.character_ids.reserve(view.characters.size());
    for (auto& character : view.characters) {
      view.character_ids.push_back(character.id);
      // A character missing from character_keys is left with the key shot_view_of gave it.
      if (auto key = character_keys.find(character.id); key != character_keys.end())
        character.primary_image_storage_key = key->second;
    }
    // The key is looked up only when the shot names a selected image, as ShotViews::view does.
    if (shot.selected_image_id) {
      if (auto key = selected_keys.find(shot.id); key != selected_keys.end()) view.selected_image_storage_key = key->second;
    }
    if (auto n = image_counts.find(shot.id); n != image_counts.end()) view.image_count = n->second;
    if (shot.style_id) {
      auto name = style_names.find(*shot.style_id);
      // A style id with no style row gives an empty name rather than leaving style_name unset,
      // matching ShotViews::view.
      view.style_name = name == style_names.end() ? std::string() : name->second;
    }
    return view;
  }
};

// Runs a statement prepared earlier with one text bound, and hands the first row (if any) to `read`.
template <class F>
void first_row(SQLite::Statement& q, const std::string& value, F&& read) {
  // Resetting before binding clears any unfinished earlier run of the shared statement. Resetting
  // afterwards leaves it idle, so it keeps no read open between calls.
  q.reset();
  q.bind(1, value);
  if (q.executeStep()) read(q);
  q.reset();
}

}  // namespace

// ---- load_shot, ensure_project_exists --------------------------------------------------------

Result<models::Shot> load_shot(SQLite::Database& db, std::string_view shot_id) {
  std::optional<models::Shot> found;
  try {
    SQLite::Statement q(db, kLoadShot);
    q.bind(1, std::string(shot_id));
    if (q.executeStep()) found = models::read_shot(q);
  } catch (const std::exception& e) {
    return fail(db_failure("查询分镜失败", e.what()));
  }
  // A database error is reported before this point, so NotFound means the query ran and found no
  // row.
  if (!found) return fail("分镜不存在", ErrorCode::NotFound);
  return std::move(*found);
}

// The connection is leased for this call only; a lease failure is reported with the same text as a
// query failure.
Result<models::Shot> load_shot(DbPool& pool, std::string_view shot_id) {
  auto lease = pool.acquire();
  if (!lease) return fail(db_failure("查询分镜失败", lease.error().message));
  return load_shot(lease->db(), shot_id);
}

Result<void> ensure_project_exists(SQLite::Database& db, std::string_view project_id) {
  bool found = false;
  try {
    SQLite::Statement q(db, kProjectExists);
    q.bind(1, std::string(project_id));
    // The project exists exactly when the query gives any row.
    found = q.executeStep();
  } catch (const std::exception& e) {
    return fail(db_failure("查询项目失败", e.what()));
  }
  if (!found) return fail("项目不存在", ErrorCode::NotFound);
  return {};
}

Result<void> ensure_project_exists(DbPool& pool, std::string_view project_id) {
  auto lease = pool.acquire();
  if (!lease) return fail(db_failure("查询项目失败", lease.error().message));
  return ensure_project_exists(lease->db(), project_id);
}

// ---- views ------------------------------------------------------------------------------------

struct ShotViews::Statements {
  explicit Statements(SQLite::Database& db) : db(db) {}

  // Prepares the statement on first use and keeps it in its slot, so a builder prepares each kind
  // at most once however many shots it views.
  SQLite::Statement& get(std::optional<SQLite::Statement>& slot, const char* sql) {
    if (!slot) slot.emplace(db, sql);
    return *slot;
  }

  // The connection must outlive the builder, because every prepared statement is tied to it.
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

ShotViews::ShotViews(SQLite::Database& db) : statements_(std::make_unique<Statements>(db)) {}
ShotViews::~ShotViews() = default;

Result<models::ShotView> ShotViews::view(const models::Shot& shot) {
  Statements& s = *statements_;
  models::ShotView view = models::shot_view_of(shot);
  try {
    auto& characters = s.get(s.characters, kShotCharacters);
    // Resetting first matters when an earlier call threw mid-iteration and left this statement
    // unfinished.
    characters.reset();
    characters.bind(1, shot.id);
    while (characters.executeStep())
      view.characters.push_back({.id = characters.getColumn(0).getString(), .name = characters.getColumn(1).getString()});
    characters.reset();

    for (auto& character : view.characters) {
      view.character_ids.push_back(character.id);
      auto cached = s.character_keys.find(character.id);
      // A miss runs kCharacterKey once and caches the result, nullopt included, so a character
      // without images is not queried again.
      if (cached == s.character_keys.end()) {
        std::optional<std::string> key;
        first_row(s.get(s.character_key, kCharacterKey), character.id,
                  [&](SQLite::Statement& q) { key = q.getColumn(0).getString(); });
        cached = s.character_keys.emplace(character.id, std::move(key)).first;
      }
      character.primary_image_storage_key = cached->second;
    }

    if (shot.selected_image_id) {
      // If the id names no image row, the key stays as shot_view_of left it.
      first_row(s.get(s.image_key, kImageKey), *shot.selected_image_id,
                [&](SQLite::Statement& q) { view.selected_image_storage_key = q.getColumn(0).getString(); });
    }

    // COUNT always yields one row, so image_count is always set, 0 for a shot with no images.
    first_row(s.get(s.image_count, kImageCount), shot.id,
              [&](SQLite::Statement& q) { view.image_count = q.getColumn(0).getInt64(); });

    if (shot.style_id) {
      auto cached = s.style_names.find(*shot.style_id);
      if (cached == s.style_names.end()) {
        std::string name;  // a style id that names no style: present and empty
        first_row(s.get(s.style_name, kStyleName), *shot.style_id,
                  [&](SQLite::Statement& q) { name = q.getColumn(0).getString(); });
        cached = s.style_names.emplace(*shot.style_id, std::move(name)).first;
      }
      view.style_name = cached->second;
    }
  } catch (const std::exception& e) {
    // Any statement failure throws away the partly built view.
    return fail(db_failure(kViewFailed, e.what()));
  }
  return view;
}

Result<models::ShotView> load_shot_view(SQLite::Database& db, const models::Shot& shot) {
  // A fresh builder per call, so nothing is cached between calls.
  ShotViews views(db);
  return views.view(shot);
}

Result<models::ShotView> load_shot_view(DbPool& pool, const models::Shot& shot) {
  auto lease = pool.acquire();
  if (!lease) return fail(db_failure(kViewFailed, lease.error().message));
  return load_shot_view(lease->db(), shot);
}

Result<std::vector<models::ShotView>> list_shot_views(SQLite::Database& db, std::string_view project_id) {
  // One read transaction for the whole list (unless the caller already holds one): every view sees
  // the same state, and the file is locked once instead of once per statement.
  std::optional<SQLite::Transaction> snapshot;
  // sqlite3_get_autocommit is nonzero only outside a transaction. Inside the caller's transaction
  // the list joins it, because SQLite refuses to begin a transaction within a transaction.
  if (sqlite3_get_autocommit(db.getHandle()) != 0) {
    try {
      snapshot.emplace(db);
    } catch (const std::exception& e) {
      return fail(db_failure("查询分镜列表失败", e.what()));
    }
  }
  // An unknown project is NotFound rather than an empty list; an early return here or below rolls
  // the snapshot back as it leaves scope.
  TRY(ensure_project_exists(db, project_id));
  std::vector<models::Shot> shots;
  try {
    SQLite::Statement q(db, kProjectShots);
    q.bind(1, std::string(project_id));
    while (q.executeStep()) shots.push_back(models::read_shot(q));
  } catch (const std::exception& e) {
    return fail(db_failure("查询分镜列表失败", e.what()));
  }
  // The views take the same values load_shot_view gives, read for all shots at once.
  ProjectLookups lookups;
  try {
    lookups.read(db, std::string(project_id));
  } catch (const std::exception& e) {
    return fail(db_failure(kViewFailed, e.what()));
  }
  std::vector<models::ShotView> views;
  views.reserve(shots.size());
  // Each view moves its shot's characters out of the lookups; this holds because kProjectShots
  // lists each shot once.
  for (const auto& shot : shots) views.push_back(lookups.view(shot));
  if (snapshot) {
    try {
      snapshot->commit();
    } catch (const std::exception&) {
      // Only reads happened; ending the transaction cannot lose anything.
    }
  }
  return views;
}

Result<std::vector<models::ShotView>> list_shot_views(DbPool& pool, std::string_view project_id) {
  auto lease = pool.acquire();
  // A lease failure is reported with the project query text, the same one ensure_project_exists
  // uses.
  if (!lease) return fail(db_failure("查询项目失败", lease.error().message));
  return list_shot_views(lease->db(), project_id);
}

}  // namespace drawlark
