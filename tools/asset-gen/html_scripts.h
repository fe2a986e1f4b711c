// Finds the inline scripts of an HTML page, the way a browser sees them for a script-src hash, and
// hashes them. Header-only so the tests can run it on their own pages.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace drawlark::html {

namespace detail {

inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

inline bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view prefix) {
  if (at > text.size() || text.size() - at < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (lower(text[at + i]) != prefix[i]) return false;
  return true;
}

inline std::size_t find_nocase(std::string_view text, std::size_t from, std::string_view needle) {
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i)
    if (starts_with_nocase(text, i, needle)) return i;
  return std::string_view::npos;
}

inline std::string trim_lower(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Attributes of a start tag, from just after the tag name up to its ">". Sets `end` past the ">".
inline std::map<std::string, std::string> parse_attributes(std::string_view html, std::size_t pos, std::size_t& end) {
  std::map<std::string, std::string> attrs;
  const std::size_t n = html.size();
  while (pos < n) {
    while (pos < n && (is_space(html[pos]) || html[pos] == '/')) ++pos;
    if (pos >= n) break;
    if (html[pos] == '>') {
      ++pos;
      break;
    }
    std::size_t name_start = pos;
    while (pos < n && !is_space(html[pos]) && html[pos] != '=' && html[pos] != '>' && html[pos] != '/') ++pos;
    std::string name = trim_lower(html.substr(name_start, pos - name_start));
    while (pos < n && is_space(html[pos])) ++pos;
    std::string value;
    if (pos < n && html[pos] == '=') {
      ++pos;
      while (pos < n && is_space(html[pos])) ++pos;
      if (pos < n && (html[pos] == '"' || html[pos] == '\'')) {
        const char quote = html[pos++];
        std::size_t close = html.find(quote, pos);
        if (close == std::string_view::npos) close = n;
        value = html.substr(pos, close - pos);
        pos = close < n ? close + 1 : n;
      } else {
        std::size_t v = pos;
        while (pos < n && !is_space(html[pos]) && html[pos] != '>') ++pos;
        value = html.substr(v, pos - v);
      }
    }
    if (!name.empty()) attrs.emplace(std::move(name), std::move(value));
  }
  end = pos;
  return attrs;
}

// Scripts a browser runs: no type, an empty one, a JavaScript MIME type, "module", or the two
// JSON-shaped kinds that script-src still governs. Anything else is a data block.
inline bool runs_as_script(const std::map<std::string, std::string>& attrs) {
  auto it = attrs.find("type");
  if (it == attrs.end()) return true;
  const std::string type = trim_lower(it->second);
  static constexpr std::string_view kRun[] = {
      "",
      "module",
      "importmap",
      "speculationrules",
      "text/javascript",
      "application/javascript",
      "application/ecmascript",
      "application/x-ecmascript",
      "application/x-javascript",
      "text/ecmascript",
      "text/jscript",
      "text/livescript",
      "text/x-ecmascript",
      "text/x-javascript",
      "text/javascript1.0",
      "text/javascript1.1",
      "text/javascript1.2",
      "text/javascript1.3",
      "text/javascript1.4",
      "text/javascript1.5",
  };
  for (auto t : kRun)
    if (type == t) return true;
  return false;
}

// The parser turns CR LF and a lone CR into LF before a script's text exists.
inline std::string normalize_newlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace detail

// The text of every inline script that runs, in document order; empty scripts run nothing and are left out.
inline std::vector<std::string> inline_scripts(std::string_view html) {
  using namespace detail;
  std::vector<std::string> scripts;
  std::size_t i = 0;
  const std::size_t n = html.size();
  while (i < n) {
    const std::size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) break;
    if (html.substr(lt, 4) == "<!--") {
      const std::size_t close = html.find("-->", lt + 4);
      i = close == std::string_view::npos ? n : close + 3;
      continue;
    }
    if (starts_with_nocase(html, lt, "<script") &&
        (lt + 7 >= n || is_space(html[lt + 7]) || html[lt + 7] == '>' || html[lt + 7] == '/')) {
      std::size_t body_start = 0;
      const auto attrs = parse_attributes(html, lt + 7, body_start);
      std::size_t body_end = find_nocase(html, body_start, "</script");
      if (body_end == std::string_view::npos) body_end = n;
      if (!attrs.contains("src") && runs_as_script(attrs) && body_end > body_start)
        scripts.push_back(normalize_newlines(html.substr(body_start, body_end - body_start)));
      const std::size_t close = html.find('>', body_end);
      i = close == std::string_view::npos ? n : close + 1;
      continue;
    }
    i = lt + 1;
  }
  return scripts;
}

// "'sha256-<standard base64 with padding>'": the source-list form of a script's hash.
inline std::string csp_hash(std::string_view script) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1] = {};
  const int len = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(len)) + "'";
}

}  // namespace drawlark::html
