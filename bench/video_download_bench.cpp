// The task video download against the cloud stand-in, which serves a file of a chosen size streamed
// (a task made through /__control/videos/tasks with size_bytes).
//
//   build/bench/drawlark_bench --benchmark_filter=VideoDownload
//
// VideoDownloadAgainstCurl: one 200 MB download by download_task_video next to `curl -s -o` of the
// same URL with the same header, alternating, median of the runs. Counters ours_ms, curl_ms and
// speed_ratio = curl_ms / ours_ms (target at least 0.9).
// VideoDownloadTenAtOnce: ten 100 MB downloads on ten threads at once. Counter added_peak_mib: the
// peak resident memory of this process during the downloads (VmHWM, reset before them through
// /proc/self/clear_refs) less its resident memory before (target at most 64); wall_ms.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "providers/cloud_video.h"

namespace {

using namespace drawlark;
using Clock = std::chrono::steady_clock;

const char* kCloudUser = "5f0c3a8e-2b7d-4c19-9e64-1d2a7b3c8f01";
constexpr std::uint64_t kMB = 1000 * 1000;

struct Setup {
  bench::Standin cloud;
  std::string token = cloud.issue_token(kCloudUser);
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("drawlark-video-bench-" + std::to_string(::getpid()));

  Setup() { std::filesystem::create_directories(folder); }
  ~Setup() {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  std::string task_of(std::uint64_t bytes) const {
    return nlohmann::json::parse(
        cloud.control("/__control/videos/tasks", {{"user_id", kCloudUser}, {"size_bytes", bytes}}))["id"];
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long status_kib(const char* field) { return bench::rss_kib(::getpid(), field); }

// Runs curl on the URL, its body to `out`; the wall time in ms.
double curl_ms(const std::string& url, const std::string& token, const std::filesystem::path& out) {
  const std::string header = "Authorization: Bearer " + token;
  const std::string out_path = out.string();
  const char* argv[] = {"/usr/bin/curl", "-s",        "-f",   "-o", out_path.c_str(), "-H",
                        header.c_str(),  url.c_str(), nullptr};
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    throw std::runtime_error("curl did not start");
  int status = 0;
  waitpid(pid, &status, 0);
  const double ms = ms_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed");
  return ms;
}

void VideoDownloadAgainstCurl(benchmark::State& state) {
  Setup& s = setup();
  const std::string id = s.task_of(200 * kMB);
  const std::string url = s.cloud.base + "/videos/task/" + id + "/file";
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    theirs.push_back(curl_ms(url, s.token, s.folder / "curl.mp4"));
    std::filesystem::remove(s.folder / "curl.mp4");
    AuthSession auth;
    const auto start = Clock::now();
    auto stored = download_task_video(s.cloud.base, auth, s.token, id, s.folder, "ours.mp4");
    ours.push_back(ms_since(start));
    if (!stored || stored->bytes != 200 * kMB) {
      state.SkipWithError("the download failed");
      return;
    }
    std::filesystem::remove(stored->path);
  }
  const double o = bench::median(ours);
  const double t = bench::median(theirs);
  state.counters["ours_ms"] = o;
  state.counters["curl_ms"] = t;
  state.counters["speed_ratio"] = t / o;
}
BENCHMARK(VideoDownloadAgainstCurl)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void VideoDownloadTenAtOnce(benchmark::State& state) {
  Setup& s = setup();
  constexpr int kDownloads = 10;
  std::vector<std::string> ids;
  for (int i = 0; i < kDownloads; ++i) ids.push_back(s.task_of(100 * kMB));
  double added_mib = 0;
  double wall = 0;
  int failures = 0;
  for (auto _ : state) {
    const long before = status_kib("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int i = 0; i < kDownloads; ++i)
      threads.emplace_back([&, i] {
        AuthSession auth;
        auto stored =
            download_task_video(s.cloud.base, auth, s.token, ids[i], s.folder, "ten-" + std::to_string(i) + ".mp4");
        if (!stored || stored->bytes != 100 * kMB) ++failed;
      });
    for (auto& t : threads) t.join();
    wall = std::max(wall, ms_since(start));
    const long peak = status_kib("VmHWM:");
    added_mib = std::max(added_mib, static_cast<double>(peak - before) / 1024.0);
    failures += failed.load();
    for (int i = 0; i < kDownloads; ++i) std::filesystem::remove(s.folder / ("ten-" + std::to_string(i) + ".mp4"));
  }
  state.counters["added_peak_mib"] = added_mib;
  state.counters["wall_ms"] = wall;
  state.counters["failures"] = failures;
}
BENCHMARK(VideoDownloadTenAtOnce)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
