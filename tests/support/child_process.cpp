/*
 * Test helpers for child processes: start a program and take its first line of output, start one
 * from a thread other than the caller's in one of two modes, park a process in an endless wait
 * until it is killed, and tell from /proc whether a pid still runs.
 */
#include "support/child_process.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

namespace drawlark::testing {

StartedProgram start_and_read_first_line(const ChildOptions& options, std::chrono::seconds limit) {
  auto started = ChildProcess::start(options);
  if (!started) throw std::runtime_error(started.error().message);
  StartedProgram program{std::move(*started), {}};
  program.first_line = program.process.read_line(limit).value_or("");
  return program;
}

bool start_on_another_thread(const ChildOptions& options, const std::string& mode) {
  if (mode == "run") {
    // The options are captured by copy because the detached thread may outlive the caller's
    // options.
    std::thread([options] { (void)run_child(options); }).detach();
    return true;
  }
  if (mode != "start") return false;
  // Static, so the handle outlives both this call and the thread that started it; a later "start"
  // replaces the kept handle.
  static std::optional<ChildProcess> kept;
  // Capturing by reference is fine here only because the thread is joined before the call returns.
  std::thread([&options] {
    auto started = ChildProcess::start(options);
    if (started) kept.emplace(std::move(*started));
  }).join();
  return kept.has_value();
}

void say_ready_and_wait() {
  std::printf("ready\n");
  std::fflush(stdout);
  // pause returns after any handled signal, so it is looped.
  for (;;) ::pause();
}

bool process_running(pid_t pid) {
  // /proc/PID/stat: "PID (name) STATE ...", the name possibly holding spaces and parentheses.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!stat || !std::getline(stat, text)) return false;
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  const char state = text[close + 2];
  // 'X' (dead) counts as gone, as does a zombie.
  return state != 'Z' && state != 'X';
}

}  // namespace drawlark::testing
