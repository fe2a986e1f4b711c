// A limit on how many background runs of one kind work at once, with a waiting line for the rest.
//
// A run that finds no free permit waits in the line as a closure: it holds no thread, no database
// connection and nothing of the command that started it. Each permit is a worker task on a task
// pool that takes runs from the line, oldest first, one after the other, and gives the permit back
// when the line is empty; so at most `permits` runs work at once, and a freed permit goes straight
// to the next waiting run on the thread that freed it.
//
// A run owns everything it uses (its pool handle, folder, token...), since a worker of any task
// pool may be the one that runs it. Runs must not throw; an exception is logged and the worker
// goes on with the next run.
//
// A line may be given work to do each time it falls idle: its last permit given back with no run
// waiting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace drawlark {

class TaskPool;

class PermitLine {
 public:
  explicit PermitLine(std::size_t permits, std::function<void()> when_idle = {});
  PermitLine(const PermitLine&) = delete;
  PermitLine& operator=(const PermitLine&) = delete;

  // Puts the run at the end of the line and, when a permit is free, posts a worker holding it on
  // `tasks`. Never waits. A worker the pool drops without running it (the pool is stopping) gives
  // its permit back; the line is then served by the next worker.
  void enter(TaskPool& tasks, std::function<void()> run);

  std::size_t permits() const { return permits_; }
  // Permits held by workers now.
  std::size_t held() const;
  // Runs waiting in the line now.
  std::size_t waiting() const;
  // Runs that entered the line since it was made.
  std::uint64_t entered() const;

 private:
  friend class PermitWorker;
  // With a permit: runs the line's runs until it is empty, then gives the permit back.
  void serve();
  void give_back();
  // Under the lock: one permit less; true when the line fell idle with it.
  bool release_one();

  const std::size_t permits_;
  const std::function<void()> when_idle_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;
  std::uint64_t entered_ = 0;
  std::deque<std::function<void()>> line_;
};

// The lines of one core, shared by the work of every workspace it opens; they outlive its task pool.
struct PermitLines {
  PermitLines(std::size_t style_preview_permits, std::size_t video_segment_permits,
              std::size_t character_sheet_permits);

  PermitLine style_previews;    // the style previews being drawn
  PermitLine video_segments;    // the video segments in cloud generation, of every job
  PermitLine character_sheets;  // the characters' reference sheets being drawn
};

}  // namespace drawlark
