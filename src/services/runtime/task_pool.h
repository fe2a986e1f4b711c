// Commands and background jobs run here. The pool grows a thread whenever no idle thread is
// waiting (up to a high cap), so a task may block on SQLite, HTTP, a child process or a lock
// without holding up other commands; idle threads retire after a while.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace drawlark {

class TaskPool {
 public:
  explicit TaskPool(std::size_t max_threads = 512, std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void post(std::function<void()> task);
  // Stops taking tasks, lets queued ones finish, joins every thread.
  void shutdown();
  std::size_t thread_count() const;

 private:
  void worker_loop();

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable all_gone_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace drawlark
