// The program's stop request as the waits see it: a pause answers whether it ran its length or the
// stop ended it, both when the stop comes during the pause and when it was there before.
#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "base/process_stop.h"

namespace drawlark {
namespace {

using namespace std::chrono_literals;

TEST(ProcessStop, APauseTellsWhetherTheStopEndedIt) {
  struct Case {
    const char* what;
    std::chrono::milliseconds stop_after;  // negative: no stop; zero: before the pause
    std::chrono::milliseconds length;
    bool ran_its_length;
  };
  const Case cases[] = {
      {"no stop installed or asked", -1ms, 20ms, true},
      {"a stop asked before the pause", 0ms, 30s, false},
      {"a stop asked during the pause", 50ms, 30s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::stop_source source;
    const ProcessStopInstall install(source);
    if (c.stop_after == 0ms) source.request_stop();
    std::jthread stopper([&] {
      if (c.stop_after <= 0ms) return;
      std::this_thread::sleep_for(c.stop_after);
      source.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pause_unless_stopping(c.length), c.ran_its_length);
    // The stop ends the pause rather than its length (a bound far from either, for a loaded machine).
    if (!c.ran_its_length) {
      EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    }
    EXPECT_EQ(process_stop_requested(), !c.ran_its_length);
  }
}

}  // namespace
}  // namespace drawlark
