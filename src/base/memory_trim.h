// Handing the allocator's free memory back to the system after a burst of large work (request
// bodies, pictures and the data URLs around them), without doing it between the pieces of work of
// the burst: each trim unmaps pages that the next piece would fault in again.
#pragma once

#include <chrono>

namespace drawlark {

// How long the process must have asked for no trim before the trim runs.
inline constexpr std::chrono::milliseconds kMemoryTrimQuiet{100};

// Asks for malloc_trim once no other ask has come for kMemoryTrimQuiet; asks that come meanwhile
// join the one trim. Returns at once: the trim runs on a thread of its own, started on the first ask.
void trim_memory_when_quiet();

// How many trims have run in this process so far.
unsigned long memory_trims_done();

}  // namespace drawlark
