// Small text helpers shared by the readers of outside input: strict base64, line splitting, the
// Unicode measures of UTF-8 text and ASCII case folding.
#pragma once

#include <cstddef>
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

// Decodes base64 with canonical "=" padding: a length that is a multiple of four, at most two "="
// and only at the end, no blanks or line breaks, and zero bits after the last byte.
std::optional<std::string> decode_base64_padded(std::string_view text, Base64Alphabet alphabet);

// Lines split at each line feed, one carriage return before it removed; a final line feed gives no
// empty last line.
std::vector<std::string_view> split_lines(std::string_view text);

// One code point of UTF-8 starting at s[i]; `len` gets its byte length. Bytes that do not start a
// well-formed sequence count as one code point each (U+FFFD), so measures never stall.
char32_t decode_utf8_at(std::string_view s, std::size_t i, std::size_t& len);

// Unicode White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);
// Removes Unicode White_Space (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000) from both ends. Invalid UTF-8 is left as it is.
std::string_view trim_white_space(std::string_view text);
// Empty or nothing but Unicode White_Space.
bool is_blank(std::string_view text);
// Code points, not bytes.
std::size_t char_count(std::string_view text);

// The first `limit` code points of UTF-8 text, counted by their lead bytes (a continuation byte
// stays with the code point before it); shorter text is returned whole.
std::string_view utf8_prefix(std::string_view text, std::size_t limit);

// A..Z as a..z; every other byte, those of multi-byte UTF-8 sequences included, as it is. The same
// in every locale.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);
// Equal once A..Z are taken as a..z: header and field names, file extensions, hexadecimal digits.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace drawlark
