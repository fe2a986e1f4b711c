// A permit line on a real task pool: how many runs work at once, what waits, what it counts, and
// the work it does each time it falls idle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "services/runtime/permit_line.h"
#include "services/runtime/task_pool.h"

namespace drawlark {
namespace {

// Until the line holds no permit and nothing waits (the deadline only keeps a broken line from
// hanging the test).
void wait_until_idle(const PermitLine& line) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((line.held() > 0 || line.waiting() > 0) && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(PermitLine, BurstsRunAtMostThePermitsAndFallIdleOnceEach) {
  constexpr std::size_t kPermits = 3;
  std::atomic<int> idle{0};
  PermitLine line(kPermits, [&] { ++idle; });
  TaskPool pool;

  for (int burst = 1; burst <= 2; ++burst) {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> working{0};
    std::atomic<int> most{0};
    std::atomic<int> finished{0};
    constexpr int kRuns = 7;
    for (int i = 0; i < kRuns; ++i) {
      line.enter(pool, [&, gate] {
        const int now = ++working;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        gate.wait();
        --working;
        ++finished;
      });
    }
    EXPECT_EQ(line.entered(), static_cast<std::uint64_t>(burst * kRuns));
    EXPECT_EQ(line.held(), kPermits);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (working.load() < static_cast<int>(kPermits) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(line.waiting(), kRuns - kPermits) << "burst " << burst;
    EXPECT_EQ(idle.load(), burst - 1) << "not idle while runs work or wait";

    release.set_value();
    wait_until_idle(line);
    EXPECT_EQ(finished.load(), kRuns) << "burst " << burst;
    EXPECT_EQ(most.load(), static_cast<int>(kPermits)) << "burst " << burst;
    EXPECT_EQ(idle.load(), burst) << "idle once, when the last permit came back";
  }
}

TEST(PermitLine, AWorkerDroppedByAStoppedPoolGivesItsPermitBack) {
  std::atomic<int> idle{0};
  PermitLine line(2, [&] { ++idle; });
  TaskPool stopped;
  stopped.shutdown();
  bool ran = false;
  line.enter(stopped, [&] { ran = true; });
  EXPECT_EQ(line.held(), 0u);
  EXPECT_EQ(line.waiting(), 1u) << "the run stays in the line for the next worker";
  EXPECT_EQ(idle.load(), 0) << "a line with a run waiting is not idle";

  TaskPool pool;
  line.enter(pool, [] {});
  wait_until_idle(line);
  EXPECT_TRUE(ran);
  EXPECT_EQ(line.entered(), 2u);
  EXPECT_EQ(idle.load(), 1);
}

}  // namespace
}  // namespace drawlark
