// Bodies whose byte-list arguments are read straight into bytes: a list of integers 0..255 at a
// named top-level member becomes one binary value; anything else reads as the plain reader would.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_errors.h"
#include "support/json_text.h"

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

// Packs the list at the member "x" (subtype 1), and the member "y" of each of its elements
// (subtype 2): an element packs when it is a number 0..255, into one byte.
class NumberPacker final : public ListPacker {
 public:
  std::optional<std::uint8_t> packs(std::span<const JsonStep> path) const override {
    const auto* key = path.empty() ? nullptr : std::get_if<std::string>(&path.front());
    if (!key || *key != "x") return std::nullopt;
    if (path.size() == 1) return 1;
    if (path.size() == 3 && std::get_if<std::string>(&path[2]) && std::get<std::string>(path[2]) == "y") return 2;
    return std::nullopt;
  }
  bool pack(std::uint8_t subtype, const Json& element, std::vector<std::uint8_t>& out) const override {
    if (subtype == 2 && element.is_number_unsigned() && element.get<std::uint64_t>() <= 255) {
      out.push_back(element.get<std::uint8_t>());
      return true;
    }
    if (subtype != 1) return false;
    // An object {"y": [packed numbers]} packs as the count of its numbers.
    if (element.is_object() && element.size() == 1 && element.contains("y")) {
      const auto* head = packed_head(element["y"], 2);
      if (!head || element["y"].size() != 1) return false;
      out.push_back(static_cast<std::uint8_t>(head->size() & 0xFF));
      return true;
    }
    if (!element.is_number_unsigned() || element.get<std::uint64_t>() > 255) return false;
    out.push_back(element.get<std::uint8_t>());
    return true;
  }
};

// What the elements of a packed list cost is counted as they are read: a packed element counts only
// its packed bytes, and one that holds more than the budget allows, packs or not, is refused as the
// same values would be anywhere else in the body.
TEST(PackedListBody, EachElementCountsAgainstTheBudget) {
  const NumberPacker packer;
  constexpr std::size_t kMany = 3'000'000;  // 6 to 12 MiB of text; a tree of them costs far more than 4x
  struct Case {
    const char* why;
    std::string body;
    bool reads;
  };
  const Case cases[] = {
      {"many elements, each packed", R"({"x":[)" + testing::repeated_values("7", 2 * kMany) + "]}", true},
      {"one element of many lists packed inside it",
       R"({"x":[{"y":[)" + testing::repeated_values("7", 2 * kMany) + "]}]}", true},
      {"one element of many numbers", R"({"x":[[)" + testing::repeated_values("7", 2 * kMany) + "]]}", false},
      {"one element of many empty lists", R"({"x":[[)" + testing::repeated_values("[]", kMany) + "]]}", false},
      {"one element of many empty objects",
       R"({"x":[)" + testing::repeated_values("7", 10) + ",{\"z\":[" + testing::repeated_values("{}", kMany) + "]}]}",
       false},
      {"an inner packed list whose elements hold many values",
       R"({"x":[{"y":[7,[)" + testing::repeated_values("[]", kMany) + "]]}]}", false},
      {"the same values where no list is packed", R"({"w":[[)" + testing::repeated_values("[]", kMany) + "]]}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto read = parse_json_bounded(c.body, kMaxJsonDepth, {}, &packer);
    if (c.reads) {
      ASSERT_TRUE(read.has_value());
      ASSERT_TRUE(packed_head((*read)["x"], 1));
      EXPECT_EQ((*read)["x"].size(), 1u);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), JsonParseFailure::TooLarge);
    }
  }
}

}  // namespace
}  // namespace drawlark
