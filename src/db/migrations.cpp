/*
 * Applies the embedded schema scripts in version order inside one BEGIN IMMEDIATE transaction,
 * recording each in the ledger table with its SHA-384 digest. Each pass stops first on a ledger
 * row with success 0, then on a recorded version this program has no script for, then on a script
 * whose stored digest differs; scripts not yet recorded are run and recorded. When the mismatch is
 * version 12 or 13 and the database matches the early text exactly, a repair rewrites that schema
 * and its stored digest and the pass runs again. Any failure rolls the whole transaction back.
 */
#include "db/migrations.h"

#include <chrono>
#include <optional>
#include <vector>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include "db/pool.h"

namespace drawlark {

namespace {

// Both the digest and the table text SQLite keeps are compared with this exact text, so one
// changed byte here stops the repair from recognising a database.
constexpr std::string_view kEarly12 =
    "CREATE TABLE storyboard_settlements (\n"
    "    request_id TEXT PRIMARY KEY,\n"
    "    committed INTEGER NOT NULL DEFAULT 0\n"
    ");\n";

constexpr std::string_view kEarly13 =
    "ALTER TABLE characters ADD COLUMN kind TEXT NOT NULL DEFAULT 'person'\n"
    "    CHECK (kind IN ('person', 'product'));\n"
    "ALTER TABLE characters ADD COLUMN product_size TEXT;\n"
    "\n"
    "CREATE TABLE product_source_images (\n"
    "    character_id TEXT NOT NULL REFERENCES characters(id) ON DELETE CASCADE,\n"
    "    position INTEGER NOT NULL,\n"
    "    data_url TEXT NOT NULL,\n"
    "    PRIMARY KEY (character_id, position)\n"
    ");\n";

// The CREATE text SQLite keeps for an early table: the early text (for 13, what follows its first
// empty line) without the ";" and line feeds at its end.
std::string expected_early_table(std::string_view early, bool after_blank_line) {
  std::string_view text = early;
  // For kEarly13 the part after the blank line is the product_source_images CREATE; the ALTERs
  // before it change the characters table and are checked separately.
  if (after_blank_line) {
    auto at = text.find("\n\n");
    text = text.substr(at + 2);
  }
  while (!text.empty() && (text.back() == ';' || text.back() == '\n')) text.remove_suffix(1);
  return std::string(text);
}

struct MigrationFailure {
  std::string text;
  std::optional<std::int64_t> mismatch;  // the version whose stored digest differs
};

std::vector<std::uint8_t> blob_of(const SQLite::Column& c) {
  const auto* p = static_cast<const std::uint8_t*>(c.getBlob());
  // The length comes from getBytes, since a digest may contain zero bytes.
  return std::vector<std::uint8_t>(p, p + c.getBytes());
}

bool same_digest(const std::vector<std::uint8_t>& stored, const Sha384& digest) {
  // A stored checksum of any length other than 48 never matches, and std::equal is only reached
  // when the lengths are equal.
  return stored.size() == digest.size() && std::equal(stored.begin(), stored.end(), digest.begin());
}

const EmbeddedMigration* find_embedded(std::int64_t version) {
  // Linear scan; nullptr when no embedded script has this version.
  for (const auto& m : embedded_migrations())
    if (m.version == version) return &m;
  return nullptr;
}

// One pass over the scripts. Throws SQLite errors; returns a failure for ledger problems.
std::optional<MigrationFailure> migration_pass(SQLite::Database& db) {
  // Creating the ledger when it is absent lets a new database take the same path as an existing
  // one.
  db.exec(migration_ledger_ddl());
  {
    SQLite::Statement dirty(db,
                            fmt::format("SELECT version FROM {} WHERE success = 0 ORDER BY version", kMigrationLedger));
    // Rows written by this pass always have success 1, so a 0 here stops everything before any
    // script runs.
    if (dirty.executeStep())
      return MigrationFailure{
          fmt::format("migration {} was left partially applied; the database is dirty", dirty.getColumn(0).getInt64())};
  }
  std::vector<std::pair<std::int64_t, std::vector<std::uint8_t>>> applied;
  {
    SQLite::Statement rows(db, fmt::format("SELECT version, checksum FROM {} ORDER BY version", kMigrationLedger));
    while (rows.executeStep()) applied.emplace_back(rows.getColumn(0).getInt64(), blob_of(rows.getColumn(1)));
  }
  for (const auto& [version, checksum] : applied) {
    // Checked for every recorded version before any script runs, so nothing is applied to a
    // database that already has a script this program lacks.
    if (!find_embedded(version))
      return MigrationFailure{fmt::format("migration {} was applied but is unknown to this program", version)};
  }
  for (const auto& m : embedded_migrations()) {
    const Sha384 digest = sha384(m.sql);
    // applied is read once before the loop; that is enough because each embedded version is
    // visited only once per pass.
    auto it = std::find_if(applied.begin(), applied.end(), [&](const auto& a) { return a.first == m.version; });
    if (it != applied.end()) {
      if (!same_digest(it->second, digest))
        return MigrationFailure{fmt::format("migration {} was applied with a different text", m.version), m.version};
      continue;
    }
    const auto started = std::chrono::steady_clock::now();
    // The script runs before its ledger row is written; if it throws, the exception leaves the
    // pass and migrate_database rolls back, so this path leaves no row behind.
    db.exec(std::string(m.sql));
    db.exec("SAVEPOINT migration_ledger");
    // execution_time starts as -1 and is set once the insert is released, so the time stored
    // covers the script and its ledger insert.
    SQLite::Statement insert(db, fmt::format("INSERT INTO {} (version, description, success, checksum, execution_time) "
                                             "VALUES (?, ?, 1, ?, -1)",
                                             kMigrationLedger));
    insert.bind(1, static_cast<std::int64_t>(m.version));
    insert.bind(2, std::string(m.description));
    insert.bind(3, digest.data(), static_cast<int>(digest.size()));
    insert.exec();
    db.exec("RELEASE migration_ledger");
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
    SQLite::Statement timing(db, fmt::format("UPDATE {} SET execution_time = ? WHERE version = ?", kMigrationLedger));
    timing.bind(1, static_cast<std::int64_t>(elapsed.count()));
    timing.bind(2, static_cast<std::int64_t>(m.version));
    timing.exec();
  }
  return std::nullopt;
}

void set_checksum(SQLite::Database& db, std::int64_t version) {
  // Precondition: an embedded script with this version exists; it is only called with 12 or 13.
  // The next pass then sees the version as matching.
  const Sha384 digest = sha384(find_embedded(version)->sql);
  SQLite::Statement update(db, fmt::format("UPDATE {} SET checksum = ? WHERE version = ?", kMigrationLedger));
  update.bind(1, digest.data(), static_cast<int>(digest.size()));
  update.bind(2, static_cast<std::int64_t>(version));
  update.exec();
}

std::optional<std::string> column_text(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getString();
}

// Rebuilds the early settlements table with its created_at column, keeping every row.
bool repair_script_12(SQLite::Database& db) {
  // A row comes back only when version 12 is recorded as successful; the subquery yields NULL when
  // the table is missing.
  SQLite::Statement q(db,
                      fmt::format("SELECT m.checksum, (SELECT sql FROM sqlite_schema WHERE type = 'table' AND "
                                  "name = 'storyboard_settlements') FROM {} m WHERE m.version = 12 AND m.success = 1",
                                  kMigrationLedger));
  if (!q.executeStep()) return false;
  // The ledger digest and the stored table text must both match the early script, else the repair
  // declines and the mismatch is reported as a failure.
  if (!same_digest(blob_of(q.getColumn(0)), sha384(kEarly12))) return false;
  auto table = column_text(q.getColumn(1));
  if (!table || *table != expected_early_table(kEarly12, false)) return false;
  // q is reset before the schema changes, so no statement is still stepping over the table that is
  // renamed and dropped.
  q.reset();
  // Rename, create from the current script 12, copy the two early columns, drop the old table; any
  // other column of the current table takes its default in the copied rows.
  db.exec("ALTER TABLE storyboard_settlements RENAME TO storyboard_settlements_v12_early");
  db.exec(std::string(find_embedded(12)->sql));
  db.exec(
      "INSERT INTO storyboard_settlements (request_id, committed) "
      "SELECT request_id, committed FROM storyboard_settlements_v12_early");
  db.exec("DROP TABLE storyboard_settlements_v12_early");
  set_checksum(db, 12);
  return true;
}

// Adds the two product columns the early script 13 lacked.
bool repair_script_13(SQLite::Database& db) {
  SQLite::Statement q(
      db, fmt::format("SELECT m.checksum, "
                      "(SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = 'product_source_images'), "
                      "(SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = 'characters') "
                      "FROM {} m WHERE m.version = 13 AND m.success = 1",
                      kMigrationLedger));
  if (!q.executeStep()) return false;
  if (!same_digest(blob_of(q.getColumn(0)), sha384(kEarly13))) return false;
  auto sources = column_text(q.getColumn(1));
  if (!sources || *sources != expected_early_table(kEarly13, true)) return false;
  auto characters = column_text(q.getColumn(2));
  // The CHECK clause the early ALTER added must appear in the characters CREATE text.
  if (!characters || characters->find("CHECK (kind IN ('person', 'product'))") == std::string::npos) return false;
  q.reset();

  struct Column {
    std::string name, type;
    bool not_null;
    std::optional<std::string> default_value;
    // The defaulted == compares all four fields, so found must equal early in order and in every
    // field.
    bool operator==(const Column&) const = default;
  };
  std::vector<Column> found;
  // The two columns the repair adds are listed too: if either already exists, found has more than
  // two entries and the repair declines.
  SQLite::Statement info(db,
                         "SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info('characters') "
                         "WHERE name IN ('kind', 'product_size', 'product_restore_active', 'product_generation_id') "
                         "ORDER BY cid");
  while (info.executeStep())
    found.push_back({info.getColumn(0).getString(), info.getColumn(1).getString(), info.getColumn(2).getInt() != 0,
                     column_text(info.getColumn(3))});
  // dflt_value is the default's SQL text, so 'person' keeps its quotes and a column without a
  // default reads as NULL.
  const std::vector<Column> early = {{"kind", "TEXT", true, "'person'"}, {"product_size", "TEXT", false, std::nullopt}};
  if (found != early) return false;
  // Existing rows take 0 and NULL in the two new columns.
  db.exec(
      "ALTER TABLE characters ADD COLUMN product_restore_active INTEGER NOT NULL DEFAULT 0;"
      "ALTER TABLE characters ADD COLUMN product_generation_id TEXT;");
  set_checksum(db, 13);
  return true;
}

}  // namespace

std::string migration_ledger_ddl() {
  // installed_on defaults to the UTC time with fractional seconds in ISO-8601 form.
  return fmt::format(
      "CREATE TABLE IF NOT EXISTS {} ("
      "version INTEGER PRIMARY KEY, "
      "description TEXT NOT NULL, "
      "installed_on TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')), "
      "success INTEGER NOT NULL, "
      "checksum BLOB NOT NULL, "
      "execution_time INTEGER NOT NULL)",
      kMigrationLedger);
}

std::string_view early_script_12() { return kEarly12; }
std::string_view early_script_13() { return kEarly13; }

Sha384 sha384(std::string_view text) {
  Sha384 out{};
  unsigned int len = 0;
  // len receives the digest length, 48 for SHA-384, the size of Sha384.
  EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_sha384(), nullptr);
  return out;
}

Result<void> migrate_database(DbPool& pool) {
  auto lease = pool.acquire();
  if (!lease) return fail(AppError::internal(lease.error().message));
  SQLite::Database& db = lease->db();
  try {
    // Taking the write lock before any pass reads the ledger keeps another connection from seeing
    // the same script as missing and running it too.
    db.exec("BEGIN IMMEDIATE");
  } catch (const std::exception& e) {
    return fail(AppError::internal(fmt::format("could not take the write lock: {}", e.what())));
  }
  std::string failure;
  try {
    bool repaired_12 = false, repaired_13 = false;
    // Each repair runs at most once; e.g. a database from the early releases: pass one stops at 12
    // and repairs it, pass two stops at 13 and repairs it, pass three completes, so three passes
    // at most.
    for (;;) {
      auto stopped = migration_pass(db);
      if (!stopped) {
        db.exec("COMMIT");
        return {};
      }
      if (stopped->mismatch == 12 && !repaired_12 && repair_script_12(db)) {
        repaired_12 = true;
        continue;
      }
      if (stopped->mismatch == 13 && !repaired_13 && repair_script_13(db)) {
        repaired_13 = true;
        continue;
      }
      // A mismatch with no repair, a declined repair or a second mismatch on a repaired version
      // ends the loop with the ledger's text.
      failure = stopped->text;
      break;
    }
  } catch (const std::exception& e) {
    // SQLite errors from a pass or a repair land here and are rolled back like ledger failures.
    failure = e.what();
  }
  try {
    // A failed rollback is only logged; the failure returned is still the one that stopped the
    // migration.
    db.exec("ROLLBACK");
  } catch (const std::exception& e) {
    spdlog::error("rolling back a failed migration failed: {}", e.what());
  }
  return fail(AppError::internal(failure));
}

}  // namespace drawlark
