// The batch image job on 60 pending shots against the cloud stand-in, which answers each picture
// after 300 ms (a delay fault on /images/generate), run in-process on the core's task pool.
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

#include "app/core.h"
#include "app/workspace.h"
#include "bench_support.h"
#include "db/pool.h"
#include "services/batch_job.h"
#include "services/jobs.h"

namespace {

using namespace drawlark;
using Clock = std::chrono::steady_clock;

constexpr int kShots = 60;
constexpr int kDelayMs = 300;
const char* kCloudUser = "5f0c3a8e-2b7d-4c19-9e64-1d2a7b3c8f01";

struct Workspace {
  bench::Standin cloud;
  std::filesystem::path dir;
  std::unique_ptr<Core> core;
  std::string session;
  WorkspaceSession ws;
  std::string project = Uuid::random_v4().str();
  std::string token;

  Workspace() {
    dir = std::filesystem::temp_directory_path() / ("drawlark-bench-batch-" + Uuid::random_v4().str());
    std::filesystem::create_directories(dir);
    core = std::make_unique<Core>(dir);
    const Uuid user = Uuid::random_v4();
    auto opened = open_account_workspace(core->state(), user, VerifiedUser{user.str(), "1"}, 0, std::nullopt);
    session = *opened->session_id;
    ws = *core->state().find_session(*Uuid::parse(session));

    SQLite::Database db(ws.pool->path(), SQLite::OPEN_READWRITE);
    db.exec("INSERT INTO projects (id, name, style_id) VALUES ('" + project +
            "', 'bench', (SELECT id FROM styles ORDER BY name LIMIT 1))");
    for (int i = 0; i < kShots; ++i)
      db.exec("INSERT INTO shots (id, project_id, \"index\", content) VALUES ('" + Uuid::random_v4().str() + "', '" +
              project + "', " + std::to_string(i) + ", '镜头 " + std::to_string(i) + "')");

    auto c = cloud.client();
    auto res = c.Post("/__control/tokens", nlohmann::json({{"user_id", kCloudUser}}).dump(), "application/json");
    if (!res || res->status != 200) throw std::runtime_error("no token");
    token = nlohmann::json::parse(res->body)["access_token"];
    res = c.Post("/__control/faults", nlohmann::json({{"path", "/images/generate"}, {"delay_ms", kDelayMs}}).dump(),
                 "application/json");
    if (!res || res->status != 200) throw std::runtime_error("no fault");
  }
  ~Workspace() {
    core.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Every shot pending again.
  void reset_shots() {
    SQLite::Database db(ws.pool->path(), SQLite::OPEN_READWRITE);
    db.setBusyTimeout(5000);
    db.exec("UPDATE shots SET selected_image_id = NULL, status = 'pending'");
    db.exec("DELETE FROM shot_images");
  }

  double list_shots_ms() {
    std::promise<Reply> done;
    auto answer = done.get_future();
    const auto start = Clock::now();
    core->invoke("list_shots", Json{{"projectId", project}, {"workspaceSession", session}},
                 [&](Reply r) { done.set_value(std::move(r)); });
    Reply r = answer.get();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!r) throw std::runtime_error("list_shots failed");
    return ms;
  }
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BatchSixtyShots(benchmark::State& state) {
  static Workspace w;
  ImageGenerationSettings settings = default_image_generation_settings();
  settings.base = w.cloud.base;
  std::vector<double> walls, idle, busy;
  std::int64_t failures = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w.reset_shots();
    for (int i = 0; i < 30; ++i) idle.push_back(w.list_shots_ms());
    const JobEntry entry = begin_batch_job(w.project, 1);
    BatchJobInput input{.pool = w.ws.pool, .storage_dir = w.ws.storage_dir, .job_id = entry.id,
                        .project_id = w.project, .style_prompt = "画风", .token = w.token,
                        .image_settings = settings};
    std::atomic<bool> running = true;
    state.ResumeTiming();

    const auto start = Clock::now();
    std::promise<void> ended;
    w.core->tasks().post([&] {
      run_batch_job(w.core->tasks(), std::move(input));
      running = false;
      ended.set_value();
    });
    while (running) busy.push_back(w.list_shots_ms());
    ended.get_future().wait();
    walls.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());

    const JobEntry job = *find_job(entry.id);
    failures += job.failed + (job.total == kShots ? 0 : 1);
  }
  const double ideal = (kShots / static_cast<double>(kBatchItemPermits)) * kDelayMs;
  state.counters["wall_ms"] = median(walls);
  state.counters["ideal_ms"] = ideal;
  state.counters["wall_ratio"] = median(walls) / ideal;
  state.counters["list_shots_idle_ms"] = median(idle);
  state.counters["list_shots_busy_ms"] = median(busy);
  state.counters["list_shots_ratio"] = median(busy) / median(idle);
  state.counters["busy_calls"] = static_cast<double>(busy.size());
  if (failures) state.SkipWithError("the batch had failures");
}
BENCHMARK(BatchSixtyShots)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
