// The programs the tests run (the program itself, the cloud stand-in) start through the one
// child-process wrapper; these are the few things the tests add to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "providers/child_process.h"

namespace drawlark::testing {

struct StartedProgram {
  ChildProcess process;
  std::string first_line;  // without its line end; empty when the program printed none
};

// Starts the program and waits up to `limit` for the first line of its standard output (the
// program keeps running; its output goes on being collected). Throws std::runtime_error when the
// program cannot be started.
StartedProgram start_and_read_first_line(const ChildOptions& options, std::chrono::seconds limit);

// Whether the process still runs: false once it is gone or only a zombie is left of it.
bool process_running(pid_t pid);

}  // namespace drawlark::testing
