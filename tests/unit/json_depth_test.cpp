// Bodies from outside are parsed with a bound on their nesting, checked before anything is built.
#include <gtest/gtest.h>

#include <string>

#include "base/json_errors.h"

namespace drawlark {
namespace {

// Builds `depth` opening brackets, then `inner`, then `depth` closing brackets. For example,
// nested(2, "1") gives "[[1]]", which is two levels deep.
std::string nested(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Builds a list of `length` ones that stays one level deep. For example, flat_list(3) gives
// "[1,1,1]", so a long text is never mistaken for a deep one.
std::string flat_list(std::size_t length) {
  std::string text = "[1";
  for (std::size_t i = 1; i < length; ++i) text += ",1";
  return text + "]";
}

TEST(JsonDepth, RefusesNestingPastTheBoundAndParsesUpToIt) {
  struct Case {
    const char* why;
    std::string text;
    std::optional<JsonParseFailure> failure;  // none: parses
  };
  // Under the default bound, 128 levels parse and 129 fail, and objects count like arrays.
  // Brackets inside strings never count, with escapes honoured: in "\\" the backslash is escaped,
  // so the quote after it closes the string and later brackets count again. A text cut short fails
  // as TooDeep once its open brackets pass the bound, else as Invalid; a leading "]" is Invalid
  // however many brackets follow it.
  const Case cases[] = {
      {"128 arrays", nested(128), std::nullopt},
      {"129 arrays", nested(129), JsonParseFailure::TooDeep},
      {"objects count as levels too", "{\"a\":" + nested(127) + "}", std::nullopt},
      {"an object around 128 arrays", "{\"a\":" + nested(128) + "}", JsonParseFailure::TooDeep},
      {"brackets inside strings do not count", nested(127, "\"" + std::string(500, '[') + "\""), std::nullopt},
      {"an escaped quote does not end the string", nested(128, R"("\"[[[[")"), std::nullopt},
      {"an escaped backslash ends the string at the quote", nested(127, R"("\\",[1])"), std::nullopt},
      {"brackets after an escaped backslash count", nested(128, R"("\\",[1])"), JsonParseFailure::TooDeep},
      {"a string that closes lets later brackets count", nested(127, R"("x",[[)"), JsonParseFailure::TooDeep},
      {"unclosed arrays past the bound", std::string(1 << 20, '['), JsonParseFailure::TooDeep},
      {"unclosed arrays within the bound", std::string(128, '['), JsonParseFailure::Invalid},
      {"closing first", "]" + std::string(200, '['), JsonParseFailure::Invalid},
      {"not JSON", "{\"a\":", JsonParseFailure::Invalid},
      {"an empty text", "", JsonParseFailure::Invalid},
      {"a long flat list", flat_list(100000), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto parsed = parse_json_bounded(c.text);
    if (c.failure) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), *c.failure);
    } else {
      ASSERT_TRUE(parsed);
      // A text that passes the bound must give exactly the value the unbounded parser gives.
      EXPECT_EQ(*parsed, Json::parse(c.text));
    }
  }
}

TEST(JsonDepth, TheBoundCanBeGiven) {
  // The second argument replaces the default bound: "[[1]]" sits at exactly two levels and passes,
  // while three levels fail.
  EXPECT_TRUE(parse_json_bounded("[[1]]", 2));
  auto deeper = parse_json_bounded("[[[1]]]", 2);
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error(), JsonParseFailure::TooDeep);
  // With a bound of zero a bare scalar still parses, so only arrays and objects add levels.
  EXPECT_EQ(*parse_json_bounded("7", 0), Json(7));
}

}  // namespace
}  // namespace drawlark
