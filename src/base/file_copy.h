// Copying bytes between open file descriptors without holding a whole file in memory.
#pragma once

#include <cstddef>

namespace drawlark {

// Writes all of `data` (a short write is continued, an interrupted one retried); 0 or an errno.
int write_all(int fd, const char* data, std::size_t size);

// Copies everything from the source's position to its end. The kernel copies between regular
// files; where it cannot (another kind of file system, an older kernel) the bytes pass through one
// buffer of fixed size. 0 or an errno.
int copy_contents(int source, int target);

}  // namespace drawlark
