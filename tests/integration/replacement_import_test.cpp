// Importing a source video through the dispatcher, on clips made by FFmpeg here: the real import
// (normalised by FFmpeg, analysed by the stand-in worker as a child process), and each refusal,
// after which the video-replacement folder holds nothing new.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <functional>
#include <future>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "models/replacement_draft.h"
#include "providers/child_process.h"
#include "providers/model_runtime.h"
#include "services/replacement/replacement_import.h"
#include "services/runtime/file_dialogs.h"
#include "services/runtime/host_handle.h"
#include "support/fifo_waiters.h"
#include "support/test_files.h"
#include "support/workspace_fixture.h"

namespace drawlark {
namespace {

namespace fs = std::filesystem;
using testing::CallResult;
using testing::read_file;
using testing::run_ffmpeg;
using testing::TempDir;
using testing::WorkspaceFixture;
using testing::write_file;

// 640 x 360 at 30 frames a second: `first` seconds of one pattern, then `second` seconds of
// another (a cut), with `sound` seconds of a tone.
void make_clip(const fs::path& out, int first, int second, int sound) {
  // The graph joins `first` seconds of testsrc2 with `second` seconds of a trimmed mandelbrot.
  // setpts resets the trimmed part's timestamps to zero, so concat places it right after the first
  // part. With 4 and 4 the picture is 8 s long, 240 frames at 30 a second, and the pattern changes
  // at 4 s.
  std::string graph = fmt::format(
      "testsrc2=size=640x360:rate=30:duration={}[a];mandelbrot=size=640x360:rate=30[m];[m]trim=duration={},"
      "setpts=PTS-STARTPTS[b];[a][b]concat=n=2:v=1[v]",
      first, second);
  // With no second part the two-source graph is replaced by testsrc2 alone, so the clip has no cut
  // and `first` is its whole picture length.
  if (second == 0) graph = fmt::format("testsrc2=size=640x360:rate=30:duration={}[v]", first);
  // The tone is the only -i input, so its audio is 0:a while the picture comes from the graph's
  // [v]. The sound length is set apart from the picture, so a clip can carry more sound than
  // picture. The output is H.264 and AAC in MP4 whatever the file's extension says.
  run_ffmpeg({"-filter_complex", graph, "-f", "lavfi", "-i", fmt::format("sine=frequency=440:duration={}", sound),
              "-map", "[v]", "-map", "0:a", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "mp4",
              out.string()});
}

// The names in a folder; none when it is missing.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // Passing an error_code makes a missing folder end the loop at once with no entries instead of
  // throwing. A refusal that never created the folder therefore still compares equal to an empty
  // list.
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
  return names;
}

// Host for the import tests: it answers the file dialog from `picked` and keeps each dialog it was
// shown, so tests can check the title, the filters and how many dialogs were opened. Opening a URL
// fails, and saving or asking answers nothing.
class PickingHost final : public HostHandle, public FileDialogHost {
 public:
  std::optional<std::vector<fs::path>> picked;
  std::vector<OpenFileDialog> dialogs;

  void emit(std::string_view, const OJson&) override {}
  Result<void> open_url(const std::string&) override { return fail(AppError::internal("no opener")); }
  // Every request is recorded before answering, including the one made through open_files.
  std::optional<std::vector<fs::path>> pick_files(const OpenFileDialog& dialog) override {
    dialogs.push_back(dialog);
    return picked;
  }
  // The dialog ends without any answer (the page that showed it went away).
  bool ends_unanswered = false;
  // A set `picked` becomes a picked answer with those paths; an empty optional becomes a cancel.
  FilesAnswer picked_or_cancelled(const OpenFileDialog& dialog) {
    auto files = pick_files(dialog);
    return files ? FilesAnswer::picked(std::move(*files)) : FilesAnswer::cancelled();
  }
  // When the dialog is to end unanswered it still records the dialog, so the count of dialogs
  // shown stays right. It answers undelivered, which the command has to report as an error, not as
  // a cancel.
  FilesAnswer open_files(const OpenFileDialog& dialog) override {
    if (!ends_unanswered) return picked_or_cancelled(dialog);
    dialogs.push_back(dialog);
    return FilesAnswer::undelivered();
  }
  std::optional<fs::path> save_file(const SaveFileDialog&) override { return std::nullopt; }
  std::optional<std::string> ask(const MessageDialog&) override { return std::nullopt; }
};

class ReplacementImport : public ::testing::Test {
 protected:
  // The host is attached once all members exist and detached in the destructor body, before `host`
  // and `fx` are destroyed, so the core never keeps a pointer to a host that is gone.
  ReplacementImport() { fx.core().attach_host(&host); }
  ~ReplacementImport() override { fx.core().attach_host(nullptr); }

  // Names in the workspace's video-replacement folder; none when that folder does not exist.
  std::vector<std::string> replacement_entries() const { return names_in(fx.workspace().video_replacement_dir); }

  WorkspaceFixture fx;
  PickingHost host;
  TempDir media;
};

TEST_F(ReplacementImport, ImportsANormalisedAnalysedClip) {
  const fs::path picked = media.path() / "two shots.mov";
  make_clip(picked, 4, 4, 8);
  host.picked = std::vector<fs::path>{picked};

  // The command takes no arguments: the path comes from the host's file dialog, which must be
  // opened exactly once.
  const OJson answer = testing::ok(fx.call("import_replacement_video", Json::object()));
  ASSERT_EQ(host.dialogs.size(), 1u);
  // The title and the single filter are compared as exact text; the filter allows only the mp4 and
  // mov extensions.
  EXPECT_EQ(host.dialogs[0].title, "选择参考视频");
  ASSERT_EQ(host.dialogs[0].filters.size(), 1u);
  EXPECT_EQ(host.dialogs[0].filters[0].name, "支持的文件");
  EXPECT_EQ(host.dialogs[0].filters[0].extensions, (std::vector<std::string>{"mp4", "mov"}));

  // 8 s at 24 frames a second, 1280 wide for a wide picture, the cut where the second pattern starts.
  EXPECT_EQ(answer["name"], "two shots.mov");
  // The 8 s picture at 24 frames a second gives 8 × 24 = 192 frames. The mandelbrot part starting
  // at 4 s gives a cut at 4 × 24 = 96, and 640 × 360 is scaled to 1280 × 720.
  EXPECT_EQ(answer["frames"], 192);
  EXPECT_EQ(answer["width"], 1280);
  EXPECT_EQ(answer["height"], 720);
  EXPECT_EQ(answer["cuts"], OJson::parse("[0,96]"));
  const std::string id = answer["id"].get<std::string>();
  // The id must parse as a UUID and print back to the same text, so it is given in canonical form.
  ASSERT_TRUE(Uuid::parse(id).has_value());
  EXPECT_EQ(Uuid::parse(id)->str(), id);

  // Exactly one new entry, named by the id.
  EXPECT_EQ(replacement_entries(), std::vector<std::string>{id});
  const fs::path folder = fx.workspace().video_replacement_dir / id;
  const std::string clip_json = read_file(folder / "clip.json");
  // The record on disk is the answer's own serialisation byte for byte, and it starts with the id
  // followed by the name, so the key order is fixed.
  EXPECT_EQ(clip_json, answer.dump());
  EXPECT_EQ(clip_json.rfind(R"({"id":")" + id + R"(","name":)", 0), 0u);
  const std::string cover = read_file(folder / "cover.jpg");
  ASSERT_GT(cover.size(), 2u);
  // The cover is checked to be a JPEG by its first two bytes.
  EXPECT_EQ(cover.substr(0, 2), "\xFF\xD8");
  // Reading the folder back through load_clip_info must give the same frame count and cuts as the
  // answer.
  auto loaded = load_clip_info(folder);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->frames, 192u);
  EXPECT_EQ(loaded->cuts, (std::vector<std::uint32_t>{0, 96}));
  EXPECT_TRUE(fs::is_regular_file(folder / "source.mp4"));
  EXPECT_TRUE(fs::exists(picked));  // the picked file is only read
}

TEST_F(ReplacementImport, RefusalsLeaveNoFolderBehind) {
  const fs::path text_file = media.path() / "notes.mp4";
  write_file(text_file, "not a video at all");
  const fs::path four_seconds = media.path() / "four.mp4";
  make_clip(four_seconds, 4, 0, 4);
  const fs::path short_picture = media.path() / "short picture.mp4";
  // The refusal of this clip shows that the length check goes by the picture, not by the longer
  // sound.
  make_clip(short_picture, 3, 0, 6);  // 72 frames under 6 s of sound
  const fs::path good = media.path() / "good.mp4";
  make_clip(good, 6, 0, 6);
  const fs::path too_large = media.path() / "large.mp4";
  write_file(too_large, "");
  // resize_file gives the file the limit plus one byte without writing any content, so it must be
  // refused by its size alone.
  fs::resize_file(too_large, kImportSizeLimit + 1);
  const fs::path largest = media.path() / "largest.mp4";
  write_file(largest, "");
  // A file of exactly the limit passes the size check and fails only later, when its content gives
  // no duration, so the limit is inclusive.
  fs::resize_file(largest, kImportSizeLimit);

  struct Case {
    const char* why;
    std::string picked;
    nlohmann::json faults;  // the stand-in worker's, for analyze
    std::string message;
  };
  // The cases follow the order of the checks: the form of the path, whether the file can be read,
  // its type and size, its duration, the picture length, then the analysis. An error line with
  // exit 3 makes the refusal carry that line's message. An exit of 0 with no clip written counts
  // as a file error. A record missing its height, with cuts out of order, with a cut at the frame
  // count 144, or longer than kClipRecordLimit counts as broken.
  const std::vector<Case> cases = {
      {"a relative path", "clips/video.mp4", nullptr, "请选择本机文件"},
      {"a web address", "https://example.com/video.mp4", nullptr, "请选择本机文件"},
      {"a file URL of another machine", "file://server/video.mp4", nullptr, "请选择本机文件"},
      {"a file that is gone", (media.path() / "gone.mp4").string(), nullptr, "无法读取所选视频"},
      {"a folder", media.path().string(), nullptr, "请选择不超过 200 MB 的 MP4 或 MOV 视频"},
      {"one byte over 200 MB", too_large.string(), nullptr, "请选择不超过 200 MB 的 MP4 或 MOV 视频"},
      {"exactly 200 MB passes the size check", largest.string(), nullptr,
       "无法读取视频时长，请提供有效的 MP4 或 MOV 视频"},
      {"no duration", text_file.string(), nullptr, "无法读取视频时长，请提供有效的 MP4 或 MOV 视频"},
      {"four seconds", four_seconds.string(), nullptr, "参考视频时长至少为 5 秒"},
      {"a picture shorter than its sound", short_picture.string(), nullptr, "参考视频时长至少为 5 秒"},
      {"the analysis fails", good.string(), {{"lines", {R"({"error":"分析失败"})"}}, {"exit", 3}}, "分析失败"},
      {"the analysis writes no clip",
       good.string(),
       {{"exit", 0}},
       "无法读写视频换人素材，请检查可用磁盘空间和目录权限"},
      {"the analysis writes a broken clip",
       good.string(),
       {{"clip", {{"frames", 200}, {"width", 1280}}}},
       "参考视频信息损坏，请重新选择"},
      {"the analysis writes cuts out of order",
       good.string(),
       {{"clip", {{"frames", 144}, {"width", 1280}, {"height", 720}, {"cuts", {0, 96, 48}}}}},
       "参考视频信息损坏，请重新选择"},
      {"the analysis writes a cut past the last frame",
       good.string(),
       {{"clip", {{"frames", 144}, {"width", 1280}, {"height", 720}, {"cuts", {0, 144}}}}},
       "参考视频信息损坏，请重新选择"},
      {"the analysis writes a record longer than a clip's",
       good.string(),
       {{"clip",
         {{"frames", 144},
          {"width", 1280},
          {"height", 720},
          {"cuts", {0}},
          {"note", std::string(kClipRecordLimit, 'x')}}}},
       "参考视频信息损坏，请重新选择"},
  };
  // The control folder lives for the whole loop; only its file changes from case to case.
  TempDir control;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case rewrites the control file with its faults under the analyze key. The variable
    // naming the file is set only around the one call, so the worker started by that call reads
    // this case's faults and later code runs without them.
    write_file(control.path() / "control.json", nlohmann::json{{"analyze", c.faults}}.dump());
    ::setenv("DRAWLARK_STANDIN_WORKER_CONTROL", (control.path() / "control.json").c_str(), 1);
    host.picked = std::vector<fs::path>{fs::path(c.picked)};
    const AppError error = testing::error_of(fx.call("import_replacement_video", Json::object()));
    ::unsetenv("DRAWLARK_STANDIN_WORKER_CONTROL");
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.code, ErrorCode::Error);
    // After every refusal the video-replacement folder must still be empty: nothing made during a
    // failed import may remain.
    EXPECT_EQ(replacement_entries(), std::vector<std::string>{});
  }
}

TEST_F(ReplacementImport, ACancelledDialogAnswersNull) {
  // An empty optional makes the host cancel; the command then answers null and creates nothing.
  host.picked = std::nullopt;
  const OJson answer = testing::ok(fx.call("import_replacement_video", Json::object()));
  EXPECT_TRUE(answer.is_null());
  EXPECT_EQ(replacement_entries(), std::vector<std::string>{});
}

TEST_F(ReplacementImport, ADialogThatEndsWithoutAnAnswerIsNoCancel) {
  host.ends_unanswered = true;
  const AppError error = testing::error_of(fx.call("import_replacement_video", Json::object()));
  EXPECT_EQ(error.message, "无法打开文件选择器");
  EXPECT_EQ(error.code, ErrorCode::Error);
  // Exactly one dialog is shown: the undelivered answer is not followed by a second dialog.
  EXPECT_EQ(host.dialogs.size(), 1u);
  EXPECT_EQ(replacement_entries(), std::vector<std::string>{});
}

// A resource folder that is set is the one place where the model package is looked for: without
// the package there the import fails as an installation without it, although the build's own
// folder holds one; with the package there it imports.
TEST(ReplacementImportResources, TheModelPackageIsLookedForOnlyInASetResourceFolder) {
  TempDir media;
  const fs::path picked = media.path() / "six.mp4";
  make_clip(picked, 6, 0, 6);
  // With no resource folder set, the search uses the build's own folders. The test needs a package
  // there, both to copy it and to show that it is ignored once a resource folder is set.
  auto build_package = find_model_package(model_package_folders(std::nullopt));
  ASSERT_TRUE(build_package.has_value()) << "the build has no model package";
  TempDir with_package;
  fs::create_directories(with_package.path() / "resources");
  // The package is copied to resources/video-replacement under the first folder, the place
  // searched when that folder is set as the resource folder.
  fs::copy(*build_package, with_package.path() / "resources" / "video-replacement", fs::copy_options::recursive);
  TempDir without_package;
  // The second folder has resources/video-replacement, but nothing in it.
  fs::create_directories(without_package.path() / "resources" / "video-replacement");

  struct Case {
    const char* why;
    std::optional<fs::path> resource_dir;
    std::optional<std::string> message;  // none: imported
  };
  const Case cases[] = {
      {"a resource folder with the package", with_package.path(), std::nullopt},
      {"a resource folder without the package", without_package.path(), std::string(kModelMissing)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Settings start from the process's own; only the resource folder changes from case to case.
    Settings settings = Settings::of_process();
    settings.resource_dir = c.resource_dir;
    // Each case gets its own data folder and Core, so an import in one case cannot appear in the
    // other case's folder listing.
    TempDir data;
    Core core(data.path(), command_table(), settings);
    const Uuid user = Uuid::random_v4();
    // A workspace is opened for a fresh user to get the session id that the command takes in its
    // arguments.
    auto opened = open_account_workspace(core.state(), user, VerifiedUser{user.str(), "13900000000"},
                                         *core.state().current_generation(), std::nullopt);
    ASSERT_TRUE(opened && opened->session_id);
    PickingHost host;
    host.picked = std::vector<fs::path>{picked};
    core.attach_host(&host);
    std::promise<Reply> answered;
    CallResult called;
    // invoke tells whether the command was taken and answers later through the callback; the
    // promise turns that answer into a blocking wait. When the command is not handled, the reply
    // is left unset.
    called.handled = core.invoke("import_replacement_video", Json{{"workspaceSession", *opened->session_id}},
                                 [&](Reply reply) { answered.set_value(std::move(reply)); });
    if (called.handled) called.reply = answered.get_future().get();
    core.attach_host(nullptr);
    // The account's video-replacement folder sits under accounts/<user id> in the data folder.
    const std::vector<std::string> entries = names_in(data.path() / "accounts" / user.str() / "video-replacement");
    if (c.message) {
      const AppError error = testing::error_of(called);
      EXPECT_EQ(error.message, *c.message);
      EXPECT_EQ(error.code, ErrorCode::Error);
      EXPECT_EQ(entries, std::vector<std::string>{});
    } else {
      const OJson answer = testing::ok(called);
      // A successful import leaves exactly one entry, named by the answer's id.
      EXPECT_EQ(entries, std::vector<std::string>{answer.value("id", std::string())});
    }
  }
}

// clip.json as every later command reads it: the cuts must begin shots of the clip, in order, and
// the file may be no longer than a clip's record; what is not a file of the folder is not read.
TEST(ClipInfo, RefusesRecordsThatCannotDescribeTheClip) {
  // Three cuts inside 200 frames: 150 starts the last shot and 199 is the last frame.
  const std::string good = R"({"id":"x","name":"a.mp4","frames":200,"width":1280,"height":720,"cuts":[0,96,150]})";
  // Appends spaces after the JSON, which stays valid, so only the length changes. The size asked
  // for must not be below good.size().
  const auto padded = [&](std::size_t size) { return good + std::string(size - good.size(), ' '); };
  TempDir outside;
  // A valid record outside the clip folder, used as the target of a link: even a good record is
  // refused when it is reached through a link.
  write_file(outside.path() / "clip.json", good);
  struct Case {
    const char* why;
    std::function<void(const fs::path&)> lay;
    std::optional<std::vector<std::uint32_t>> cuts;  // none: refused with `message`
    const char* message;
  };
  // Builds a layer that writes fixed text at the given path.
  const auto text = [](std::string t) { return [t](const fs::path& at) { write_file(at, t); }; };
  // A record with no id and no name. The accepted "no cuts" case shows that the loader does not
  // require either field.
  const auto record = [&](const char* cuts, int frames = 200) {
    return text(fmt::format(R"({{"frames":{},"width":1280,"height":720,"cuts":{}}})", frames, cuts));
  };
  const char* const broken = "参考视频信息损坏，请重新选择";
  const char* const file_error = "无法读写视频换人素材，请检查可用磁盘空间和目录权限";
  // The cuts must rise strictly and stay below the frame count. With 200 frames, 199 is accepted
  // and 200 is not. A repeated 96 fails just as a wrong order does, 4294967295 (the largest
  // uint32) fails, and a clip of 0 frames can have no cut at all. A FIFO or a link fails with the
  // file error, not the broken-record one.
  const std::vector<Case> cases = {
      {"cuts that begin shots in order", text(good), std::vector<std::uint32_t>{0, 96, 150}, ""},
      {"no cuts", record("[]"), std::vector<std::uint32_t>{}, ""},
      {"a cut at the last frame", record("[0,199]"), std::vector<std::uint32_t>{0, 199}, ""},
      {"exactly as long as a record may be", text(padded(kClipRecordLimit)), std::vector<std::uint32_t>{0, 96, 150},
       ""},
      {"one byte longer", text(padded(kClipRecordLimit + 1)), std::nullopt, broken},
      {"cuts out of order", record("[0,150,96]"), std::nullopt, broken},
      {"a cut given twice", record("[0,96,96]"), std::nullopt, broken},
      {"a cut at the frame count", record("[0,200]"), std::nullopt, broken},
      {"a cut far past the clip", record("[0,4294967295]"), std::nullopt, broken},
      {"cuts of a clip without frames", record("[0]", 0), std::nullopt, broken},
      {"a FIFO", [](const fs::path& at) { ASSERT_TRUE(testing::make_fifo(at)); }, std::nullopt, file_error},
      {"a link to a record outside", [&](const fs::path& at) { fs::create_symlink(outside.path() / "clip.json", at); },
       std::nullopt, file_error},
      {"a link to /dev/zero", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }, std::nullopt,
       file_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir folder;
    // Each case lays clip.json in a fresh folder.
    c.lay(folder.path() / "clip.json");
    const Result<models::Clip> clip = load_clip_info(folder.path());
    if (c.cuts) {
      // The streamed message is evaluated only when the expectation fails, that is when there is
      // no value, so error() is called only on a failure.
      EXPECT_TRUE(clip.has_value()) << clip.error().message;
      if (clip) {
        EXPECT_EQ(clip->cuts, *c.cuts);
      }
    } else {
      EXPECT_FALSE(clip.has_value()) << "read as a clip";
      if (!clip) {
        EXPECT_EQ(clip.error().message, c.message);
        EXPECT_EQ(clip.error().code, ErrorCode::Error);
      }
    }
  }
}

TEST(FfmpegDuration, ReadsTheInputSummary) {
  struct Case {
    std::string text;
    std::optional<double> seconds;
  };
  const std::vector<Case> cases = {
      {"  Duration: 00:00:04.99, start: 0.000000, bitrate: 12 kb/s", 4.99},
      {"  Duration: 01:02:03.50, start", 3723.5},
      {"  Duration: N/A, start: 0.000000", std::nullopt},
      {"  Duration: 00:00:05, start", std::nullopt},
      {"no summary", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<double> seconds = parse_ffmpeg_duration(c.text);
    // Presence must match before any value is compared, so a missing value is never dereferenced.
    ASSERT_EQ(seconds.has_value(), c.seconds.has_value());
    if (seconds) {
      EXPECT_DOUBLE_EQ(*seconds, *c.seconds);
    }
  }
}

}  // namespace
}  // namespace drawlark
