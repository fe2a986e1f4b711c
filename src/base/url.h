// Absolute URLs from outside, read as a browser's address parser reads them: control characters
// and spaces at both ends dropped, tabs and line breaks removed, and what a URL may not hold
// percent-encoded (spaces in the path or query, say). The scheme is read first; URLs of the special
// schemes (http, https, ws, wss, ftp, file) are parsed, a backslash read as a slash as in a browser,
// and written back in their normalised form, so nothing but a clean URL reaches an opener or a
// client. A host with a byte outside printable ASCII, raw or percent-encoded (lookalike letters,
// bidirectional controls such as U+202E), is refused: the host checked here is the host visited.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace drawlark {

struct ParsedUrl {
  std::string scheme;      // lowercase
  std::string host;        // lowercase, without brackets for IPv6; empty when the URL has none
  std::string serialized;  // the whole URL as written back by the parser
};

// nullopt: no absolute URL. For other schemes than the special ones only `scheme` is filled.
std::optional<ParsedUrl> parse_absolute_url(std::string_view text);

// 127.0.0.0/8, ::1 and localhost.
bool is_loopback_host(std::string_view host);

}  // namespace drawlark
