/*
 * Forms a database action's error: a fixed action returns its text alone and logs the detail;
 * otherwise the detail is appended, directly after a full-width colon, after ": " elsewhere.
 */
#include "db/sql.h"

#include <spdlog/spdlog.h>

namespace drawlark {

AppError DbAction::failure(std::string_view detail) const {
  constexpr std::string_view kFullWidthColon = "：";
  if (fixed_) {
    spdlog::debug("[db] {}: {}", text_, detail);
    return AppError::internal(std::string(text_));
  }
  if (text_.ends_with(kFullWidthColon)) return AppError::internal(fmt::format("{}{}", text_, detail));
  return AppError::internal(fmt::format("{}: {}", text_, detail));
}

}  // namespace drawlark
