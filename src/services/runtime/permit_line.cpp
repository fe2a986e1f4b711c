#include "services/runtime/permit_line.h"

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

PermitLine::PermitLine(std::size_t permits) : permits_(permits) {}

void PermitLine::enter(TaskPool& tasks, std::function<void()> run) {
  {
    std::lock_guard lock(mutex_);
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
      std::lock_guard lock(mutex_);
      if (line_.empty()) {
        --held_;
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
  std::lock_guard lock(mutex_);
  --held_;
}

std::size_t PermitLine::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t PermitLine::waiting() const {
  std::lock_guard lock(mutex_);
  return line_.size();
}

}  // namespace drawlark
