// JSON text of many small values, for the bodies that test how much a reader may build.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace drawlark::testing {

// `count` copies of `value`, separated by commas (the inside of a JSON list).
inline std::string repeated_values(std::string_view value, std::size_t count) {
  std::string out;
  out.reserve(count * (value.size() + 1));
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ',';
    out += value;
  }
  return out;
}

}  // namespace drawlark::testing
