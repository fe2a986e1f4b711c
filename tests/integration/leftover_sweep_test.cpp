// Working files and folders a killed run leaves behind are swept when the workspace opens next,
// through the real headless host: an unsaved export temporary after kill -9, and the ledger's
// records of a staging folder and a download; nothing unrecorded is touched.
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <string>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/uuid_text.h"
#include "services/runtime/storage.h"
#include "support/core_fixture.h"
#include "support/program_process.h"
#include "support/standin_process.h"
#include "support/test_files.h"

namespace drawlark {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ProgramOptions;
using testing::ProgramProcess;
using testing::StandinProcess;

class LeftoverSweep : public ::testing::Test {
 protected:
  // A program on the shared data folder with its workspace open; answers the session.
  std::string start(std::optional<ProgramProcess>& program) {
    ProgramOptions options;
    options.env["NEXT_PUBLIC_CLOUD_API_BASE"] = cloud_.base_url();
    options.data_dir = data_.path();
    options.expect_clean_exit = false;
    program.emplace(options);
    const auto tokens = cloud_.issue_tokens(StandinProcess::kDefaultUserId);
    const json opened = invoke(*program, "open_workspace",
                               {{"token", tokens.access_token}, {"expectedUserId", StandinProcess::kDefaultUserId}});
    return opened.value("session_id", "");
  }

  json invoke(ProgramProcess& program, const std::string& command, const json& args) {
    auto client = program.client();
    client.set_read_timeout(30, 0);
    auto res = client.Post(("/invoke/" + command).c_str(), args.dump(), "application/json");
    EXPECT_TRUE(res);
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200) << command << ": " << res->body;
    return json::parse(res->body, nullptr, false);
  }

  fs::path account() const { return data_.path() / "accounts" / StandinProcess::kDefaultUserId; }

  void exec(const std::string& sql) {
    SQLite::Database db(account() / "vexa.db", SQLite::OPEN_READWRITE);
    db.exec("PRAGMA busy_timeout = 5000");
    db.exec(sql);
  }
  int count(const std::string& sql) {
    SQLite::Database db(account() / "vexa.db", SQLite::OPEN_READONLY);
    return db.execAndGet(sql).getInt();
  }

  StandinProcess cloud_;
  testing::TempDir data_;
};

TEST_F(LeftoverSweep, AnUnsavedExportKilledWithTheProgramGoesAtTheNextOpen) {
  std::optional<ProgramProcess> program;
  std::string session = start(program);
  ASSERT_FALSE(session.empty());

  // A comic project with one stored picture, exported but never saved.
  const std::string key = new_storage_key("png");
  testing::write_file(account() / "storage" / key, "stored picture bytes");
  const std::string project = Uuid::random_v4().str();
  const std::string shot = Uuid::random_v4().str();
  const std::string image = Uuid::random_v4().str();
  exec("INSERT INTO projects (id, name) VALUES ('" + project + "', 'p')");
  exec("INSERT INTO shots (id, project_id, \"index\") VALUES ('" + shot + "', '" + project + "', 0)");
  exec("INSERT INTO shot_images (id, shot_id, storage_key, is_selected) VALUES ('" + image + "', '" + shot + "', '" +
       key + "', 1)");
  exec("UPDATE shots SET selected_image_id = '" + image + "' WHERE id = '" + shot + "'");
  const json exported = invoke(*program, "export_zip", {{"projectId", project}, {"workspaceSession", session}});
  const fs::path exports = data_.path() / "exports" / StandinProcess::kDefaultUserId;
  const fs::path temporary = exports / exported.value("temp_path", "");
  ASSERT_TRUE(fs::is_regular_file(temporary)) << exported.dump();
  // Beside it, a file of the user's that no export made.
  testing::write_file(exports / "notes.txt", "mine");

  EXPECT_EQ(program->stop(SIGKILL), 128 + SIGKILL);
  program.reset();
  ASSERT_TRUE(fs::is_regular_file(temporary));  // the kill left it

  session = start(program);
  ASSERT_FALSE(session.empty());
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_EQ(testing::read_file(exports / "notes.txt"), "mine");
  EXPECT_TRUE(fs::is_regular_file(account() / "storage" / key));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_files"), 0);
}

TEST_F(LeftoverSweep, RecordedStagingFoldersAndDownloadsGoAndNothingElse) {
  std::optional<ProgramProcess> program;
  ASSERT_FALSE(start(program).empty());
  program->stop();
  program.reset();

  // What a killed import and a killed segment download leave, with their records.
  const fs::path replacement = account() / "video-replacement";
  const fs::path staging = replacement / "import-Ab3xYz";
  fs::create_directories(staging / "frames");
  testing::write_file(staging / "source.mp4", "half a clip");
  const fs::path download = replacement / ".download-0123456789abcdef.mp4";
  const fs::path partial = replacement / "..download-0123456789abcdef.mp4.download-Qw12Er";
  testing::write_file(partial, "half a download");
  // Unrecorded look-alikes, a clip folder, and a record whose name is not of its kind: all stay.
  const fs::path other_staging = replacement / "import-Zz9Zz9";
  fs::create_directories(other_staging);
  const fs::path clip = replacement / Uuid::random_v4().str();
  fs::create_directories(clip);
  testing::write_file(clip / "source.mp4", "a clip");
  for (const auto& [kind, path] : std::vector<std::pair<std::string, fs::path>>{
           {"import-staging", staging}, {"download", download}, {"import-staging", clip}}) {
    exec("INSERT INTO pending_files (storage_key) VALUES ('leftover:" + kind + ":" + path.string() + "')");
  }

  ASSERT_FALSE(start(program).empty());
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_TRUE(fs::is_directory(other_staging));
  EXPECT_EQ(testing::read_file(clip / "source.mp4"), "a clip");
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_files"), 0);
}

}  // namespace
}  // namespace drawlark
