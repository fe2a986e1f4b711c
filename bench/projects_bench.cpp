// list_projects on a workspace of 2000 projects of mixed types (shots with selected images, image
// outputs, video segments), called in-process through the dispatcher, next to one hand-written
// query that yields the same data in the same run.
//
//   build/bench/drawlark_bench --benchmark_filter=ListProjects
#include <benchmark/benchmark.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "core_workspace.h"

namespace {

using namespace drawlark;

struct Workspace : bench::CoreWorkspace {
  Workspace() : CoreWorkspace("projects") { fill(); }

  // 2000 projects: comic and video with 8 shots each (selected images on most), image projects
  // with 3 outputs, replacement projects; video projects with planned segments, half of them done.
  void fill() {
    SQLite::Database db(db_path, SQLite::OPEN_READWRITE);
    db.exec("BEGIN");
    SQLite::Statement project(
        db,
        "INSERT INTO projects (id, name, type, style_id, updated_at) VALUES (?, ?, ?, "
        "(SELECT id FROM styles ORDER BY name LIMIT 1), strftime('%Y-%m-%dT%H:%M:%fZ', 'now', ?))");
    SQLite::Statement shot(db, "INSERT INTO shots (id, project_id, \"index\") VALUES (?, ?, ?)");
    SQLite::Statement image(db, "INSERT INTO shot_images (id, shot_id, storage_key, is_selected) VALUES (?, ?, ?, 1)");
    SQLite::Statement select(db, "UPDATE shots SET selected_image_id = ? WHERE id = ?");
    SQLite::Statement output(db,
                             "INSERT INTO image_project_outputs (id, project_id, storage_key, prompt, aspect_ratio) "
                             "VALUES (?, ?, ?, 'p', '1:1')");
    SQLite::Statement segment(db,
                              "INSERT INTO video_segments (id, project_id, group_index, shot_ids, status, storage_key) "
                              "VALUES (?, ?, ?, ?, 'done', 'k.mp4')");
    const char* types[] = {"comic", "video", "image", "replacement"};
    for (int p = 0; p < 2000; ++p) {
      const std::string pid = Uuid::random_v4().str();
      const std::string type = types[p % 4];
      project.bind(1, pid);
      project.bind(2, "项目 " + std::to_string(p));
      project.bind(3, type);
      project.bind(4, "-" + std::to_string(p) + " seconds");
      project.exec();
      project.reset();
      if (type == "comic" || type == "video") {
        std::vector<std::string> ids;
        for (int s = 0; s < 8; ++s) {
          const std::string sid = Uuid::random_v4().str();
          ids.push_back(sid);
          shot.bind(1, sid);
          shot.bind(2, pid);
          shot.bind(3, s);
          shot.exec();
          shot.reset();
          if ((p + s) % 7 == 0) continue;
          const std::string iid = Uuid::random_v4().str();
          image.bind(1, iid);
          image.bind(2, sid);
          image.bind(3, Uuid::random_v4().str() + ".png");
          image.exec();
          image.reset();
          select.bind(1, iid);
          select.bind(2, sid);
          select.exec();
          select.reset();
        }
        if (type == "video" && p % 8 == 1) {
          nlohmann::json a(std::vector<std::string>(ids.begin(), ids.begin() + 5));
          nlohmann::json b(std::vector<std::string>(ids.begin() + 5, ids.end()));
          int g = 0;
          for (const auto& group : {a, b}) {
            segment.bind(1, Uuid::random_v4().str());
            segment.bind(2, pid);
            segment.bind(3, g++);
            segment.bind(4, group.dump());
            segment.exec();
            segment.reset();
          }
        }
      } else if (type == "image") {
        for (int o = 0; o < 3; ++o) {
          output.bind(1, Uuid::random_v4().str());
          output.bind(2, pid);
          output.bind(3, Uuid::random_v4().str() + ".png");
          output.exec();
          output.reset();
        }
      }
    }
    db.exec("COMMIT");
  }
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

void ListProjectsCommand(benchmark::State& state) {
  auto& w = workspace();
  std::size_t count = 0;
  for (auto _ : state) {
    auto reply = w.call("list_projects", Json::object());
    if (!reply) state.SkipWithError("list_projects failed");
    count = reply->size();
  }
  state.counters["projects"] = static_cast<double>(count);
}
BENCHMARK(ListProjectsCommand)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same rows in one query: project fields, style name, shot or output counts, selected-image
// completion and the first selected image. (The segment check of video projects is left to the
// query's counts, which makes it cheaper than the command's.)
void ListProjectsHandQuery(benchmark::State& state) {
  auto& w = workspace();
  SQLite::Database db(w.db_path, SQLite::OPEN_READONLY);
  SQLite::Statement q(db, R"SQL(
    SELECT p.*, st.name,
      CASE p.type WHEN 'image' THEN (SELECT COUNT(*) FROM image_project_outputs o WHERE o.project_id = p.id)
                  WHEN 'replacement' THEN 0
                  ELSE (SELECT COUNT(*) FROM shots s WHERE s.project_id = p.id) END,
      (SELECT COUNT(si.id) FROM shots s LEFT JOIN shot_images si ON si.id = s.selected_image_id AND si.shot_id = s.id
         AND trim(si.storage_key) <> '' WHERE s.project_id = p.id),
      coalesce(p.cover_storage_key,
        CASE p.type WHEN 'image' THEN (SELECT storage_key FROM image_project_outputs o WHERE o.project_id = p.id
                                         ORDER BY created_at DESC, rowid DESC LIMIT 1)
                    ELSE (SELECT si.storage_key FROM shots s JOIN shot_images si ON si.id = s.selected_image_id
                            WHERE s.project_id = p.id ORDER BY s."index" LIMIT 1) END),
      (SELECT COUNT(*) FROM video_segments g WHERE g.project_id = p.id AND g.group_index >= 0 AND g.status = 'done')
    FROM projects p LEFT JOIN styles st ON st.id = p.style_id
    ORDER BY julianday(p.updated_at) DESC)SQL");
  std::size_t count = 0;
  for (auto _ : state) {
    q.reset();
    std::size_t n = 0;
    while (q.executeStep()) {
      benchmark::DoNotOptimize(q.getColumn(0).getText());
      ++n;
    }
    count = n;
  }
  state.counters["projects"] = static_cast<double>(count);
}
BENCHMARK(ListProjectsHandQuery)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

// list_projects on 20 projects from 8 callers and from 200 callers at once, in alternating rounds
// of one run: in-process through the dispatcher (ListProjectsCallersInProcess) and through the
// headless host, a kept-alive connection per caller (ListProjectsCallersHost). Counters: calls per
// second at 8 and at 200 (medians of the rounds) and the ratio 200 / 8 of each round, as median,
// min and max (target at least 0.8).
//
//   build/bench/drawlark_bench --benchmark_filter=ListProjectsCallers
//   DRAWLARK_BENCH_BASELINE=/path/to/old/drawlark build/bench/drawlark_bench --benchmark_filter=ListProjectsCallersHost
#include <atomic>
#include <cstdlib>
#include <functional>
#include <latch>
#include <thread>

#include "bench_support.h"

namespace {

constexpr int kFewCallers = 8;
constexpr int kManyCallers = 200;
constexpr int kCallerRounds = 5;
constexpr auto kCallerWarmUp = std::chrono::milliseconds(300);
constexpr auto kCallerWindow = std::chrono::milliseconds(1500);

// Calls per second that `callers` threads reach together, each repeating `call` (given its own
// index) as fast as answers come; counted over a window after a warm-up.
double calls_per_second(int callers, const std::function<std::function<bool()>(int)>& caller_of) {
  std::atomic<std::int64_t> calls{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::latch ready(callers + 1);
  std::vector<std::thread> threads;
  threads.reserve(callers);
  for (int i = 0; i < callers; ++i)
    threads.emplace_back([&, i] {
      auto call = caller_of(i);
      ready.arrive_and_wait();
      while (!stop.load(std::memory_order_relaxed)) {
        if (!call()) failed = true;
        calls.fetch_add(1, std::memory_order_relaxed);
      }
    });
  ready.arrive_and_wait();
  std::this_thread::sleep_for(kCallerWarmUp);
  const auto c0 = calls.load();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kCallerWindow);
  const auto c1 = calls.load();
  const auto t1 = std::chrono::steady_clock::now();
  stop = true;
  for (auto& t : threads) t.join();
  if (failed) throw std::runtime_error("a call failed");
  return static_cast<double>(c1 - c0) / std::chrono::duration<double>(t1 - t0).count();
}

// Rounds of 8 and 200 callers, the order swapped every round.
void callers_rounds(benchmark::State& state, const std::function<std::function<bool()>(int)>& caller_of) {
  std::vector<double> few, many, ratios;
  for (auto _ : state) {
    for (int round = 0; round < kCallerRounds; ++round) {
      double f = 0, m = 0;
      if (round % 2 == 0) {
        f = calls_per_second(kFewCallers, caller_of);
        m = calls_per_second(kManyCallers, caller_of);
      } else {
        m = calls_per_second(kManyCallers, caller_of);
        f = calls_per_second(kFewCallers, caller_of);
      }
      few.push_back(f);
      many.push_back(m);
      ratios.push_back(m / f);
    }
  }
  state.counters["per_s_at_8"] = bench::median(few);
  state.counters["per_s_at_200"] = bench::median(many);
  state.counters["ratio"] = bench::median(ratios);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
}

constexpr int kSmallProjects = 20;

void ListProjectsCallersInProcess(benchmark::State& state) {
  bench::CoreWorkspace w("projects-callers");
  for (int p = 0; p < kSmallProjects; ++p)
    if (!w.call("create_project", Json{{"body", {{"name", "项目 " + std::to_string(p)}}}}))
      return state.SkipWithError("create_project failed");
  callers_rounds(state, [&](int) {
    return std::function<bool()>([&] {
      auto reply = w.call("list_projects", Json::object());
      return reply && reply->size() == static_cast<std::size_t>(kSmallProjects);
    });
  });
}
BENCHMARK(ListProjectsCallersInProcess)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A headless host of `binary` with an open workspace of 20 projects; each caller its own connection.
struct CallersHost {
  bench::Host host;
  std::string body;

  CallersHost(const bench::Standin& cloud, const char* binary) : host(binary) {
    const char* cloud_user = "5f0c3a8e-2b7d-4c19-9e64-1d2a7b3c8f01";
    auto client = host.client();
    const auto post = [&](const std::string& command, const nlohmann::json& args) {
      auto res = client.Post(("/invoke/" + command).c_str(), args.dump(), "application/json");
      if (!res || res->status != 200) throw std::runtime_error(command + " failed");
      return nlohmann::json::parse(res->body);
    };
    const std::string session =
        post("open_workspace", {{"token", cloud.issue_token(cloud_user)}, {"expectedUserId", cloud_user}})
            .at("session_id");
    for (int p = 0; p < kSmallProjects; ++p)
      post("create_project", {{"workspaceSession", session}, {"body", {{"name", "项目 " + std::to_string(p)}}}});
    body = nlohmann::json{{"workspaceSession", session}}.dump();
  }

  std::function<bool()> caller() {
    auto own = std::make_shared<httplib::Client>(host.client());
    return [own, this] {
      auto res = own->Post("/invoke/list_projects", body, "application/json");
      return res && res->status == 200;
    };
  }
};

// Given DRAWLARK_BENCH_BASELINE (another build's drawlark), its host is measured in the same
// rounds, and the counters with "baseline_" are its own.
void ListProjectsCallersHost(benchmark::State& state) {
  bench::Standin cloud;
  setenv("NEXT_PUBLIC_CLOUD_API_BASE", cloud.base.c_str(), 1);
  CallersHost current(cloud, drawlark::build_paths::program().c_str());
  const char* baseline_bin = std::getenv("DRAWLARK_BENCH_BASELINE");
  if (!baseline_bin || !*baseline_bin) {
    callers_rounds(state, [&](int) { return current.caller(); });
    return;
  }
  CallersHost baseline(cloud, baseline_bin);
  std::vector<double> ratios, baseline_ratios;
  for (auto _ : state) {
    for (int round = 0; round < kCallerRounds; ++round) {
      for (CallersHost* h : round % 2 == 0 ? std::vector{&current, &baseline} : std::vector{&baseline, &current}) {
        const auto of = [&](int) { return h->caller(); };
        const double f = calls_per_second(kFewCallers, of);
        const double m = calls_per_second(kManyCallers, of);
        (h == &current ? ratios : baseline_ratios).push_back(m / f);
      }
    }
  }
  state.counters["ratio"] = bench::median(ratios);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["baseline_ratio"] = bench::median(baseline_ratios);
  state.counters["baseline_ratio_min"] = *std::min_element(baseline_ratios.begin(), baseline_ratios.end());
  state.counters["baseline_ratio_max"] = *std::max_element(baseline_ratios.begin(), baseline_ratios.end());
}
BENCHMARK(ListProjectsCallersHost)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
