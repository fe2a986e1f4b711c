#include "base/memory_trim.h"

#include <malloc.h>
#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace drawlark {

namespace {

struct Trimmer {
  std::mutex mutex;
  std::condition_variable asked;
  bool pending = false;
  std::chrono::steady_clock::time_point due;
  unsigned long done = 0;

  void serve() {
    pthread_setname_np(pthread_self(), "memory-trim");
    std::unique_lock lock(mutex);
    for (;;) {
      asked.wait(lock, [&] { return pending; });
      // Each new ask moves the moment on: the trim waits for the burst to end.
      while (asked.wait_until(lock, due) != std::cv_status::timeout || std::chrono::steady_clock::now() < due) {
      }
      pending = false;
      lock.unlock();
      malloc_trim(0);
      lock.lock();
      ++done;
    }
  }
};

// Started on the first ask and never destroyed: the thread may still be waiting when the program
// ends, so it must not touch anything that static destruction takes away.
Trimmer& trimmer() {
  static Trimmer* const one = [] {
    auto* t = new Trimmer;
    std::thread([t] { t->serve(); }).detach();
    return t;
  }();
  return *one;
}

}  // namespace

void trim_memory_when_quiet() {
  Trimmer& t = trimmer();
  {
    std::lock_guard lock(t.mutex);
    t.pending = true;
    t.due = std::chrono::steady_clock::now() + kMemoryTrimQuiet;
  }
  t.asked.notify_one();
}

unsigned long memory_trims_done() {
  Trimmer& t = trimmer();
  std::lock_guard lock(t.mutex);
  return t.done;
}

}  // namespace drawlark
