// Working files and folders a killed run leaves behind are swept when the workspace opens next,
// through the real headless host: an unsaved export temporary and a save-as copy in the user's
// folder after kill -9, and the ledger's records of a staging folder, a download and a clip
// folder's working file; nothing unrecorded is touched.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/uuid_text.h"
#include "models/replacement_draft.h"
#include "services/runtime/storage.h"
#include "support/account_rows.h"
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

// The names in the folder that `of_the_write` takes, sorted.
std::vector<std::string> names_in(const fs::path& folder, const std::function<bool(std::string_view)>& of_the_write) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (of_the_write(it->path().filename().string())) names.push_back(it->path().filename().string());
  std::ranges::sort(names);
  return names;
}

// Watches a folder for the entries made in it from now on.
class NewEntries {
 public:
  explicit NewEntries(const fs::path& folder) : fd_(::inotify_init1(IN_CLOEXEC)) {
    if (fd_ >= 0 && ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~NewEntries() {
    if (fd_ >= 0) ::close(fd_);
  }
  NewEntries(const NewEntries&) = delete;
  NewEntries& operator=(const NewEntries&) = delete;

  // The first new name that `wanted` takes; empty when none came within two minutes (a program that
  // never makes it fails the test instead of hanging it).
  std::string wait_for(const std::function<bool(std::string_view)>& wanted) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    alignas(inotify_event) char buffer[4096];
    while (fd_ >= 0 && std::chrono::steady_clock::now() < give_up) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 500) <= 0) continue;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if (event->len > 0 && wanted(event->name)) return event->name;
        at += sizeof(inotify_event) + event->len;
      }
    }
    return {};
  }

 private:
  int fd_;
};

bool is_lower_hex(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

class LeftoverSweep : public ::testing::Test {
 protected:
  // A program on the shared data folder with its workspace open; answers the session.
  std::string start(std::optional<ProgramProcess>& program, std::vector<std::string> extra_args = {}) {
    ProgramOptions options;
    options.extra_args = std::move(extra_args);
    options.env["NEXT_PUBLIC_CLOUD_API_BASE"] = cloud_.base_url();
    options.env["TMPDIR"] = temp_.path().string();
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
    client.set_read_timeout(120, 0);  // an import normalises and analyses its clip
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

  // A stored file of `size` bytes (sparse), new under a key with the extension.
  std::string stored_file(std::string_view extension, std::uintmax_t size) {
    const std::string key = new_storage_key(extension);
    const fs::path path = account() / "storage" / key;
    fs::create_directories(path.parent_path());
    testing::write_file(path, "");
    fs::resize_file(path, size);
    return key;
  }

  // A comic project whose one shot's selected picture is the stored file.
  std::string comic_project(const std::string& key) { return testing::insert_comic_project(account(), key); }

  StandinProcess cloud_;
  testing::TempDir data_;
  testing::TempDir temp_;  // the program's temporary folder
};

// A long write of the program, stopped by a signal the moment its working file or folder appears.
struct StoppedWrite {
  fs::path folder;                                          // where the write makes its working files
  std::string command;                                      // the command that writes
  json args;                                                // its arguments, but the session
  std::function<bool(std::string_view)> in_the_act;         // the name whose making the signal waits for
  std::function<bool(std::string_view)> of_the_write;       // every name the write makes there
  std::vector<std::pair<fs::path, std::uintmax_t>> stored;  // files that stay as they are
};

TEST_F(LeftoverSweep, WhatAStoppedWriteWasMakingGoesAtTheStopOrTheNextOpen) {
  const auto zip_export = [this] {
    // Large enough that the archive is still being written when the signal comes.
    const std::string key = stored_file("png", std::uintmax_t(768) << 20);
    const fs::path exports = data_.path() / "exports" / StandinProcess::kDefaultUserId;
    fs::create_directories(exports);
    const auto archive = [](std::string_view name) {
      return name.size() >= 36 && is_lower_hex(name.substr(0, 32)) && name.substr(32, 4) == ".zip";
    };
    return StoppedWrite{exports,
                        "export_zip",
                        {{"projectId", comic_project(key)}},
                        [=](std::string_view name) { return archive(name) && name.size() > 36; },
                        archive,
                        {{account() / "storage" / key, std::uintmax_t(768) << 20}}};
  };
  struct Case {
    const char* why;
    int signal;
    std::function<StoppedWrite()> arrange;
  };
  const std::vector<Case> cases = {
      {"the zip library's archive, killed", SIGKILL, zip_export},
      {"the zip library's archive, stopped", SIGTERM, zip_export},
      {"a result download into a clip folder, killed", SIGKILL,
       [this] {
         const std::string clip = Uuid::random_v4().str();
         const fs::path clip_dir = account() / "video-replacement" / clip;
         fs::create_directories(clip_dir);
         testing::write_file(clip_dir / "source.mp4", "the clip's source");
         // A completed task whose file streams long enough for the kill to find it half written.
         const std::string task = cloud_.control(
             "POST", "/__control/videos/tasks",
             {{"user_id", StandinProcess::kDefaultUserId}, {"size_bytes", std::uint64_t(192) << 20}})["id"];
         const auto tokens = cloud_.issue_tokens(StandinProcess::kDefaultUserId);
         return StoppedWrite{
             clip_dir,
             "download_replacement_video",
             {{"draftId", clip}, {"taskId", task}, {"token", tokens.access_token}},
             [](std::string_view name) { return name.find(".mp4.download-") != std::string_view::npos; },
             [](std::string_view name) { return name.starts_with("."); },
             {{clip_dir / "source.mp4", 17}}};
       }},
      {"a film's merge in the temporary folder, killed", SIGKILL,
       [this] {
         // Two segments of different sizes, so that the merge first encodes them alike and is still
         // at work when the kill comes.
         const std::string project = Uuid::random_v4().str();
         exec("INSERT INTO projects (id, name, type) VALUES ('" + project + "', 'film', 'video')");
         std::vector<std::pair<fs::path, std::uintmax_t>> stored;
         for (const char* size : {"640x360", "320x240"}) {
           const std::string key = new_storage_key("mp4");
           const fs::path segment = account() / "storage" / key;
           fs::create_directories(segment.parent_path());
           testing::run_ffmpeg({"-f", "lavfi", "-i", fmt::format("testsrc=size={}:rate=24:duration=20", size),
                                "-pix_fmt", "yuv420p", segment.string()});
           exec("INSERT INTO video_segments (id, project_id, group_index, shot_ids, status, storage_key) VALUES ('" +
                Uuid::random_v4().str() + "', '" + project + "', " + std::to_string(stored.size()) +
                ", '[]', 'done', '" + key + "')");
           stored.emplace_back(segment, fs::file_size(segment));
         }
         const auto merge = [](std::string_view name) { return name.starts_with("drawlark-merge-"); };
         return StoppedWrite{temp_.path(), "export_video", {{"projectId", project}, {"allowPartial", true}},
                             merge,        merge,          std::move(stored)};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::optional<ProgramProcess> program;
    const std::string session = start(program);
    ASSERT_FALSE(session.empty());
    StoppedWrite write = c.arrange();
    write.args["workspaceSession"] = session;
    // What an earlier case may have left (only when that case failed) is not this one's.
    const std::vector<std::string> before = names_in(write.folder, write.of_the_write);

    NewEntries entries(write.folder);
    std::thread writing([&] {
      auto client = program->client();
      client.set_read_timeout(120, 0);
      client.Post(("/invoke/" + write.command).c_str(), write.args.dump(), "application/json");
    });
    const std::string made = entries.wait_for(write.in_the_act);
    program->stop(c.signal);
    writing.join();
    program.reset();
    ASSERT_FALSE(made.empty()) << "the write never began";
    if (c.signal == SIGKILL)
      EXPECT_TRUE(fs::exists(write.folder / made)) << made << ": the kill came after the write";
    else
      EXPECT_EQ(names_in(write.folder, write.of_the_write), before) << "the stop left what its command was writing";

    ASSERT_FALSE(start(program).empty());
    for (const std::string& name : names_in(write.folder, write.of_the_write))
      EXPECT_TRUE(std::ranges::find(before, name) != before.end()) << name << " stayed";
    for (const auto& [path, size] : write.stored) {
      std::error_code ec;
      EXPECT_EQ(fs::file_size(path, ec), size) << path;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_files"), 0);
    program->stop();
  }
}

TEST_F(LeftoverSweep, AnImportNoDraftTookUpGoesAtTheNextOpenAndASavedDraftsClipStays) {
  const fs::path media = temp_.path() / "media";
  fs::create_directories(media);
  std::optional<ProgramProcess> program;
  std::string session = start(program);
  ASSERT_FALSE(session.empty());
  // Two clips imported; the page takes up only the second as a draft (the first one's page was
  // reloaded during its import, say).
  std::vector<models::ImportedClip> imported;
  for (const char* name : {"unsaved.mp4", "saved.mp4"}) {
    const fs::path clip = media / name;
    testing::run_ffmpeg(
        {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=24:duration=6", "-pix_fmt", "yuv420p", clip.string()});
    auto queued = program->client().Post("/host/dialog", json::array({clip.string()}).dump(), "application/json");
    ASSERT_TRUE(queued);
    ASSERT_EQ(queued->status, 204) << queued->body;
    const json answer = invoke(*program, "import_replacement_video", {{"workspaceSession", session}});
    auto clip_record = models::read_imported_clip(answer.dump());
    ASSERT_TRUE(clip_record) << answer.dump();
    imported.push_back(*clip_record);
  }
  const fs::path replacement = account() / "video-replacement";
  ASSERT_TRUE(fs::is_regular_file(replacement / imported[0].id / "source.mp4"));
  models::ProjectDraft draft;
  draft.clip = imported[1];
  draft.shots = {models::ShotSelection{imported[1].frames, {}}};
  draft.duration = 5;
  const json adopted =
      invoke(*program, "adopt_replacement_draft",
             {{"draft", json::parse(models::write_project_draft(draft))}, {"workspaceSession", session}});
  ASSERT_TRUE(adopted.is_string()) << adopted.dump();
  EXPECT_EQ(program->stop(), 0);
  program.reset();
  ASSERT_TRUE(fs::is_directory(replacement / imported[0].id));

  ASSERT_FALSE(start(program).empty());
  EXPECT_FALSE(fs::exists(replacement / imported[0].id));
  EXPECT_TRUE(fs::is_regular_file(replacement / imported[1].id / "source.mp4"));
  EXPECT_TRUE(fs::is_regular_file(replacement / imported[1].id / "clip.json"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_files"), 0);
  program->stop();
}

TEST_F(LeftoverSweep, AnUnsavedExportKilledWithTheProgramGoesAtTheNextOpen) {
  std::optional<ProgramProcess> program;
  std::string session = start(program);
  ASSERT_FALSE(session.empty());

  // A comic project with one stored picture, exported but never saved.
  const std::string key = new_storage_key("png");
  testing::write_file(account() / "storage" / key, "stored picture bytes");
  const std::string project = comic_project(key);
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
  const std::string key = stored_file("mp4", std::uintmax_t(768) << 20);
  const fs::path stored = account() / "storage" / key;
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
  // A film's merge folder in the temporary folder, and a look-alike of it that was not recorded.
  testing::TempDir temp;
  const fs::path merge = temp.path() / "drawlark-merge-a1B2c3";
  fs::create_directories(merge);
  testing::write_file(merge / "vexa-export-0.mp4", "half a film");
  const fs::path other_merge = temp.path() / "drawlark-merge-z9Y8x7";
  fs::create_directories(other_merge);
  // An unsaved zip export with the zip library's half-written archive beside it; another export's
  // look-alike that was not recorded stays.
  const fs::path exports = data_.path() / "exports" / StandinProcess::kDefaultUserId;
  fs::create_directories(exports);
  const fs::path archive = exports / (std::string(32, 'a') + ".zip");
  const fs::path archive_temporary = exports / (archive.filename().string() + ".Ab12Cd");
  testing::write_file(archive_temporary, "half an archive");
  const fs::path other_archive_temporary = exports / (std::string(32, 'b') + ".zip.Qw12Er");
  testing::write_file(other_archive_temporary, "another export");
  // A segment download into storage cut off: its key pending, its partial file beside it; a partial
  // of a key that is not pending stays.
  const fs::path storage = account() / "storage";
  const std::string pending_key = new_storage_key("mp4");
  const fs::path storage_partial = storage / ("." + pending_key + ".download-Zx81Qp");
  testing::write_file(storage_partial, "half a segment");
  exec("INSERT INTO pending_files (storage_key) VALUES ('" + pending_key + "')");
  const fs::path other_storage_partial = storage / ("." + new_storage_key("mp4") + ".download-Lm45No");
  testing::write_file(other_storage_partial, "not pending");
  // Imported clips: one no draft took up goes; one a saved draft names stays, its record
  // notwithstanding.
  const fs::path unnamed_clip = replacement / Uuid::random_v4().str();
  fs::create_directories(unnamed_clip);
  testing::write_file(unnamed_clip / "source.mp4", "nobody's clip");
  const std::string named_id = Uuid::random_v4().str();
  const fs::path named_clip = replacement / named_id;
  fs::create_directories(named_clip);
  testing::write_file(named_clip / "source.mp4", "a saved draft's clip");
  exec("INSERT INTO projects (id, name, type, replacement_draft) VALUES ('" + Uuid::random_v4().str() +
       "', 'r', 'replacement', '{\"clip\":{\"id\":\"" + named_id + "\"}}')");
  for (const auto& [kind, path] : std::vector<std::pair<std::string, fs::path>>{{"import-staging", staging},
                                                                                {"download", download},
                                                                                {"import-staging", clip},
                                                                                {"clip-temporary", clip_temporary},
                                                                                {"clip-temporary", clip / "source.mp4"},
                                                                                {"save-temporary", clip / "source.mp4"},
                                                                                {"merge-folder", merge},
                                                                                {"merge-folder", clip},
                                                                                {"export-temporary", archive},
                                                                                {"imported-clip", unnamed_clip},
                                                                                {"imported-clip", named_clip},
                                                                                {"imported-clip", other_staging}}) {
    exec("INSERT INTO pending_files (storage_key) VALUES ('leftover:" + kind + ":" + path.string() + "')");
  }

  ASSERT_FALSE(start(program).empty());
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_TRUE(fs::is_directory(other_staging));
  EXPECT_EQ(testing::read_file(clip / "source.mp4"), "a clip");
  EXPECT_FALSE(fs::exists(clip_temporary));
  EXPECT_FALSE(fs::exists(merge));
  EXPECT_TRUE(fs::is_directory(other_merge));
  EXPECT_FALSE(fs::exists(archive_temporary));
  EXPECT_EQ(testing::read_file(other_archive_temporary), "another export");
  EXPECT_FALSE(fs::exists(storage_partial));
  EXPECT_EQ(testing::read_file(other_storage_partial), "not pending");
  EXPECT_FALSE(fs::exists(unnamed_clip));
  EXPECT_EQ(testing::read_file(named_clip / "source.mp4"), "a saved draft's clip");
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_files"), 0);
}

}  // namespace
}  // namespace drawlark
