// What the background tasks of one job hand back to the job's own task, in the order they arrive.
// Tasks push; the job's task pops, waiting while nothing has arrived.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace drawlark {

template <class T>
class ArrivalQueue {
 public:
  void push(T arrival) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(arrival));
    }
    arrived_.notify_one();
  }

  T pop() {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return !queue_.empty(); });
    T next = std::move(queue_.front());
    queue_.pop_front();
    return next;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<T> queue_;
};

}  // namespace drawlark
