// Start-up and round trips of the headless host, and the memory it holds while idle.
//
//   build/bench/drawlark_bench --benchmark_filter=Host
//
// StartToServing and StartToFirstPing time whole processes; PingRoundTrip times one POST
// /invoke/ping on a kept-alive connection; IdleResidentMemory reports VmRSS (KiB) of a host that has
// served one page and one ping and then sat idle for a second.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <httplib.h>

extern char** environ;

namespace {

struct Host {
  pid_t pid = -1;
  int port = 0;
  std::string key = "bench-key-0123456789";
  std::filesystem::path data;
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point serving;

  Host() {
    data = std::filesystem::temp_directory_path() / ("drawlark-bench-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(std::rand()));
    std::filesystem::create_directories(data);
    setenv("DRAWLARK_HOST_KEY", key.c_str(), 1);
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string data_arg = data.string();
    const char* argv[] = {DRAWLARK_BIN, "--serve", "--port", "0", "--data-dir", data_arg.c_str(), nullptr};
    started = std::chrono::steady_clock::now();
    if (posix_spawn(&pid, DRAWLARK_BIN, &actions, nullptr, const_cast<char**>(argv), environ) != 0)
      throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    serving = std::chrono::steady_clock::now();
    close(out[0]);
    auto colon = line.rfind(':');
    if (line.rfind("serving http://127.0.0.1:", 0) != 0 || colon == std::string::npos)
      throw std::runtime_error("no serving line: " + line);
    port = std::stoi(line.substr(colon + 1));
  }
  ~Host() {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    std::error_code ec;
    std::filesystem::remove_all(data, ec);
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_default_headers({{"X-Host-Key", key}});
    c.set_keep_alive(true);
    return c;
  }
  long rss_kib() const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
  }
};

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
