// The save-as copy of a 500 MB file next to `cp` followed by `sync` on the same file.
//
//   build/bench/drawlark_bench --benchmark_filter='SaveAs'
//
// SaveAsCopy runs save_export_as into a folder (the folder picker answers it, nothing is there
// under the name, so no question), which copies, flushes and names the file. SaveAsCpSyncBaseline
// runs `cp` of the same file into the same folder, then `sync`. Compare their bytes_per_second as a
// ratio. SaveAsCopy also reports rss_growth_kib: the process's peak resident memory during the
// copy above what it held before (flat means a few MiB at most, whatever the file's size).
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "services/runtime/host_handle.h"
#include "services/runtime/save_as.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileBytes = 500u * 1000 * 1000;

struct Files {
  fs::path root;
  fs::path source;
  fs::path out;

  Files() {
    root = fs::temp_directory_path() / ("drawlark-bench-saveas-" + std::to_string(::getpid()));
    out = root / "out";
    fs::create_directories(out);
    source = root / "0123456789abcdef0123456789abcdef.mp4";
    std::ofstream file(source, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
    for (std::size_t done = 0; done < kFileBytes; done += block.size())
      file.write(block.data(), std::streamsize(std::min(block.size(), kFileBytes - done)));
  }
  ~Files() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void clear_out() {
    for (const auto& entry : fs::directory_iterator(out)) fs::remove(entry.path());
    ::sync();
  }
};

Files& files() {
  static Files f;
  return f;
}

class FolderHost final : public drawlark::HostHandle {
 public:
  explicit FolderHost(fs::path folder) : folder_(std::move(folder)) {}
  void emit(std::string_view, const drawlark::OJson&) override {}
  drawlark::Result<void> open_url(const std::string&) override { return {}; }
  std::optional<std::vector<fs::path>> pick_files(const drawlark::OpenFileDialog&) override { return std::nullopt; }
  std::optional<fs::path> save_file(const drawlark::SaveFileDialog&) override { return std::nullopt; }
  std::optional<std::string> ask(const drawlark::MessageDialog&) override { return std::nullopt; }
  drawlark::FolderAnswer pick_folder(const drawlark::FolderDialog&) override {
    return drawlark::FolderAnswer::picked(folder_.string());
  }

 private:
  fs::path folder_;
};

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string name(field);
  while (std::getline(status, line))
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(name.size()));
  return -1;
}

// The peak resident size starts again from the current one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void run(const char* const argv[]) {
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    throw std::runtime_error(std::string("cannot start ") + argv[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(std::string(argv[0]) + " failed");
}

void SaveAsCopy(benchmark::State& state) {
  Files& f = files();
  FolderHost host(f.out);
  long growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.clear_out();
    const long before = status_kib("VmRSS:");
    reset_peak();
    state.ResumeTiming();
    auto saved = drawlark::save_export_as(host, f.source, "成片.mp4", "导出成片");
    state.PauseTiming();
    if (!saved || !*saved) {
      state.SkipWithError("save_export_as failed");
      break;
    }
    growth = std::max(growth, status_kib("VmHWM:") - before);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kFileBytes));
  state.counters["rss_growth_kib"] = double(growth);
}

void SaveAsCpSyncBaseline(benchmark::State& state) {
  Files& f = files();
  const std::string source = f.source.string();
  const std::string target = (f.out / "成片.mp4").string();
  const char* cp[] = {"cp", source.c_str(), target.c_str(), nullptr};
  const char* sync_all[] = {"sync", nullptr};
  for (auto _ : state) {
    state.PauseTiming();
    f.clear_out();
    state.ResumeTiming();
    run(cp);
    run(sync_all);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kFileBytes));
}

BENCHMARK(SaveAsCpSyncBaseline)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SaveAsCopy)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
