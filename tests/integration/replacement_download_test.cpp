// The result download of a single submission against the cloud stand-in on loopback, on a real clip
// folder made by FFmpeg: both modes (fitted to the clip's frame count, or the cloud video copied),
// the marker that names the result's task, and what a failure leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>

#include <nlohmann/json.hpp>

#include "base/uuid_text.h"
#include "models/replacement_draft.h"
#include "providers/child_process.h"
#include "providers/ffmpeg.h"
#include "services/replacement/replacement_download.h"
#include "support/standin_process.h"
#include "support/test_files.h"
#include "support/workspace_fixture.h"

namespace drawlark {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_ffmpeg;
using testing::SharedStandinTest;
using testing::StandinProcess;
using testing::WorkspaceFixture;
using testing::write_file;

// Decoded video frames, counted by FFmpeg's framecrc of the decoded stream.
std::size_t decoded_frames(const fs::path& video) {
  const std::string text = run_ffmpeg({"-i", video.string(), "-map", "0:v:0", "-f", "framecrc", "pipe:1"}).stdout_text;
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\n', at);
    if (text[at] != '#') ++n;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return n;
}

FfmpegProbe probe(const fs::path& video) {
  ChildOptions options;
  options.argv = {"ffmpeg", "-hide_banner", "-nostdin", "-i", video.string()};
  return parse_probe_output(run_child(options).value().stderr_tail);
}

std::vector<std::string> file_names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  std::ranges::sort(out);
  return out;
}

TEST(ResultDownloadArguments, BothModes) {
  using Args = std::vector<std::string>;
  const Args common = {"-loglevel", "error", "-y",   "-i",     "c.mp4",         "-i",        "s.mp4",
                       "-map",      "0:V:0", "-map", "1:a:0?", "-map_metadata", "-1",        "-map_chapters",
                       "-1",        "-c:a",  "aac",  "-af",    "apad",          "-movflags", "+faststart"};
  Args copied = common;
  copied.insert(copied.end(), {"-shortest", "-c:v", "copy", "w.mp4"});
  EXPECT_EQ(result_download_arguments("c.mp4", "s.mp4", "w.mp4", std::nullopt), copied);
  struct Case {
    std::uint32_t frames;
    const char* filter;
    const char* seconds;
  };
  for (const Case& c :
       {Case{120, "setpts=PTS-STARTPTS,fps=24,tpad=stop_mode=clone:stop=120,trim=end_frame=120", "5.000000"},
        Case{125, "setpts=PTS-STARTPTS,fps=24,tpad=stop_mode=clone:stop=125,trim=end_frame=125", "5.208333"}}) {
    Args fitted = common;
    fitted.insert(fitted.end(), {"-vf", c.filter, "-c:v", "libx264", "-preset", "fast", "-crf", "16", "-pix_fmt",
                                 "yuv420p", "-threads", "4", "-t", c.seconds, "w.mp4"});
    EXPECT_EQ(result_download_arguments("c.mp4", "s.mp4", "w.mp4", c.frames), fitted) << c.frames;
  }
}

class ResultDownload : public SharedStandinTest {
 protected:
  void SetUp() override {
    SharedStandinTest::SetUp();
    tokens = cloud_->issue_tokens(StandinProcess::kDefaultUserId);
    clip_dir = fx.workspace().video_replacement_dir / clip_id;
    fs::create_directories(clip_dir);
  }

  // The clip folder of a clip of `frames` frames at 24 a second, with sound.
  void make_clip(std::uint32_t frames) {
    const models::ImportedClip clip{clip_id, "a.mp4", frames, 320, 240, {}};
    write_file(clip_dir / "clip.json", models::write_imported_clip(clip));
    run_ffmpeg({"-f", "lavfi", "-i", "testsrc=s=320x240:r=24", "-f", "lavfi", "-i", "sine=frequency=220", "-frames:v",
                std::to_string(frames), "-t", std::to_string(frames / 24.0), "-c:v", "libx264", "-pix_fmt", "yuv420p",
                "-c:a", "aac", (clip_dir / "source.mp4").string()});
  }

  // A completed task of the default account; its file is the stand-in's one-second clip (25 frames
  // at 25 a second), or `size` bytes that only begin like an MP4 file.
  std::string cloud_task(std::optional<std::uint64_t> size = std::nullopt) {
    nlohmann::json body = {{"user_id", StandinProcess::kDefaultUserId}};
    if (size) body["size_bytes"] = *size;
    return cloud_->control("POST", "/__control/videos/tasks", body)["id"];
  }
  int downloads(const std::string& task) {
    const nlohmann::json state = cloud_->control("GET", "/__control/videos", {});
    for (const auto& t : state["tasks"])
      if (t["id"] == task) return t["downloads"].get<int>();
    return -1;
  }

  Result<void> download(const std::string& task, std::optional<bool> fit, std::string draft = {}) {
    return download_replacement_video(
        fx.workspace(), {draft.empty() ? clip_id : draft, task, fit.value_or(false), tokens.access_token, std::nullopt},
        cloud_->base_url());
  }

  WorkspaceFixture fx;
  testing::StandinTokens tokens;
  std::string clip_id = Uuid::random_v4().str();
  fs::path clip_dir;
};

TEST_F(ResultDownload, FittedAndCopiedResults) {
  struct Case {
    const char* why;
    std::uint32_t clip_frames;
    bool fit;
    std::size_t frames;  // of result.mp4
    const char* rate;
  };
  const std::vector<Case> cases = {
      {"fitted: 25 cloud frames padded to 48", 48, true, 48, "24"},
      {"fitted: cut to 12", 12, true, 12, "24"},
      {"copied: the cloud video as it is", 48, false, 25, "25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    make_clip(c.clip_frames);
    const std::string task = cloud_task();
    std::string upper = task;
    std::ranges::transform(upper, upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
    ASSERT_TRUE(download(upper, c.fit));
    EXPECT_EQ(decoded_frames(clip_dir / "result.mp4"), c.frames);
    const FfmpegProbe p = probe(clip_dir / "result.mp4");
    ASSERT_TRUE(p.details);
    EXPECT_EQ(p.details->frame_rate, c.rate);
    EXPECT_TRUE(p.has_audio);
    EXPECT_EQ(read_file(clip_dir / "result-task"), task);
    EXPECT_EQ(file_names(clip_dir), (std::vector<std::string>{"clip.json", "result-task", "result.mp4", "source.mp4"}));
    EXPECT_EQ(downloads(task), 1);

    // The same task again: nothing downloaded, nothing changed.
    const std::string before = read_file(clip_dir / "result.mp4");
    ASSERT_TRUE(download(task, c.fit));
    EXPECT_EQ(downloads(task), 1);
    EXPECT_EQ(read_file(clip_dir / "result.mp4"), before);

    // A marker with a line feed names another task: downloaded again.
    write_file(clip_dir / "result-task", task + "\n");
    ASSERT_TRUE(download(task, c.fit));
    EXPECT_EQ(downloads(task), 2);
    EXPECT_EQ(read_file(clip_dir / "result-task"), task);
  }
}

TEST_F(ResultDownload, FailuresLeaveTheEarlierResultAndNoWorkingFiles) {
  make_clip(24);
  const std::string earlier = Uuid::random_v4().str();
  write_file(clip_dir / "result.mp4", "earlier result");
  write_file(clip_dir / "result-task", earlier);

  // The tool cannot read what came: the earlier pair stays, no working file is left.
  const std::string broken = cloud_task(4096);
  auto r = download(broken, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "无法合成原视频音轨，请重试下载");
  EXPECT_EQ(read_file(clip_dir / "result.mp4"), "earlier result");
  EXPECT_EQ(read_file(clip_dir / "result-task"), earlier);
  EXPECT_EQ(file_names(clip_dir), (std::vector<std::string>{"clip.json", "result-task", "result.mp4", "source.mp4"}));

  // result.mp4 cannot take the new result: the old marker is gone with it, so it never names a
  // result of another task.
  fs::remove(clip_dir / "result.mp4");
  fs::create_directories(clip_dir / "result.mp4" / "occupied");
  const std::string task = cloud_task();
  r = download(task, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "无法读写视频换人素材，请检查可用磁盘空间和目录权限");
  EXPECT_FALSE(fs::exists(clip_dir / "result-task"));
  EXPECT_EQ(file_names(clip_dir), (std::vector<std::string>{"clip.json", "result.mp4", "source.mp4"}));
  fs::remove_all(clip_dir / "result.mp4");

  // Refusals before any download.
  struct Case {
    const char* why;
    std::string task;
    std::string draft;
    std::function<void()> arrange;
    const char* message;
    ErrorCode code;
  };
  const std::vector<Case> cases = {
      {"task id no UUID", "task", clip_id, [] {}, "视频换人任务不存在", ErrorCode::NotFound},
      {"draft id no UUID", task, "clip", [] {}, "视频换人任务不存在", ErrorCode::NotFound},
      {"clip.json unreadable", task, clip_id, [&] { write_file(clip_dir / "clip.json", "{"); },
       "参考视频信息损坏，请重新选择", ErrorCode::Error},
      {"source.mp4 missing", task, clip_id, [&] { fs::remove(clip_dir / "source.mp4"); },
       "本地参考视频已丢失，无法恢复原视频音轨", ErrorCode::Error},
  };
  for (const Case& c : cases) {
    c.arrange();
    r = download(c.task, true, c.draft);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().message, c.message) << c.why;
    EXPECT_EQ(r.error().code, c.code) << c.why;
  }
  EXPECT_EQ(downloads(task), 1);  // only the attempt above
  for (const std::string& name : file_names(clip_dir))
    EXPECT_FALSE(name.starts_with(".")) << name << ": a working file stayed";
}

TEST_F(ResultDownload, ACloudResultThatIsNoVideoAnswersAsTheMuxWould) {
  make_clip(24);
  const std::string earlier = Uuid::random_v4().str();
  write_file(clip_dir / "result.mp4", "earlier result");
  write_file(clip_dir / "result-task", earlier);
  // The stand-in sends an HTML page, or nothing, under status 200 as the task's file.
  for (const char* kind : {"file_not_video", "file_empty"}) {
    for (const bool fit : {true, false}) {
      SCOPED_TRACE(std::string(kind) + (fit ? ", fitted" : ", copied"));
      const std::string task = cloud_task();
      cloud_->control("POST", "/__control/videos/faults", {{"kind", kind}, {"times", 1}});
      const auto r = download(task, fit);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "无法合成原视频音轨，请重试下载");
      EXPECT_EQ(r.error().code, ErrorCode::Error);
      EXPECT_EQ(read_file(clip_dir / "result.mp4"), "earlier result");
      EXPECT_EQ(read_file(clip_dir / "result-task"), earlier);
      EXPECT_EQ(file_names(clip_dir),
                (std::vector<std::string>{"clip.json", "result-task", "result.mp4", "source.mp4"}));
    }
  }
}

TEST_F(ResultDownload, TheCommandReadsItsArguments) {
  // Through the dispatcher: an absent matchSourceDuration counts as false, a non-boolean is refused;
  // the refusals before the download come back as they are.
  const std::string task = Uuid::random_v4().str();
  const std::string token = testing::token_for(fx.workspace().user_id.str());
  const auto call = [&](const std::string& key, Json value) {
    Json args = {{"draftId", clip_id}, {"taskId", task}, {"token", token}};
    if (!key.empty()) args[key] = std::move(value);
    return fx.call("download_replacement_video", args);
  };
  EXPECT_EQ(testing::error_of(call("", nullptr)).message, "本地参考视频已丢失，无法恢复原视频音轨");
  EXPECT_EQ(testing::error_of(call("matchSourceDuration", nullptr)).message, "本地参考视频已丢失，无法恢复原视频音轨");
  EXPECT_NE(call("matchSourceDuration", "yes").invalid_args(), nullptr);
  EXPECT_EQ(testing::error_of(call("taskId", "nope")).code, ErrorCode::NotFound);
}

}  // namespace
}  // namespace drawlark
