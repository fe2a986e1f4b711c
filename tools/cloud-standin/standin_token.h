// Login tokens of the cloud stand-in: HS256 JWTs for access, random opaque texts for refresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drawlark::standin {

// base64url (RFC 4648, "-" and "_") without "=" padding.
std::string base64url_encode(std::string_view bytes);
// Strict: refuses "=", characters outside the alphabet, impossible lengths and non-zero unused bits.
std::optional<std::string> base64url_decode(std::string_view text);

// n cryptographically random bytes.
std::string random_bytes(std::size_t n);

struct AccessClaims {
  std::string sub;       // account id, lowercase hyphenated UUID
  std::int64_t exp = 0;  // unix seconds
};

// Signs and checks access tokens with one secret (random per process by default).
class TokenSigner {
 public:
  TokenSigner();  // 32 random bytes
  explicit TokenSigner(std::string secret) : secret_(std::move(secret)) {}

  // header.payload.signature; the payload carries sub, iat and exp = now + lifetime.
  std::string sign(std::string_view sub, std::chrono::seconds lifetime) const;
  // The claims of a token that carries our signature and an exp later than now; otherwise none.
  std::optional<AccessClaims> verify(std::string_view token) const;

 private:
  std::string mac(std::string_view signing_input) const;
  std::string secret_;
};

// An opaque refresh token: 32 random bytes as base64url.
std::string new_refresh_token();

}  // namespace drawlark::standin
