#include "base/url.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include <arpa/inet.h>
#include <curl/curl.h>

#include "base/text_codec.h"

namespace drawlark {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

// What a browser does to the text before it reads a URL: C0 controls and spaces at both ends are
// dropped, tabs and line breaks anywhere are removed.
std::string browser_clean(std::string_view text) {
  auto outer = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && outer(text.front())) text.remove_prefix(1);
  while (!text.empty() && outer(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

// Bytes a browser writes as %XX in each part of a URL: C0 controls, DEL and every non-ASCII byte
// everywhere, and the characters listed for the part.
constexpr std::string_view kFragmentSet = " \"<>`";
constexpr std::string_view kQuerySet = " \"#<>'";
constexpr std::string_view kPathSet = " \"#<>?^`{}";
constexpr std::string_view kUserinfoSet = " \"#<>?^`{}/:;=@[\\]|";

void append_encoded(std::string& out, std::string_view part, std::string_view set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : part) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F || set.find(ch) != std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += ch;
    }
  }
}

// An http(s) URL after its "scheme:" written out the way a browser reads it, for libcurl to check
// host and port and to resolve dot segments: any run of slashes or backslashes before the host
// reads as "//", a backslash before the query reads as "/", and what a browser percent-encodes in
// the user name, password, path, query and fragment is encoded. Nothing when the host part holds
// white space or a control character.
std::optional<std::string> spell_out_http(std::string_view scheme, std::string_view rest) {
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const std::size_t authority_end = std::min(rest.find_first_of("/\\?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority_end);

  std::string out(scheme);
  out += "://";
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const std::size_t colon = std::min(userinfo.find(':'), userinfo.size());
    const std::string_view password = userinfo.substr(std::min(colon + 1, userinfo.size()));
    append_encoded(out, userinfo.substr(0, colon), kUserinfoSet);
    if (!password.empty()) {
      out += ':';
      append_encoded(out, password, kUserinfoSet);
    }
    if (out.size() > scheme.size() + 3) out += '@';
    authority.remove_prefix(at + 1);
  }
  for (std::size_t i = 0, len = 0; i < authority.size(); i += len) {
    const char32_t c = decode_utf8_at(authority, i, len);
    if (c < 0x20 || c == 0x7F || is_white_space(c)) return std::nullopt;
  }
  out += authority;

  const std::size_t fragment_at = std::min(rest.find('#'), rest.size());
  const std::size_t query_at = std::min(rest.substr(0, fragment_at).find('?'), fragment_at);
  std::string path(rest.substr(0, query_at));
  std::replace(path.begin(), path.end(), '\\', '/');
  append_encoded(out, path, kPathSet);
  if (query_at < fragment_at) {
    out += '?';
    append_encoded(out, rest.substr(query_at + 1, fragment_at - query_at - 1), kQuerySet);
  }
  if (fragment_at < rest.size()) {
    out += '#';
    append_encoded(out, rest.substr(fragment_at + 1), kFragmentSet);
  }
  return out;
}

}  // namespace

std::optional<ParsedUrl> parse_absolute_url(std::string_view text) {
  const std::string input = browser_clean(text);
  std::string_view rest = input;
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  auto colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  if (!std::isalpha(static_cast<unsigned char>(rest[0]))) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  ParsedUrl parsed;
  parsed.scheme = lower(rest.substr(0, colon));
  if (parsed.scheme != "http" && parsed.scheme != "https") return parsed;
  rest.remove_prefix(colon + 1);

  auto spelled = spell_out_http(parsed.scheme, rest);
  if (!spelled) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, spelled->c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto host = url_part(u.get(), CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  parsed.host = lower(*host);
  // Host names compare without case; write them back in lower case.
  if (curl_url_set(u.get(), CURLUPART_HOST, parsed.host.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // The scheme's own port is left out, as a browser writes it.
  if (auto port = url_part(u.get(), CURLUPART_PORT); port && *port == (parsed.scheme == "http" ? "80" : "443"))
    if (curl_url_set(u.get(), CURLUPART_PORT, nullptr, 0) != CURLUE_OK) return std::nullopt;
  auto whole = url_part(u.get(), CURLUPART_URL);
  if (!whole) return std::nullopt;
  if (parsed.host.size() >= 2 && parsed.host.front() == '[' && parsed.host.back() == ']')
    parsed.host = parsed.host.substr(1, parsed.host.size() - 2);
  parsed.serialized = *whole;
  return parsed;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace drawlark
