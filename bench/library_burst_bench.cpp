// Bursts of 30 create_style and of 30 create_character (products with three 1024 x 1024 reference
// images each) on the headless host, the cloud stand-in answering each picture after 2 s (a delay
// fault on its image path); at most ten pictures of each kind are drawn at once.
//
//   build/bench/drawlark_bench --benchmark_filter=Burst
//
// With DRAWLARK_BENCH_BIN naming another build's drawlark, the bursts run on that program instead;
// runs with and without it, one after the other, compare two builds. The burst first runs once on
// a host of its own, uncounted, so the stand-in has its pictures made before the measured burst.
//
// Counters: settle_ms, from the first create sent until the list shows none generating, next to
// ideal_ms (three rounds of ten at 2 s) and their ratio (target at most 1.15); create_p99_ms, the
// 99th percentile of the create answers (styles: target under 50 ms; products decode their
// pictures before they answer); ping_idle_p99_ms and ping_busy_p99_ms, POST /invoke/ping before and
// during the burst, and their ratio (target at most 2); rss_growth_kib, the host's VmRSS after the
// burst less before it; ping_failures, pings that got no 200 (each followed by a new connection).
#include <benchmark/benchmark.h>
#include <vips/vips8>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kStyles = 30;
constexpr int kDelayMs = 2000;
constexpr int kPermits = 10;
const char* kCloudUser = "5f0c3a8e-2b7d-4c19-9e64-1d2a7b3c8f01";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double p99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * 0.99))];
}

// A connection per request: the host's kept-alive connections are not what is measured here.
std::unique_ptr<httplib::Client> fresh_client(const bench::Host& host) {
  auto client = std::make_unique<httplib::Client>(host.client());
  client->set_keep_alive(false);
  client->set_read_timeout(120, 0);
  return client;
}

json invoke(httplib::Client& client, const std::string& command, const json& args) {
  auto res = client.Post(("/invoke/" + command).c_str(), args.dump(), "application/json");
  if (!res || res->status != 200)
    throw std::runtime_error(command +
                             " failed: " + (res ? std::to_string(res->status) + " " + res->body : "no answer"));
  return json::parse(res->body);
}

double ping_ms(httplib::Client& client) {
  const auto start = Clock::now();
  auto res = client.Post("/invoke/ping", "{}", "application/json");
  if (!res) throw std::runtime_error("ping failed: " + httplib::to_string(res.error()));
  if (res->status != 200) throw std::runtime_error("ping failed: " + std::to_string(res->status));
  return ms_since(start);
}

int generating(httplib::Client& client, const std::string& list_command, const std::string& session) {
  int n = 0;
  for (const auto& s : invoke(client, list_command, {{"workspaceSession", session}}))
    if (s["status"] == "generating") ++n;
  return n;
}

// What one burst sends: the create command, its arguments for the i-th create, the list that shows
// the runs, and the stand-in path the pictures come from.
struct Burst {
  std::string create;
  std::function<json(int i, const std::string& session, const std::string& token)> args;
  std::string list;
  std::string cloud_path;
  // Called once the workspace is open, before the burst.
  std::function<void(httplib::Client&, const std::string& session)> prepare = [](auto&, const auto&) {};
};

// The whole burst once on a host of its own, before the measured one: the stand-in then has every
// picture of the burst made, and in the measured burst answers each after its delay alone, as the
// service would, instead of rendering on the cores the host runs on.
void warm_stand_in(const char* binary, const Burst& burst, const std::string& token) {
  bench::Host host(binary);
  auto client = fresh_client(host);
  const std::string session =
      invoke(*client, "open_workspace", {{"token", token}, {"expectedUserId", kCloudUser}})["session_id"];
  burst.prepare(*client, session);
  std::vector<std::thread> senders;
  for (int i = 0; i < kStyles; ++i)
    senders.emplace_back(
        [&, i, args = burst.args(i, session, token)] { invoke(*fresh_client(host), burst.create, args); });
  for (auto& t : senders) t.join();
  while (generating(*client, burst.list, session) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void run_burst(benchmark::State& state, const Burst& burst) {
  bench::Standin cloud;
  setenv("NEXT_PUBLIC_CLOUD_API_BASE", cloud.base.c_str(), 1);
  const char* other = std::getenv("DRAWLARK_BENCH_BIN");  // another build's program, run alternately with this one's
  const char* binary = other && *other ? other : drawlark::build_paths::program().c_str();
  const std::string token = cloud.issue_token(kCloudUser);
  warm_stand_in(binary, burst, token);
  bench::Host host(binary);
  auto client_holder = fresh_client(host);
  httplib::Client& client = *client_holder;
  const std::string session =
      invoke(client, "open_workspace", {{"token", token}, {"expectedUserId", kCloudUser}})["session_id"];
  burst.prepare(client, session);
  cloud.control("/__control/faults", {{"path", burst.cloud_path}, {"delay_ms", kDelayMs}});

  double settle = 0, create99 = 0, idle99 = 0, busy99 = 0, rss_growth = 0;
  int ping_failures = 0;
  for (auto _ : state) {
    std::vector<double> idle;
    auto idle_client = fresh_client(host);
    for (int i = 0; i < 200; ++i) {
      try {
        idle.push_back(ping_ms(*idle_client));
      } catch (const std::exception&) {
        ++ping_failures;
        idle_client = fresh_client(host);
      }
    }
    const long rss_before = host.rss_kib();

    // The bodies are written before the burst: making them is the client's work, not the host's.
    std::vector<std::string> bodies;
    for (int i = 0; i < kStyles; ++i) bodies.push_back(burst.args(i, session, token).dump());
    std::vector<double> creates(kStyles);
    std::vector<std::thread> senders;
    const auto start = Clock::now();
    for (int i = 0; i < kStyles; ++i)
      senders.emplace_back([&, i] {
        auto own = fresh_client(host);
        const auto sent = Clock::now();
        auto res = own->Post(("/invoke/" + burst.create).c_str(), bodies[i], "application/json");
        if (!res || res->status != 200) throw std::runtime_error(burst.create + " failed");
        creates[i] = ms_since(sent);
      });

    // Pings on their own connection while the burst runs; the end is seen through list_styles.
    std::atomic<bool> over{false};
    std::vector<double> busy;
    std::thread pinger([&] {
      auto own = fresh_client(host);
      while (!over) {
        try {
          busy.push_back(ping_ms(*own));
        } catch (const std::exception&) {
          ++ping_failures;  // counted, and the next ping goes on a new connection
          own = fresh_client(host);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    for (auto& t : senders) t.join();
    auto poller = fresh_client(host);
    while (generating(*poller, burst.list, session) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    settle = ms_since(start);
    over = true;
    pinger.join();

    rss_growth = static_cast<double>(host.rss_kib() - rss_before);
    create99 = p99(creates);
    idle99 = p99(idle);
    busy99 = p99(busy);
  }
  const double ideal = static_cast<double>((kStyles + kPermits - 1) / kPermits) * kDelayMs;
  state.counters["settle_ms"] = settle;
  state.counters["ideal_ms"] = ideal;
  state.counters["settle_ratio"] = settle / ideal;
  state.counters["create_p99_ms"] = create99;
  state.counters["ping_idle_p99_ms"] = idle99;
  state.counters["ping_busy_p99_ms"] = busy99;
  state.counters["ping_ratio"] = idle99 > 0 ? busy99 / idle99 : 0;
  state.counters["rss_growth_kib"] = rss_growth;
  state.counters["ping_failures"] = ping_failures;
}

// Three different 1024 x 1024 JPEG pictures as data URLs.
const std::vector<std::string>& product_pictures() {
  static const std::vector<std::string> pictures = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 3; ++i) {
      vips::VImage noise =
          vips::VImage::gaussnoise(1024, 1024, vips::VImage::option()->set("sigma", 30.0 + i)).cast(VIPS_FORMAT_UCHAR);
      vips::VImage rgb = noise.bandjoin({noise, noise});
      void* buf = nullptr;
      std::size_t len = 0;
      rgb.write_to_buffer(".jpg", &buf, &len, vips::VImage::option()->set("Q", 85));
      out.push_back("data:image/jpeg;base64," +
                    drawlark::encode_base64(std::string_view(static_cast<const char*>(buf), len)));
      g_free(buf);
    }
    return out;
  }();
  return pictures;
}

void StylesCreateBurst(benchmark::State& state) {
  run_burst(state, Burst{.create = "create_style",
                         .args =
                             [](int i, const std::string& session, const std::string& token) {
                               return json{{"workspaceSession", session},
                                           {"token", token},
                                           {"body", {{"name", "s"}, {"prompt", "画风 " + std::to_string(i)}}}};
                             },
                         .list = "list_styles",
                         .cloud_path = "/images/generate"});
}
BENCHMARK(StylesCreateBurst)->Iterations(1)->Unit(benchmark::kMillisecond);

void ProductsCreateBurst(benchmark::State& state) {
  if (VIPS_INIT("drawlark_bench") != 0) state.SkipWithError("libvips did not start");
  const auto& pictures = product_pictures();
  std::string style_id;
  run_burst(
      state,
      Burst{.create = "create_character",
            .args =
                [&](int i, const std::string& session, const std::string& token) {
                  return json{{"workspaceSession", session},
                              {"token", token},
                              {"body",
                               {{"name", "产品 " + std::to_string(i)},
                                {"appearance", "蓝色保温杯"},
                                {"kind", "product"},
                                {"product_size", "高 20 cm"},
                                {"style_id", style_id},
                                {"product_sources", pictures},
                                {"clothing_sources", nullptr}}}};
                },
            .list = "list_characters",
            .cloud_path = "/images/generate-product",
            .prepare =
                [&](httplib::Client& client, const std::string& session) {
                  style_id =
                      invoke(client, "list_styles", {{"workspaceSession", session}}).at(0).at("id").get<std::string>();
                }});
}
BENCHMARK(ProductsCreateBurst)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
