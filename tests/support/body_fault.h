// The fault a command body's typed read reports, as the dispatcher gives it to the page.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/app_error.h"

namespace drawlark {

// Nothing when the body reads, else the description of its first fault.
template <auto Read>
std::optional<std::string> fault_of(const Json& body) {
  auto read = Read(body);
  if (read) return std::nullopt;
  return std::move(read).error();
}

}  // namespace drawlark
