// The schema scripts and the runner, on real database files made in the states older programs
// left them in.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "db/migrations.h"
#include "db/pool.h"
#include "support/core_fixture.h"

namespace drawlark {
namespace {

namespace fs = std::filesystem;

// Writes each byte as two lowercase hex digits, so a SHA-384 digest becomes the 96-character form
// used in the pinned table; lowercase matters because the ledger check further down lowercases
// SQLite's hex() output before comparing with this.
std::string hex(const Sha384& d) {
  std::string out;
  for (auto b : d) out += fmt::format("{:02x}", b);
  return out;
}

// Pins each embedded script by version, description and digest, plus the byte lengths of the two
// early texts, so any edit to a shipped script fails here before it can reach a database that
// stored the old digest.
TEST(MigrationScripts, TextsAreFrozen) {
  // A released script never changes: databases store its digest and refuse to open otherwise.
  const char* pinned[] = {
      "0aac5d2b2a96d03d64f17ef71ed4f9e1c801d66f09d40d1771feb28c3ed799a1087d20c53bd5e0d9e9d64ea4f8ac74a8",
      "a00d953bbda214b57ff4616d5794105e777d21bd460793a6f601f30acb19935733dd834bec48d51531e3237678d55381",
      "0b97d475228d75a8e687266eeb6e79d7c2cf5510afd9b146203e6e97a04507b1936e898deb17fe0bb398ec8c37e6124b",
      "e52d2ce5bf1b5d3699c27f042661293201b50a7a9e9a69080793208dc573643e76d5763f539a950e25a01c242bc46860",
      "bd6e30937982bf6e4a7e1569d8f906daa35386c0ca0edb534dd1fbc037d553f0f4d65105f65edb18dfa668968c42e7f6",
      "089ea609ba34fac9b8d5644de393f605fa4f3b20721e404703e2284d9efdbe516d53c31abe6530a50ec2bd7eea536bc8",
      "789c147ca6a10452acea198400b4a240d355cda63dd811635521cca6d5dc55b411e1c37dae5f24f741c08265f84be5f6",
      "4f8a78c730a58ec8e6072ad0f3b315286905ef17c3e994c5d2627962420404bc77b93f28e3f1c274fcb456199b005cde",
      "77deeacc6c7057c0ddc5a800ef1a6b01eaef941936bbac2ad7ceafe56739d758eb1b2c0f409d28ebec0125f4b7eb72b3",
      "d195d8074fa7728bd27334714d5399509e4195bab2e302c8107c72381763e5f12b8a4d5e45f9883b6716fc3aa33fcfef",
      "505e53ba933fe8bf80ae9a9a562523e91eb0b37d731d3983c5e13959d651d66b1b80c250d5ad9ce75151b8541a92a5ab",
      "bec0943fec1131a9dce9bd73797da8534b3325d25d8f76ea4d28d26b21dfe1a0cb6de82096638a4032fa0520499bc564",
      "cf1e4f61255198d0cda6388048b44c2bd013df2595b4f866415b84d339cd4e1e225ec5636b0699358b0d847fb6c05b0f",
      "66bb12269b9ba75ce888e5d116189f4cc511a7135fc2a6e39a4fe1befb7dee9e0652e24437007c4afebe4d783f6041ff",
      "7c44120132525e56fac8d6503d40bb0b2e54a6af92fcfd93bb26111254e420e41997dd7535a7b443ae9a38dea0778c6c",
      "ae6f9712054d0ab0c5ca08fcc50e85128b78e969554c9c74f08e901a17277bffa14b913a0ef4011996d1b631e630b221",
      "73fd13506479f9d2516cefa3de88d4d5cf295b79c3067db09ff6f7da0f452720764a0b745c222e2b69819465c9b9774c",
      "92af3dbc255ca593816a0da76017b9279668989d4e5e36c8d9c11a23e70e37a839f93e50b9a3eb4a9a486db375c74c49",
  };
  // Entry i is the description of version i + 1, in the same order as the pinned digests.
  const char* descriptions[] = {"init",
                                "video",
                                "shot timeline",
                                "tts per project",
                                "video segments",
                                "shot act columns",
                                "project cover",
                                "normalize timestamps",
                                "style status",
                                "character status",
                                "voice bindings",
                                "storyboard settlement",
                                "product references",
                                "character clothing sources",
                                "video replacement projects",
                                "image projects",
                                "pending files",
                                "replacement clip column"};
  auto all = embedded_migrations();
  // Adding a script means growing this count, both arrays and the 18-row and 17-table counts in
  // the runner tests together.
  ASSERT_EQ(all.size(), 18u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Versions must run 1, 2, 3… without gaps: other tests reach a script by position, as
    // embedded_migrations()[v - 1].
    EXPECT_EQ(all[i].version, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(all[i].description, descriptions[i]);
    EXPECT_EQ(hex(sha384(all[i].sql)), pinned[i]) << "migration " << all[i].version << " changed";
  }
  // The early texts are only run by the repair test below; their lengths pin them the way the
  // digests pin the current scripts.
  EXPECT_EQ(early_script_12().size(), 115u);
  EXPECT_EQ(early_script_13().size(), 383u);
}

// A database file in a chosen state, written the way an older program left it.
class Fixture {
 public:
  // Holds only the path: every helper opens its own connection and closes it on return, so state
  // carries between calls only through the file.
  explicit Fixture(const fs::path& path) : path_(path) {}

  // Creates the file when missing. Foreign keys are switched on for each connection because SQLite
  // keeps that setting per connection; the ON DELETE checks in the schema test depend on it.
  SQLite::Database open() {
    SQLite::Database db(path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("PRAGMA foreign_keys = ON");
    return db;
  }

  // Applies scripts up to `last` (texts may be replaced) and records them in the ledger.
  void apply(std::int64_t last, std::string_view text12 = {}, std::string_view text13 = {}) {
    // The ledger table is made first so that record() has somewhere to write each applied script.
    auto db = open();
    db.exec(migration_ledger_ddl());
    for (const auto& m : embedded_migrations()) {
      // The embedded list is ascending (checked above), so stopping at the first version past
      // `last` runs exactly 1..last; apply(7) runs versions 1 to 7.
      if (m.version > last) break;
      std::string_view text = m.sql;
      // An empty view means "use the embedded text"; a replacement text is run in its place for
      // that version alone.
      if (m.version == 12 && !text12.empty()) text = text12;
      if (m.version == 13 && !text13.empty()) text = text13;
      db.exec(std::string(text));
      // The digest is taken from the text actually run, so a file built with the early texts
      // carries early digests, as the older release stored them, while the description stays the
      // embedded one.
      record(db, m.version, std::string(m.description), sha384(text), true);
    }
  }

  // Static so the refusal cases can write ledger rows by hand, including failed rows and versions
  // the program does not ship; execution_time is always 1.
  static void record(SQLite::Database& db, std::int64_t version, const std::string& description, const Sha384& digest,
                     bool success) {
    SQLite::Statement q(db, fmt::format("INSERT INTO {} (version, description, success, checksum, execution_time) "
                                        "VALUES (?, ?, ?, ?, 1)",
                                        kMigrationLedger));
    q.bind(1, static_cast<std::int64_t>(version));
    q.bind(2, description);
    q.bind(3, success ? 1 : 0);
    // The checksum is stored as a blob of the raw digest bytes; snapshot() and the repair test
    // read it back through hex().
    q.bind(4, digest.data(), static_cast<int>(digest.size()));
    q.exec();
  }

  // Goes through the program's own pool rather than open(), so the runner works with the
  // connections it normally gets; the pool is a local and goes away when this returns.
  Result<void> migrate() {
    auto pool = DbPool::open(path_);
    return migrate_database(*pool);
  }

  // Everything that describes the schema and the ledger, for before/after comparisons.
  std::string snapshot() {
    // Covers schema text and ledger rows only, not the rows of other tables; equal snapshots mean
    // no object definition and no ledger entry changed.
    auto db = open();
    std::string out;
    // Ordering by type and name keeps the string the same from run to run, so two snapshots can be
    // compared as text.
    SQLite::Statement s(db, "SELECT type, name, sql FROM sqlite_schema ORDER BY type, name");
    while (s.executeStep())
      out += s.getColumn(0).getString() + "|" + s.getColumn(1).getString() + "|" + s.getColumn(2).getString() + "\n";
    // A file that has not been migrated may have no ledger yet; the check lets snapshot() run on
    // it.
    if (db.tableExists(std::string(kMigrationLedger))) {
      SQLite::Statement l(
          db, fmt::format("SELECT version, hex(checksum), success FROM {} ORDER BY version", kMigrationLedger));
      while (l.executeStep())
        out += l.getColumn(0).getString() + ":" + l.getColumn(1).getString() + ":" + l.getColumn(2).getString() + "\n";
    }
    return out;
  }

  // Columns of every table, as the program sees them.
  std::string columns() {
    auto db = open();
    std::string out;
    SQLite::Statement t(
        db, "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
    std::vector<std::string> tables;
    while (t.executeStep()) tables.push_back(t.getColumn(0).getString());
    for (const auto& table : tables) {
      SQLite::Statement c(db,
                          "SELECT name, type, \"notnull\", coalesce(dflt_value, '-'), pk FROM pragma_table_info(?)");
      c.bind(1, table);
      while (c.executeStep())
        out += fmt::format("{}.{} {} {} {} {}\n", table, c.getColumn(0).getString(), c.getColumn(1).getString(),
                           c.getColumn(2).getInt(), c.getColumn(3).getString(), c.getColumn(4).getInt());
    }
    return out;
  }

  // Returns the first column of the first row as a 64-bit number; callers pass count(*) queries.
  std::int64_t count(const std::string& sql) {
    auto db = open();
    return db.execAndGet(sql).getInt64();
  }

 private:
  fs::path path_;
};

// A file that does not exist yet gets all 18 scripts recorded as successful and 17 tables besides
// the ledger; a second run must leave schema and ledger exactly as they were.
TEST(MigrationRunner, NewFileGetsEveryScript) {
  testing::TempDir dir;
  Fixture f(dir.path() / "vexa.db");
  ASSERT_FALSE(fs::exists(dir.path() / "vexa.db"));
  ASSERT_TRUE(f.migrate());
  EXPECT_EQ(f.count(fmt::format("SELECT count(*) FROM {} WHERE success = 1", kMigrationLedger)), 18);
  EXPECT_EQ(
      f.count("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND name <> '" +
              std::string(kMigrationLedger) + "'"),
      17);
  // A second run only checks digests.
  auto before = f.snapshot();
  ASSERT_TRUE(f.migrate());
  EXPECT_EQ(f.snapshot(), before);
}

// For each starting point the file is built by hand up to that version, then the runner applies
// the rest; applied = 11 leaves 12 to 18 to the runner, and every path must end with the fresh
// file's columns and 18 ledger rows.
TEST(MigrationRunner, UpgradePathsReachTheSameSchema) {
  testing::TempDir dir;
  Fixture fresh(dir.path() / "fresh.db");
  ASSERT_TRUE(fresh.migrate());
  const std::string expected = fresh.columns();

  for (std::int64_t applied : {1, 7, 11, 15, 17}) {
    Fixture f(dir.path() / fmt::format("at-{}.db", applied));
    f.apply(applied);
    auto migrated = f.migrate();
    // gtest evaluates the streamed message only when the assertion fails, so error() is read only
    // on a failed result.
    ASSERT_TRUE(migrated) << applied << ": " << migrated.error().message;
    EXPECT_EQ(f.columns(), expected) << "from version " << applied;
    EXPECT_EQ(f.count(fmt::format("SELECT count(*) FROM {}", kMigrationLedger)), 18);
  }
}

// Rows are written after version 7, before the timestamp script. Expected results: a
// space-separated date and time becomes the T-separated form with a trailing Z, a value already in
// ISO form with milliseconds is kept, and a time with an unpadded hour is left untouched.
TEST(MigrationRunner, OldTimestampsAreNormalised) {
  testing::TempDir dir;
  Fixture f(dir.path() / "vexa.db");
  f.apply(7);
  {
    auto db = f.open();
    db.exec(
        "INSERT INTO projects (id, name, created_at, updated_at) VALUES ('p1', 'a', '2024-01-02 03:04:05', '2024-01-02 "
        "03:04:05')");
    db.exec(
        "INSERT INTO projects (id, name, created_at, updated_at) VALUES ('p2', 'b', '2024-01-02T03:04:05.123Z', "
        "'2024-01-02 3:04:05')");
    db.exec("INSERT INTO shots (id, project_id, \"index\", updated_at) VALUES ('s1', 'p1', 0, '2023-12-31 23:59:59')");
  }
  ASSERT_TRUE(f.migrate());
  auto db = f.open();
  EXPECT_EQ(db.execAndGet("SELECT created_at || '|' || updated_at FROM projects WHERE id = 'p1'").getString(),
            "2024-01-02T03:04:05Z|2024-01-02T03:04:05Z");
  EXPECT_EQ(db.execAndGet("SELECT created_at || '|' || updated_at FROM projects WHERE id = 'p2'").getString(),
            "2024-01-02T03:04:05.123Z|2024-01-02 3:04:05");
  EXPECT_EQ(db.execAndGet("SELECT updated_at FROM shots WHERE id = 's1'").getString(), "2023-12-31T23:59:59Z");
}

// From version 17 the clip id lives inside the draft JSON; after the last script it must be in
// replacement_clip_id. A draft whose clip has no id, and a project with no draft, both end up
// NULL.
TEST(MigrationRunner, StoredDraftsKeepTheirClipInItsOwnColumn) {
  testing::TempDir dir;
  Fixture f(dir.path() / "vexa.db");
  f.apply(17);
  {
    auto db = f.open();
    db.exec("INSERT INTO projects (id, name, replacement_draft) VALUES ('r1', 'a', '{\"clip\":{\"id\":\"c1\"}}')");
    db.exec("INSERT INTO projects (id, name, replacement_draft) VALUES ('r2', 'b', '{\"clip\":{\"name\":\"x\"}}')");
    db.exec("INSERT INTO projects (id, name) VALUES ('p', 'c')");
  }
  ASSERT_TRUE(f.migrate());
  auto db = f.open();
  // group_concat over the id-ordered rows gives "id=clip" pairs with '-' for NULL, so one string
  // checks all three rows.
  EXPECT_EQ(db.execAndGet("SELECT group_concat(id || '=' || ifnull(replacement_clip_id, '-'), ' ') FROM "
                          "(SELECT * FROM projects ORDER BY id)")
                .getString(),
            "p=- r1=c1 r2=-");
  // The clip stays one draft's own; the index over the draft's text is gone.
  EXPECT_THROW(db.exec("INSERT INTO projects (id, name, replacement_draft, replacement_clip_id) VALUES ('r3', 'd', "
                       "'{}', 'c1')"),
               SQLite::Exception);
  // A second draft reusing clip c1 is rejected by the column's uniqueness, and no schema object
  // mentions json_extract any more.
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM sqlite_schema WHERE sql LIKE '%json_extract%'").getInt(), 0);
}

// Versions 12 and 13 are applied with the early texts and recorded with their digests. The runner
// must reach the fresh schema while keeping the existing rows, then rewrite both ledger digests to
// the current texts.
TEST(MigrationRunner, EarlyReleasesAreRepairedInPlace) {
  testing::TempDir dir;
  Fixture fresh(dir.path() / "fresh.db");
  ASSERT_TRUE(fresh.migrate());

  Fixture f(dir.path() / "early.db");
  f.apply(13, early_script_12(), early_script_13());
  {
    auto db = f.open();
    db.exec("INSERT INTO storyboard_settlements (request_id, committed) VALUES ('r1', 1), ('r2', 0)");
    db.exec("INSERT INTO characters (id, name, appearance, kind) VALUES ('c1', 'n', 'a', 'product')");
  }
  auto migrated = f.migrate();
  ASSERT_TRUE(migrated) << migrated.error().message;
  EXPECT_EQ(f.columns(), fresh.columns());
  auto db = f.open();
  // request_id || committed joins text and number: 'r1' with 1 gives "r11", 'r2' with 0 gives
  // "r20".
  EXPECT_EQ(db.execAndGet("SELECT group_concat(request_id || committed, ',') FROM "
                          "(SELECT * FROM storyboard_settlements ORDER BY request_id)")
                .getString(),
            "r11,r20");
  // Both settlement rows written before the repair must come out with created_at filled in.
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM storyboard_settlements WHERE created_at IS NOT NULL").getInt(), 2);
  EXPECT_EQ(
      db.execAndGet("SELECT kind || product_restore_active || coalesce(product_generation_id, '-') FROM characters")
          .getString(),
      "product0-");
  for (std::int64_t v : {12, 13}) {
    SQLite::Statement q(db, fmt::format("SELECT hex(checksum) FROM {} WHERE version = ?", kMigrationLedger));
    q.bind(1, v);
    ASSERT_TRUE(q.executeStep());
    std::string stored = q.getColumn(0).getString();
    // SQLite's hex() returns uppercase digits; lowering them lets the string be compared with the
    // helper's output.
    for (auto& c : stored) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(stored, hex(sha384(embedded_migrations()[v - 1].sql))) << v;
  }
  // No table of this name may remain once the repair is done.
  EXPECT_FALSE(db.tableExists("storyboard_settlements_v12_early"));
}

// Each case builds a state the runner must refuse. Matching snapshots before and after show the
// refusal wrote nothing to the schema or the ledger.
TEST(MigrationRunner, RefusalsLeaveTheDatabaseUnchanged) {
  struct Case {
    const char* why;
    std::function<void(Fixture&)> make;
  };
  const std::vector<Case> cases = {
      {"a version the program does not know",
       [](Fixture& f) {
         // All 18 known versions, plus a successful row for version 19, which the program does not
         // ship.
         f.apply(18);
         auto db = f.open();
         Fixture::record(db, 19, "future", sha384("x"), true);
       }},
      {"a script left half applied",
       [](Fixture& f) {
         f.apply(5);
         auto db = f.open();
         // Position 5 holds version 6; its row is marked unsuccessful, and its schema changes were
         // never run.
         Fixture::record(db, 6, "shot act columns", sha384(embedded_migrations()[5].sql), false);
       }},
      {"an applied script with another text",
       [](Fixture& f) {
         f.apply(2);
         auto db = f.open();
         // A one-byte checksum can never equal a 48-byte digest, so version 2 no longer matches
         // its script.
         db.exec(fmt::format("UPDATE {} SET checksum = x'00' WHERE version = 2", kMigrationLedger));
       }},
      {"the early script 13 digest on a table that already has all four columns",
       [](Fixture& f) {
         f.apply(12);
         auto db = f.open();
         // Position 12 holds the current text of version 13; running it by hand gives the table
         // its new columns while the ledger claims the early text, a combination the runner must
         // not try to repair.
         db.exec(std::string(embedded_migrations()[12].sql));
         Fixture::record(db, 13, "product references", sha384(early_script_13()), true);
       }},
      {"a failure in the last script rolls back the ones before it",
       [](Fixture& f) {
         f.apply(11);
         auto db = f.open();
         // Taking the name of a table a later script creates makes one of the remaining scripts
         // fail; the unchanged snapshot shows the scripts that ran before it were undone as well.
         db.exec("CREATE TABLE image_project_outputs (x INTEGER)");
       }},
  };
  testing::TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own file, numbered by n, so no state carries from one case to the next.
    Fixture f(dir.path() / fmt::format("case-{}.db", n++));
    c.make(f);
    const std::string before = f.snapshot();
    auto migrated = f.migrate();
    EXPECT_FALSE(migrated) << c.why;
    EXPECT_EQ(f.snapshot(), before) << c.why;
  }
}

// Checks the fresh schema's rules: the default kind and its CHECK, SET NULL when an image or style
// is deleted, cascades from shots and projects, uniqueness of draft clips and outputs, and the
// created_at format.
TEST(Schema, ReferencesChecksAndUniqueness) {
  testing::TempDir dir;
  Fixture f(dir.path() / "vexa.db");
  ASSERT_TRUE(f.migrate());
  auto db = f.open();
  db.exec("INSERT INTO styles (id, name, prompt, preview_storage_key) VALUES ('st', 's', 'p', '')");
  db.exec("INSERT INTO projects (id, name, style_id) VALUES ('p', 'n', 'st')");
  db.exec("INSERT INTO shots (id, project_id, \"index\", style_id) VALUES ('s', 'p', 0, 'st')");
  db.exec("INSERT INTO characters (id, name, appearance, style_id) VALUES ('c', 'n', 'a', 'st')");
  db.exec("INSERT INTO shot_images (id, shot_id, storage_key) VALUES ('i', 's', 'k')");
  db.exec("UPDATE shots SET selected_image_id = 'i' WHERE id = 's'");

  EXPECT_EQ(db.execAndGet("SELECT kind FROM characters").getString(), "person");
  EXPECT_THROW(db.exec("INSERT INTO characters (id, name, appearance, kind) VALUES ('x', 'n', 'a', 'animal')"),
               SQLite::Exception);

  db.exec("DELETE FROM shot_images WHERE id = 'i'");
  // Deleting the selected image clears the shot's reference instead of failing.
  EXPECT_TRUE(db.execAndGet("SELECT selected_image_id FROM shots").isNull());
  db.exec("DELETE FROM styles WHERE id = 'st'");
  EXPECT_TRUE(db.execAndGet("SELECT style_id FROM projects").isNull());
  EXPECT_TRUE(db.execAndGet("SELECT style_id FROM shots").isNull());
  EXPECT_TRUE(db.execAndGet("SELECT style_id FROM characters").isNull());

  // One draft may hold clip c1; a second draft with the same clip is rejected.
  db.exec("INSERT INTO projects (id, name, replacement_draft, replacement_clip_id) VALUES ('r1', 'a', '{}', 'c1')");
  EXPECT_THROW(
      db.exec("INSERT INTO projects (id, name, replacement_draft, replacement_clip_id) VALUES ('r2', 'b', '{}', 'c1')"),
      SQLite::Exception);
  // Projects with no clip both insert, since NULLs do not collide under a UNIQUE constraint.
  db.exec("INSERT INTO projects (id, name) VALUES ('n1', 'a'), ('n2', 'b')");

  db.exec(
      "INSERT INTO image_project_outputs (id, project_id, storage_key, prompt, aspect_ratio) VALUES ('o1', 'p', 'k', "
      "'x', '1:1')");
  // A second output with the same project, storage key, prompt and ratio is rejected.
  EXPECT_THROW(db.exec("INSERT INTO image_project_outputs (id, project_id, storage_key, prompt, aspect_ratio) VALUES "
                       "('o2', 'p', 'k', 'x', '1:1')"),
               SQLite::Exception);
  // 24 characters is the length of a date and time with milliseconds and a trailing Z, e.g.
  // "YYYY-MM-DDTHH:MM:SS.mmmZ".
  EXPECT_EQ(db.execAndGet("SELECT length(created_at) FROM image_project_outputs").getInt(), 24);

  db.exec("INSERT INTO shots (id, project_id, \"index\") VALUES ('s2', 'p', 1)");
  db.exec("INSERT INTO shot_images (id, shot_id, storage_key) VALUES ('i2', 's2', 'k2')");
  db.exec("UPDATE shots SET selected_image_id = 'i2' WHERE id = 's2'");
  // The shot still points at its image, yet deleting it also removes the image.
  db.exec("DELETE FROM shots WHERE id = 's2'");
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM shot_images WHERE id = 'i2'").getInt(), 0);
  db.exec("DELETE FROM projects WHERE id = 'p'");
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM shots").getInt(), 0);
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM image_project_outputs").getInt(), 0);
}

}  // namespace
}  // namespace drawlark
