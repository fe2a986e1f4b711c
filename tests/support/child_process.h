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

// Starts `options` from a thread other than the caller's, as the program's commands do: "run" runs
// it to its end with run_child on a thread of its own that is left running; "start" starts it with
// ChildProcess::start from a thread that ends at once, and keeps the handle until this process
// ends. False when it could not be started (or the mode is neither).
bool start_on_another_thread(const ChildOptions& options, const std::string& mode);

// For a copy of the test program that acts as a program to be killed: prints "ready" on standard
// output and waits to be killed.
[[noreturn]] void say_ready_and_wait();

// Whether the process still runs: false once it is gone or only a zombie is left of it.
bool process_running(pid_t pid);

}  // namespace drawlark::testing
