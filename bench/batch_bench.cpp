// The batch image job on 60 pending shots against the cloud stand-in, which answers each picture
// after 300 ms (a delay fault on /images/generate), run in-process on the core's task pool. A first
// batch, not counted, has the stand-in make every picture once, so the rounds measure the program
// and the delay, not the stand-in's rendering on the same cores.
//
//   build/bench/drawlark_bench --benchmark_filter=Batch
//
// Counters: wall_ms of one batch next to ideal_ms (six rounds of ten at 300 ms) and their ratio
// (target at most 1.2); list_shots_idle_ms and list_shots_busy_ms, the median time of list_shots on
// the same 60-shot project when nothing runs and while the batch runs, and their ratio (target at
// most 2).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "core_workspace.h"
#include "services/runtime/jobs.h"
#include "services/shots/batch_job.h"

namespace {

using namespace drawlark;
using Clock = std::chrono::steady_clock;

constexpr int kShots = 60;
constexpr int kDelayMs = 300;
const char* kCloudUser = "5f0c3a8e-2b7d-4c19-9e64-1d2a7b3c8f01";

struct Workspace : bench::CoreWorkspace {
  bench::Standin cloud;
  std::string project = Uuid::random_v4().str();
  std::string token;

  Workspace() : CoreWorkspace("batch") {
    SQLite::Database db(db_path, SQLite::OPEN_READWRITE);
    db.exec("INSERT INTO projects (id, name, style_id) VALUES ('" + project +
            "', 'bench', (SELECT id FROM styles ORDER BY name LIMIT 1))");
    for (int i = 0; i < kShots; ++i)
      db.exec("INSERT INTO shots (id, project_id, \"index\", content) VALUES ('" + Uuid::random_v4().str() + "', '" +
              project + "', " + std::to_string(i) + ", '镜头 " + std::to_string(i) + "')");

    token = cloud.issue_token(kCloudUser);
    cloud.control("/__control/faults", {{"path", "/images/generate"}, {"delay_ms", kDelayMs}});
  }
  // Every shot pending again.
  void reset_shots() {
    SQLite::Database db(db_path, SQLite::OPEN_READWRITE);
    db.setBusyTimeout(5000);
    db.exec("UPDATE shots SET selected_image_id = NULL, status = 'pending'");
    db.exec("DELETE FROM shot_images");
  }

  double list_shots_ms() {
    const auto start = Clock::now();
    Reply r = call("list_shots", Json{{"projectId", project}});
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!r) throw std::runtime_error("list_shots failed");
    return ms;
  }
};

void BatchSixtyShots(benchmark::State& state) {
  static Workspace w;
  ImageGenerationSettings settings = default_image_generation_settings();
  settings.base = w.cloud.base;
  std::vector<double> walls, idle, busy;
  std::int64_t failures = 0;
  const auto batch = [&](std::vector<double>& busy_calls) {
    w.reset_shots();
    const JobEntry entry = w.core->jobs().begin_batch_job(w.project, 1);
    BatchJobInput input{.pool = w.ws.pool,
                        .storage_dir = w.ws.storage_dir,
                        .job_id = entry.id,
                        .project_id = w.project,
                        .style_prompt = "画风",
                        .token = w.token,
                        .image_settings = settings};
    std::atomic<bool> running = true;
    const auto start = Clock::now();
    std::promise<void> ended;
    w.core->tasks().post([&] {
      run_batch_job(w.core->tasks(), w.core->jobs(), std::move(input));
      running = false;
      ended.set_value();
    });
    while (running) busy_calls.push_back(w.list_shots_ms());
    ended.get_future().wait();
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const JobEntry job = *w.core->jobs().find_job(entry.id);
    failures += job.failed + (job.total == kShots ? 0 : 1);
    return wall;
  };
  // One batch first, not counted: the stand-in then has every picture made, and answers each after
  // its delay alone, as the service would, instead of rendering on the cores the program runs on.
  std::vector<double> warm_up;
  batch(warm_up);
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 30; ++i) idle.push_back(w.list_shots_ms());
    state.ResumeTiming();
    walls.push_back(batch(busy));
  }
  const double ideal = (kShots / static_cast<double>(kBatchItemPermits)) * kDelayMs;
  state.counters["wall_ms"] = bench::median(walls);
  state.counters["ideal_ms"] = ideal;
  state.counters["wall_ratio"] = bench::median(walls) / ideal;
  state.counters["list_shots_idle_ms"] = bench::median(idle);
  state.counters["list_shots_busy_ms"] = bench::median(busy);
  state.counters["list_shots_ratio"] = bench::median(busy) / bench::median(idle);
  state.counters["busy_calls"] = static_cast<double>(busy.size());
  if (failures) state.SkipWithError("the batch had failures");
}
BENCHMARK(BatchSixtyShots)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
