// The comic archive: export_zip of 60 shot images (about 150 MB in all) through the dispatcher,
// next to `zip -0 -X -j -q` of the same files, both in each iteration of the same run.
//
//   build/bench/drawlark_bench --benchmark_filter=ComicExportZip
//
// Counters: export_ms and zip_ms (medians over the iterations), ratio (export / zip, the median of
// the per-iteration ratios; target at most 1.2), and peak_growth_mib: how far the process's peak
// resident memory rose above its resident memory just before each export (the largest of the
// iterations; target at most 64).
#include <benchmark/benchmark.h>

#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <random>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "bench_support.h"
#include "core_workspace.h"

namespace {

namespace fs = std::filesystem;

constexpr int kImages = 60;
constexpr std::size_t kTotalBytes = 150u * 1000 * 1000;

long self_kib(const char* field) { return bench::rss_kib(::getpid(), field); }

// Resets the peak resident size to the current one (Linux: clear_refs 5).
void reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

double run_zip_baseline(const fs::path& out, const std::vector<fs::path>& files) {
  fs::remove(out);
  std::vector<std::string> args = {"zip", "-0", "-X", "-j", "-q", out.string()};
  for (const auto& f : files) args.push_back(f.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, "zip", nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start zip");
  int status = 0;
  waitpid(pid, &status, 0);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("zip failed");
  return ms;
}

void ComicExportZip(benchmark::State& state) {
  bench::CoreWorkspace w("comic-zip");
  const std::string project = drawlark::Uuid::random_v4().str();
  std::vector<fs::path> files;
  {
    SQLite::Database db(w.db_path, SQLite::OPEN_READWRITE);
    db.exec("PRAGMA foreign_keys = ON");
    SQLite::Statement add_project(db, "INSERT INTO projects (id, name) VALUES (?, '漫画 基准')");
    add_project.bind(1, project);
    add_project.exec();
    std::mt19937_64 gen(7);
    for (int i = 0; i < kImages; ++i) {
      // 1.25 MB to 3.75 MB, 150 MB in all; every fourth key a JPEG.
      const std::size_t size = kTotalBytes / kImages / 2 + (kTotalBytes / kImages) * i / (kImages - 1);
      const std::string key = fmt::format("{:032x}.{}", i + 1, i % 4 == 3 ? "jpg" : "png");
      std::string bytes(size, '\0');
      for (std::size_t k = 0; k + 8 <= size; k += 8) {
        const std::uint64_t v = gen();
        std::memcpy(bytes.data() + k, &v, 8);
      }
      std::ofstream(w.ws.storage_dir / key, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
      files.push_back(w.ws.storage_dir / key);
      const std::string shot = drawlark::Uuid::random_v4().str();
      const std::string image = drawlark::Uuid::random_v4().str();
      SQLite::Statement s(db, "INSERT INTO shots (id, project_id, \"index\") VALUES (?, ?, ?)");
      s.bind(1, shot);
      s.bind(2, project);
      s.bind(3, i);
      s.exec();
      SQLite::Statement im(db, "INSERT INTO shot_images (id, shot_id, storage_key, is_selected) VALUES (?, ?, ?, 1)");
      im.bind(1, image);
      im.bind(2, shot);
      im.bind(3, key);
      im.exec();
      SQLite::Statement sel(db, "UPDATE shots SET selected_image_id = ? WHERE id = ?");
      sel.bind(1, image);
      sel.bind(2, shot);
      sel.exec();
    }
  }
  const fs::path baseline_out = w.dir / "baseline.zip";

  auto export_once = [&](long* peak_growth_kib) {
    if (peak_growth_kib) reset_peak();
    const long before = self_kib("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    auto reply = w.call("export_zip", {{"projectId", project}});
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (peak_growth_kib) *peak_growth_kib = self_kib("VmHWM:") - before;
    if (!reply) throw std::runtime_error("export_zip failed");
    fs::remove(w.ws.exports_dir / (*reply)["temp_path"].get<std::string>());
    return ms;
  };

  // Both once before measuring, so that both read the files from the page cache.
  export_once(nullptr);
  run_zip_baseline(baseline_out, files);

  std::vector<double> ours, theirs, ratios;
  long peak_growth = 0;
  for (auto _ : state) {
    long growth = 0;
    const double a = export_once(&growth);
    const double b = run_zip_baseline(baseline_out, files);
    ours.push_back(a);
    theirs.push_back(b);
    ratios.push_back(a / b);
    peak_growth = std::max(peak_growth, growth);
    state.SetIterationTime(a / 1000.0);
  }
  state.counters["export_ms"] = bench::median(ours);
  state.counters["zip_ms"] = bench::median(theirs);
  state.counters["ratio"] = bench::median(ratios);
  state.counters["peak_growth_mib"] = static_cast<double>(peak_growth) / 1024.0;
  state.counters["archive_mb"] = static_cast<double>(fs::file_size(baseline_out)) / 1e6;
}
BENCHMARK(ComicExportZip)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);

}  // namespace
