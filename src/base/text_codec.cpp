/*
 * Small text helpers: base64 decoding through lookup tables built at compile time, line splitting,
 * and UTF-8 work. decode_utf8_at turns each malformed byte into one U+FFFD of length one, so every
 * loop over it advances. Trimming tests code points against a Unicode white-space set and steps
 * backward with previous_start.
 */
#include "base/text_codec.h"

#include <array>
#include <cstdint>

namespace drawlark {

namespace {

// The value of each byte in the alphabet, or -1.
using Base64Table = std::array<std::int8_t, 256>;
// Every entry starts as -1, then letters and digits get 0 to 61 in order, then the two characters
// given; the two tables differ only in those.
constexpr Base64Table base64_table(char c62, char c63) {
  Base64Table t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<std::int8_t>(i);
    t['a' + i] = static_cast<std::int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::int8_t>(52 + i);
  t[static_cast<unsigned char>(c62)] = 62;
  t[static_cast<unsigned char>(c63)] = 63;
  return t;
}
constexpr Base64Table kStandardBase64 = base64_table('+', '/');
constexpr Base64Table kUrlBase64 = base64_table('-', '_');

// The start of the code point that ends just before `end`.
std::size_t previous_start(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

std::optional<std::string> decode_base64_unpadded(std::string_view body, Base64Alphabet alphabet) {
  // One leftover character carries only six bits, too few for a byte, so no valid text has it.
  if (body.size() % 4 == 1) return std::nullopt;
  const Base64Table& table = alphabet == Base64Alphabet::Url ? kUrlBase64 : kStandardBase64;
  const auto* in = reinterpret_cast<const unsigned char*>(body.data());
  const std::size_t whole = body.size() / 4 * 4;
  const std::size_t rest = body.size() - whole;  // 0, 2 or 3 characters: 0, 1 or 2 bytes
  // Example: 6 characters give whole 4 and rest 2, so 3 + 1 = 4 bytes; 7 characters give 3 + 2 =
  // 5.
  std::string out(whole / 4 * 3 + (rest == 0 ? 0 : rest - 1), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // Four characters make three bytes; a character outside the alphabet makes the OR negative.
  for (std::size_t i = 0; i < whole; i += 4, o += 3) {
    const int a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]], d = table[in[i + 3]];
    if ((a | b | c | d) < 0) return std::nullopt;
    const std::uint32_t v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
    o[0] = static_cast<unsigned char>(v >> 16);
    o[1] = static_cast<unsigned char>(v >> 8);
    o[2] = static_cast<unsigned char>(v);
  }
  if (rest > 0) {
    const int a = table[in[whole]], b = table[in[whole + 1]], c = rest == 3 ? table[in[whole + 2]] : 0;
    if ((a | b | c) < 0) return std::nullopt;
    // The bits below the last whole byte must be zero (canonical).
    if (rest == 2 ? (b & 0x0F) != 0 : (c & 0x03) != 0) return std::nullopt;
    o[0] = static_cast<unsigned char>(a << 2 | b >> 4);
    if (rest == 3) o[1] = static_cast<unsigned char>((b & 0x0F) << 4 | c >> 2);
  }
  return out;
}

std::optional<std::string> decode_base64_padded(std::string_view text, Base64Alphabet alphabet) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  // Only one or two trailing '=' are stripped; an '=' anywhere else reaches the table as a
  // character outside the alphabet and fails.
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  return decode_base64_unpadded(text.substr(0, text.size() - pad), alphabet);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool has_feed = end != std::string_view::npos;
    if (!has_feed) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Only a carriage return just before a feed is dropped, so LF and CRLF split alike; a trailing
    // feed adds no empty last line, and empty text gives no lines.
    if (has_feed && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = has_feed ? end + 1 : end;
  }
  return lines;
}

char32_t decode_utf8_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length; a stray continuation byte, or a byte of 0xF8 or
  // above, gives 0 and is replaced.
  std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) {
      len = 1;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cb & 0x3F);
  }
  len = n;
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 0;
    if (!is_white_space(decode_utf8_at(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = previous_start(text, end);
    std::size_t len = 0;
    const char32_t c = decode_utf8_at(text, start, len);
    if (start + len != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  // Each malformed byte counts as one code point, as decode_utf8_at gives it length one.
  for (std::size_t i = 0; i < text.size(); ++count) {
    std::size_t len = 0;
    decode_utf8_at(text, i, len);
    i += len;
  }
  return count;
}

std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only lead bytes are counted, so the cut never splits a code point: limit 1 on "é!" keeps
    // both bytes of é.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (count == limit) return text.substr(0, i);
    ++count;
  }
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace drawlark
