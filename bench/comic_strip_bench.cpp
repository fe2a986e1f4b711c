// The comic strip picture: compose_comic_strip over 60 panels (1152 x 896 PNGs and 1024 x 1536
// JPEGs, three of them unreadable), next to the libvips command-line tools on the same files in each
// iteration of the same run: `vips thumbnail` of each readable picture to the panel width (into an
// uncompressed TIFF: this libvips' arrayjoin crashes on its own .v files), then
// `vips arrayjoin --across 1 --shim 12` written as PNG at compression 1.
//
//   build/bench/drawlark_bench --benchmark_filter=ComicStrip
//
// Counters: strip_ms and vips_ms (medians over the iterations), ratio (strip / vips, the median of
// the per-iteration ratios; target at most 1.3), peak_growth_mib (how far the process's peak
// resident memory rose above its resident memory just before each picture, the largest of the
// iterations), canvas_rgb_mib (the canvas's size at 3 bytes a pixel) and memory_share (peak growth
// over canvas size; target at most 0.5).
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "providers/comic_strip.h"

namespace {

namespace fs = std::filesystem;

constexpr int kPanels = 60;
constexpr int kUnreadable[] = {7, 29, 51};
constexpr std::uint64_t kPanelWidth = 1152;

long self_kib(const char* field) { return bench::rss_kib(::getpid(), field); }

void reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

// Runs a program (found on PATH) to its end; throws when it fails.
void run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + args[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void ComicStrip(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("drawlark-comic-strip-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Two detailed pictures made by FFmpeg's test source, each stored under 30 keys.
  run({"ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc2=size=1152x896", "-frames:v", "1",
       (dir / "source.png").string()});
  run({"ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc2=size=1024x1536", "-frames:v", "1", "-q:v", "3",
       (dir / "source.jpg").string()});
  std::vector<drawlark::models::ExportImage> images;
  std::vector<fs::path> readable;
  std::uint64_t canvas_height = 0;
  for (int i = 0; i < kPanels; ++i) {
    const bool png = i % 2 == 0;
    const std::string key = "shot-" + std::to_string(i) + (png ? ".png" : ".jpg");
    if (std::find(std::begin(kUnreadable), std::end(kUnreadable), i) != std::end(kUnreadable)) {
      std::ofstream(dir / key) << "not a picture";
      canvas_height += kPanelWidth;
    } else {
      fs::copy_file(dir / (png ? "source.png" : "source.jpg"), dir / key, fs::copy_options::overwrite_existing);
      readable.push_back(dir / key);
      canvas_height += png ? 895 : 1728;
    }
    images.push_back({key, png ? "png" : "jpg", static_cast<std::uint32_t>(i)});
  }
  canvas_height += 12 * (kPanels - 1);
  const double canvas_rgb_mib = static_cast<double>(kPanelWidth * canvas_height * 3) / (1024.0 * 1024.0);

  const fs::path out = dir / "strip.png";
  const fs::path baseline = dir / "baseline.png";
  std::vector<double> strip_ms, vips_ms, ratios;
  long peak_growth = 0;
  for (auto _ : state) {
    reset_peak();
    const long before = self_kib("VmRSS:");
    auto start = std::chrono::steady_clock::now();
    const drawlark::Result<void> done = drawlark::compose_comic_strip(images, "strip", dir, out);
    const double ours = ms_since(start);
    peak_growth = std::max(peak_growth, self_kib("VmHWM:") - before);
    if (!done) {
      state.SkipWithError(done.error().message.c_str());
      break;
    }

    start = std::chrono::steady_clock::now();
    std::string tiles;
    for (std::size_t i = 0; i < readable.size(); ++i) {
      const fs::path tile = dir / ("tile-" + std::to_string(i) + ".tif");
      run({"vips", "thumbnail", readable[i].string(), tile.string(), std::to_string(kPanelWidth), "--height", "9999999",
           "--size", "down"});
      tiles += (i ? " " : "") + tile.string();
    }
    run({"vips", "arrayjoin", tiles, baseline.string() + "[compression=1]", "--across", "1", "--shim", "12"});
    const double theirs = ms_since(start);

    strip_ms.push_back(ours);
    vips_ms.push_back(theirs);
    ratios.push_back(ours / theirs);
  }
  state.counters["strip_ms"] = median(strip_ms);
  state.counters["vips_ms"] = median(vips_ms);
  state.counters["ratio"] = median(ratios);
  state.counters["peak_growth_mib"] = static_cast<double>(peak_growth) / 1024.0;
  state.counters["canvas_rgb_mib"] = canvas_rgb_mib;
  state.counters["memory_share"] = static_cast<double>(peak_growth) / 1024.0 / canvas_rgb_mib;
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(ComicStrip)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
