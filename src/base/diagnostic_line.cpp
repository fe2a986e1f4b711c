/*
 * Joins line and line feed in one buffer, then writes it to standard error.
 */
#include "base/diagnostic_line.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace drawlark {

void write_diagnostic_line(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line).push_back('\n');
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    // A signal retries; other errors or a zero write drop the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace drawlark
