// The length limit of a project's script, shared by project creation, project updates and the
// storyboard split.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/app_error.h"

namespace drawlark {

// Most characters (Unicode scalar values, not bytes) a script may hold.
inline constexpr std::size_t kMaxScriptChars = 5000;

// The script as passed in (not trimmed): more than kMaxScriptChars characters fails with
// "脚本最多支持 5000 字，当前 {n} 字，请精简后再试" (code error).
Result<void> check_script_length(std::string_view script);

}  // namespace drawlark
