// Video jobs on the headless host against the cloud stand-in, with a poll unit of 100 ms
// (DRAWLARK_VIDEO_POLL_UNIT_MS) and every stand-in task completing on its first poll, so that one
// segment takes its first wait of 60 units, one poll and its download. Everything goes over HTTP
// as the page sends it: open_workspace signed in against the stand-in, create_project,
// update_project (a seeded style), add_shot, generate_videos and get_job.
//
//   build/bench/drawlark_bench --benchmark_filter=VideoJobs
//
// Counters:
// - single_ms: one 5-shot project (one segment) generated alone, from generate_videos sent until
//   get_job shows the job ended; the median of three projects.
// - wall_ms: two 50-shot projects (ten segments each) started at once, until both jobs ended;
//   wall_ratio = wall_ms / (2 x single_ms) (target at most 1.2): twenty segments at ten at a time
//   are two rounds of one.
// - peak: the stand-in's most tasks in generation at once (target exactly 10).
// - list_shots_idle_ms / list_shots_busy_ms and get_job_idle_ms / get_job_busy_ms: medians of
//   list_shots on a 50-shot project and of get_job, with nothing running and while the twenty
//   segments run; their ratios (target at most 2 each).
// - failed_segments: segments the jobs did not finish (must be 0 for the figures to count).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

const char* kCloudUser = "5f0c3a8e-2b7d-4c19-9e64-1d2a7b3c8f01";
constexpr int kBigShots = 50;   // ten segments of five shots
constexpr int kSmallShots = 5;  // one segment
constexpr int kSingles = 3;
constexpr int kIdleCalls = 60;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

json invoke(httplib::Client& client, const std::string& command, const json& args) {
  auto res = client.Post(("/invoke/" + command).c_str(), args.dump(), "application/json");
  if (!res || res->status != 200)
    throw std::runtime_error(command + " failed: " +
                             (res ? std::to_string(res->status) + " " + res->body : httplib::to_string(res.error())));
  return json::parse(res->body);
}

// One signed-in workspace on a host that talks to `cloud`.
struct Session {
  bench::Host& host;
  std::string token;
  std::string session;
  std::string style_id;

  Session(bench::Host& h, const bench::Standin& cloud) : host(h), token(cloud.issue_token(kCloudUser)) {
    auto client = host.client();
    session = invoke(client, "open_workspace", {{"token", token}, {"expectedUserId", kCloudUser}})["session_id"];
    style_id = invoke(client, "list_styles", {{"workspaceSession", session}}).at(0).at("id");
  }

  std::unique_ptr<httplib::Client> client() const {
    auto c = std::make_unique<httplib::Client>(host.client());
    c->set_read_timeout(120, 0);
    return c;
  }

  json call(httplib::Client& client, const std::string& command, json args) const {
    args["workspaceSession"] = session;
    return invoke(client, command, args);
  }

  // A video project with a usable style and `shots` shots whose texts name the project.
  std::string video_project(const std::string& name, int shots) const {
    auto c = client();
    const std::string id =
        call(*c, "create_project", {{"body", {{"name", name}, {"type", "video"}, {"aspect_ratio", "16:9"}}}})["id"];
    call(*c, "update_project", {{"projectId", id}, {"body", {{"style_id", style_id}}}});
    for (int i = 0; i < shots; ++i)
      call(*c, "add_shot",
           {{"projectId", id}, {"body", {{"content", name + " 镜头 " + std::to_string(i) + "：海边的清晨"}}}});
    return id;
  }

  std::string start(httplib::Client& client, const std::string& project) const {
    return call(client, "generate_videos", {{"projectId", project}, {"token", token}})["id"];
  }

  // The job as get_job answers it, and the time the call took.
  json job(httplib::Client& client, const std::string& id, double* ms = nullptr) const {
    const auto sent = Clock::now();
    json j = call(client, "get_job", {{"jobId", id}});
    if (ms) *ms = ms_since(sent);
    return j;
  }

  double list_shots_ms(httplib::Client& client, const std::string& project) const {
    const auto sent = Clock::now();
    const json shots = call(client, "list_shots", {{"projectId", project}});
    const double ms = ms_since(sent);
    if (shots.size() != static_cast<std::size_t>(kBigShots)) throw std::runtime_error("list_shots lost shots");
    return ms;
  }
};

bool ended(const json& job) { return job["status"] == "done" || job["status"] == "failed"; }

// Waits for the job's end, polling every 5 ms; answers the ended job.
json wait_for_end(const Session& s, httplib::Client& client, const std::string& id) {
  for (;;) {
    json j = s.job(client, id);
    if (ended(j)) return j;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void VideoJobsTwentySegments(benchmark::State& state) {
  bench::Standin cloud;
  setenv("NEXT_PUBLIC_CLOUD_API_BASE", cloud.base.c_str(), 1);
  setenv("DRAWLARK_VIDEO_POLL_UNIT_MS", "100", 1);
  bench::Host host;
  unsetenv("DRAWLARK_VIDEO_POLL_UNIT_MS");
  unsetenv("NEXT_PUBLIC_CLOUD_API_BASE");
  const Session s(host, cloud);

  double single = 0, wall = 0, peak = 0;
  double shots_idle = 0, shots_busy = 0, job_idle = 0, job_busy = 0;
  std::size_t busy_rounds = 0;
  std::int64_t failed_segments = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> singles;
    for (int i = 0; i < kSingles; ++i) singles.push_back(s.video_project("单段 " + std::to_string(i), kSmallShots));
    const std::string a = s.video_project("甲", kBigShots);
    const std::string b = s.video_project("乙", kBigShots);
    state.ResumeTiming();

    // One segment alone, three times.
    auto main_client = s.client();
    std::vector<double> single_runs;
    std::string last_single;
    for (const std::string& project : singles) {
      const auto sent = Clock::now();
      last_single = s.start(*main_client, project);
      const json j = wait_for_end(s, *main_client, last_single);
      single_runs.push_back(ms_since(sent));
      failed_segments += 1 - j["done"].get<std::int64_t>();
    }

    // The reads with nothing running.
    std::vector<double> idle_shots, idle_jobs;
    auto reader = s.client();
    for (int i = 0; i < kIdleCalls; ++i) {
      idle_shots.push_back(s.list_shots_ms(*reader, a));
      double ms = 0;
      s.job(*reader, last_single, &ms);
      idle_jobs.push_back(ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // Twenty segments over two projects, the reads going on meanwhile on their own connection.
    const auto start = Clock::now();
    const std::string ja = s.start(*main_client, a);
    const std::string jb = s.start(*main_client, b);
    std::atomic<bool> over{false};
    std::vector<double> busy_shots, busy_jobs;
    std::thread meanwhile([&] {
      while (!over) {
        busy_shots.push_back(s.list_shots_ms(*reader, a));
        double ms = 0;
        s.job(*reader, ja, &ms);
        busy_jobs.push_back(ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const json ea = wait_for_end(s, *main_client, ja);
    const json eb = wait_for_end(s, *main_client, jb);
    wall = ms_since(start);
    over = true;
    meanwhile.join();
    failed_segments += 2 * (kBigShots / kSmallShots) - ea["done"].get<std::int64_t>() - eb["done"].get<std::int64_t>();

    state.PauseTiming();
    single = bench::median(single_runs);
    peak = json::parse(cloud.client().Get("/__control/videos")->body)["peak"].get<double>();
    shots_idle = bench::median(idle_shots);
    shots_busy = bench::median(busy_shots);
    job_idle = bench::median(idle_jobs);
    job_busy = bench::median(busy_jobs);
    busy_rounds = busy_shots.size();
    state.ResumeTiming();
  }
  state.counters["single_ms"] = single;
  state.counters["wall_ms"] = wall;
  state.counters["wall_ratio"] = wall / (2 * single);
  state.counters["peak"] = peak;
  state.counters["list_shots_idle_ms"] = shots_idle;
  state.counters["list_shots_busy_ms"] = shots_busy;
  state.counters["list_shots_ratio"] = shots_busy / shots_idle;
  state.counters["get_job_idle_ms"] = job_idle;
  state.counters["get_job_busy_ms"] = job_busy;
  state.counters["get_job_ratio"] = job_busy / job_idle;
  state.counters["busy_rounds"] = static_cast<double>(busy_rounds);
  state.counters["failed_segments"] = static_cast<double>(failed_segments);
  if (failed_segments) state.SkipWithError("segments failed");
}
BENCHMARK(VideoJobsTwentySegments)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
