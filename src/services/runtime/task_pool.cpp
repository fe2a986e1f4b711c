/*
 * Worker threads are started on demand from post and detached. They share one queue, one mutex,
 * and counters of live and waiting threads. shutdown waits on all_gone_ until the last worker
 * lowers the thread count to zero.
 */
#include "services/runtime/task_pool.h"

#include <spdlog/spdlog.h>

namespace drawlark {

TaskPool::TaskPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads), idle_timeout_(idle_timeout) {}

TaskPool::~TaskPool() { shutdown(); }

void TaskPool::post(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  if (stopping_) return;
  queue_.push_back(std::move(task));
  // When there are at least as many idle workers as queued tasks, waking one is enough and no
  // thread is made; with 2 idle and 3 queued, a new thread starts.
  if (idle_ >= queue_.size()) {
    wake_.notify_one();
    return;
  }
  if (threads_ < max_threads_) {
    ++threads_;
    std::thread(&TaskPool::worker_loop, this).detach();
  }
  // At the cap the task waits for the next free thread.
}

void TaskPool::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = wake_.wait_for(lock, idle_timeout_, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break;  // idle for too long: retire
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      spdlog::error("task failed: {}", e.what());
    } catch (...) {
      spdlog::error("task failed with an unknown exception");
    }
    // The task is destroyed before the lock is retaken, so whatever it captured is released
    // outside the lock.
    task = nullptr;
    lock.lock();
  }
  --threads_;
  if (threads_ == 0) all_gone_.notify_all();
}

void TaskPool::shutdown() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  all_gone_.wait(lock, [&] { return threads_ == 0; });
}

std::size_t TaskPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

}  // namespace drawlark
