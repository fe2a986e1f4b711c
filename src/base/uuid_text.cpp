/*
 * Parses the 32-digit, hyphenated, braced and "urn:uuid:" texts into 16 bytes and writes them back
 * as lowercase 8-4-4-4-12 text. Also makes random version-4 UUIDs and hex tokens from OpenSSL's
 * RAND_bytes, and hashes UUIDs for unordered containers. Every accepted form is reduced to 32 hex
 * digits that parse_hex reads two per byte, high digit first.
 */
#include "base/uuid_text.h"

#include <cstring>

#include <openssl/rand.h>

namespace drawlark {

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Uuid> parse_hex(std::string_view hex) {
  if (hex.size() != 32) return std::nullopt;
  Uuid u;
  for (std::size_t i = 0; i < 16; ++i) {
    // Digit 2i is the high nibble of byte i, so "a5" gives 10*16+5 = 165. Any other character
    // fails the whole text, a stray hyphen included.
    int hi = hex_value(hex[2 * i]);
    int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return u;
}

std::optional<Uuid> parse_hyphenated(std::string_view t) {
  // The four hyphens must sit exactly at 8, 13, 18 and 23.
  if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return std::nullopt;
  std::string hex;
  hex.reserve(32);
  for (std::size_t i = 0; i < t.size(); ++i)
    if (i != 8 && i != 13 && i != 18 && i != 23) hex.push_back(t[i]);
  return parse_hex(hex);
}
}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  switch (text.size()) {
    case 32:
      return parse_hex(text);
    case 36:
      return parse_hyphenated(text);
    // The inside of the braces must be the 36-character hyphenated form. The length 45 is the nine
    // characters of "urn:uuid:", matched in lower case only, plus those 36.
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_hyphenated(text.substr(1, 36));
    case 45: {
      constexpr std::string_view kUrn = "urn:uuid:";
      if (text.substr(0, kUrn.size()) != kUrn) return std::nullopt;
      return parse_hyphenated(text.substr(kUrn.size()));
    }
    default:
      return std::nullopt;
  }
}

Uuid Uuid::random_v4() {
  Uuid u;
  if (RAND_bytes(u.bytes.data(), static_cast<int>(u.bytes.size())) != 1) {
    // The system's random source failed; there is nothing safe to fall back to.
    std::abort();
  }
  // These lines keep the low nibble of byte 6 under version 4 and the low six bits of byte 8 under
  // variant bits 10. The first digit of the third group therefore always reads "4".
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

std::string Uuid::str() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 split the 16 bytes into groups of 4, 2, 2, 2 and 6,
    // which is 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
  return out;
}

std::string random_hex_text(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1) std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::size_t UuidHash::operator()(const Uuid& u) const noexcept {
  std::uint64_t a, b;
  // memcpy reads each half in host byte order with no alignment demand. The second half is
  // multiplied before the XOR, so two equal halves do not cancel to zero.
  std::memcpy(&a, u.bytes.data(), 8);
  std::memcpy(&b, u.bytes.data() + 8, 8);
  return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
}

}  // namespace drawlark
