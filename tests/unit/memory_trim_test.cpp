// The trim after a burst: asks that come close together make one trim, run once they stop.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/memory_trim.h"

namespace drawlark {
namespace {

using namespace std::chrono_literals;

// Waits until the count of trims is past `before` (at most a minute, only so that a broken trim
// cannot hang the run).
unsigned long trims_after(unsigned long before) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (memory_trims_done() == before && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  return memory_trims_done();
}

TEST(MemoryTrim, AsksDuringABurstMakeOneTrimAfterIt) {
  const unsigned long first = memory_trims_done();
  const auto asked = std::chrono::steady_clock::now();
  trim_memory_when_quiet();
  ASSERT_EQ(trims_after(first), first + 1) << "a lone ask trims";
  EXPECT_GE(std::chrono::steady_clock::now() - asked, kMemoryTrimQuiet) << "only after the quiet time";
  const unsigned long before = first + 1;

  // A burst three times as long as the quiet time, an ask every tenth of it: no trim until it ends
  // (checked where this thread was not held up for the quiet time between two asks).
  const auto burst_end = std::chrono::steady_clock::now() + 3 * kMemoryTrimQuiet;
  while (std::chrono::steady_clock::now() < burst_end) {
    const auto ask = std::chrono::steady_clock::now();
    trim_memory_when_quiet();
    std::this_thread::sleep_for(kMemoryTrimQuiet / 10);
    if (std::chrono::steady_clock::now() - ask < kMemoryTrimQuiet / 2) {
      EXPECT_EQ(memory_trims_done(), before) << "a trim ran in the middle of the burst";
    }
  }
  EXPECT_EQ(trims_after(before), before + 1);
  std::this_thread::sleep_for(2 * kMemoryTrimQuiet);
  EXPECT_EQ(memory_trims_done(), before + 1) << "one trim for the whole burst";
}

}  // namespace
}  // namespace drawlark
