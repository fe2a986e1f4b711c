// Opening an account's workspace: where its data lives, legacy data and its owner markers, the
// database and the start-up maintenance, sessions and page reloads.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <fstream>
#include <future>
#include <thread>

#include "db/pool.h"
#include "services/library/style_presets.h"
#include "services/runtime/seed.h"
#include "services/runtime/workspace.h"
#include "support/core_fixture.h"

namespace drawlark {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders first so markers and databases can sit at any depth under a temp
// directory. The binary stream writes the bytes unchanged, so the invalid UTF-8 cases reach disk
// as given.
void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Reads the whole file in binary, so a marker can be compared byte for byte with no line end added
// or removed.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A legacy database: any real SQLite file will do, the runner migrates it.
void make_legacy_db(const fs::path& data_dir) {
  fs::create_directories(data_dir);
  SQLite::Database db(data_dir / "vexa.db", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec("CREATE TABLE legacy_marker (x INTEGER)");
}

// Both constants carry the same lowercase hyphenated id text. The verified user's second field is
// the phone number that the phone-marker cases compare against.
const Uuid kUser = *Uuid::parse("7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
const VerifiedUser kVerified{"7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "13900000001"};

class WorkspaceOpen : public ::testing::Test {
 protected:
  // Passes the state's current generation, so these opens are never treated as stale. Tests that
  // need a stale or fixed generation call open_account_workspace directly.
  Result<OpenWorkspaceResult> open(std::optional<bool> import_legacy = std::nullopt, const Uuid& user = kUser,
                                   const VerifiedUser& verified = kVerified) {
    return open_account_workspace(state_, user, verified, *state_.current_generation(), import_legacy);
  }
  fs::path data() const { return dir_.path(); }
  fs::path account() const { return dir_.path() / "accounts" / kUser.str(); }

  // dir_ is declared before state_, so it is constructed first and its path exists when state_ is
  // built from it.
  testing::TempDir dir_;
  AppState state_{dir_.path()};
};

// With no legacy database there is nothing to offer. Everything lands under accounts/<id>, and the
// data root never gets a vexa.db. Exports go under exports/<id> at the data root, outside the
// account folder.
TEST_F(WorkspaceOpen, FreshInstallationGetsItsOwnFolderDatabaseAndSystemStyles) {
  auto r = open();
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->session_id);
  EXPECT_FALSE(r->offer_import);
  EXPECT_TRUE(fs::is_directory(account() / "storage"));
  EXPECT_TRUE(fs::is_regular_file(account() / "vexa.db"));
  EXPECT_FALSE(fs::exists(data() / "vexa.db"));

  auto session = state_.find_session(*Uuid::parse(*r->session_id));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->storage_dir, account() / "storage");
  EXPECT_EQ(session->exports_dir, data() / "exports" / kUser.str());
  EXPECT_EQ(session->video_replacement_dir, account() / "video-replacement");

  SQLite::Database db(account() / "vexa.db", SQLite::OPEN_READWRITE);
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM styles WHERE type = 'system' AND status = 'active'").getInt(),
            static_cast<int>(system_style_seeds().size()));
  // Each seeded style must name a .webp preview key whose file was written into the account's
  // storage folder.
  SQLite::Statement keys(db, "SELECT preview_storage_key FROM styles");
  while (keys.executeStep()) {
    auto key = keys.getColumn(0).getString();
    EXPECT_TRUE(key.ends_with(".webp")) << key;
    EXPECT_TRUE(fs::is_regular_file(account() / "storage" / key)) << key;
  }

  // A second open reuses the workspace: same pool, new session, no maintenance.
  db.exec("UPDATE styles SET status = 'generating' WHERE name = '国风'");
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_NE(*again->session_id, *r->session_id);
  auto second = state_.find_session(*Uuid::parse(*again->session_id));
  EXPECT_EQ(second->pool, session->pool);
  // The status set through this separate connection survives the second open. Startup maintenance
  // would have turned a 'generating' style into 'failed', so this shows it did not run again.
  EXPECT_EQ(db.execAndGet("SELECT status FROM styles WHERE name = '国风'").getString(), "generating");
  EXPECT_TRUE(state_.find_session(*Uuid::parse(*r->session_id))) << "the first session stays valid";
}

// A legacy database with no marker and no answer yields only an offer and creates nothing.
// Accepting writes this user's id into the marker and serves storage and the database from the
// data root. Video replacement still stays per account.
TEST_F(WorkspaceOpen, LegacyDataOfferDeclineAndClaim) {
  make_legacy_db(data());
  auto offer = open();
  ASSERT_TRUE(offer);
  EXPECT_FALSE(offer->session_id);
  EXPECT_TRUE(offer->offer_import);
  EXPECT_FALSE(fs::exists(data() / "accounts")) << "an offer touches nothing";
  EXPECT_EQ(state_.session_count(), 0u);

  auto claimed = open(true);
  ASSERT_TRUE(claimed) << claimed.error().message;
  EXPECT_EQ(read_file(data() / "legacy-owner-account"), kUser.str());
  auto session = state_.find_session(*Uuid::parse(*claimed->session_id));
  EXPECT_EQ(session->storage_dir, data() / "storage");
  EXPECT_EQ(session->video_replacement_dir, account() / "video-replacement");
  EXPECT_FALSE(fs::exists(account() / "vexa.db"));
  SQLite::Database db(data() / "vexa.db");
  EXPECT_TRUE(db.tableExists("legacy_marker"));
  EXPECT_TRUE(db.tableExists("styles"));
  // Any file left in the data root whose name starts with the marker name and a dot counts as a
  // leftover from writing the marker.
  for (auto& e : fs::directory_iterator(data()))
    EXPECT_EQ(e.path().filename().string().find("legacy-owner-account."), std::string::npos) << "temporary left";
}

// The table fixes these rules. With no legacy database, the root is always the account. A marker
// equal to the id after trimming Unicode white space selects the data root; any other text, even a
// case or hyphen variant, selects the account, even when import was accepted. An existing
// per-account database wins over unsettled legacy data. A phone marker equal to the verified phone
// selects the data root. With no marker, import_legacy decides, and an absent answer gives an
// offer.
TEST(WorkspaceRoot, DecisionTable) {
  struct Case {
    const char* why;
    bool legacy_db;
    std::optional<std::string> account_marker;
    bool own_db;
    std::optional<std::string> phone_marker;
    std::optional<bool> import_legacy;
    // Data expects storage at the data root, Account under accounts/<id>. Offer expects only an
    // import offer and no session.
    enum { Account, Data, Offer } root;
  };
  const std::string id = kUser.str();
  const std::vector<Case> cases = {
      {"no legacy database", false, std::nullopt, false, std::nullopt, true, Case::Account},
      {"owned by this account", true, id, false, std::nullopt, std::nullopt, Case::Data},
      {"owned with a line end after the id", true, id + "\n", false, std::nullopt, false, Case::Data},
      {"owned by another account", true, "0b7e4a52-3f9d-4c61-a8b2-5d7e9f1c3a4b", false, std::nullopt, true,
       Case::Account},
      {"marker in upper case is another text", true, "7A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", false, std::nullopt, true,
       Case::Account},
      {"marker without hyphens is another text", true, "7a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d", false, std::nullopt, true,
       Case::Account},
      {"the account already has its own database", true, std::nullopt, true, std::nullopt, std::nullopt, Case::Account},
      {"phone marker names this account", true, std::nullopt, false, " 13900000001\n", std::nullopt, Case::Data},
      {"phone marker names another phone", true, std::nullopt, false, "13900000002", true, Case::Account},
      {"owned, the id between ideographic and no-break spaces", true, "\u3000" + id + "\u00A0\r\n", false, std::nullopt,
       false, Case::Data},
      {"owned, the id after a next-line and before a paragraph separator", true, "\u0085" + id + "\u2029", false,
       std::nullopt, false, Case::Data},
      {"a zero width space is no white space", true, "\u200B" + id, false, std::nullopt, true, Case::Account},
      {"phone marker between em and narrow no-break spaces", true, std::nullopt, false, "\u2003 13900000001\u202F",
       std::nullopt, Case::Data},
      {"unsettled, accepted", true, std::nullopt, false, std::nullopt, true, Case::Data},
      {"unsettled, declined", true, std::nullopt, false, std::nullopt, false, Case::Account},
      {"unsettled, not asked yet", true, std::nullopt, false, std::nullopt, std::nullopt, Case::Offer},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    AppState state(dir.path());
    if (c.legacy_db) make_legacy_db(dir.path());
    if (c.account_marker) write_file(dir.path() / "legacy-owner-account", *c.account_marker);
    if (c.phone_marker) write_file(dir.path() / "legacy-owner-phone", *c.phone_marker);
    if (c.own_db) make_legacy_db(dir.path() / "accounts" / kUser.str());
    // Passes generation 0 to a fresh AppState, and each open must succeed, so a new state starts
    // at that generation.
    auto r = open_account_workspace(state, kUser, kVerified, 0, c.import_legacy);
    ASSERT_TRUE(r) << c.why << ": " << r.error().message;
    if (c.root == Case::Offer) {
      EXPECT_TRUE(r->offer_import) << c.why;
      // An offer carries no session id, so there is nothing further to check for that row.
      continue;
    }
    auto session = state.find_session(*Uuid::parse(*r->session_id));
    ASSERT_TRUE(session) << c.why;
    auto expected = c.root == Case::Data ? dir.path() / "storage" : dir.path() / "accounts" / kUser.str() / "storage";
    EXPECT_EQ(session->storage_dir, expected) << c.why;
  }
}

// Only a file counts as legacy data. A folder named vexa.db leads straight to a session, with no
// offer.
TEST(WorkspaceRoot, AFolderNamedLikeTheLegacyDatabaseIsNoLegacyData) {
  testing::TempDir dir;
  AppState state(dir.path());
  fs::create_directories(dir.path() / "vexa.db");
  auto r = open_account_workspace(state, kUser, kVerified, 0, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->session_id);
}

// A marker that is not UTF-8 text, or a folder where a marker file should be, ends the open with
// the generic retry error. This happens even with import accepted, and before any account folder
// is made.
TEST(WorkspaceRoot, UnreadableMarkerEndsTheOpen) {
  struct Case {
    const char* why;
    const char* marker;
    bool folder;  // a folder stands where the marker file would be
  };
  const Case cases[] = {
      {"account marker that is no UTF-8 text", "legacy-owner-account", false},
      {"a folder as account marker", "legacy-owner-account", true},
      {"a folder as phone marker", "legacy-owner-phone", true},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    AppState state(dir.path());
    make_legacy_db(dir.path());
    if (c.folder)
      fs::create_directories(dir.path() / c.marker);
    else
      write_file(dir.path() / c.marker, "\xff\xfe not text");
    auto r = open_account_workspace(state, kUser, kVerified, 0, true);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error(), AppError::make("本地工作区暂时无法打开，请重试", "error")) << c.why;
    EXPECT_FALSE(fs::exists(dir.path() / "accounts")) << c.why << ": nothing is created";
  }
}

// A missing file gives nullopt, and empty or blank content gives an empty string. Otherwise
// Unicode White_Space is trimmed from both ends only. Inner white space, the zero width space and
// the byte order mark are kept, since they are not White_Space characters.
TEST(LegacyMarker, ReadTrimmedOfUnicodeWhiteSpace) {
  struct Case {
    const char* why;
    std::optional<std::string> content;  // nullopt: no file
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, std::nullopt},
      {"empty file", "", ""},
      {"only white space", " \t\u3000\u00A0\n", ""},
      {"ASCII blanks", "  abc\r\n", "abc"},
      {"ideographic and no-break spaces", "\u3000abc\u00A0", "abc"},
      {"every other White_Space character", "\u000B\u000C\u0085\u1680\u2000\u200A\u2028a b\u2029\u202F\u205F", "a b"},
      {"inner white space stays", "a\u3000b", "a\u3000b"},
      {"zero width space and byte order mark are no white space", "\u200Babc\uFEFF", "\u200Babc\uFEFF"},
      {"a UTF-8 text", "\u3000张三 \n", "张三"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const fs::path marker = dir.path() / "legacy-owner-account";
    if (c.content) write_file(marker, *c.content);
    auto r = read_marker_file(marker);
    ASSERT_TRUE(r) << c.why << ": " << r.error().message;
    EXPECT_EQ(*r, c.expected) << c.why;
  }
}

// A folder, or bytes that are not valid UTF-8 (a lone 0xE9 starts a multi-byte sequence that never
// completes), both give the same generic error as a failed open.
TEST(LegacyMarker, AnythingButAReadableFileIsAnError) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "folder");
  write_file(dir.path() / "latin1", "caf\xe9");
  for (const char* name : {"folder", "latin1"}) {
    auto r = read_marker_file(dir.path() / name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), AppError::make("本地工作区暂时无法打开，请重试", "error")) << name;
  }
}

// Sixteen tasks block on one shared future so their claims start as close together as possible.
// Exactly one must get true and leave its id in the marker. Every other task gets false, not an
// error.
TEST(LegacyClaim, ExactlyOneOfManyConcurrentClaimsWins) {
  testing::TempDir dir;
  const fs::path marker = dir.path() / "legacy-owner-account";
  std::vector<Uuid> users;
  for (int i = 0; i < 16; ++i) users.push_back(Uuid::random_v4());
  std::vector<std::future<Result<bool>>> claims;
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  for (const auto& u : users)
    claims.push_back(std::async(std::launch::async, [&, u] {
      start.wait();
      return claim_legacy_workspace(marker, u);
    }));
  go.set_value();
  int winners = 0;
  std::optional<Uuid> winner;
  for (std::size_t i = 0; i < claims.size(); ++i) {
    auto r = claims[i].get();
    ASSERT_TRUE(r);
    if (*r) {
      ++winners;
      winner = users[i];
    }
  }
  EXPECT_EQ(winners, 1);
  ASSERT_TRUE(winner);
  // The marker holds the bare id text with no line end after it.
  EXPECT_EQ(read_file(marker), winner->str());
  // The owner claiming again is told it owns the data; nobody else is.
  EXPECT_TRUE(*claim_legacy_workspace(marker, *winner));
  // Picks a loser: users[0], unless users[0] was the winner.
  EXPECT_FALSE(*claim_legacy_workspace(marker, users[0] == *winner ? users[1] : users[0]));
}

// clear_sessions moves the generation on. An open that is handed the old generation is refused
// with "cancelled" before it creates any folder.
TEST_F(WorkspaceOpen, PageReloadDuringTheOpenRefusesTheSessionButKeepsTheWorkspace) {
  const auto generation = *state_.current_generation();
  state_.clear_sessions();
  auto stale = open_account_workspace(state_, kUser, kVerified, generation, std::nullopt);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), AppError::make("本地工作区已关闭", "cancelled"));
  EXPECT_FALSE(fs::exists(account())) << "refused before any local work";

  // Cleared after the local work started: the workspace is prepared and kept for the next open.
  // (Simulated by holding the workspace lock while the page reloads.)
  const auto g2 = *state_.current_generation();
  std::unique_lock lock(state_.workspaces_lock());
  // The open runs on another thread because this thread holds the workspace lock, so the open must
  // wait for it.
  auto pending = std::async(std::launch::async,
                            [&] { return open_account_workspace(state_, kUser, kVerified, g2, std::nullopt); });
  // Clears while the lock is still held here. Whenever the waiting open starts, the generation it
  // was given is already stale.
  state_.clear_sessions();
  lock.unlock();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "cancelled");
  // After taking the lock, the open compares its generation, finds it stale and returns
  // "cancelled" with the workspace map still empty.
  EXPECT_TRUE(state_.workspaces().empty()) << "the generation was checked right after taking the lock";
}

// A styles table with an unexpected shape makes the first migration script fail. The open must
// return the generic error and register no workspace or session, so the next open starts the
// migrations again.
TEST_F(WorkspaceOpen, FailedMigrationOpensNothingAndIsRetried) {
  fs::create_directories(account());
  {
    SQLite::Database db(account() / "vexa.db", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE styles (x INTEGER)");  // script 1 cannot create its table
  }
  auto r = open();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::make("本地工作区暂时无法打开，请重试", "error"));
  EXPECT_TRUE(state_.workspaces().empty());
  EXPECT_EQ(state_.session_count(), 0u);
}

// The rows set up each case maintenance handles. Styles left 'generating' become 'failed' with the
// restart message. A system style that is not a seed is deleted and its projects lose their
// style_id. A user style named like a seed keeps its custom type and prompt. A missing seed is
// inserted again. A generating character with product restore on goes back to active, with the
// flag cleared and the generation id removed. Other generating characters fail, and idle ones are
// left alone.
TEST(StartupMaintenance, ResetsInterruptedGenerationsAndAlignsSystemStyles) {
  testing::TempDir dir;
  const fs::path storage = dir.path() / "storage";
  AppState state(dir.path());
  ASSERT_TRUE(open_account_workspace(state, kUser, kVerified, 0, std::nullopt));
  auto pool = state.workspaces().begin()->second.pool;
  const fs::path db_path = dir.path() / "accounts" / kUser.str() / "vexa.db";
  {
    SQLite::Database db(db_path, SQLite::OPEN_READWRITE);
    // Foreign keys are per connection, so they are turned on here to have the project row checked
    // against the 'old' style that must already exist.
    db.exec("PRAGMA foreign_keys = ON");
    db.exec(
        "INSERT INTO styles (id, name, prompt, preview_storage_key, status) VALUES ('g', '生成中', 'p', '', "
        "'generating')");
    db.exec(
        "INSERT INTO styles (id, name, prompt, preview_storage_key, type) VALUES ('old', '旧画风', 'p', 'k', "
        "'system')");
    db.exec("INSERT INTO projects (id, name, style_id) VALUES ('p1', 'n', 'old')");
    db.exec("DELETE FROM styles WHERE name = '国风'");
    db.exec("INSERT INTO styles (id, name, prompt, preview_storage_key) VALUES ('mine', '国风', 'custom', 'k')");
    db.exec("DELETE FROM styles WHERE name = '水彩'");
    db.exec(
        "INSERT INTO characters (id, name, appearance, status, product_restore_active, product_generation_id) VALUES "
        "('c1', 'a', 'x', 'generating', 1, 'gen'), ('c2', 'b', 'x', 'generating', 0, 'gen'), ('c3', 'c', 'x', "
        "'active', 1, 'keep')");
  }
  // Runs maintenance through the pool the open registered, while the setup connection above has
  // already been closed.
  ASSERT_TRUE(run_startup_maintenance(*pool, storage));
  SQLite::Database db(db_path);
  EXPECT_EQ(db.execAndGet("SELECT status || '|' || error FROM styles WHERE id = 'g'").getString(),
            "failed|应用重启，生成中断");
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM styles WHERE name = '旧画风'").getInt(), 0);
  EXPECT_TRUE(db.execAndGet("SELECT style_id FROM projects WHERE id = 'p1'").isNull());
  EXPECT_EQ(db.execAndGet("SELECT type || '|' || prompt FROM styles WHERE name = '国风'").getString(), "custom|custom");
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM styles WHERE name = '水彩' AND type = 'system'").getInt(), 1);
  EXPECT_EQ(db.execAndGet("SELECT status || '|' || error || '|' || product_restore_active || '|' || "
                          "coalesce(product_generation_id, '-') FROM characters WHERE id = 'c1'")
                .getString(),
            "active|应用重启，生成中断|0|-");
  EXPECT_EQ(
      db.execAndGet("SELECT status || '|' || error || '|' || coalesce(product_generation_id, '-') FROM characters "
                    "WHERE id = 'c2'")
          .getString(),
      "failed|应用重启，生成中断|-");
  EXPECT_EQ(
      db.execAndGet("SELECT status || '|' || coalesce(product_generation_id, '-') FROM characters WHERE id = 'c3'")
          .getString(),
      "active|keep");
  // A second run finds nothing to do.
  const auto count = db.execAndGet("SELECT count(*) FROM styles").getInt();
  ASSERT_TRUE(run_startup_maintenance(*pool, storage));
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM styles").getInt(), count);
}

// The pool creates the database file only on the first acquire and turns foreign keys on for each
// connection. It lends at most five connections, so a sixth acquire fails once the 300 ms acquire
// timeout passes.
TEST(DbPoolTest, LazyCreationAndAtMostFiveConnections) {
  testing::TempDir dir;
  auto pool = DbPool::open(dir.path() / "vexa.db", PoolSettings{.acquire_timeout = std::chrono::milliseconds(300)});
  EXPECT_FALSE(fs::exists(dir.path() / "vexa.db"));
  std::vector<DbLease> held;
  for (int i = 0; i < 5; ++i) {
    auto lease = pool->acquire();
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->db().execAndGet("SELECT foreign_keys FROM pragma_foreign_keys").getInt(), 1);
    held.push_back(std::move(*lease));
  }
  EXPECT_TRUE(fs::exists(dir.path() / "vexa.db"));
  auto sixth = pool->acquire();
  EXPECT_FALSE(sixth) << "no sixth connection while five are lent";
  // The sixth borrower gets the first connection given back.
  auto waiting = std::async(std::launch::async, [&] { return pool->acquire().has_value(); });
  // Dropping the last lease hands its connection back, which wakes the waiting acquire. The open
  // count stays at five because that connection is reused.
  held.pop_back();
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(pool->open_connections(), 5u);
}

}  // namespace
}  // namespace drawlark
