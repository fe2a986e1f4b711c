// UUID texts: parsing the standard forms and writing the lowercase hyphenated one.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drawlark {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  auto operator<=>(const Uuid&) const = default;

  // Hyphenated, 32 plain hex digits, braced, or "urn:uuid:" + hyphenated; either case of hex digits.
  static std::optional<Uuid> parse(std::string_view text);
  static Uuid random_v4();
  // 36 characters, lowercase, 8-4-4-4-12.
  std::string str() const;
};

// `bytes` random bytes from the system's source, as lowercase hexadecimal text.
std::string random_hex_text(std::size_t bytes);

struct UuidHash {
  std::size_t operator()(const Uuid& u) const noexcept;
};

}  // namespace drawlark
