#include "base/url.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include <arpa/inet.h>
#include <curl/curl.h>

#include "base/text_codec.h"

namespace drawlark {

namespace {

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

// The schemes a browser parses as "special": a backslash reads as a slash in them, and every one
// but file has a host. `port` is the scheme's own port, which a browser leaves out.
struct SpecialScheme {
  std::string_view name;
  std::string_view port;
};
constexpr SpecialScheme kSpecialSchemes[] = {
    {"http", "80"}, {"https", "443"}, {"ws", "80"}, {"wss", "443"}, {"ftp", "21"}, {"file", ""},
};

bool slash(char c) { return c == '/' || c == '\\'; }

// A host the program may check and hand on: ASCII only, so that it names the same machine for the
// checks here, for libcurl and for the browser that opens it (no lookalike letters, and no
// bidirectional controls that show it in another order than it is read).
bool plain_host(std::string_view host) {
  return std::all_of(host.begin(), host.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c < 0x7F;
  });
}

// A special URL after its "scheme:" as a browser reads it, in two pieces for libcurl to check host
// and port and to resolve dot segments: any run of slashes or backslashes before the host reads as
// "//" (for file only exactly two of them start a host), a backslash before the query reads as
// "/", and what a browser percent-encodes in the user name, password, path, query and fragment is
// encoded. Nothing when the host part holds white space, a control character or any other byte
// outside ASCII.
struct SpelledUrl {
  std::string authority;  // [userinfo@]host[:port], encoded
  std::string tail;       // path, query and fragment, encoded
};

std::optional<SpelledUrl> spell_out_special(std::string_view scheme, std::string_view rest) {
  const bool file = scheme == "file";
  std::string_view authority;
  bool has_authority = !file;
  if (!file) {
    while (!rest.empty() && slash(rest.front())) rest.remove_prefix(1);
  } else if (rest.size() >= 2 && slash(rest[0]) && slash(rest[1])) {
    rest.remove_prefix(2);
    has_authority = true;
  }
  if (has_authority) {
    const std::size_t authority_end = std::min(rest.find_first_of("/\\?#"), rest.size());
    authority = rest.substr(0, authority_end);
    rest.remove_prefix(authority_end);
  }

  SpelledUrl out;
  if (auto at = authority.rfind('@'); at != std::string_view::npos && !file) {
    const std::string_view userinfo = authority.substr(0, at);
    const std::size_t colon = std::min(userinfo.find(':'), userinfo.size());
    const std::string_view password = userinfo.substr(std::min(colon + 1, userinfo.size()));
    append_encoded(out.authority, userinfo.substr(0, colon), kUserinfoSet);
    if (!password.empty()) {
      out.authority += ':';
      append_encoded(out.authority, password, kUserinfoSet);
    }
    if (!out.authority.empty()) out.authority += '@';
    authority.remove_prefix(at + 1);
  }
  if (!plain_host(authority)) return std::nullopt;
  out.authority += authority;

  const std::size_t fragment_at = std::min(rest.find('#'), rest.size());
  const std::size_t query_at = std::min(rest.substr(0, fragment_at).find('?'), fragment_at);
  std::string path(rest.substr(0, query_at));
  std::replace(path.begin(), path.end(), '\\', '/');
  if (file && !path.starts_with('/')) path.insert(0, 1, '/');
  append_encoded(out.tail, path, kPathSet);
  if (query_at < fragment_at) {
    out.tail += '?';
    append_encoded(out.tail, rest.substr(query_at + 1, fragment_at - query_at - 1), kQuerySet);
  }
  if (fragment_at < rest.size()) {
    out.tail += '#';
    append_encoded(out.tail, rest.substr(fragment_at + 1), kFragmentSet);
  }
  return out;
}

// A file URL's host as a browser keeps it: letters, digits and "-._~" only (nothing to decode,
// no user or port), lower case, and none for localhost.
std::optional<std::string> file_host(std::string_view authority) {
  for (char ch : authority)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && std::string_view("-._~").find(ch) == std::string_view::npos)
      return std::nullopt;
  std::string host = ascii_lower(authority);
  if (host == "localhost") host.clear();
  return host;
}

}  // namespace

namespace {

std::optional<ParsedUrl> parse_url(std::string_view text, bool check_written_form) {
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
  parsed.scheme = ascii_lower(rest.substr(0, colon));
  const auto special = std::find_if(std::begin(kSpecialSchemes), std::end(kSpecialSchemes),
                                    [&](const SpecialScheme& s) { return s.name == parsed.scheme; });
  if (special == std::end(kSpecialSchemes)) return parsed;
  rest.remove_prefix(colon + 1);

  auto spelled = spell_out_special(parsed.scheme, rest);
  if (!spelled) return std::nullopt;
  const bool file = parsed.scheme == "file";
  std::optional<std::string> file_host_name;
  if (file && !(file_host_name = file_host(spelled->authority))) return std::nullopt;
  // libcurl takes no other host than this machine's in a file URL: it sees the path alone, and the
  // host is put back in front of what it writes.
  const std::string whole_in = parsed.scheme + "://" + (file ? std::string() : spelled->authority) + spelled->tail;
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, whole_in.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  if (file) {
    // Written from its parts: libcurl 7.88 writes "file:///" back as "file://(nil)".
    auto path = url_part(u.get(), CURLUPART_PATH);
    if (!path || !path->starts_with('/')) return std::nullopt;
    parsed.host = *file_host_name;
    parsed.serialized = "file://" + parsed.host + *path;
    if (auto query = url_part(u.get(), CURLUPART_QUERY)) parsed.serialized += "?" + *query;
    if (auto fragment = url_part(u.get(), CURLUPART_FRAGMENT)) parsed.serialized += "#" + *fragment;
    // A path the written form cannot carry (one that would read back as a host, say) is refused:
    // what is handed on must read back as itself.
    if (check_written_form) {
      auto again = parse_url(parsed.serialized, false);
      if (!again || again->serialized != parsed.serialized) return std::nullopt;
    }
    return parsed;
  }
  // libcurl gives the host percent-decoded; what it decodes to is checked again.
  auto host = url_part(u.get(), CURLUPART_HOST);
  if (!host || host->empty() || !plain_host(*host)) return std::nullopt;
  parsed.host = ascii_lower(*host);
  // Host names compare without case; write them back in lower case.
  if (curl_url_set(u.get(), CURLUPART_HOST, parsed.host.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // The scheme's own port is left out, as a browser writes it.
  if (auto port = url_part(u.get(), CURLUPART_PORT); port && *port == special->port)
    if (curl_url_set(u.get(), CURLUPART_PORT, nullptr, 0) != CURLUE_OK) return std::nullopt;
  auto whole = url_part(u.get(), CURLUPART_URL);
  if (!whole) return std::nullopt;
  if (parsed.host.size() >= 2 && parsed.host.front() == '[' && parsed.host.back() == ']')
    parsed.host = parsed.host.substr(1, parsed.host.size() - 2);
  parsed.serialized = *whole;
  // The same for every special scheme: odd user parts ("http:@\\tp:@9\\") can be written in a
  // form that reads back as another URL.
  if (check_written_form) {
    auto again = parse_url(parsed.serialized, false);
    if (!again || again->serialized != parsed.serialized || again->host != parsed.host) return std::nullopt;
  }
  return parsed;
}

}  // namespace

std::optional<ParsedUrl> parse_absolute_url(std::string_view text) { return parse_url(text, true); }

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
