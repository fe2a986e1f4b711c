// Working files and folders a killed run leaves behind are swept when the workspace opens next,
// through the real headless host: an unsaved export temporary and a save-as copy in the user's
// folder after kill -9, and the ledger's records of a staging folder, a download and a clip
// folder's working file; nothing unrecorded is touched.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
  std::string start(std::optional<ProgramProcess>& program, std::vector<std::string> extra_args = {}) {
    ProgramOptions options;
    options.extra_args = std::move(extra_args);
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

TEST_F(LeftoverSweep, ASaveAsCopyKilledMidwayGoesFromTheUsersFolderAtTheNextOpen) {
  testing::TempDir save_dir;
  const std::vector<std::string> args = {"--save-dir", save_dir.path().string()};
  std::optional<ProgramProcess> program;
  std::string session = start(program, args);
  ASSERT_FALSE(session.empty());

  // A finished film large enough that its copy is still running when the kill comes.
  const std::string key = new_storage_key("mp4");
  const fs::path stored = account() / "storage" / key;
  fs::create_directories(stored.parent_path());
  testing::write_file(stored, "");
  fs::resize_file(stored, std::uintmax_t(768) << 20);
  const std::string project = Uuid::random_v4().str();
  exec("INSERT INTO projects (id, name, type) VALUES ('" + project + "', 'film', 'video')");
  exec("INSERT INTO video_clips (id, project_id, storage_key) VALUES ('" + Uuid::random_v4().str() + "', '" + project +
       "', '" + key + "')");
  // The user's own files beside it, one of them named like a save-as copy: both stay.
  testing::write_file(save_dir.path() / ".vexa-export-Zz9Zz9", "mine too");
  testing::write_file(save_dir.path() / "notes.txt", "mine");

  // The program is killed the moment its hidden copy appears in the folder.
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, save_dir.path().c_str(), IN_CREATE), 0);
  std::thread saving([&] {
    auto client = program->client();
    client.set_read_timeout(60, 0);
    client.Post("/invoke/export_video_clip", json{{"projectId", project}, {"workspaceSession", session}}.dump(),
                "application/json");
  });
  std::string hidden;
  alignas(inotify_event) char buffer[4096];
  while (hidden.empty()) {
    const ssize_t n = ::read(watch, buffer, sizeof buffer);
    if (n <= 0) break;
    for (char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->len > 0 && std::string_view(event->name).starts_with(".vexa-export-")) hidden = event->name;
      at += sizeof(inotify_event) + event->len;
    }
  }
  EXPECT_EQ(program->stop(SIGKILL), 128 + SIGKILL);
  saving.join();
  ::close(watch);
  program.reset();
  ASSERT_FALSE(hidden.empty());
  ASSERT_TRUE(fs::is_regular_file(save_dir.path() / hidden)) << "the kill came after the copy had its name";

  session = start(program, args);
  ASSERT_FALSE(session.empty());
  EXPECT_FALSE(fs::exists(save_dir.path() / hidden));
  EXPECT_EQ(testing::read_file(save_dir.path() / ".vexa-export-Zz9Zz9"), "mine too");
  EXPECT_EQ(testing::read_file(save_dir.path() / "notes.txt"), "mine");
  EXPECT_EQ(fs::file_size(stored), std::uintmax_t(768) << 20);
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
  // A submission's working file in a clip folder, recorded, goes; records of a save-as copy and a
  // clip file whose names are not of their kind leave the user's and the clip's files alone.
  const fs::path clip_temporary = clip / ".tmpQw12Er.mp4";
  testing::write_file(clip_temporary, "half a platform copy");
  for (const auto& [kind, path] :
       std::vector<std::pair<std::string, fs::path>>{{"import-staging", staging},
                                                     {"download", download},
                                                     {"import-staging", clip},
                                                     {"clip-temporary", clip_temporary},
                                                     {"clip-temporary", clip / "source.mp4"},
                                                     {"save-temporary", clip / "source.mp4"}}) {
    exec("INSERT INTO pending_files (storage_key) VALUES ('leftover:" + kind + ":" + path.string() + "')");
  }

  ASSERT_FALSE(start(program).empty());
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_TRUE(fs::is_directory(other_staging));
  EXPECT_EQ(testing::read_file(clip / "source.mp4"), "a clip");
  EXPECT_FALSE(fs::exists(clip_temporary));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_files"), 0);
}

}  // namespace
}  // namespace drawlark
