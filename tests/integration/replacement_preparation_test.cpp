// The grey reference through the dispatcher: a clip folder made here (clip.json and a source
// rendered by FFmpeg), the stand-in worker's render as a real child process, the checks of the
// rendered video, and the refusals, with what each leaves in the folder.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/uuid_text.h"
#include "models/replacement_draft.h"
#include "providers/child_process.h"
#include "services/replacement/replacement_preparation.h"
#include "services/runtime/host_handle.h"
#include "support/core_fixture.h"
#include "support/fifo_waiters.h"
#include "support/test_files.h"
#include "support/workspace_fixture.h"

namespace drawlark {
namespace {

namespace fs = std::filesystem;
using models::Mark;
using models::ShotSelection;
using testing::read_file;
using testing::TempDir;
using testing::WorkspaceFixture;
using testing::write_file;

// Records every event the core emits so a test can check them after a run; the other host calls
// refuse or return nothing, so a run never needs a dialog or a URL opener.
class EventHost final : public HostHandle {
 public:
  // Emits can come from the core's task threads, so each append takes the mutex, and readers take
  // the same mutex before walking the events.
  void emit(std::string_view event, const OJson& payload) override {
    std::lock_guard guard(mutex);
    events.emplace_back(event, payload);
  }
  Result<void> open_url(const std::string&) override { return fail(AppError::internal("no opener")); }
  std::optional<std::vector<fs::path>> pick_files(const OpenFileDialog&) override { return std::nullopt; }
  std::optional<fs::path> save_file(const SaveFileDialog&) override { return std::nullopt; }
  std::optional<std::string> ask(const MessageDialog&) override { return std::nullopt; }

  std::mutex mutex;
  // Pairs of event name and payload, in the order they were emitted.
  std::vector<std::pair<std::string, OJson>> events;
};

// Each test gets a fresh workspace and a clip folder named by a random v4 UUID. The folder holds a
// clip.json and a rendered source.mp4, and the core is attached to the recording host.
class ReplacementPreparation : public ::testing::Test {
 protected:
  ReplacementPreparation() {
    // Attached before any call so that progress events reach `host`; the destructor detaches it
    // again.
    fx.core().attach_host(&host);
    dir = fx.workspace().video_replacement_dir / clip;
    fs::create_directories(dir);
    // Declared as 120 frames at 320x240. This matches the source below: 24 fps for 5 seconds gives
    // 24 × 5 = 120 frames.
    const models::ImportedClip imported{clip, "a.mp4", kFrames, 320, 240, {}};
    write_file(dir / "clip.json", models::write_imported_clip(imported));
    ChildOptions ffmpeg;
    // Renders FFmpeg's synthetic testsrc2 pattern as H.264 in yuv420p. This needs an ffmpeg binary
    // at /usr/bin/ffmpeg.
    ffmpeg.argv = {"/usr/bin/ffmpeg",
                   "-hide_banner",
                   "-loglevel",
                   "error",
                   "-nostdin",
                   "-y",
                   "-f",
                   "lavfi",
                   "-i",
                   "testsrc2=size=320x240:rate=24:duration=5",
                   "-c:v",
                   "libx264",
                   "-pix_fmt",
                   "yuv420p",
                   (dir / "source.mp4").string()};
    auto made = run_child(ffmpeg);
    // A failed render is only recorded, so the test goes on and later fails on the missing source.
    EXPECT_TRUE(made && made->succeeded());
  }
  // Clears the control variable so that faults set by one test never reach the next. It also
  // detaches the host before the members are destroyed.
  ~ReplacementPreparation() override {
    ::unsetenv("DRAWLARK_STANDIN_WORKER_CONTROL");
    fx.core().attach_host(nullptr);
  }

  // Faults of the stand-in worker's render for the next calls.
  void render_faults(const nlohmann::json& faults) {
    // The worker finds its faults through the path in this variable. The overwrite flag 1 lets a
    // later call replace earlier faults, and the file lives in `control` for the whole fixture.
    write_file(control.path() / "control.json", nlohmann::json{{"render", faults}}.dump());
    ::setenv("DRAWLARK_STANDIN_WORKER_CONTROL", (control.path() / "control.json").c_str(), 1);
  }

  // Gives two shots. The first runs up to frame 60 and holds one automatic mark of person 1 at
  // frame 10, with its box given as fractions. The second runs to kFrames with no marks. The last
  // shot ends exactly at the clip's frame count, which the refusal test shows is required.
  static std::vector<ShotSelection> marked_shots() {
    return {ShotSelection{60, {Mark{10, 1, std::nullopt, true, {0.25, 0.2, 0.75, 0.9}}}}, ShotSelection{kFrames, {}}};
  }

  // Serialises the shots and calls the command. An empty `draft` means the fixture's own clip, and
  // the default operation id is a lowercase UUID.
  testing::CallResult prepare(const std::vector<ShotSelection>& shots, std::uint64_t people = 1,
                              const std::string& operation = "5f0c3a94-0d0e-4a43-9d51-3b4bc8e3a1aa",
                              std::string draft = {}) {
    Json list = Json::array();
    for (const auto& shot : shots) list.push_back(models::write_shot_selection(shot));
    return fx.call("prepare_replacement_video", {{"draftId", draft.empty() ? clip : draft},
                                                 {"shots", list},
                                                 {"personCount", people},
                                                 {"operationId", operation}});
  }

  static constexpr std::uint32_t kFrames = 120;
  EventHost host;  // outlives the core's tasks
  WorkspaceFixture fx;
  TempDir control;
  std::string clip = Uuid::random_v4().str();
  fs::path dir;
};

// Leaves an old depth-mini.mp4 in the folder and passes the operation id in uppercase.
TEST_F(ReplacementPreparation, RendersAndChecksTheGreyReference) {
  write_file(dir / "depth-mini.mp4", "old platform copy");
  const testing::CallResult r = prepare(marked_shots(), 2, "5F0C3A94-0D0E-4A43-9D51-3B4BC8E3A1AA");
  ASSERT_TRUE(r.ok()) << testing::describe(r);
  // A successful preparation answers with a null payload.
  EXPECT_TRUE(testing::ok(r).is_null());

  // The stale copy is gone, so the run removes the old small copy along with making the new
  // reference.
  EXPECT_FALSE(fs::exists(dir / "depth-mini.mp4"));
  EXPECT_GT(fs::file_size(dir / "depth.mp4"), 0u);
  EXPECT_TRUE(fs::exists(dir / "track-positions.json"));
  // Keys are sorted at every level and personCount comes from the argument. The mark keeps
  // "automatic": true and has no "track" key, because its track was empty.
  EXPECT_EQ(read_file(dir / "selection.json"),
            R"({"numbered":false,"personCount":2,"shots":[{"end":60,"marks":[{"automatic":true,)"
            R"("box":[0.25,0.2,0.75,0.9],"frame":10,"person":1}]},{"end":120,"marks":[]}]})");

  std::lock_guard guard(host.mutex);
  ASSERT_FALSE(host.events.empty());
  for (const auto& [name, payload] : host.events) {
    // The event name carries the operation id in lowercase, although it was passed in uppercase.
    EXPECT_EQ(name, "video-replacement-progress-5f0c3a94-0d0e-4a43-9d51-3b4bc8e3a1aa");
    EXPECT_TRUE(payload.contains("stage")) << payload.dump();
  }
}

// Refusals that happen before anything is written must leave the earlier files untouched and write
// no selection.json.
TEST_F(ReplacementPreparation, RefusalsBeforeTheRenderLeaveTheFolderAsItWas) {
  write_file(dir / "depth.mp4", "earlier preview");
  write_file(dir / "depth-mini.mp4", "earlier copy");
  std::vector<ShotSelection> unmarked = {ShotSelection{kFrames, {}}};
  // This shot ends at frame 100 of the clip's 120, so it falls short of the clip.
  std::vector<ShotSelection> short_of_clip = {
      ShotSelection{100, {Mark{1, 1, std::nullopt, std::nullopt, {0, 0, 1, 1}}}}};
  struct Case {
    const char* why;
    testing::CallResult result;
    const char* message;
    ErrorCode code;
  };
  // The calls run in order while the vector is built, all against the same folder. Invalid marks
  // or shot bounds get ErrorCode::Error. A malformed operation or clip id, or a missing clip
  // folder, gets NotFound. With "../x" the clip id is refused for its form.
  const std::vector<Case> cases = {
      {"no mark", prepare(unmarked), "请先框选需要更换的人物", ErrorCode::Error},
      {"shots short of the clip", prepare(short_of_clip), "人物选择或镜头分界无效，请重新标记", ErrorCode::Error},
      {"more people marked than counted",
       prepare({ShotSelection{kFrames, {Mark{1, 2, std::nullopt, std::nullopt, {0, 0, 1, 1}}}}}, 1),
       "人物选择或镜头分界无效，请重新标记", ErrorCode::Error},
      {"operation id no UUID", prepare(marked_shots(), 1, "op-1"), "视频换人任务不存在", ErrorCode::NotFound},
      {"clip id no UUID", prepare(marked_shots(), 1, Uuid::random_v4().str(), "../x"), "视频换人任务不存在",
       ErrorCode::NotFound},
      {"no clip folder", prepare(marked_shots(), 1, Uuid::random_v4().str(), Uuid::random_v4().str()),
       "本地参考视频已丢失，请重新选择", ErrorCode::NotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // error_of gives the AppError of a failed CallResult.
    const AppError e = testing::error_of(c.result);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.code, c.code);
  }
  EXPECT_EQ(read_file(dir / "depth.mp4"), "earlier preview");
  EXPECT_EQ(read_file(dir / "depth-mini.mp4"), "earlier copy");
  EXPECT_FALSE(fs::exists(dir / "selection.json"));
}

TEST_F(ReplacementPreparation, RenderFailuresAndFailedChecksRemoveTheGreyReference) {
  struct Case {
    const char* why;
    nlohmann::json faults;
    const char* message;
  };
  // A failing exit passes the worker's own error text through. An exit of 0 that writes no video
  // gets the disk message. Zero bytes and 16'777'217 bytes (16 MiB plus one) share the size
  // message. 4096 bytes that are not a video fail the frame check.
  const std::vector<Case> cases = {
      {"the render fails", {{"lines", {R"({"error":"渲染失败"})"}}, {"exit", 3}}, "渲染失败"},
      {"the render writes no video", {{"exit", 0}}, "无法读写视频换人素材，请检查可用磁盘空间和目录权限"},
      {"an empty video", {{"depth_bytes", 0}}, "灰度参考视频过大，请尝试更短的片段"},
      {"a video over 16 MiB for a short clip", {{"depth_bytes", 16'777'217}}, "灰度参考视频过大，请尝试更短的片段"},
      {"a video that is no video", {{"depth_bytes", 4096}}, "灰度参考视频画面校验失败，请重新生成灰度预览"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Rewritten in every case, because the previous case's failure removed it.
    write_file(dir / "depth-mini.mp4", "earlier copy");
    render_faults(c.faults);
    EXPECT_EQ(testing::error_of(prepare(marked_shots())).message, c.message);
    EXPECT_FALSE(fs::exists(dir / "depth.mp4"));
    EXPECT_FALSE(fs::exists(dir / "depth-mini.mp4"));
    EXPECT_TRUE(fs::exists(dir / "selection.json")) << "the run's selection stays";
  }
}

TEST_F(ReplacementPreparation, AnOldGreyReferenceThatCannotBeRemovedStopsTheRun) {
  // A folder in depth.mp4's place cannot be removed as a file: the run stops before the render,
  // so nothing old can pass the checks as this run's reference.
  fs::create_directories(dir / "depth.mp4" / "inside");
  // If the render ran, it would write a 4096-byte file. The expected disk message instead shows
  // the run stopped before that.
  render_faults({{"depth_bytes", 4096}});
  EXPECT_EQ(testing::error_of(prepare(marked_shots())).message, "无法读写视频换人素材，请检查可用磁盘空间和目录权限");
  EXPECT_TRUE(fs::is_directory(dir / "depth.mp4"));
  // No selection.json means the removal is tried before the selection is written.
  EXPECT_FALSE(fs::exists(dir / "selection.json"));
}

// Whatever stands in the clip folder where the worker reads or writes: the run answers at once,
// with the error a missing file gets or with a grey reference made from the folder's own files,
// and nothing outside the folder is read as the source or written.
TEST_F(ReplacementPreparation, HostileFilesInTheFolderAnswerAtOnceAndWriteNothingOutside) {
  // Files outside the clip folder that no case may change.
  TempDir outside;
  const fs::path victim = outside.path() / "victim.txt";
  const fs::path other_video = outside.path() / "other.mp4";
  struct Case {
    const char* why;
    std::function<void()> lay;
    std::vector<fs::path> fifos;         // let go when the run waits on them
    std::optional<const char*> message;  // none: the grey reference is made
  };
  const char* const lost = "本地参考视频已丢失，请重新选择";
  // Builds a setup step that replaces `name` in the folder with a symbolic link to `target`.
  const auto link = [&](const fs::path& target, const char* name) {
    return [this, target, name] {
      fs::remove(dir / name);
      fs::create_symlink(target, dir / name);
    };
  };
  // Builds a setup step that puts a FIFO where `name` was. A reader that opens it blocks until a
  // writer appears.
  const auto fifo = [this](const char* name) {
    return [this, name] {
      fs::remove(dir / name);
      ASSERT_TRUE(testing::make_fifo(dir / name));
    };
  };
  // A FIFO or link at source.mp4 or clip.json gets the NotFound message for a lost clip. A FIFO or
  // link at selection.json or track-positions.json.part still yields a grey reference.
  const std::vector<Case> cases = {
      {"a FIFO at source.mp4", fifo("source.mp4"), {dir / "source.mp4"}, lost},
      {"source.mp4 a link to /dev/zero", link("/dev/zero", "source.mp4"), {}, lost},
      {"source.mp4 a link to a video outside", link(other_video, "source.mp4"), {}, lost},
      {"a FIFO at clip.json", fifo("clip.json"), {dir / "clip.json"}, lost},
      {"a FIFO at selection.json", fifo("selection.json"), {dir / "selection.json"}, std::nullopt},
      {"selection.json a link to /dev/zero", link("/dev/zero", "selection.json"), {}, std::nullopt},
      {"selection.json a link to a file outside", link(victim, "selection.json"), {}, std::nullopt},
      {"track-positions.json.part a link to a file outside",
       link(victim, "track-positions.json.part"),
       {},
       std::nullopt},
  };
  const std::string clip_json = read_file(dir / "clip.json");
  const std::string source = read_file(dir / "source.mp4");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Resets the folder for each case. remove_all on a symbolic link removes the link, not its
    // target.
    for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
    write_file(dir / "clip.json", clip_json);
    write_file(dir / "source.mp4", source);
    // Rewritten each case so the checks below compare against known contents.
    write_file(other_video, source);
    write_file(victim, "outside");
    c.lay();

    // Runs on another thread, so a run blocked on a FIFO shows up as a timeout instead of hanging
    // the test.
    auto run = std::async(std::launch::async, [&] { return prepare(marked_shots()); });
    // Generous: a grey reference of this clip takes seconds; a run that waits on a FIFO never ends.
    EXPECT_TRUE(testing::answered_within(run, std::chrono::seconds(120), c.fifos)) << "the run waited";
    const testing::CallResult r = run.get();
    if (c.message) {
      const AppError e = testing::error_of(r);
      EXPECT_EQ(e.message, *c.message);
      EXPECT_EQ(e.code, ErrorCode::NotFound);
      // symlink_status makes a leftover link count as present even if it dangles.
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "selection.json"))) << "nothing was started";
    } else {
      EXPECT_TRUE(r.ok()) << testing::describe(r);
      // Checked without following links, so a link or FIFO left at these names fails. The run must
      // have put regular files there.
      for (const char* name : {"selection.json", "depth.mp4", "track-positions.json"})
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / name))) << name;
      // rfind with position 0 is a prefix test: the selection was written for one person.
      EXPECT_EQ(read_file(dir / "selection.json").rfind(R"({"numbered":false,"personCount":1,)", 0), 0u);
    }
    EXPECT_EQ(read_file(victim), "outside");
    EXPECT_EQ(read_file(other_video), source);
    // No temporary ".tmp" file may be left behind in any case.
    for (const auto& entry : fs::directory_iterator(dir))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
  }
}

TEST_F(ReplacementPreparation, OnePreparationAtATimeInTheProgram) {
  // The worker sleeps 3 seconds during the render, keeping the first run busy.
  render_faults({{"sleep", 3}});
  auto first = std::async(std::launch::async, [&] { return prepare(marked_shots()); });
  // The first run has written its selection once it reaches the render.
  for (int i = 0; i < 400 && !fs::exists(dir / "selection.json"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(dir / "selection.json"));

  WorkspaceFixture other(fx);  // another clip of another account in the program is refused too
  // The shots are empty and the clip has no folder, so this call would otherwise be refused for
  // its input. Getting the busy message shows the one-at-a-time check comes first.
  const AppError busy =
      testing::error_of(other.call("prepare_replacement_video", {{"draftId", Uuid::random_v4().str()},
                                                                 {"shots", Json::array()},
                                                                 {"personCount", 1},
                                                                 {"operationId", Uuid::random_v4().str()}}));
  EXPECT_EQ(busy.message, "正在处理另一个灰度参考视频，请稍后重试");
  // Waits for the first run before the fixture is torn down.
  first.get();
}

// Calls the selection writer directly. A mark with a track gets "track" and one with no automatic
// flag gets no "automatic" key, with keys sorted.
TEST(SelectionFile, KeysInAscendingOrderAtEveryLevel) {
  const std::vector<ShotSelection> shots = {
      ShotSelection{48, {Mark{3, 2, 4, std::nullopt, {0.1, 0.2, 0.3, 0.4}}}},
  };
  EXPECT_EQ(selection_file_text(shots, 2),
            R"({"numbered":false,"personCount":2,"shots":[{"end":48,"marks":[{"box":[0.1,0.2,0.3,0.4],)"
            R"("frame":3,"person":2,"track":4}]}]})");
}

}  // namespace
}  // namespace drawlark
