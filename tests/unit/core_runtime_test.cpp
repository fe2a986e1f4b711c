// The task pool and the configuration read from the environment.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>

#include "base/config.h"
#include "services/runtime/task_pool.h"

namespace drawlark {
namespace {

TEST(TaskPool, BlockedTasksNeverStarveLaterOnes) {
  // Every task waits until the last one has started: a fixed-size pool would deadlock here.
  constexpr int kTasks = 64;
  TaskPool pool;
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  std::atomic<int> finished{0};
  std::promise<void> all_done;
  for (int i = 0; i < kTasks; ++i) {
    pool.post([&] {
      std::unique_lock lock(m);
      ++started;
      cv.notify_all();
      cv.wait(lock, [&] { return started == kTasks; });
      if (++finished == kTasks) all_done.set_value();
    });
  }
  ASSERT_EQ(all_done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_GE(pool.thread_count(), static_cast<std::size_t>(kTasks));
}

TEST(TaskPool, IdleThreadsRetireAndAThrowingTaskDoesNotKillThePool) {
  TaskPool pool(8, std::chrono::milliseconds(50));
  std::promise<void> ran;
  pool.post([] { throw std::runtime_error("boom"); });
  pool.post([&] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  for (int i = 0; i < 200 && pool.thread_count() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(pool.thread_count(), 0u);
  std::promise<void> again;
  pool.post([&] { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(CloudApiBase, EnvironmentRules) {
  const std::string builtin(default_cloud_api_base());
  struct Case {
    const char* env;
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, builtin},
      {"", builtin},
      {"   ", builtin},
      {"/", builtin},
      {"  https://cloud.example.com/api/v1/  ", "https://cloud.example.com/api/v1"},
      {"https://cloud.example.com/api/v1///", "https://cloud.example.com/api/v1"},
      // Unicode white space counts as white space, at both ends.
      {"\u3000https://cloud.example.com/api/v1/\u00A0", "https://cloud.example.com/api/v1"},
      {"\u2028\u0085 https://cloud.example.com/api/v1\u2003\u202F\u205F\u1680", "https://cloud.example.com/api/v1"},
      {"\u3000\u00A0\t", builtin},
      {"\u3000//\u00A0", builtin},
      // White space in front of removed slashes stays; a zero width space is no white space.
      {"https://cloud.example.com/api/v1\u3000/", "https://cloud.example.com/api/v1\u3000"},
      {"https://cloud.example.com/api/v1\u200B", "https://cloud.example.com/api/v1\u200B"},
      {"http://127.0.0.1:8080/api/v1", "http://127.0.0.1:8080/api/v1"},
      {"http://127.9.8.7/api/v1/", "http://127.9.8.7/api/v1"},
      {"http://localhost:9/api/v1", "http://localhost:9/api/v1"},
      {"http://[::1]:9/api/v1", "http://[::1]:9/api/v1"},
      // Plain http to anything but loopback would send the bearer token in clear text.
      {"http://cloud.example.com/api/v1", ""},
      {"HTTP://192.168.1.5/api/v1", ""},
      {"http://127.0.0.1.evil.example/api/v1", ""},
      {"\u3000http://cloud.example.com/api v1\u00A0", ""},
      // The URL parser reads a backslash as a slash, the HTTP client as part of the host or user.
      {"http://127.0.0.1\\@evil.example/api/v1", ""},
      {"https://cloud.example.com\\api\\v1", ""},
      {"https://cloud.example.com/api\\v1", "https://cloud.example.com/api\\v1"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_cloud_api_base(c.env), c.expected) << (c.env ? c.env : "(unset)");
  EXPECT_TRUE(builtin.starts_with("https://"));
  EXPECT_TRUE(builtin.ends_with("/api/v1"));
}

}  // namespace
}  // namespace drawlark
