// Copying bytes between open file descriptors without holding a whole file in memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace drawlark {

// Writes all of `data` (a short write is continued, an interrupted one retried); 0 or an errno.
int write_all(int fd, const char* data, std::size_t size);

// Copies everything from the source's position to its end, but never more than `limit` bytes (a
// file that grows while it is copied, or one without an end, stops there). The kernel copies
// between regular files; where it cannot (another kind of file system, an older kernel) the bytes
// pass through one buffer of fixed size. 0 or an errno.
int copy_contents(int source, int target, std::uint64_t limit = UINT64_MAX);

}  // namespace drawlark
