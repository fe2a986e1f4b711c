// Standard base64 with "=" padding. Header-only: the image module uses it without linking the rest
// of base.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace drawlark {

// `prefix` followed by the base64 of `bytes`, written in place (a data URL's head and its body
// without a second copy of the body).
inline std::string encode_base64(std::string_view bytes, std::string_view prefix) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out(prefix.size() + 4 * ((bytes.size() + 2) / 3), '\0');
  char* o = std::copy(prefix.begin(), prefix.end(), out.data());
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = b[i] << 16 | b[i + 1] << 8 | b[i + 2];
    o[0] = kDigits[v >> 18];
    o[1] = kDigits[(v >> 12) & 63];
    o[2] = kDigits[(v >> 6) & 63];
    o[3] = kDigits[v & 63];
    o += 4;
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = b[i] << 16;
    if (rest == 2) v |= b[i + 1] << 8;
    o[0] = kDigits[v >> 18];
    o[1] = kDigits[(v >> 12) & 63];
    o[2] = rest == 2 ? kDigits[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
  return out;
}

inline std::string encode_base64(std::string_view bytes) { return encode_base64(bytes, {}); }

}  // namespace drawlark
