// The local model worker's run against real worker processes of this test's own (python3 scripts
// in a runtime folder made here): what the worker starts is gone once the run returns, however the
// worker ended, and a worker that floods its output is held back instead of filling this
// process's memory. And the real program killed by SIGKILL while its worker or FFmpeg runs leaves
// none of their processes behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/child_process.h"
#include "providers/model_runtime.h"
#include "support/core_fixture.h"
#include "support/program_commands.h"
#include "support/program_process.h"
#include "support/standin_process.h"
#include "support/test_files.h"

namespace drawlark {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

constexpr std::chrono::seconds kSafety{60};

// A runtime folder whose worker is `script`, run by this machine's python3.
struct FakeRuntime {
  explicit FakeRuntime(const std::string& script) {
    fs::create_directories(dir.path() / "python" / "bin");
    fs::create_symlink("/usr/bin/python3", dir.path() / kModelInterpreter);
    write_file(dir.path() / kModelEntry, script);
  }
  TempDir dir;
};

WorkerLaunch launch_for(const FakeRuntime& runtime, const TempDir& clip) {
  WorkerLaunch launch;
  launch.runtime_dir = runtime.dir.path();
  launch.command = "analyze";
  launch.clip_dir = clip.path();
  launch.ffmpeg = "/usr/bin/ffmpeg";
  launch.silence = kSafety;
  return launch;
}

// A number from a /proc/<pid>/<file> line "name value": VmRSS in kB from status, wchar in bytes
// from io; none when the process or the line is not there.
std::optional<std::uint64_t> proc_value(pid_t pid, const std::string& file, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(name + ":")) return std::stoull(line.substr(name.size() + 1));
  return std::nullopt;
}

bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

bool ends_within(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (alive(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool ends_within_safety(pid_t pid) { return ends_within(pid, kSafety); }

// The worker starts a long sleeper in a session of its own (its pid in the clip folder's
// grandchild.pid), then ends as the case says; the run's answer is as before, and the sleeper is
// gone when the run returns.
TEST(WorkerChildren, NothingTheWorkerStartedOutlivesItsRun) {
  struct Case {
    const char* why;
    std::string ending;                  // python, after the sleeper started
    std::optional<std::string> message;  // none: the run succeeds
  };
  const std::vector<Case> cases = {
      {"the worker succeeds", "progress(1)\nsys.exit(0)", std::nullopt},
      {"the worker fails with its own error", "emit({'error': '识别失败'})\nsys.exit(1)", "识别失败"},
      {"the worker is killed", "os.kill(os.getpid(), signal.SIGKILL)", std::string(kModelFailed)},
      {"the worker's output ends before it does", "os.close(1)\ntime.sleep(0.2)\nsys.exit(0)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const FakeRuntime runtime(R"(import json, os, signal, subprocess, sys, time
def emit(value):
    sys.stdout.write(json.dumps(value) + "\n")
    sys.stdout.flush()
def progress(frames):
    emit({"stage": "analyze", "frames": frames, "total": 1})
clip = sys.argv[2]
sleeper = subprocess.Popen(["sleep", "600"], start_new_session=True, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
with open(os.path.join(clip, "grandchild.pid.part"), "w") as f:
    f.write(str(sleeper.pid))
os.rename(os.path.join(clip, "grandchild.pid.part"), os.path.join(clip, "grandchild.pid"))
progress(0)
)" + c.ending + "\n");
    TempDir clip;
    const auto run = run_worker_process(launch_for(runtime, clip));
    if (c.message) {
      ASSERT_FALSE(run.has_value());
      EXPECT_EQ(run.error().message, *c.message);
    } else {
      EXPECT_TRUE(run.has_value()) << run.error().message;
    }
    std::ifstream pid_text(clip.path() / "grandchild.pid");
    pid_t sleeper = 0;
    ASSERT_TRUE(pid_text >> sleeper) << "the worker never started its child";
    EXPECT_TRUE(ends_within_safety(sleeper)) << "the worker's child outlived it";
    if (alive(sleeper)) ::kill(sleeper, SIGKILL);
  }
}

// The worker prints one progress line with its pid, then 128 MiB of 60 KiB lines as fast as it
// can. The first progress call does not return until the worker has stopped writing (held back)
// or has written everything: meanwhile this process's memory must stay near where it was.
TEST(WorkerChildren, AFloodingWorkerIsHeldBackWhileTheRunIsBusy) {
  const FakeRuntime runtime(R"(import json, os, sys
out = sys.stdout.buffer
out.write((json.dumps({"stage": "flood", "frames": os.getpid(), "total": os.getpid()}) + "\n").encode())
line = (json.dumps({"pad": "x" * (60 * 1024)}) + "\n").encode()
for _ in range((128 << 20) // len(line)):
    out.write(line)
out.flush()
)");
  TempDir clip;
  WorkerLaunch launch = launch_for(runtime, clip);
  const pid_t self = ::getpid();
  const std::uint64_t rss_before = proc_value(self, "status", "VmRSS").value_or(0);
  std::uint64_t rss_most = rss_before;
  std::optional<std::uint64_t> held_at;
  bool first = true;
  launch.on_progress = [&](const models::Progress& progress) {
    if (!first) return;
    first = false;
    const auto worker = static_cast<pid_t>(progress.frames);
    const auto until = std::chrono::steady_clock::now() + kSafety;
    std::optional<std::uint64_t> last;
    int unchanged = 0;
    while (unchanged < 10 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      rss_most = std::max(rss_most, proc_value(self, "status", "VmRSS").value_or(0));
      const auto written = proc_value(worker, "io", "wchar");
      if (!written) break;  // the worker wrote everything and ended
      unchanged = written == last ? unchanged + 1 : 0;
      last = written;
    }
    rss_most = std::max(rss_most, proc_value(self, "status", "VmRSS").value_or(0));
    if (unchanged == 10) held_at = last;
  };
  const auto run = run_worker_process(launch);
  EXPECT_TRUE(run.has_value()) << run.error().message;
  EXPECT_FALSE(first) << "no progress came";
  EXPECT_TRUE(held_at) << "the worker was never held back";
  EXPECT_LT(held_at.value_or(0), std::uint64_t{32} << 20);
  // kB: the backlog is 1 MiB and a line; everything else is the test's own noise.
  EXPECT_LT(rss_most - rss_before, std::uint64_t{48} << 10) << "the run kept the worker's output";
}

// ---- the program killed during a run ------------------------------------------------------------

using nlohmann::json;
using testing::ProgramOptions;
using testing::ProgramProcess;
using testing::StandinProcess;

// How long what the killed program left may take to go: generous, for a busy machine.
constexpr std::chrono::seconds kLeftoverLimit{10};

// The process stopped (SIGSTOP) while this lives, then let go on.
struct Paused {
  explicit Paused(pid_t p) : pid(p) { ::kill(pid, SIGSTOP); }
  ~Paused() { ::kill(pid, SIGCONT); }
  Paused(const Paused&) = delete;
  Paused& operator=(const Paused&) = delete;
  pid_t pid;
};

// An FFmpeg stand-in (python3) that starts a sleeper in a session of its own, writes the sleeper's
// pid and then its own beside itself (session.pid, ffmpeg.pid), and waits.
constexpr const char* kSlowFfmpeg = R"(#!/usr/bin/python3
import os, subprocess, sys, time
folder = os.path.dirname(os.path.abspath(sys.argv[0]))
def note(name, pid):
    with open(os.path.join(folder, name + ".part"), "w") as f:
        f.write(str(pid))
    os.rename(os.path.join(folder, name + ".part"), os.path.join(folder, name))
sleeper = subprocess.Popen(["sleep", "600"], start_new_session=True, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
note("session.pid", sleeper.pid)
note("ffmpeg.pid", os.getpid())
time.sleep(600)
)";

// The program is killed by SIGKILL in the middle of an import: while the stand-in worker runs,
// having started a plain child and a child in a session of its own, or while FFmpeg (a stand-in
// that started a child in a session of its own) probes the clip. Every process beneath the program
// when it was killed is gone soon after. The test's own reaper stage above the program is paused
// meanwhile: like a desktop that starts the program, it ends nothing the program leaves.
TEST(WorkerChildren, NothingOutlivesAKilledProgram) {
  struct Case {
    const char* why;
    // Arranges the run in `folder`; gives the pid files of the processes that run at the kill.
    std::function<std::vector<fs::path>(const fs::path& folder, ProgramOptions& options)> arrange;
  };
  const std::vector<Case> cases = {
      {"the worker runs",
       [](const fs::path& folder, ProgramOptions& options) {
         const std::vector<fs::path> pids = {folder / "child.pid", folder / "session.pid"};
         write_file(
             folder / "control.json",
             json{
                 {"analyze",
                  {{"child_pid_file", pids[0].string()}, {"session_child_pid_file", pids[1].string()}, {"sleep", 120}}}}
                 .dump());
         options.env["DRAWLARK_STANDIN_WORKER_CONTROL"] = (folder / "control.json").string();
         return pids;
       }},
      {"FFmpeg runs",
       [](const fs::path& folder, ProgramOptions& options) {
         write_file(folder / "ffmpeg", kSlowFfmpeg);
         fs::permissions(folder / "ffmpeg", fs::perms::owner_all);
         options.env["FFMPEG_PATH"] = (folder / "ffmpeg").string();
         return std::vector<fs::path>{folder / "ffmpeg.pid", folder / "session.pid"};
       }},
  };
  StandinProcess cloud;
  TempDir media;
  const fs::path clip = media.path() / "six seconds.mp4";
  testing::run_ffmpeg(
      {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=24:duration=6", "-pix_fmt", "yuv420p", clip.string()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir folder;
    ProgramOptions options;
    options.env["NEXT_PUBLIC_CLOUD_API_BASE"] = cloud.base_url();
    options.expect_clean_exit = false;
    const std::vector<fs::path> pid_files = c.arrange(folder.path(), options);
    ProgramProcess program(options);
    auto running = testing::start_clip_import(program, cloud, clip);
    ASSERT_TRUE(running);

    const auto until = std::chrono::steady_clock::now() + kSafety;
    while (!std::all_of(pid_files.begin(), pid_files.end(), [](const fs::path& p) { return fs::exists(p); }) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<pid_t> beneath = descendants_of(program.pid());
    for (const fs::path& p : pid_files) {
      ASSERT_TRUE(fs::exists(p)) << p << " never came; " << program.stderr_text();
      const pid_t pid = std::stoi(testing::read_file(p));
      EXPECT_TRUE(alive(pid)) << p;
      EXPECT_NE(std::find(beneath.begin(), beneath.end(), pid), beneath.end()) << p << " is not beneath the program";
    }

    const auto above = static_cast<pid_t>(proc_value(program.pid(), "status", "PPid").value_or(0));
    ASSERT_NE(above, ::getpid()) << "the program runs beneath the test's reaper stage";
    {
      const Paused starter(above);
      ASSERT_EQ(::kill(program.pid(), SIGKILL), 0);
      for (pid_t pid : beneath) EXPECT_TRUE(ends_within(pid, kLeftoverLimit)) << pid << " outlived the program";
    }
    EXPECT_EQ(program.stop(), 128 + SIGKILL);
    running->wait();
    for (pid_t pid : beneath)
      if (alive(pid)) ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace drawlark
