// Login tokens of the cloud stand-in: HS256 JWTs, for access and for refresh. Both payloads name the
// account as "sub" and say what the token is for as "token_type" ("access" or "refresh"), so that
// neither kind is ever taken for the other; both carry a random "jti" that makes every one of them
// unique, even two issued to one account in the same second.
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

enum class TokenUse { Access, Refresh };

// What a refresh token lives for, whatever the lifetime of the access token issued with it.
inline constexpr std::chrono::seconds kRefreshTokenLifetime{30LL * 24 * 3600};

struct AccessClaims {
  std::string sub;       // account id, lowercase hyphenated UUID
  std::int64_t exp = 0;  // unix seconds
};

// Signs and checks login tokens with one secret (random per process by default).
class TokenSigner {
 public:
  TokenSigner();  // 32 random bytes
  explicit TokenSigner(std::string secret) : secret_(std::move(secret)) {}

  // header.payload.signature; the payload carries sub, token_type, iat, exp = now + lifetime and a
  // random jti.
  std::string sign(std::string_view sub, std::chrono::seconds lifetime, TokenUse use = TokenUse::Access) const;
  // The claims of a token of this use that carries our signature and an exp later than now;
  // otherwise none.
  std::optional<AccessClaims> verify(std::string_view token, TokenUse use = TokenUse::Access) const;

 private:
  std::string mac(std::string_view signing_input) const;
  std::string secret_;
};

}  // namespace drawlark::standin
