// A request with the key beside many connections without it, each sending a request head a byte at
// a time and opened again whenever the host ends it.
//
//   build/bench/drawlark_bench --benchmark_filter=HostPingBesideHeldHeads
//
// Each iteration times one POST /invoke/ping with the key, on a connection of its own, while 1,100
// such connections are held; a ping that gets no answer within a minute ends the run with an
// error. held_opened counts the held connections opened over the run (the first 1,100 and every
// reopening).
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "support/dribbling_heads.h"

#include <chrono>
#include <string>
#include <thread>

namespace {

constexpr std::size_t kHeld = 1100;

void HostPingBesideHeldHeads(benchmark::State& state) {
  if (drawlark::testing::raise_open_files_to_hard_limit() < kHeld + 256) {
    state.SkipWithError("the hard limit of open files is too low");
    return;
  }
  bench::Host host;
  const std::string head = "POST /invoke/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host.port) +
                           "\r\nX-Pad: " + std::string(8000, 'a');
  drawlark::testing::DribblingHeads held(host.port, kHeld, head);
  if (!held.wait_until_sending(std::chrono::seconds(60))) {
    state.SkipWithError("the held connections did not all open");
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (auto _ : state) {
    httplib::Client client = host.client();
    client.set_keep_alive(false);
    client.set_connection_timeout(60, 0);
    client.set_read_timeout(60, 0);
    client.set_write_timeout(60, 0);
    const auto sent = std::chrono::steady_clock::now();
    auto res = client.Post("/invoke/ping", "{}", "application/json");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count());
    if (!res || res->status != 200) {
      state.SkipWithError("a ping got no answer within a minute");
      break;
    }
  }
  state.counters["held_opened"] = static_cast<double>(held.opened());
}
BENCHMARK(HostPingBesideHeldHeads)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
