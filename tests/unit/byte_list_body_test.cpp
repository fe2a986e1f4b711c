// Bodies whose byte-list arguments are read straight into bytes: a list of integers 0..255 at a
// named top-level member becomes one binary value; anything else reads as the plain reader would.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "base/json_errors.h"

namespace drawlark {
namespace {

constexpr std::array<std::string_view, 1> kBytes{"bytes"};

TEST(ByteListBody, ReadsByteListsAsBytesAndTheRestAsItIs) {
  struct Case {
    const char* why;
    std::string body;
    bool binary;  // "bytes" read as a binary value
  };
  const Case cases[] = {
      {"a list of bytes", R"({"a":1,"bytes":[0,1,255,7],"z":"t"})", true},
      {"an empty list", R"({"bytes":[]})", true},
      {"a number past a byte", R"({"bytes":[1,256,3]})", false},
      {"a negative number", R"({"bytes":[1,-1]})", false},
      {"a fraction", R"({"bytes":[1,2.5]})", false},
      {"a text among bytes", R"({"bytes":[1,"2"]})", false},
      {"a list inside", R"({"bytes":[1,[2]]})", false},
      {"an object inside", R"({"bytes":[1,{"b":2}]})", false},
      {"not a list", R"({"bytes":"abc"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto plain = parse_json_bounded(c.body);
    auto read = parse_json_bounded(c.body, kMaxJsonDepth, kBytes);
    ASSERT_TRUE(plain.has_value());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ((*read)["bytes"].is_binary(), c.binary);
    if (c.binary) {
      std::vector<std::uint8_t> expected;
      for (const Json& n : (*plain)["bytes"]) expected.push_back(n.get<std::uint8_t>());
      EXPECT_EQ((*read)["bytes"].get_binary(), expected);
      Json rest = *read;
      rest.erase("bytes");
      Json plain_rest = *plain;
      plain_rest.erase("bytes");
      EXPECT_EQ(rest, plain_rest);
    } else {
      EXPECT_EQ(*read, *plain);
    }
  }
}

TEST(ByteListBody, OnlyTheNamedTopLevelMembersAndTheSameRefusals) {
  // Deeper, or under another name: numbers, as always.
  auto nested = parse_json_bounded(R"({"x":{"bytes":[1,2]},"other":[1,2]})", kMaxJsonDepth, kBytes);
  ASSERT_TRUE(nested.has_value());
  EXPECT_TRUE((*nested)["x"]["bytes"].is_array());
  EXPECT_TRUE((*nested)["other"].is_array());
  struct Refusal {
    const char* why;
    std::string body;
    JsonParseFailure failure;
  };
  const Refusal refusals[] = {
      {"cut short", R"({"bytes":[1,2)", JsonParseFailure::Invalid},
      {"text after the value", R"({"bytes":[1]} x)", JsonParseFailure::Invalid},
      {"too deep", std::string(200, '[') + std::string(200, ']'), JsonParseFailure::TooDeep},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.why);
    auto read = parse_json_bounded(r.body, kMaxJsonDepth, kBytes);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), r.failure);
  }
}

}  // namespace
}  // namespace drawlark
