#include "services/runtime/permit_line.h"

#include <malloc.h>

#include <memory>
#include <utility>

#include <spdlog/spdlog.h>

#include "services/runtime/task_pool.h"

namespace drawlark {

// One permit on its way to a thread: serves the line when run, gives the permit back when dropped
// unrun.
class PermitWorker {
 public:
  explicit PermitWorker(PermitLine& line) : line_(line) {}
  PermitWorker(const PermitWorker&) = delete;
  PermitWorker& operator=(const PermitWorker&) = delete;
  ~PermitWorker() {
    if (!served_) line_.give_back();
  }

  void serve() {
    served_ = true;
    line_.serve();
  }

 private:
  PermitLine& line_;
  bool served_ = false;
};

PermitLine::PermitLine(std::size_t permits, std::function<void()> when_idle)
    : permits_(permits), when_idle_(std::move(when_idle)) {}

void PermitLine::enter(TaskPool& tasks, std::function<void()> run) {
  {
    std::lock_guard lock(mutex_);
    ++entered_;
    line_.push_back(std::move(run));
    if (held_ >= permits_) return;  // a worker takes it up when its run ends
    ++held_;
  }
  auto worker = std::make_shared<PermitWorker>(*this);
  tasks.post([worker] { worker->serve(); });
}

void PermitLine::serve() {
  for (;;) {
    std::function<void()> run;
    {
      std::unique_lock lock(mutex_);
      if (line_.empty()) {
        const bool idle = release_one();
        lock.unlock();
        if (idle && when_idle_) when_idle_();
        return;
      }
      run = std::move(line_.front());
      line_.pop_front();
    }
    try {
      run();
    } catch (const std::exception& e) {
      spdlog::error("[services.permit_line] 后台任务异常结束: {}", e.what());
    } catch (...) {
      spdlog::error("[services.permit_line] 后台任务异常结束");
    }
  }
}

void PermitLine::give_back() {
  std::unique_lock lock(mutex_);
  const bool idle = release_one();
  lock.unlock();
  if (idle && when_idle_) when_idle_();
}

bool PermitLine::release_one() {
  --held_;
  return held_ == 0 && line_.empty();
}

std::size_t PermitLine::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t PermitLine::waiting() const {
  std::lock_guard lock(mutex_);
  return line_.size();
}

std::uint64_t PermitLine::entered() const {
  std::lock_guard lock(mutex_);
  return entered_;
}

PermitLines::PermitLines(std::size_t style_preview_permits, std::size_t video_segment_permits,
                         std::size_t character_sheet_permits)
    : style_previews(style_preview_permits),
      video_segments(video_segment_permits),
      // A burst of sheets is over: the request bodies it built (reference pictures as data URLs,
      // megabytes each) go back to the system instead of staying with the allocator.
      character_sheets(character_sheet_permits, [] { malloc_trim(0); }) {}

}  // namespace drawlark
