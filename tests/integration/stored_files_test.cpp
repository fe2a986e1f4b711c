// Stored files and the rows that name them, on real workspaces and real files: deleting a project
// while its batch is drawing leaves no file that no row names; a store cut off between the file
// and its row is swept at the next open, while every file some row names stays; and the data
// folder with everything made in it is private to the user, an older open tree included.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "db/pool.h"
#include "db/sql.h"
#include "services/runtime/jobs.h"
#include "services/runtime/pending_files.h"
#include "services/runtime/storage.h"
#include "services/runtime/task_pool.h"
#include "services/runtime/workspace.h"
#include "services/shots/batch_job.h"
#include "support/standin_process.h"
#include "support/workspace_fixture.h"

namespace drawlark::testing {
namespace {

namespace fs = std::filesystem;

// Every text value of every column of every table, the pending records left out.
std::set<std::string> texts_in_rows(SQLite::Database& db) {
  std::set<std::string> texts;
  SQLite::Statement tables(db,
                           "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                           "AND name <> 'pending_files'");
  while (tables.executeStep()) {
    const std::string table = tables.getColumn(0).getString();
    SQLite::Statement columns(db, "SELECT name FROM pragma_table_info(?)");
    columns.bind(1, table);
    while (columns.executeStep()) {
      const std::string column = columns.getColumn(0).getString();
      SQLite::Statement values(
          db, "SELECT \"" + column + "\" FROM \"" + table + "\" WHERE typeof(\"" + column + "\") = 'text'");
      while (values.executeStep()) texts.insert(values.getColumn(0).getString());
    }
  }
  return texts;
}

// The entries of the storage folder (files, temporaries) that no row of any table names. The
// image projects' lock folder is the folder's own.
std::vector<std::string> unnamed_files(SQLite::Database& db, const fs::path& storage) {
  const auto named = texts_in_rows(db);
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(storage)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_directory()) continue;
    if (!named.contains(name)) out.push_back(name);
  }
  return out;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += n + " ";
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// ---- deleting a project while its batch runs ---------------------------------------------------

class DeleteDuringBatch : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    token_ = cloud_.issue_tokens(StandinProcess::kDefaultUserId).access_token;
    settings_ = default_image_generation_settings();
    settings_.base = cloud_.base_url();
    settings_.retry_waits = {};
  }

  std::string project_with_shots(int shots) {
    const std::string style = Uuid::random_v4().str();
    w.exec("INSERT INTO styles (id, name, prompt, preview_storage_key) VALUES ('" + style + "', '" + style +
           "', '画风', '')");
    const std::string id = Uuid::random_v4().str();
    w.exec("INSERT INTO projects (id, name, style_id) VALUES ('" + id + "', 'p', '" + style + "')");
    for (int i = 0; i < shots; ++i)
      w.exec("INSERT INTO shots (id, project_id, \"index\", content) VALUES ('" + Uuid::random_v4().str() + "', '" +
             id + "', " + std::to_string(i) + ", '镜头')");
    return id;
  }
  int images_of(const std::string& project) {
    return w.count("SELECT count(*) FROM shot_images i JOIN shots s ON s.id = i.shot_id WHERE s.project_id = '" +
                   project + "'");
  }

  WorkspaceFixture w;
  StandinProcess cloud_{StandinOptions{.picture_scale = kSmallPictures}};
  std::string token_;
  ImageGenerationSettings settings_;
};

TEST_P(DeleteDuringBatch, NoFileOutlivesTheRowsOfItsProject) {
  // Each case deletes the project at another point of its batch, from its first images to its
  // last ones; a case leaves a file only when an image commits while the deletion runs. Each runs
  // as a test of its own, so a slow machine gives each its own time.
  {
    const int committed_before_delete = GetParam();
    const std::string p = project_with_shots(30);
    const JobEntry entry = w.core().jobs().begin_batch_job(p, 1);
    BatchJobInput input{.pool = w.workspace().pool,
                        .storage_dir = w.storage(),
                        .job_id = entry.id,
                        .project_id = p,
                        .style_prompt = "画风",
                        .token = token_,
                        .image_settings = settings_};
    std::thread job([&, input]() mutable { run_batch_job(w.core().tasks(), w.core().jobs(), std::move(input)); });
    const auto running = [&] {
      const std::string status = w.core().jobs().find_job(entry.id)->status;
      return status != models::job_status::kDone && status != models::job_status::kFailed;
    };
    while (images_of(p) < committed_before_delete && running()) std::this_thread::yield();

    const CallResult deleted = w.call("delete_project", {{"projectId", p}});
    job.join();
    EXPECT_TRUE(deleted.ok()) << committed_before_delete;
    EXPECT_EQ(w.count("SELECT count(*) FROM projects WHERE id = '" + p + "'"), 0);
    EXPECT_EQ(w.count("SELECT count(*) FROM shot_images"), 0) << committed_before_delete;

    auto db = w.db();
    const auto left = unnamed_files(db, w.storage());
    EXPECT_TRUE(left.empty()) << "deleted after " << committed_before_delete << " images; left: " << joined(left);
    EXPECT_EQ(w.count("SELECT count(*) FROM pending_files"), 0) << "every store was settled or dropped";
  }
}

INSTANTIATE_TEST_SUITE_P(ImagesBeforeTheDelete, DeleteDuringBatch,
                         ::testing::Values(1, 3, 6, 9, 12, 15, 18, 21, 24, 26, 28, 29));

// ---- a store cut off between its file and its row ----------------------------------------------

const Uuid kUser = *Uuid::parse("3c1d6a52-8f0e-4b7a-9d21-5e6f7a8b9c0d");
const VerifiedUser kVerified{"3c1d6a52-8f0e-4b7a-9d21-5e6f7a8b9c0d", "13900000002"};

class Reopened : public ::testing::Test {
 protected:
  // Opens the account in a new application state, as a new run of the program would.
  std::shared_ptr<DbPool> open_run() {
    states_.push_back(std::make_unique<AppState>(dir_.path()));
    auto opened = open_account_workspace(*states_.back(), kUser, kVerified, 0, std::nullopt);
    if (!opened || !opened->session_id) throw std::runtime_error("the workspace did not open");
    return states_.back()->workspaces().begin()->second.pool;
  }
  fs::path account() const { return dir_.path() / "accounts" / kUser.str(); }
  fs::path storage() const { return account() / "storage"; }
  SQLite::Database db() {
    SQLite::Database d(account() / "vexa.db", SQLite::OPEN_READWRITE);
    d.exec("PRAGMA foreign_keys = ON");
    return d;
  }

  TempDir dir_;
  std::vector<std::unique_ptr<AppState>> states_;
};

TEST_F(Reopened, FilesCutOffFromTheirRowsAreSweptAndNamedFilesStay) {
  auto pool = open_run();
  auto lease = pool->acquire();
  ASSERT_TRUE(lease);
  SQLite::Database& conn = lease->db();
  conn.exec("INSERT INTO projects (id, name) VALUES ('p', 'n')");
  conn.exec("INSERT INTO shots (id, project_id, \"index\") VALUES ('s', 'p', 0)");

  // A whole store: the row commits and the record goes with it.
  auto whole = store_file_with_rows(conn, storage(), bytes_of("whole"), "png", TxActions{"写入失败"},
                                    [](DbTx& tx, const std::string& key) -> Result<void> {
                                      TRY(tx.exec("写入失败",
                                                  "INSERT INTO shot_images (id, shot_id, storage_key) "
                                                  "VALUES ('i-whole', 's', ?)",
                                                  key));
                                      return {};
                                    });
  ASSERT_TRUE(whole) << whole.error().message;
  // A row that does not commit takes its file at once.
  auto refused = store_file_with_rows(conn, storage(), bytes_of("refused"), "png", TxActions{"写入失败"},
                                      [](DbTx& tx, const std::string& key) -> Result<void> {
                                        TRY(tx.exec("写入失败",
                                                    "INSERT INTO shot_images (id, shot_id, storage_key) "
                                                    "VALUES ('i-refused', 'no such shot', ?)",
                                                    key));
                                        return {};
                                      });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("写入失败: ")) << refused.error().message;

  struct Case {
    const char* why;
    std::string key;
    bool kept;
  };
  std::vector<Case> cases;
  // Killed after the file, before its row: recorded, stored, named by nothing.
  cases.push_back({"a file whose row never came", *store_pending_file(conn, storage(), bytes_of("a"), "png"), false});
  // Killed after its rows committed with the record still there (as a store that settles apart
  // from its rows would leave it): the rows name it.
  {
    std::string key = *store_pending_file(conn, storage(), bytes_of("b"), "webp");
    exec_bound(conn, "INSERT INTO shot_images (id, shot_id, storage_key) VALUES ('i-b', 's', ?)", key);
    cases.push_back({"a file named by a shot image", key, true});
  }
  {
    std::string key = *store_pending_file(conn, storage(), bytes_of("c"), "png");
    exec_bound(conn, "UPDATE projects SET cover_storage_key = ? WHERE id = 'p'", key);
    cases.push_back({"a file named by a project's cover", key, true});
  }
  {
    std::string key = *store_pending_file(conn, storage(), bytes_of("d"), "png");
    exec_bound(conn, "UPDATE projects SET replacement_draft = ? WHERE id = 'p'",
               std::string(R"({"frames":[")") + key + R"("]})");
    cases.push_back({"a file named inside a JSON text of another table", key, true});
  }
  // A file stored by a program that records nothing: not this sweep's to judge.
  cases.push_back({"a file without a record", *write_storage_file(storage(), bytes_of("e"), "png"), true});
  { auto done = std::move(*lease); }  // given back before the program "ends"

  // Killed while writing: the record and a temporary, no file.
  const std::string partial = new_storage_key("png");
  {
    auto d = db();
    exec_bound(d, "INSERT INTO pending_files (storage_key) VALUES (?)", partial);
    std::ofstream(storage() / ("." + partial + ".part")) << "half";
  }

  ASSERT_EQ(db().execAndGet("SELECT count(*) FROM pending_files").getInt(), 5);
  states_.clear();
  pool.reset();
  open_run();

  for (const auto& c : cases) EXPECT_EQ(fs::exists(storage() / c.key), c.kept) << c.why;
  EXPECT_FALSE(fs::exists(storage() / ("." + partial + ".part"))) << "the temporary of a cut-off write";
  EXPECT_TRUE(fs::exists(storage() / *whole));
  EXPECT_EQ(db().execAndGet("SELECT count(*) FROM pending_files").getInt(), 0);
  EXPECT_EQ(db().execAndGet("SELECT count(*) FROM shot_images").getInt(), 2) << "the sweep removes files, not rows";
  auto d = db();
  const auto unnamed = unnamed_files(d, storage());
  EXPECT_EQ(std::set<std::string>(unnamed.begin(), unnamed.end()),
            (std::set<std::string>{cases[3].key, cases.back().key}))
      << "besides the file named inside a longer text, only the file nothing ever recorded is unnamed";
}

TEST_F(Reopened, StoresGroupedWithOthersKeepEachFileWithItsOwnRows) {
  auto pool = open_run();
  {
    auto lease = pool->acquire();
    ASSERT_TRUE(lease);
    lease->db().exec("INSERT INTO projects (id, name) VALUES ('p', 'n')");
    lease->db().exec("INSERT INTO shots (id, project_id, \"index\") VALUES ('s', 'p', 0)");
  }
  // Stores from many threads at once, every third naming a shot that does not exist: each refused
  // one is rolled back alone and takes its file with it; the others keep file and row.
  constexpr int kStores = 24;
  std::vector<Result<std::string>> outcomes(kStores, fail(AppError::internal("not run")));
  std::vector<std::thread> threads;
  for (int i = 0; i < kStores; ++i)
    threads.emplace_back([&, i] {
      const std::string shot = i % 3 == 2 ? "no such shot" : "s";
      const std::string content = "picture " + std::to_string(i);
      outcomes[i] = store_file_with_rows(*pool, storage(), bytes_of(content), "png", TxActions{"开始失败", "提交失败"},
                                         [&](DbTx& tx, const std::string& key) -> Result<void> {
                                           TRY(tx.exec("写入失败",
                                                       "INSERT INTO shot_images (id, shot_id, storage_key) "
                                                       "VALUES (?, ?, ?)",
                                                       "i-" + std::to_string(i), shot, key));
                                           return {};
                                         });
    });
  for (auto& t : threads) t.join();

  auto d = db();
  int kept = 0;
  for (int i = 0; i < kStores; ++i) {
    const bool refused = i % 3 == 2;
    ASSERT_EQ(outcomes[i].has_value(), !refused)
        << i << ": " << (outcomes[i] ? *outcomes[i] : outcomes[i].error().message);
    if (refused) {
      EXPECT_TRUE(outcomes[i].error().message.starts_with("写入失败: ")) << outcomes[i].error().message;
      continue;
    }
    ++kept;
    std::ifstream in(storage() / *outcomes[i]);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "picture " + std::to_string(i));
    SQLite::Statement row(d, "SELECT storage_key FROM shot_images WHERE id = ?");
    row.bind(1, "i-" + std::to_string(i));
    ASSERT_TRUE(row.executeStep()) << i;
    EXPECT_EQ(row.getColumn(0).getString(), *outcomes[i]);
  }
  EXPECT_EQ(d.execAndGet("SELECT count(*) FROM shot_images").getInt(), kept);
  EXPECT_EQ(d.execAndGet("SELECT count(*) FROM pending_files").getInt(), 0) << "every record settled or dropped";
  EXPECT_TRUE(unnamed_files(d, storage()).empty()) << "no file outlives a refused row";
}

// ---- private folders and files ------------------------------------------------------------------

// The umask of a shell that leaves files readable by everyone, for the length of one test.
class OpenUmask {
 public:
  OpenUmask() : saved_(::umask(022)) {}
  ~OpenUmask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

TEST(PrivateData, FreshAndOlderTreesEndPrivate) {
  OpenUmask umask;
  struct Case {
    const char* why;
    bool older_tree;  // made open by an older program before the open
  };
  for (const Case c : {Case{"a fresh data folder", false}, Case{"an older tree made 0755 and 0644", true}}) {
    TempDir dir;
    const fs::path data = dir.path() / "share" / "data";
    const fs::path account = data / "accounts" / kUser.str();
    if (c.older_tree) {
      fs::create_directories(account / "storage");
      fs::create_directories(account / "video-replacement" / "clip");
      SQLite::Database(account / "vexa.db", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE).exec("CREATE TABLE t (x)");
      for (const auto& p : {data, data / "accounts", account, account / "storage", account / "video-replacement"})
        fs::permissions(p, static_cast<fs::perms>(0755));
      fs::permissions(account / "vexa.db", static_cast<fs::perms>(0644));
    }
    AppState state(data);
    auto opened = open_account_workspace(state, kUser, kVerified, 0, std::nullopt);
    ASSERT_TRUE(opened && opened->session_id) << c.why;
    const WorkspaceSession& ws = state.workspaces().begin()->second;

    // A file stored with its row, as every stored picture is.
    auto lease = ws.pool->acquire();
    ASSERT_TRUE(lease);
    lease->db().exec("INSERT INTO projects (id, name) VALUES ('p', 'n')");
    lease->db().exec("INSERT INTO shots (id, project_id, \"index\") VALUES ('s', 'p', 0)");
    auto stored = store_file_with_rows(
        lease->db(), ws.storage_dir, bytes_of("picture"), "png", TxActions{"写入失败"},
        [](DbTx& tx, const std::string& key) -> Result<void> {
          TRY(tx.exec("写入失败", "INSERT INTO shot_images (id, shot_id, storage_key) VALUES ('i', 's', ?)", key));
          return {};
        });
    ASSERT_TRUE(stored) << c.why;

    struct Expect {
      fs::path path;
      mode_t mode;
    };
    std::vector<Expect> expected = {
        {data, 0700},
        {data / "accounts", 0700},
        {account, 0700},
        {account / "storage", 0700},
        {account / "vexa.db", 0600},
        {ws.storage_dir / *stored, 0600},
    };
    auto db = SQLite::Database(account / "vexa.db");
    SQLite::Statement previews(db, "SELECT preview_storage_key FROM styles WHERE type = 'system' LIMIT 1");
    ASSERT_TRUE(previews.executeStep());
    expected.push_back({ws.storage_dir / previews.getColumn(0).getString(), 0600});
    if (c.older_tree) expected.push_back({account / "video-replacement", 0700});
    for (const auto& e : expected)
      EXPECT_EQ(mode_of(e.path), e.mode) << c.why << ": " << e.path.lexically_relative(dir.path()).string();
    if (!c.older_tree) {
      EXPECT_EQ(mode_of(dir.path() / "share"), 0700u) << "a missing parent is made private too";
    }
  }
}

}  // namespace
}  // namespace drawlark::testing
