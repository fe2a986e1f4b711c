// Stored media through the headless host, and opening an account's workspace.
//
//   build/bench/drawlark_bench --benchmark_filter='Media|Workspace'
//
// MediaWholeFile serves a 200 MB storage-key mp4 whole; MediaClipRanges reads a 200 MB clip video in
// 2 MiB ranges; MediaCatBaseline reads the same file with `cat` into /dev/null. Bytes per second of
// each (compare them as a ratio; MediaWholeFileCurl reads the whole file with curl) and the host's peak resident memory
// (VmHWM, KiB) after serving. WorkspaceFirstOpen opens a new account (migrations and the 18 system styles);
// WorkspaceReopen opens it again.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "bench_support.h"

namespace {

constexpr std::size_t kFileBytes = 200u * 1024 * 1024;
const char* kClip = "3f2a9c1e-5b7d-4e8f-a1b2-c3d4e5f60718";
const char* kKey = "0123456789abcdef0123456789abcdef.mp4";

struct Workspace {
  bench::Standin cloud;
  std::unique_ptr<bench::Host> host;
  std::string session;
  std::filesystem::path root;

  Workspace() {
    setenv("NEXT_PUBLIC_CLOUD_API_BASE", cloud.base.c_str(), 1);
    host = std::make_unique<bench::Host>();
    session = open(user_with_token("5f0c3a8e-2b7d-4c19-9e64-1d2a7b3c8f01"), "5f0c3a8e-2b7d-4c19-9e64-1d2a7b3c8f01");
    root = host->data / "accounts" / "5f0c3a8e-2b7d-4c19-9e64-1d2a7b3c8f01";
  }
  std::string user_with_token(const std::string& user) {
    auto c = cloud.client();
    c.Post("/__control/users",
           nlohmann::json({{"id", user}, {"phone", "139" + user.substr(user.size() - 8)}, {"password", "secret123"}})
               .dump(),
           "application/json");
    auto res = c.Post("/__control/tokens", nlohmann::json({{"user_id", user}}).dump(), "application/json");
    return nlohmann::json::parse(res->body)["access_token"];
  }
  std::string open(const std::string& token, const std::string& user) {
    auto c = host->client();
    c.set_read_timeout(120, 0);
    auto res = c.Post("/invoke/open_workspace", nlohmann::json({{"token", token}, {"expectedUserId", user}}).dump(),
                      "application/json");
    if (!res || res->status != 200) throw std::runtime_error("open_workspace failed");
    return nlohmann::json::parse(res->body)["session_id"];
  }
  void make_file(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
    for (std::size_t done = 0; done < kFileBytes; done += block.size()) out.write(block.data(), block.size());
  }
};

Workspace& workspace() {
  static Workspace w;
  static bool files = [] {
    w.make_file(w.root / "storage" / kKey);
    w.make_file(w.root / "video-replacement" / kClip / "result.mp4");
    return true;
  }();
  (void)files;
  return w;
}

void MediaWholeFile(benchmark::State& state) {
  auto& w = workspace();
  auto c = w.host->client();
  c.set_read_timeout(120, 0);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::size_t got = 0;
    auto res = c.Get(("/vexa-asset/" + w.session + "_" + kKey).c_str(), [&](const char*, size_t n) {
      got += n;
      return true;
    });
    if (!res || got != kFileBytes) state.SkipWithError("short answer");
    bytes += got;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["host_peak_rss_kib"] = static_cast<double>(bench::rss_kib(w.host->pid, "VmHWM:"));
}
BENCHMARK(MediaWholeFile)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void MediaClipRanges(benchmark::State& state) {
  auto& w = workspace();
  auto c = w.host->client();
  std::size_t bytes = 0;
  const std::string path = "/vexa-asset/" + w.session + "_" + kClip + "_result.mp4";
  for (auto _ : state) {
    std::size_t offset = 0;
    while (offset < kFileBytes) {
      auto res = c.Get(path.c_str(), {{"Range", "bytes=" + std::to_string(offset) + "-"}});
      if (!res || res->status != 206 || res->body.empty()) {
        state.SkipWithError("range failed");
        break;
      }
      offset += res->body.size();
    }
    bytes += offset;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["host_peak_rss_kib"] = static_cast<double>(bench::rss_kib(w.host->pid, "VmHWM:"));
}
BENCHMARK(MediaClipRanges)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The same whole-file answer read by curl, whose receiving side costs less than the test client's.
void MediaWholeFileCurl(benchmark::State& state) {
  auto& w = workspace();
  const std::string cmd = "curl -sf -o /dev/null -H 'X-Host-Key: " + w.host->key +
                          "' http://127.0.0.1:" + std::to_string(w.host->port) + "/vexa-asset/" + w.session + "_" +
                          kKey;
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
    bytes += kFileBytes;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["host_peak_rss_kib"] = static_cast<double>(bench::rss_kib(w.host->pid, "VmHWM:"));
}
BENCHMARK(MediaWholeFileCurl)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void MediaCatBaseline(benchmark::State& state) {
  auto& w = workspace();
  const std::string cmd = "cat '" + (w.root / "storage" / kKey).string() + "' > /dev/null";
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cat failed");
    bytes += kFileBytes;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(MediaCatBaseline)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void WorkspaceFirstOpen(benchmark::State& state) {
  auto& w = workspace();
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", ++n);
    auto token = w.user_with_token(id);
    state.ResumeTiming();
    w.open(token, id);
  }
}
BENCHMARK(WorkspaceFirstOpen)->Unit(benchmark::kMillisecond)->Iterations(10);

void WorkspaceReopen(benchmark::State& state) {
  auto& w = workspace();
  auto token = w.user_with_token("5f0c3a8e-2b7d-4c19-9e64-1d2a7b3c8f01");
  for (auto _ : state) w.open(token, "5f0c3a8e-2b7d-4c19-9e64-1d2a7b3c8f01");
}
BENCHMARK(WorkspaceReopen)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
