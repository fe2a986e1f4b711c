#include "services/storyboard/script_limits.h"

#include <algorithm>

#include <fmt/format.h>

namespace drawlark {

Result<void> check_script_length(std::string_view script) {
  // Every character of valid UTF-8 has exactly one byte that is not a continuation byte.
  const auto chars = static_cast<std::size_t>(std::count_if(
      script.begin(), script.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  if (chars <= kMaxScriptChars) return {};
  return fail(AppError::internal(fmt::format("脚本最多支持 {} 字，当前 {} 字，请精简后再试", kMaxScriptChars, chars)));
}

}  // namespace drawlark
