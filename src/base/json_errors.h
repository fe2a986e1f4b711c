// Descriptions of JSON values that do not fit, worded the same way everywhere an argument or a
// body field is refused: "invalid type: string \"abc\", expected a string".
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/app_error.h"
#include "base/list_packing.h"

namespace drawlark {

// The deepest nesting of arrays and objects that a body parsed below may have.
inline constexpr std::size_t kMaxJsonDepth = 128;

enum class JsonParseFailure { Invalid, TooDeep, TooLarge };

// A body of many small values is worth far more memory as a tree than as text. The host's reader
// (the overloads below with byte keys or a packer) builds at most this many times the text's
// length, by its own count of what each value costs, and refuses the rest as TooLarge. A list read
// as bytes counts nothing, as it takes no more than its text; a packed list counts the bytes of its
// packed records, and the tree of the element being read until it is packed.
inline constexpr std::size_t kMaxTreePerTextByte = 4;
inline constexpr std::size_t kFreeTreeBytes = 16 * 1024 * 1024;  // any text may build this much

// "is not valid JSON", "nests deeper than 128 levels", "holds too many values to read": what a text
// that did not read is, after its name.
std::string describe(JsonParseFailure failure);

// Whether the text nests arrays and objects deeper than `max_depth`: the check that
// parse_json_bounded makes first, for a reader that must use a parser of its own (a callback, a
// second pass, the parser's own error texts). A text that passes is safe to parse and to walk.
bool json_nests_too_deep(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// Parses a body that came from outside. Nesting deeper than `max_depth` is refused before anything
// is built, by a pass over the text that skips strings and needs no memory of its own.
std::expected<Json, JsonParseFailure> parse_json_bounded(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// The same for a body that is an object whose members named in `byte_keys` are lists of bytes: such
// a list of integers 0..255 is read straight into a binary value (Json::binary_t), one byte each,
// never a tree of numbers. A list with any other element there is read as the list it is.
std::expected<Json, JsonParseFailure> parse_json_bounded(std::string_view text, std::size_t max_depth,
                                                         std::span<const std::string_view> byte_keys);

// The same, with the lists that `packer` chooses packed as they are read (base/list_packing.h);
// a null packer packs none. These two build at most what kMaxTreePerTextByte allows.
std::expected<Json, JsonParseFailure> parse_json_bounded(std::string_view text, std::size_t max_depth,
                                                         std::span<const std::string_view> byte_keys,
                                                         const ListPacker* packer);

// "string \"abc\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
std::string describe_unexpected(const Json& value);
std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_value(const Json& found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);

// Checks of one value, each giving the description above when the value does not fit.
std::optional<std::string> check_i64(const Json& v);
std::optional<std::string> check_text(const Json& v);
std::optional<std::string> check_text_list(const Json& v);

// An array whose every element passes `check_element`.
template <class CheckElement>
std::optional<std::string> check_list(const Json& v, CheckElement&& check_element) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  for (const auto& e : v)
    if (auto bad = check_element(e)) return bad;
  return std::nullopt;
}

}  // namespace drawlark
