// Ending a child program the tests started: its exit status as a number, and a stop that signals
// it, waits a bounded time, and kills it when that time passes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>

namespace drawlark::testing {

// The exit code, or 128 + the signal that ended it, or -1.
int decode_status(int status);

// Sends `signal`, waits up to `limit` for the program to end (then SIGKILL and a final wait), and
// gives decode_status of how it ended; nothing when waiting for it failed.
std::optional<int> signal_and_wait(pid_t pid, int signal, std::chrono::seconds limit);

}  // namespace drawlark::testing
