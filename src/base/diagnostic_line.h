// Lines the program writes to its standard error as they are, beside (not through) the log.
#pragma once

#include <string_view>

namespace drawlark {

// Writes `line` and a line feed to standard error in one write, so that lines of concurrent
// writers never interleave; nothing is added before the line. Errors are ignored.
void write_diagnostic_line(std::string_view line);

}  // namespace drawlark
