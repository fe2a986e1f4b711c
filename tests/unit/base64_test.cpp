// The padded base64 writer against the standard's examples, and against the strict reader for every
// length remainder and every byte value.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/base64.h"
#include "base/text_codec.h"

namespace drawlark {
namespace {

TEST(Base64Encode, WritesTheStandardExamples) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(encode_base64(bytes), text) << bytes;
}

TEST(Base64Encode, TheStrictReaderGivesBackEveryByteAtEveryRemainder) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (std::size_t cut = 0; cut < 3; ++cut) {
    const std::string bytes = all.substr(cut);
    const auto back = decode_base64_padded(encode_base64(bytes), Base64Alphabet::Standard);
    ASSERT_TRUE(back.has_value()) << cut;
    EXPECT_EQ(*back, bytes) << cut;
  }
}

}  // namespace
}  // namespace drawlark
