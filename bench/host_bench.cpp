// Start-up and round trips of the headless host, and the memory it holds while idle.
//
//   build/bench/drawlark_bench --benchmark_filter=Host
//
// StartToServing and StartToFirstPing time whole processes; PingRoundTrip times one POST
// /invoke/ping on a kept-alive connection; IdleResidentMemory reports VmRSS (KiB) of a host that has
// served one page and one ping and then sat idle for a second.
//
// Given DRAWLARK_BENCH_BASELINE (the path of another build's drawlark), StartToServingAgainstBaseline
// starts that program and this build's in turn, each with a fresh data folder, and reports both
// medians and the median ratio (this build / baseline):
//
//   DRAWLARK_BENCH_BASELINE=/path/to/old/drawlark build/bench/drawlark_bench --benchmark_filter=Baseline
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench::Host;

void HostStartToServing(benchmark::State& state) {
  for (auto _ : state) {
    Host host;
    state.SetIterationTime(std::chrono::duration<double>(host.serving - host.started).count());
  }
}
BENCHMARK(HostStartToServing)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void HostStartToFirstPing(benchmark::State& state) {
  for (auto _ : state) {
    Host host;
    auto client = host.client();
    auto res = client.Post("/invoke/ping", "{}", "application/json");
    if (!res || res->body != "\"pong\"") state.SkipWithError("ping failed");
    auto done = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(done - host.started).count());
  }
}
BENCHMARK(HostStartToFirstPing)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void HostPingRoundTrip(benchmark::State& state) {
  Host host;
  auto client = host.client();
  for (auto _ : state) {
    auto res = client.Post("/invoke/ping", "{}", "application/json");
    if (!res || res->status != 200) state.SkipWithError("ping failed");
  }
}
BENCHMARK(HostPingRoundTrip)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void HostIdleResidentMemory(benchmark::State& state) {
  long rss = 0;
  for (auto _ : state) {
    Host host;
    auto client = host.client();
    client.Get("/");
    client.Post("/invoke/ping", "{}", "application/json");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rss = host.rss_kib();
  }
  state.counters["rss_kib"] = static_cast<double>(rss);
}
BENCHMARK(HostIdleResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// Seconds from starting `binary --serve --port 0` with a fresh data folder to its serving line; the
// program is then stopped with SIGTERM and waited for, outside the time.
double seconds_to_serving(const std::string& binary) {
  const auto data = std::filesystem::temp_directory_path() /
                    ("drawlark-bench-start-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
  std::filesystem::create_directories(data);
  const std::string data_arg = data.string();
  const char* argv[] = {binary.c_str(), "--serve", "--port", "0", "--data-dir", data_arg.c_str(), nullptr};
  pid_t pid = -1;
  const auto started = std::chrono::steady_clock::now();
  const std::string line = bench::spawn_and_read_line(pid, argv);
  const auto serving = std::chrono::steady_clock::now();
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::error_code ec;
  std::filesystem::remove_all(data, ec);
  if (!line.starts_with("serving http://127.0.0.1:")) throw std::runtime_error(binary + ": no serving line: " + line);
  return std::chrono::duration<double>(serving - started).count();
}

void HostStartToServingAgainstBaseline(benchmark::State& state, const std::string& baseline) {
  std::vector<double> current_s, baseline_s, ratios;
  bool baseline_first = true;
  for (auto _ : state) {
    // In turn, the order swapped every time, so that a drift of the machine weighs on both alike.
    double before = 0, now = 0;
    if (baseline_first) {
      before = seconds_to_serving(baseline);
      now = seconds_to_serving(drawlark::build_paths::program().c_str());
    } else {
      now = seconds_to_serving(drawlark::build_paths::program().c_str());
      before = seconds_to_serving(baseline);
    }
    baseline_first = !baseline_first;
    current_s.push_back(now);
    baseline_s.push_back(before);
    ratios.push_back(now / before);
    state.SetIterationTime(now);
  }
  state.counters["current_ms"] = bench::median(current_s) * 1000;
  state.counters["baseline_ms"] = bench::median(baseline_s) * 1000;
  state.counters["ratio"] = bench::median(ratios);
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* baseline = std::getenv("DRAWLARK_BENCH_BASELINE"); baseline && *baseline) {
    benchmark::RegisterBenchmark("HostStartToServingAgainstBaseline", HostStartToServingAgainstBaseline,
                                 std::string(baseline))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(20);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
