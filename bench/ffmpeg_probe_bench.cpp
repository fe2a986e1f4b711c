// One FFmpeg probe through the child-process wrapper against the same argv run by hand.
//
//   build/bench/drawlark_bench --benchmark_filter=FfmpegProbe
//
// The probe is the hardened command with "-i CLIP" on a 2 s H.264/AAC clip made with lavfi. Each of
// the 20 rounds runs it once through run_child (both pipes drained, the time-out watched) and once by
// hand (posix_spawn, standard input and output on /dev/null, standard error read to its end,
// waitpid), in alternating order. wrapper_ms and hand_ms are the medians; ratio is wrapper over hand
// (target: at most 1.05).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "providers/child_process.h"
#include "providers/ffmpeg.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 20;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The argv by hand: standard error read whole, like the wrapper does.
std::string run_by_hand(const std::vector<std::string>& argv) {
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err[1]);
  if (rc != 0) throw std::runtime_error("spawn");
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(err[0], buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return text;
}

void FfmpegProbeThroughWrapper(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "drawlark-probe-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const fs::path folder = pattern;
  const fs::path clip = folder / "clip.mp4";
  drawlark::ChildOptions make;
  make.argv = {"/usr/bin/ffmpeg",
               "-nostdin",
               "-v",
               "error",
               "-y",
               "-f",
               "lavfi",
               "-i",
               "testsrc=size=1280x720:rate=25",
               "-f",
               "lavfi",
               "-i",
               "sine=sample_rate=44100",
               "-t",
               "2",
               "-c:v",
               "libx264",
               "-pix_fmt",
               "yuv420p",
               "-c:a",
               "aac",
               clip.string()};
  auto made = drawlark::run_child(make);
  auto command = drawlark::ffmpeg_command();
  if (!made || !made->succeeded() || !command) {
    state.SkipWithError("could not make the clip or find FFmpeg");
    fs::remove_all(folder);
    return;
  }
  drawlark::ChildOptions options = *command;
  options.argv.insert(options.argv.end(), {"-i", clip.string()});
  options.timeout = std::chrono::seconds(60);
  options.stderr_tail = 1 << 20;

  std::vector<double> wrapper, hand;
  bool parsed = true;
  for (auto _ : state) {
    wrapper.clear();
    hand.clear();
    for (int round = 0; round < kRounds; ++round) {
      const auto through_wrapper = [&] {
        const auto start = Clock::now();
        auto r = drawlark::run_child(options);
        wrapper.push_back(ms_since(start));
        parsed = parsed && r && drawlark::parse_probe_output(r->stderr_tail).details.has_value();
      };
      const auto by_hand = [&] {
        const auto start = Clock::now();
        const std::string text = run_by_hand(options.argv);
        hand.push_back(ms_since(start));
        parsed = parsed && drawlark::parse_probe_output(text).details.has_value();
      };
      if (round % 2 == 0) {
        through_wrapper();
        by_hand();
      } else {
        by_hand();
        through_wrapper();
      }
    }
  }
  fs::remove_all(folder);
  if (!parsed) state.SkipWithError("a probe could not be read");
  state.counters["wrapper_ms"] = bench::median(wrapper);
  state.counters["hand_ms"] = bench::median(hand);
  state.counters["ratio"] = bench::median(wrapper) / bench::median(hand);
}
BENCHMARK(FfmpegProbeThroughWrapper)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
