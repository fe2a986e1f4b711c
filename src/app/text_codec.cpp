/*
 * Decodes strict unpadded base64 in either alphabet, and splits text into lines that are views
 * into the input.
 */
#include "app/text_codec.h"

#include <cstdint>

namespace drawlark {

namespace {

int base64_value(char c, Base64Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (alphabet == Base64Alphabet::Url ? '-' : '+')) return 62;
  if (c == (alphabet == Base64Alphabet::Url ? '_' : '/')) return 63;
  return -1;
}

}  // namespace

std::optional<std::string> decode_base64_unpadded(std::string_view body, Base64Alphabet alphabet) {
  // One leftover character carries only 6 bits, too few for a byte; 2 or 3 leftover characters
  // yield 1 or 2 bytes.
  if (body.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(body.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    const int v = base64_value(c, alphabet);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // At most 12 bits are ever pending, so the older bits that shift out of the 32-bit accumulator
    // are never needed. For "TQ": 19, then 19<<6|16 = 1232 with 12 bits, emitting 1232>>4 = 77 and
    // keeping 4 bits.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero: "TQ" leaves 1232 & 15 = 0 and decodes, while "TR" leaves 1 and is
  // refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool has_feed = end != std::string_view::npos;
    if (!has_feed) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (has_feed && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Text ending in a feed stops with start at its size, so "a\n\nb" gives "a", "", "b", "a\n"
    // gives only "a", and empty text gives no lines.
    start = has_feed ? end + 1 : end;
  }
  return lines;
}

}  // namespace drawlark
