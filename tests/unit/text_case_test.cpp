// ASCII case folding: only A..Z change, whatever the bytes around them, so UTF-8 text, field names
// and file extensions fold alike in every locale.
#include <gtest/gtest.h>

#include <string>

#include "base/text_codec.h"

namespace drawlark {
namespace {

TEST(AsciiCase, OnlyCapitalLettersFold) {
  struct Case {
    std::string text;
    std::string lowered;
  };
  const Case cases[] = {
      {"", ""},
      {"PNG", "png"},
      {"AZaz09", "azaz09"},
      {"@[`{", "@[`{"},                          // the neighbours of A..Z and a..z
      {"\xC3\x89.JPG", "\xC3\x89.jpg"},          // É in UTF-8 stays as it is
      {"\xC0\xC9\xD6\xDE", "\xC0\xC9\xD6\xDE"},  // Latin-1 capitals are no ASCII letters
      {"Content-Type: TEXT/HTML", "content-type: text/html"},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_lower(c.text), c.lowered) << c.text;
}

TEST(AsciiCase, EqualityIgnoresOnlyTheCaseOfAsciiLetters) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"Content-Length", "content-length", true},
      {"DEADbeef01", "deadBEEF01", true},
      {"Range", "Ranges", false},
      {"abc", "abd", false},
      {"@", "`", false},                // 0x40 and 0x60 differ by the case bit but are no letters
      {"[", "{", false},                // likewise 0x5B and 0x7B
      {"\xC3\x89", "\xC3\xA9", false},  // É and é in UTF-8: not ASCII, not folded
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equal_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(equal_ignoring_ascii_case(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace drawlark
