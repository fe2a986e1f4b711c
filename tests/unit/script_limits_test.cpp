// The script length limit counts characters (Unicode scalar values), not bytes, and says both the
// limit and the count.
#include <gtest/gtest.h>

#include "services/storyboard/script_limits.h"

namespace drawlark {
namespace {

// repeat("a字😀é", 1250) gives 5000 characters of one to four bytes each, so one more "b" makes
// 5001.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// 5000 characters are accepted and 5001 are refused, whatever their byte length; nothing is
// trimmed.
TEST(ScriptLength, CountsCharactersNotBytes) {
  struct Case {
    const char* why;
    std::string script;
    std::optional<std::size_t> refused_count;  // none: accepted
  };
  const std::vector<Case> cases = {
      {"empty", "", std::nullopt},
      {"exactly 5000 ASCII characters", repeat("a", 5000), std::nullopt},
      {"5001 ASCII characters", repeat("a", 5001), 5001},
      {"5000 Chinese characters are 15000 bytes and pass", repeat("字", 5000), std::nullopt},
      {"5001 Chinese characters", repeat("字", 5001), 5001},
      {"four-byte characters count once each", repeat("😀", 5000), std::nullopt},
      {"mixed widths", repeat("a字😀é", 1250) + "b", 5001},
      {"not trimmed: white space counts", repeat("a", 4999) + "  ", 5001},
      {"line breaks count", repeat("\n", 6000), 6000},
  };
  for (const Case& c : cases) {
    auto r = check_script_length(c.script);
    if (!c.refused_count) {
      EXPECT_TRUE(r) << c.why;
      continue;
    }
    ASSERT_FALSE(r) << c.why;
    // The refusal states the limit and the counted characters, so 4999 letters plus two spaces
    // report 5001.
    EXPECT_EQ(
        r.error(),
        AppError::make("脚本最多支持 5000 字，当前 " + std::to_string(*c.refused_count) + " 字，请精简后再试", "error"))
        << c.why;
  }
}

}  // namespace
}  // namespace drawlark
