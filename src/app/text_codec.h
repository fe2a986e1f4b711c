// Small text helpers shared by the readers of outside input: strict base64 and line splitting.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drawlark {

enum class Base64Alphabet {
  Standard,  // "+" and "/"
  Url,       // "-" and "_"
};

// Decodes base64 characters without any padding: a character outside the alphabet, a length that
// leaves a single character over, or unused bits of the last character that are not zero give
// nothing. Padding and other framing are the caller's to check and strip first.
std::optional<std::string> decode_base64_unpadded(std::string_view body, Base64Alphabet alphabet);

// Lines split at each line feed, one carriage return before it removed; a final line feed gives no
// empty last line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace drawlark
