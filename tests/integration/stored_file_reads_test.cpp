// What sits at a row's storage key is read only when it is a regular file of the storage folder:
// a FIFO, a link to a device or a link out of the data folder gets each reading command's "cannot
// read" answer at once, through the real headless host, and nothing of the file outside reaches
// what the command writes (a zip, a strip, a saved copy, a merged film). The same holds for the files
// of a replacement clip folder that the replacement commands read or hand to FFmpeg.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <vips/vips8>

#include "base/uuid_text.h"
#include "models/replacement_draft.h"
#include "models/replacement_records.h"
#include "providers/image_codec.h"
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

// What is planted at the storage key instead of a stored file.
enum class Planted { Fifo, LinkToDevice, LinkOutside };

const char* planted_name(Planted p) {
  switch (p) {
    case Planted::Fifo:
      return "a FIFO";
    case Planted::LinkToDevice:
      return "a link to /dev/zero";
    case Planted::LinkOutside:
      return "a link out of the data folder";
  }
  return "";
}

// A red picture outside the data folder, with a marker that must never be copied anywhere.
std::string outside_picture() {
  vips::VImage red = vips::VImage::black(96, 64, vips::VImage::option()->set("bands", 3)).new_from_image({230, 10, 10});
  void* buffer = nullptr;
  std::size_t size = 0;
  red.write_to_buffer(".png", &buffer, &size);
  std::string bytes(static_cast<const char*>(buffer), size);
  g_free(buffer);
  return bytes;
}

struct Answer {
  int status = 0;
  json body;
  std::string text;
  double seconds = 0;
};

class StoredFileReads : public ::testing::Test {
 public:  // the table's cases arrange through these
  void SetUp() override {
    ensure_image_library();
    ProgramOptions options;
    options.env["NEXT_PUBLIC_CLOUD_API_BASE"] = cloud_.base_url();
    options.env["DRAWLARK_MXAPI_BASE"] = cloud_.origin();
    options.extra_args = {"--save-dir", save_dir_.path().string()};
    program_.emplace(options);
    const auto tokens = cloud_.issue_tokens(StandinProcess::kDefaultUserId);
    token_ = tokens.access_token;
    const Answer opened =
        invoke("open_workspace", {{"token", tokens.access_token}, {"expectedUserId", StandinProcess::kDefaultUserId}});
    ASSERT_EQ(opened.status, 200) << opened.text;
    session_ = opened.body["session_id"];
    account_ = program_->data_dir() / "accounts" / StandinProcess::kDefaultUserId;
    outside_ = outside_dir_.path() / "outside.png";
    testing::write_file(outside_, outside_picture());
  }

  Answer invoke(const std::string& command, json args) {
    if (!session_.empty()) args["workspaceSession"] = session_;
    auto client = program_->client();
    client.set_read_timeout(30, 0);
    const auto start = std::chrono::steady_clock::now();
    auto res = client.Post(("/invoke/" + command).c_str(), args.dump(), "application/json");
    Answer a;
    a.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    longest_command_ = std::max(longest_command_, a.seconds);
    if (!res) return a;
    a.status = res->status;
    a.text = res->body;
    a.body = json::parse(res->body, nullptr, false);
    return a;
  }

  void exec(const std::string& sql) {
    SQLite::Database db(account_ / "vexa.db", SQLite::OPEN_READWRITE);
    db.exec("PRAGMA busy_timeout = 5000");
    db.exec(sql);
  }

  int count(const std::string& sql) {
    SQLite::Database db(account_ / "vexa.db", SQLite::OPEN_READONLY);
    return db.execAndGet(sql).getInt();
  }

  // A new storage key with `what` at it.
  std::string plant(Planted what, const std::string& extension) {
    const std::string key = new_storage_key(extension);
    plant_at(what, account_ / "storage" / key);
    return key;
  }

  // `what` at `at`, in place of whatever file was there.
  void plant_at(Planted what, const fs::path& at) {
    fs::create_directories(at.parent_path());
    std::error_code ignored;
    fs::remove(at, ignored);
    switch (what) {
      case Planted::Fifo:
        EXPECT_EQ(::mkfifo(at.c_str(), 0600), 0);
        break;
      case Planted::LinkToDevice:
        fs::create_symlink("/dev/zero", at);
        break;
      case Planted::LinkOutside:
        fs::create_symlink(outside_, at);
        break;
    }
  }

  // A replacement project whose single submission is ready to send, with a clip folder of its own:
  // source and grey reference made by FFmpeg once for the whole test and copied, two people with
  // their pictures, the marks' selection current.
  struct ReplacementProject {
    std::string id;
    models::ProjectDraft draft;
    fs::path clip_dir;
  };
  ReplacementProject replacement_project() {
    constexpr std::uint32_t kFrames = 120;
    if (!fs::exists(clip_videos_.path() / "depth.mp4")) {
      const auto make = [](const fs::path& out, int fps, int frames) {
        testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=1280x720:r=" + std::to_string(fps), "-frames:v",
                             std::to_string(frames), "-vf", "format=gray,format=yuv420p", "-c:v", "libx264", "-preset",
                             "ultrafast", out.string()});
      };
      make(clip_videos_.path() / "source.mp4", 24, kFrames);
      make(clip_videos_.path() / "depth.mp4", 30, kFrames * 30 / 24);
    }
    ReplacementProject p;
    p.id = project("replacement");
    p.draft.clip = models::ImportedClip{Uuid::random_v4().str(), "clip.mp4", kFrames, 1280, 720, {}};
    p.clip_dir = account_ / "video-replacement" / p.draft.clip.id;
    fs::create_directories(p.clip_dir);
    fs::copy_file(clip_videos_.path() / "source.mp4", p.clip_dir / "source.mp4");
    fs::copy_file(clip_videos_.path() / "depth.mp4", p.clip_dir / "depth.mp4");
    testing::write_file(p.clip_dir / "clip.json", models::write_imported_clip(p.draft.clip));
    p.draft.shots = {{kFrames,
                      {models::Mark{10, 1, std::nullopt, std::nullopt, {0.1, 0.2, 0.3, 0.4}},
                       models::Mark{50, 2, std::nullopt, std::nullopt, {0.5, 0.5, 0.7, 0.9}}}}};
    for (int i = 1; i <= 2; ++i) {
      models::ReplacementPerson person{Uuid::random_v4(), "人物" + std::to_string(i), std::nullopt};
      testing::write_file(p.clip_dir / ("person-" + person.id->str() + ".jpg"), "jpeg of person " + std::to_string(i));
      p.draft.people.push_back(person);
    }
    p.draft.depth_version = Uuid::random_v4();
    p.draft.duration = 5;
    p.draft.submission = models::Submission{Uuid::random_v4(), 5, 50, std::nullopt};
    testing::write_file(p.clip_dir / "selection.json", models::write_selection_file(p.draft.shots, 2));
    SQLite::Database db(account_ / "vexa.db", SQLite::OPEN_READWRITE);
    db.exec("PRAGMA busy_timeout = 5000");
    SQLite::Statement update(db, "UPDATE projects SET replacement_draft = ? WHERE id = ?");
    update.bind(1, models::write_project_draft(p.draft));
    update.bind(2, p.id);
    update.exec();
    return p;
  }

  Answer submit(const ReplacementProject& p) {
    return invoke("submit_replacement_video", {{"projectId", p.id},
                                               {"requestId", p.draft.submission->id.str()},
                                               {"duration", 5},
                                               {"expectedPrice", 50},
                                               {"token", token_}});
  }

  // What the stand-in's replacement service has been sent so far.
  int uploads() { return cloud_.control("GET", "/__control/replacement")["uploads"].get<int>(); }
  std::size_t submissions() { return cloud_.control("GET", "/__control/replacement")["submissions"].size(); }

  std::string project(const std::string& type) {
    const std::string id = Uuid::random_v4().str();
    exec("INSERT INTO projects (id, name, type) VALUES ('" + id + "', 'p', '" + type + "')");
    return id;
  }

  // A comic project whose one shot's selected image is the key.
  std::string comic_with_image(const std::string& key) {
    const std::string id = project("comic");
    const std::string shot = Uuid::random_v4().str();
    const std::string image = Uuid::random_v4().str();
    exec("INSERT INTO shots (id, project_id, \"index\") VALUES ('" + shot + "', '" + id + "', 0)");
    exec("INSERT INTO shot_images (id, shot_id, storage_key, is_selected) VALUES ('" + image + "', '" + shot + "', '" +
         key + "', 1)");
    exec("UPDATE shots SET selected_image_id = '" + image + "' WHERE id = '" + shot + "'");
    return id;
  }

  // Every file under the folder, whatever its depth, holds none of the outside picture's bytes.
  void expect_nothing_of_outside_in(const fs::path& folder) {
    const std::string outside = testing::read_file(outside_);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      EXPECT_EQ(testing::read_file(it->path()).find(outside.substr(0, 64)), std::string::npos) << it->path();
    }
  }

  // The longest answer of a command since the test last set this to 0: the time bounds measure the
  // commands alone, never the files and rows arranged for them.
  double longest_command_ = 0;
  // A command answers at once although its file is no regular file: well before the shortest limit
  // at which the program gives up on a tool reading it (20 s), so one that waited that out fails,
  // yet with room for the real work a command does on a busy machine.
  static constexpr double kAtOnce = 15.0;
  StandinProcess cloud_;
  testing::TempDir save_dir_;
  testing::TempDir outside_dir_;
  testing::TempDir clip_videos_;
  std::string token_;
  std::optional<ProgramProcess> program_;
  std::string session_;
  fs::path account_;
  fs::path outside_;
};

TEST_F(StoredFileReads, EveryReadingCommandRefusesWhatIsNoStoredFile) {
  struct Path {
    const char* name;
    std::string extension;
    // Arranges the rows for the key and runs the command; checks the answer.
    std::function<void(StoredFileReads&, const std::string& key)> run;
  };
  const std::vector<Path> paths = {
      {"export_zip", "png",
       [](StoredFileReads& t, const std::string& key) {
         const Answer a = t.invoke("export_zip", {{"projectId", t.comic_with_image(key)}});
         EXPECT_EQ(a.status, 422) << a.text;
         EXPECT_EQ(a.body.value("code", ""), "error") << a.text;
         EXPECT_TRUE(a.body.value("message", "").starts_with("读取分镜图失败: ")) << a.text;
       }},
      {"export_comic_strip", "png",
       [](StoredFileReads& t, const std::string& key) {
         const Answer a = t.invoke("export_comic_strip", {{"projectId", t.comic_with_image(key)}, {"mode", "strip"}});
         ASSERT_EQ(a.status, 200) << a.text;
         // The one panel is the placeholder (800 x 800), not the picture outside (96 x 64, red).
         const std::string name = a.body.value("temp_path", "");
         ASSERT_FALSE(name.empty()) << a.text;
         const fs::path path =
             t.program_->data_dir() / "exports" / StandinProcess::kDefaultUserId / name;  // the exports folder
         vips::VImage out = vips::VImage::new_from_file(path.c_str());
         EXPECT_EQ(out.width(), 800);
         EXPECT_EQ(out.height(), 800);
         const std::vector<double> centre = out.getpoint(400, 400);
         ASSERT_EQ(centre.size(), 3u);
         EXPECT_EQ(centre[0], centre[1]) << "grey or white, never the red of the outside picture";
       }},
      {"export_video_segment", "mp4",
       [](StoredFileReads& t, const std::string& key) {
         const std::string id = t.project("video");
         const std::string segment = Uuid::random_v4().str();
         t.exec("INSERT INTO video_segments (id, project_id, group_index, shot_ids, status, storage_key) VALUES ('" +
                segment + "', '" + id + "', 0, '[]', 'done', '" + key + "')");
         const Answer a = t.invoke("export_video_segment", {{"projectId", id}, {"segmentId", segment}});
         EXPECT_EQ(a.status, 422) << a.text;
         EXPECT_EQ(a.body, json({{"message", "分段视频文件缺失，请重新生成该分段后再下载"}, {"code", "error"}}));
       }},
      {"export_video_clip", "mp4",
       [](StoredFileReads& t, const std::string& key) {
         const std::string id = t.project("video");
         t.exec("INSERT INTO video_clips (id, project_id, storage_key) VALUES ('" + Uuid::random_v4().str() + "', '" +
                id + "', '" + key + "')");
         const Answer a = t.invoke("export_video_clip", {{"projectId", id}});
         EXPECT_EQ(a.status, 422) << a.text;
         EXPECT_EQ(a.body.value("code", ""), "error") << a.text;
         EXPECT_TRUE(a.body.value("message", "").starts_with("读取导出文件失败：")) << a.text;
       }},
      {"export_video", "mp4",
       [](StoredFileReads& t, const std::string& key) {
         const std::string id = t.project("video");
         t.exec("INSERT INTO video_segments (id, project_id, group_index, shot_ids, status, storage_key) VALUES ('" +
                Uuid::random_v4().str() + "', '" + id + "', 0, '[]', 'done', '" + key + "')");
         const Answer a = t.invoke("export_video", {{"projectId", id}, {"allowPartial", true}});
         EXPECT_EQ(a.status, 422) << a.text;
         EXPECT_EQ(a.body.value("code", ""), "error") << a.text;
         EXPECT_TRUE(a.body.value("message", "").starts_with("读取合并分段失败: 第 1 段视频文件缺失或无法读取"))
             << a.text;
         EXPECT_EQ(t.count("SELECT COUNT(*) FROM video_clips WHERE project_id = '" + id + "'"), 0);
       }},
  };
  for (const Path& path : paths) {
    for (Planted what : {Planted::Fifo, Planted::LinkToDevice, Planted::LinkOutside}) {
      SCOPED_TRACE(std::string(path.name) + " with " + planted_name(what));
      longest_command_ = 0;
      path.run(*this, plant(what, path.extension));
      EXPECT_LT(longest_command_, kAtOnce);
      if (HasFailure()) {
        program_->stop(SIGKILL);  // a command still reading must not go on filling the disk
        return;
      }
    }
  }
  expect_nothing_of_outside_in(save_dir_.path());
  expect_nothing_of_outside_in(program_->data_dir() / "exports");
  EXPECT_TRUE(fs::is_empty(save_dir_.path()));
}

TEST_F(StoredFileReads, ReplacementCommandsRefuseWhatIsNoClipFile) {
  cloud_.control("POST", "/__control/replacement", {{"complete_after_ms", 60000}});
  struct Path {
    const char* name;
    // Plants `what` in a new project's clip folder, runs the command and checks the answer.
    std::function<void(StoredFileReads&, Planted what)> run;
  };
  const std::vector<Path> paths = {
      {"replacement_frame reading source.mp4",
       [](StoredFileReads& t, Planted what) {
         const ReplacementProject p = t.replacement_project();
         t.plant_at(what, p.clip_dir / "source.mp4");
         const Answer a = t.invoke("replacement_frame", {{"draftId", p.draft.clip.id}, {"frame", 0}});
         EXPECT_EQ(a.status, 422) << a.text.substr(0, 200);
         EXPECT_EQ(a.body, json({{"message", "无法读取所选画面，请选择其它帧"}, {"code", "error"}}));
       }},
      {"submit_replacement_video reading depth.mp4",
       [](StoredFileReads& t, Planted what) {
         const ReplacementProject p = t.replacement_project();
         t.plant_at(what, p.clip_dir / "depth.mp4");
         const int uploaded = t.uploads();
         const std::size_t sent = t.submissions();
         const Answer a = t.submit(p);
         EXPECT_EQ(a.status, 422) << a.text;
         EXPECT_EQ(a.body, json({{"message", "请先生成灰度参考视频"}, {"code", "error"}}));
         EXPECT_EQ(t.uploads(), uploaded);
         EXPECT_EQ(t.submissions(), sent);
       }},
      {"submit_replacement_video reading a person picture",
       [](StoredFileReads& t, Planted what) {
         const ReplacementProject p = t.replacement_project();
         t.plant_at(what, p.clip_dir / ("person-" + p.draft.people[1].id->str() + ".jpg"));
         const int uploaded = t.uploads();
         const std::size_t sent = t.submissions();
         const Answer a = t.submit(p);
         EXPECT_EQ(a.status, 422) << a.text;
         EXPECT_EQ(a.body, json({{"message", "人物2：参考图丢失或损坏，请重新添加"}, {"code", "invalid_image"}}));
         EXPECT_EQ(t.uploads(), uploaded) << "nothing of the picture outside is uploaded";
         EXPECT_EQ(t.submissions(), sent);
       }},
      {"submit_replacement_video reading the upload record",
       [](StoredFileReads& t, Planted what) {
         // What is at the record's name is no record: the pictures upload anew, and the record that
         // the submission writes replaces the planted name itself, never what a link points at.
         const ReplacementProject p = t.replacement_project();
         t.plant_at(what, p.clip_dir / "person-upload.json");
         const std::string outside_before = testing::read_file(t.outside_);
         const int uploaded = t.uploads();
         const Answer a = t.submit(p);
         EXPECT_EQ(a.status, 200) << a.text;
         EXPECT_EQ(t.uploads(), uploaded + 2);
         EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p.clip_dir / "person-upload.json")));
         EXPECT_EQ(testing::read_file(t.outside_), outside_before);
       }},
  };
  for (const Path& path : paths) {
    for (Planted what : {Planted::Fifo, Planted::LinkToDevice, Planted::LinkOutside}) {
      SCOPED_TRACE(std::string(path.name) + " with " + planted_name(what));
      longest_command_ = 0;
      path.run(*this, what);
      EXPECT_LT(longest_command_, kAtOnce);
      if (HasFailure()) {
        program_->stop(SIGKILL);  // a command still reading must not go on filling the memory
        return;
      }
    }
  }
}

// Saving a pending character or style asks whether its picture is there: only a regular file of the
// storage folder, reached without a link, is; the same row with a real file at the key saves.
TEST_F(StoredFileReads, PresenceChecksCountOnlyARegularStoredFile) {
  struct Check {
    const char* name;
    // A pending row whose picture is at `key`; its id.
    std::function<std::string(StoredFileReads&, const std::string& key)> pending;
    std::function<Answer(StoredFileReads&, const std::string& id)> save;
    json refused;
  };
  const std::vector<Check> checks = {
      {"finalize_character",
       [](StoredFileReads& t, const std::string& key) {
         const std::string id = Uuid::random_v4().str();
         t.exec("INSERT INTO characters (id, name, appearance, kind, status) VALUES ('" + id +
                "', '甲', '短发', 'person', 'pending')");
         t.exec(
             "INSERT INTO character_images (id, character_id, storage_key, is_primary, created_at) VALUES "
             "('" +
             Uuid::random_v4().str() + "', '" + id + "', '" + key + "', 1, '2024-01-01T00:00:00Z')");
         return id;
       },
       [](StoredFileReads& t, const std::string& id) {
         return t.invoke("finalize_character", {{"characterId", id}});
       },
       json{{"message", "形象图文件缺失，请重新生成"}, {"code", "invalid_image"}}},
      {"finalize_style",
       [](StoredFileReads& t, const std::string& key) {
         const std::string id = Uuid::random_v4().str();
         t.exec("INSERT INTO styles (id, name, prompt, preview_storage_key, type, status) VALUES ('" + id +
                "', 'n', '水彩', '" + key + "', 'custom', 'pending')");
         return id;
       },
       [](StoredFileReads& t, const std::string& id) {
         return t.invoke("finalize_style", {{"styleId", id}});
       },
       json{{"message", "预览图文件缺失，请重新生成"}, {"code", "invalid_preview"}}},
  };
  for (const Check& check : checks) {
    for (Planted what : {Planted::Fifo, Planted::LinkToDevice, Planted::LinkOutside}) {
      SCOPED_TRACE(std::string(check.name) + " with " + planted_name(what));
      const std::string key = plant(what, "png");
      const std::string id = check.pending(*this, key);
      const Answer refused = check.save(*this, id);
      EXPECT_EQ(refused.status, 422) << refused.text;
      EXPECT_EQ(refused.body, check.refused);

      // The same row once a real file is at the key.
      const fs::path at = account_ / "storage" / key;
      fs::remove(at);
      testing::write_file(at, outside_picture());
      const Answer saved = check.save(*this, id);
      EXPECT_EQ(saved.status, 200) << saved.text;
      EXPECT_EQ(saved.body.value("status", ""), "active") << saved.text;
    }
  }
}

}  // namespace
}  // namespace drawlark
