// Start-up and round trips of the headless host, and the memory it holds while idle.
//
//   build/bench/drawlark_bench --benchmark_filter=Host
//
// StartToServing and StartToFirstPing time whole processes; PingRoundTrip times one POST
// /invoke/ping on a kept-alive connection; IdleResidentMemory reports VmRSS (KiB) of a host that has
// served one page and one ping and then sat idle for a second.
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <chrono>
#include <thread>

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

}  // namespace

BENCHMARK_MAIN();
