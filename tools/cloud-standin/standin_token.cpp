/*
 * Implements the login tokens: base64url helpers around OpenSSL's Base64 block codec, random bytes
 * from RAND_bytes, and a signer that computes HMAC-SHA256 over header.payload with its secret.
 * sign builds both JSON parts, encodes them and appends the encoded MAC. verify splits the token
 * on its two dots, decodes the parts and checks the header. It compares the MAC over the received
 * text before trusting any payload field, then requires the expected token_type, a string sub and
 * an integer exp still in the future.
 */
#include "standin_token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

namespace drawlark::standin {

namespace {

// Wall-clock seconds since the Unix epoch, read both for iat/exp in sign and for the expiry check
// in verify.
std::int64_t unix_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

bool is_base64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

const char* token_type(TokenUse use) { return use == TokenUse::Access ? "access" : "refresh"; }

// Only called on characters already checked by is_base64url_char, so anything not matched above is
// '-' or '_'.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  return c == '-' ? 62 : 63;
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  // EVP_EncodeBlock writes 4 characters per started 3 bytes plus a terminating NUL, hence the
  // extra byte; resizing to its returned count drops the NUL. Example: 1 byte gives 4 characters
  // ending in two '=', which the loop strips, leaving 2.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  const std::size_t rem = text.size() % 4;
  // A length of 4k+1 cannot come from any byte count, since a lone leftover character carries only
  // 6 bits.
  if (rem == 1) return std::nullopt;
  for (char c : text)
    if (!is_base64url_char(c)) return std::nullopt;
  // The unused low bits of the last character must be zero (2 chars: 4 bits, 3 chars: 2 bits).
  if (rem == 2 && (sextet(text.back()) & 0x0f) != 0) return std::nullopt;
  if (rem == 3 && (sextet(text.back()) & 0x03) != 0) return std::nullopt;

  std::string standard(text);
  for (char& c : standard) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
  }
  // EVP_DecodeBlock needs a multiple of 4 characters, so the padding is restored. Example: 6
  // characters give rem 2 and padding 2; the 8 characters decode to 6 bytes, and removing 2 leaves
  // 4.
  const std::size_t padding = rem == 0 ? 0 : 4 - rem;
  standard.append(padding, '=');
  std::string out(standard.size() / 4 * 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(standard.data()), static_cast<int>(standard.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - padding);  // EVP_DecodeBlock counts the padding as zeros
  return out;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // RAND_bytes answers 1 on success; any other result throws rather than returning the zero-filled
  // buffer.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("RAND_bytes failed");
  return out;
}

// The default secret is 32 random bytes per process, so tokens signed by an earlier run never
// verify.
TokenSigner::TokenSigner() : secret_(random_bytes(32)) {}

std::string TokenSigner::mac(std::string_view signing_input) const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC returns null on failure; len receives the digest size, 32 bytes for SHA-256.
  if (!HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
            reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), digest, &len))
    throw std::runtime_error("HMAC-SHA256 failed");
  return std::string(reinterpret_cast<const char*>(digest), len);
}

std::string TokenSigner::sign(std::string_view sub, std::chrono::seconds lifetime, TokenUse use) const {
  // iat and exp come from one reading of the clock, so exp minus iat equals the lifetime exactly.
  const std::int64_t now = unix_now();
  const nlohmann::json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  nlohmann::json payload = {
      {"sub", sub}, {"token_type", token_type(use)}, {"iat", now}, {"exp", now + lifetime.count()}};
  payload["jti"] = base64url_encode(random_bytes(16));  // two tokens of one second still differ
  std::string input = base64url_encode(header.dump()) + "." + base64url_encode(payload.dump());
  const std::string signature = base64url_encode(mac(input));
  return input + "." + signature;
}

std::optional<AccessClaims> TokenSigner::verify(std::string_view token, TokenUse use) const {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = token.find('.', first + 1);
  // Exactly two dots are accepted; a third makes the token invalid.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;

  const auto header_text = base64url_decode(token.substr(0, first));
  const auto payload_text = base64url_decode(token.substr(first + 1, second - first - 1));
  const auto signature = base64url_decode(token.substr(second + 1));
  // All three parts must decode strictly before anything else is looked at.
  if (!header_text || !payload_text || !signature) return std::nullopt;

  // With exceptions off, parse yields a discarded value on bad JSON, which is not an object, so a
  // malformed header is refused.
  const auto header = nlohmann::json::parse(*header_text, nullptr, false);
  if (!header.is_object() || header.value("alg", std::string()) != "HS256") return std::nullopt;

  // The MAC is recomputed over the header.payload text as received, not over a re-encoding. It is
  // compared in constant time after the length check, and the payload is parsed only once this
  // passes.
  const std::string expected = mac(token.substr(0, second));
  if (signature->size() != expected.size() || CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0)
    return std::nullopt;

  const auto payload = nlohmann::json::parse(*payload_text, nullptr, false);
  if (!payload.is_object()) return std::nullopt;
  const auto type = payload.find("token_type");
  // A refresh token offered where an access token is expected, or the reverse, fails here even
  // though its signature is valid.
  if (type == payload.end() || !type->is_string() || type->get<std::string>() != token_type(use)) return std::nullopt;
  const auto sub = payload.find("sub");
  const auto exp = payload.find("exp");
  if (sub == payload.end() || !sub->is_string()) return std::nullopt;
  if (exp == payload.end() || !exp->is_number_integer()) return std::nullopt;
  AccessClaims claims{sub->get<std::string>(), exp->get<std::int64_t>()};
  // An exp equal to the current second already counts as expired.
  if (claims.exp <= unix_now()) return std::nullopt;
  return claims;
}

}  // namespace drawlark::standin
