// The FFmpeg runner against the real /usr/bin/ffmpeg: clips made with lavfi in a private folder are
// probed through the hardened command and read; the hardening refuses what it should; FFmpeg runs
// through the one child-process wrapper (both pipes drained, time-out, stop and drop), and its
// children die with the program that started them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "providers/child_process.h"
#include "providers/ffmpeg.h"
#include "support/child_process.h"
#include "support/core_fixture.h"

namespace drawlark {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Safety limits only: a fault shows as a failed assertion instead of a hung test.
constexpr std::chrono::seconds kSafety{60};

// ---- the parent process of ChildrenDieWithTheProgram ------------------------------------------
//
// Started as this test program with DRAWLARK_TEST_FFMPEG_PARENT set, the process never reaches the
// tests: it starts one endless FFmpeg run on DRAWLARK_TEST_FFMPEG_CLIP (mode "run": run_child on a
// thread of its own; mode "start": ChildProcess::start from a thread that then ends), prints
// "ready" and waits to be killed.

std::vector<std::string> endless_run_arguments(const std::string& clip) {
  return {"-v", "quiet", "-nostats", "-re", "-stream_loop", "-1", "-i", clip, "-f", "null", "-"};
}

[[noreturn]] void act_as_parent(const std::string& mode, const std::string& clip) {
  auto command = ffmpeg_command();
  if (!command) std::_Exit(3);
  for (std::string& a : endless_run_arguments(clip)) command->argv.push_back(std::move(a));
  if (!testing::start_on_another_thread(*command, mode)) std::_Exit(4);
  testing::say_ready_and_wait();
}

[[maybe_unused]] const bool kActsAsParent = [] {
  const char* mode = std::getenv("DRAWLARK_TEST_FFMPEG_PARENT");
  const char* clip = std::getenv("DRAWLARK_TEST_FFMPEG_CLIP");
  if (mode && clip) act_as_parent(mode, clip);
  return false;
}();

// ---- helpers -------------------------------------------------------------------------------------

using TempFolder = drawlark::testing::TempDir;

// Makes a clip with FFmpeg's own generators (the hardened command takes no lavfi input).
void make_clip(const fs::path& out, const std::vector<std::string>& arguments) {
  ChildOptions options;
  options.argv = {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y"};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.argv.push_back(out.string());
  options.timeout = kSafety;
  auto r = run_child(options);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->succeeded()) << r->status.describe() << ": " << r->stderr_tail;
}

ChildOptions hardened(std::vector<std::string> arguments) {
  auto command = ffmpeg_command();
  EXPECT_TRUE(command) << command.error().message;
  ChildOptions options = command.value_or(ChildOptions{});
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.timeout = kSafety;
  options.stderr_tail = 1 << 20;
  return options;
}

ChildResult run_ok(const ChildOptions& options) {
  auto r = run_child(options);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  if (!r) return {};
  EXPECT_FALSE(r->timed_out) << "the safety limit ran out";
  return *r;
}

// `ffmpeg -hide_banner ... -i FILE` through the hardened command, read.
FfmpegProbe probe(const fs::path& file) {
  const ChildResult r = run_ok(hardened({"-i", file.string()}));
  EXPECT_THAT(r.stderr_tail, HasSubstr("At least one output file must be specified"));
  return parse_probe_output(lossy_utf8(r.stderr_tail));
}

bool ends_within_safety(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + kSafety;
  while (testing::process_running(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The process named `name` beneath `root` (its child, or the child of the reaper stage between
// them), once there is one.
std::optional<pid_t> child_named(pid_t root, const std::string& name) {
  const auto until = std::chrono::steady_clock::now() + kSafety;
  while (std::chrono::steady_clock::now() < until) {
    std::map<pid_t, pid_t> parent_of;
    std::vector<pid_t> named;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string pid_text = entry.path().filename().string();
      if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string text;
      if (!std::getline(stat, text)) continue;
      const auto open = text.find('('), close = text.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close + 4 >= text.size()) continue;
      const std::string comm = text.substr(open + 1, close - open - 1);
      const pid_t pid = std::atoi(pid_text.c_str());
      parent_of[pid] = std::atoi(text.c_str() + text.find(' ', close + 3) + 1);
      if (comm == name) named.push_back(pid);
    }
    for (pid_t pid : named) {
      const pid_t parent = parent_of[pid];
      if (parent == root || (parent_of.contains(parent) && parent_of[parent] == root)) return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

// The clips the tests read, each made the first time a test of this process asks for it: every
// test runs in a process of its own, so a test makes only the clips it reads.
struct ClipRecipe {
  const char* name;
  std::vector<std::string> arguments;
};

const std::vector<ClipRecipe>& clip_recipes() {
  static const std::vector<ClipRecipe> recipes = {
      {"silent.mp4",
       {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p"}},
      {"surround.mp4",
       {"-f",
        "lavfi",
        "-i",
        "testsrc=size=320x240:rate=25",
        "-f",
        "lavfi",
        "-i",
        "sine=sample_rate=48000",
        "-t",
        "1",
        "-filter_complex",
        "[1:a]pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0[a]",
        "-map",
        "0:v",
        "-map",
        "[a]",
        "-c:v",
        "libx264",
        "-pix_fmt",
        "yuv420p",
        "-c:a",
        "aac"}},
      {"stereo.mp4", {"-f",   "lavfi",   "-i",       "testsrc=size=176x144:rate=30000/1001",
                      "-f",   "lavfi",   "-i",       "sine=sample_rate=44100",
                      "-t",   "1",       "-vf",      "setsar=4/3",
                      "-c:v", "libx264", "-pix_fmt", "yuv420p",
                      "-c:a", "aac",     "-ac",      "2"}},
      {"mono.mov",
       {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-f", "lavfi", "-i", "sine=sample_rate=22050", "-t", "1",
        "-c:v", "mpeg4", "-c:a", "aac", "-ac", "1"}},
      {"tiny.mp4",
       {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25", "-t", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p"}},
      {"matroska.mkv",
       {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p"}},
      // One picture of 4100 x 4100 = 16,810,000 pixels, above the hardened limit.
      {"huge.mov", {"-f", "lavfi", "-i", "color=size=4100x4100:rate=25", "-frames:v", "1", "-c:v", "png"}},
  };
  return recipes;
}

class FfmpegRunner : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { folder_ = new TempFolder(); }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  static fs::path clip(const char* name) {
    const fs::path path = folder_->path() / name;
    if (fs::exists(path)) return path;
    for (const ClipRecipe& recipe : clip_recipes()) {
      if (std::string_view(recipe.name) == name) make_clip(path, recipe.arguments);
    }
    EXPECT_TRUE(fs::exists(path)) << "no clip " << name;
    return path;
  }

  static TempFolder* folder_;
};

TempFolder* FfmpegRunner::folder_ = nullptr;

TEST_F(FfmpegRunner, ProbesRealClips) {
  struct Case {
    const char* name;
    FfmpegProbe expected;
  };
  const Case cases[] = {
      {"silent.mp4", {ProbeDetails{"h264", "yuv420p(progressive)", 320, 240, "25", "1:1", std::nullopt}, false}},
      {"surround.mp4", {ProbeDetails{"h264", "yuv420p(progressive)", 320, 240, "25", "1:1", std::nullopt}, true}},
      {"stereo.mp4",
       {ProbeDetails{"h264", "yuv420p(progressive)", 176, 144, "29.97", "4:3", ProbeAudio{"aac", "44100", "stereo"}},
        true}},
      {"mono.mov", {ProbeDetails{"mpeg4", "yuv420p", 160, 120, "10", "1:1", ProbeAudio{"aac", "22050", "mono"}}, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FfmpegProbe got = probe(clip(c.name));
    EXPECT_EQ(got.has_audio, c.expected.has_audio);
    ASSERT_TRUE(got.details);
    EXPECT_EQ(got.details->video_codec, c.expected.details->video_codec);
    EXPECT_EQ(got.details->pixel_format, c.expected.details->pixel_format);
    EXPECT_EQ(got.details->width, c.expected.details->width);
    EXPECT_EQ(got.details->height, c.expected.details->height);
    EXPECT_EQ(got.details->frame_rate, c.expected.details->frame_rate);
    EXPECT_EQ(got.details->sample_aspect_ratio, c.expected.details->sample_aspect_ratio);
    EXPECT_EQ(got.details->audio, c.expected.details->audio);
  }
}

TEST_F(FfmpegRunner, TheHardenedCommandRefusesOtherFormatsProtocolsAndHugePictures) {
  struct Case {
    const char* why;
    std::vector<std::string> arguments;
    const char* complaint;
  };
  const Case cases[] = {
      {"a Matroska file", {"-i", clip("matroska.mkv").string()}, "Format not on whitelist"},
      {"a generator input", {"-f", "lavfi", "-i", "testsrc"}, "Format not on whitelist"},
      {"a network address", {"-i", "http://127.0.0.1:9/clip.mp4"}, "Protocol 'http' not on whitelist"},
      {"a picture above the pixel limit", {"-i", clip("huge.mov").string(), "-f", "null", "-"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const ChildResult r = run_ok(hardened(c.arguments));
    EXPECT_FALSE(r.succeeded()) << r.status.describe();
    EXPECT_THAT(r.stderr_tail, HasSubstr(c.complaint));
    EXPECT_FALSE(parse_probe_output(r.stderr_tail).details);
  }
  // The same huge picture is readable without the limit: the limit is what refused it.
  ChildOptions plain;
  plain.argv = {"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-i", clip("huge.mov").string()};
  plain.timeout = kSafety;
  const ChildResult r = run_ok(plain);
  const FfmpegProbe unlimited = parse_probe_output(r.stderr_tail);
  ASSERT_TRUE(unlimited.details) << r.stderr_tail;
  EXPECT_EQ(unlimited.details->width, 4100u);
}

// 9 MB of raw pictures on standard output while debug lines flood standard error (about 1 MB):
// both pipes are drained together, and the bytes are those FFmpeg writes to a file.
TEST_F(FfmpegRunner, DrainsBinaryOutputWhileStandardErrorFloods) {
  TempFolder out;
  const std::vector<std::string> arguments = {
      "-v", "debug",    "-debug_ts", "-stream_loop", "39", "-i", clip("tiny.mp4").string(),
      "-f", "rawvideo", "-pix_fmt",  "rgb24"};
  ChildOptions to_pipe = hardened(arguments);
  to_pipe.argv.push_back("pipe:1");
  to_pipe.stderr_tail = std::numeric_limits<std::size_t>::max();
  const ChildResult piped = run_ok(to_pipe);
  ASSERT_TRUE(piped.succeeded()) << piped.status.describe() << tail_chars(lossy_utf8(piped.stderr_tail), 200);

  ChildOptions to_file = hardened(arguments);
  to_file.argv.push_back((out.path() / "frames.rgb").string());
  const ChildResult filed = run_ok(to_file);
  ASSERT_TRUE(filed.succeeded()) << filed.status.describe();
  std::ifstream file(out.path() / "frames.rgb", std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());

  EXPECT_EQ(piped.stdout_text.size(), std::size_t{1000} * 64 * 48 * 3);
  EXPECT_EQ(piped.stdout_text.size(), written.size());
  EXPECT_TRUE(piped.stdout_text == written) << "the piped pictures differ from the file's";
  EXPECT_GT(piped.stderr_tail.size(), std::size_t{256} * 1024) << "standard error was meant to flood";
  EXPECT_THAT(piped.stderr_tail, HasSubstr("1000 frames successfully decoded"));
  EXPECT_FALSE(piped.stdout_truncated);
}

TEST_F(FfmpegRunner, ATimeOutAStopAndADropEndTheRun) {
  std::vector<std::string> endless = endless_run_arguments(clip("tiny.mp4").string());
  {
    SCOPED_TRACE("time-out");
    ChildOptions options = hardened(endless);
    options.timeout = std::chrono::milliseconds(300);
    options.kill_grace = std::chrono::milliseconds(200);
    auto r = run_child(options);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->timed_out);
    EXPECT_FALSE(r->succeeded());
  }
  {
    SCOPED_TRACE("stop from another thread");
    std::stop_source stop;
    ChildOptions options = hardened(endless);
    options.cancel = stop.get_token();
    auto running = std::async(std::launch::async, [&] { return run_child(options); });
    const std::optional<pid_t> ffmpeg = child_named(::getpid(), "ffmpeg");
    ASSERT_TRUE(ffmpeg);
    stop.request_stop();
    auto r = running.get();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->cancelled);
    EXPECT_FALSE(testing::process_running(*ffmpeg));
  }
  {
    SCOPED_TRACE("drop");
    pid_t pid = -1;
    {
      auto started = ChildProcess::start(hardened(endless));
      ASSERT_TRUE(started) << started.error().message;
      pid = started->pid();
      EXPECT_TRUE(testing::process_running(pid));
    }
    EXPECT_FALSE(testing::process_running(pid)) << "dropping the handle ends FFmpeg";
  }
}

// A program that starts FFmpeg and is then killed leaves no FFmpeg behind, whether it waits for the
// run on a thread (run_child) or keeps a handle started by a thread that has ended since.
TEST_F(FfmpegRunner, ChildrenDieWithTheProgram) {
  for (const char* mode : {"run", "start"}) {
    SCOPED_TRACE(mode);
    ChildOptions parent;
    parent.argv = {fs::read_symlink("/proc/self/exe").string()};
    parent.env["DRAWLARK_TEST_FFMPEG_PARENT"] = mode;
    parent.env["DRAWLARK_TEST_FFMPEG_CLIP"] = clip("tiny.mp4").string();
    parent.die_with_parent = true;
    auto started = testing::start_and_read_first_line(parent, kSafety);
    ASSERT_EQ(started.first_line, "ready") << started.process.stderr_text();
    const std::optional<pid_t> ffmpeg = child_named(started.process.pid(), "ffmpeg");
    ASSERT_TRUE(ffmpeg) << "no FFmpeg under the parent";
    EXPECT_TRUE(testing::process_running(*ffmpeg)) << "FFmpeg must outlive the thread that started it";

    const ExitStatus killed = started.process.stop(SIGKILL, std::chrono::milliseconds(0));
    EXPECT_EQ(killed.signal, SIGKILL) << killed.describe();
    EXPECT_TRUE(ends_within_safety(*ffmpeg)) << "FFmpeg " << *ffmpeg << " outlived the program that started it";
    if (testing::process_running(*ffmpeg)) ::kill(*ffmpeg, SIGKILL);
  }
}

}  // namespace
}  // namespace drawlark
