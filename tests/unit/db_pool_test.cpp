// The connection pool under contention: borrowers served in the order they came, none left asleep
// with a connection free, never more connections than the bound, and a borrower that gives up
// leaving no gap in the line.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "db/pool.h"
#include "support/core_fixture.h"

namespace drawlark {
namespace {

using namespace std::chrono_literals;

// Waits (up to a minute) until `n` borrowers stand in line.
void await_line(const DbPool& pool, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (pool.waiting_borrowers() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(pool.waiting_borrowers(), n);
}

TEST(DbPoolContention, WaitersAreServedInArrivalOrder) {
  testing::TempDir dir;
  auto pool = DbPool::open(dir.path() / "vexa.db", PoolSettings{.max_connections = 2});
  std::vector<DbLease> held;
  for (int i = 0; i < 2; ++i) held.push_back(std::move(*pool->acquire()));

  // Thirty borrowers join the line one after another; each notes its number when served and
  // gives its connection back at once.
  constexpr int kWaiters = 30;
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      auto lease = pool->acquire();
      ASSERT_TRUE(lease) << lease.error().message;
      std::lock_guard lock(order_mutex);
      order.push_back(i);
    });
    await_line(*pool, static_cast<std::size_t>(i + 1));
  }
  // A newcomer asking after a connection has come back takes its place behind the line.
  held.pop_back();
  {
    auto late = pool->acquire();
    ASSERT_TRUE(late);
    std::lock_guard lock(order_mutex);
    order.push_back(kWaiters);
  }
  held.clear();
  for (auto& t : waiters) t.join();

  std::vector<int> expected(kWaiters + 1);
  for (int i = 0; i <= kWaiters; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(pool->waiting_borrowers(), 0u);
  EXPECT_LE(pool->open_connections(), 2u);
}

TEST(DbPoolContention, ManyBorrowersAllGetTheirTurnWithinTheBound) {
  testing::TempDir dir;
  auto pool = DbPool::open(dir.path() / "vexa.db", PoolSettings{.acquire_timeout = 120s});
  constexpr int kThreads = 64;
  constexpr int kRounds = 150;
  std::atomic<int> lent{0}, most{0}, served{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        auto lease = pool->acquire();
        if (!lease) {
          ++failed;
          continue;
        }
        const int now = ++lent;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        lease->db().execAndGet("SELECT 1");
        --lent;
        ++served;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0) << "a borrower slept through its turn until the time-out";
  EXPECT_EQ(served.load(), kThreads * kRounds);
  EXPECT_LE(most.load(), 5);
  EXPECT_EQ(pool->waiting_borrowers(), 0u);
  EXPECT_LE(pool->open_connections(), 5u);
}

TEST(DbPoolContention, ABorrowerThatGivesUpLeavesNoGapInTheLine) {
  testing::TempDir dir;
  auto pool = DbPool::open(dir.path() / "vexa.db", PoolSettings{.max_connections = 1, .acquire_timeout = 3s});
  std::optional<DbLease> held(std::move(*pool->acquire()));
  auto first = std::async(std::launch::async, [&] { return pool->acquire().has_value(); });
  await_line(*pool, 1);
  std::this_thread::sleep_for(1500ms);
  auto second = std::async(std::launch::async, [&] { return pool->acquire().has_value(); });
  await_line(*pool, 2);
  EXPECT_FALSE(first.get()) << "the first waiter's time ran out while the connection was lent";
  EXPECT_EQ(pool->waiting_borrowers(), 1u);
  held.reset();
  EXPECT_TRUE(second.get()) << "the connection given back reaches the waiter behind the one that left";
  EXPECT_EQ(pool->open_connections(), 1u);
}

TEST(DbPoolContention, AConnectionPastItsLifetimeIsReplacedForTheNextInLine) {
  testing::TempDir dir;
  auto pool = DbPool::open(dir.path() / "vexa.db",
                           PoolSettings{.max_connections = 1, .acquire_timeout = 10s, .max_lifetime = 50ms});
  std::optional<DbLease> held(std::move(*pool->acquire()));
  auto waiter = std::async(std::launch::async, [&] {
    auto lease = pool->acquire();
    return lease && lease->db().execAndGet("SELECT 1").getInt() == 1;
  });
  await_line(*pool, 1);
  std::this_thread::sleep_for(100ms);
  held.reset();  // too old to be lent again: closed, and its place given to the waiter
  EXPECT_TRUE(waiter.get());
  EXPECT_LE(pool->open_connections(), 1u);
}

}  // namespace
}  // namespace drawlark
