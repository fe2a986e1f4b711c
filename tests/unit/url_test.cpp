#include <gtest/gtest.h>

#include "base/url.h"

namespace drawlark {
namespace {

struct UrlCase {
  const char* text;
  const char* scheme;  // nullptr: no URL
  const char* host;
  const char* serialized;  // "" for schemes that are not parsed further
};

void expect_parsed(const UrlCase& c) {
  SCOPED_TRACE(c.text);
  const auto parsed = parse_absolute_url(c.text);
  if (!c.scheme) {
    EXPECT_FALSE(parsed) << parsed->serialized;
    return;
  }
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->scheme, c.scheme);
  EXPECT_EQ(parsed->host, c.host);
  EXPECT_EQ(parsed->serialized, c.serialized);
}

// A backslash reads as a slash in every special scheme, before the host as after it, as a
// browser's address parser reads it; so the host read here is the one the opener visits.
TEST(AbsoluteUrl, BackslashesReadAsSlashesInSpecialSchemes) {
  const UrlCase cases[] = {
      {"https:\\\\example.com\\a\\b?c\\d", "https", "example.com", "https://example.com/a/b?c\\d"},
      {"http://127.0.0.1\\@evil.example/", "http", "127.0.0.1", "http://127.0.0.1/@evil.example/"},
      {"https://good.example\\.evil.example/", "https", "good.example", "https://good.example/.evil.example/"},
      {"ws:\\\\chat.example\\room", "ws", "chat.example", "ws://chat.example/room"},
      {"WSS:/\\Chat.Example:443\\a\\..\\b", "wss", "chat.example", "wss://chat.example/b"},
      {"ws://chat.example:80/", "ws", "chat.example", "ws://chat.example/"},
      {"ftp:\\/u:p@files.example:21\\x", "ftp", "files.example", "ftp://u:p@files.example/x"},
      {"ftp://files.example:2121/x", "ftp", "files.example", "ftp://files.example:2121/x"},
      // file: exactly two slashes of either kind start a host.
      {"file:\\\\server\\share\\a", "file", "server", "file://server/share/a"},
      {"file:\\\\\\etc\\hosts", "file", "", "file:///etc/hosts"},
      {"file:///etc/passwd", "file", "", "file:///etc/passwd"},
      {"file:/etc\\x", "file", "", "file:///etc/x"},
      {"file://LOCALHOST/x", "file", "", "file:///x"},
      {"file:\\\\s", "file", "s", "file://s/"},
      {"file:", "file", "", "file:///"},
      {"file:///a/..?q#f", "file", "", "file:///?q#f"},
      {"file://u@server/x", nullptr, nullptr, nullptr},
      {"file://server:1/x", nullptr, nullptr, nullptr},
      // A path whose written form would read back otherwise is refused.
      {"file:\\ps:/../e:\\/../\\\\", nullptr, nullptr, nullptr},
      {"http:/@/@epaml", nullptr, nullptr, nullptr},
      {"http:@\\tp:@9\\", nullptr, nullptr, nullptr},
      // Not special: the backslash is no concern of ours, only the scheme is read.
      {"mailto:a\\b@example.com", "mailto", "", ""},
      {"javascript:alert(1)", "javascript", "", ""},
  };
  for (const auto& c : cases) expect_parsed(c);
}

// A host with anything but printable ASCII, written raw or percent-encoded, is refused: lookalike
// letters would be shown as another name than the machine visited, and bidirectional controls
// would show the name in another order than it is read.
TEST(AbsoluteUrl, RefusesHostsOutsidePrintableAscii) {
  const UrlCase cases[] = {
      {"https://ex\xD0\xB0mple.com/", nullptr, nullptr, nullptr},               // Cyrillic a
      {"https://\xE4\xBE\x8B\xE5\xAD\x90.com/", nullptr, nullptr, nullptr},     // Chinese name
      {"https://example.com\xE2\x80\xAE/moc.live", nullptr, nullptr, nullptr},  // U+202E
      {"https://\xE2\x80\xAA"
       "example.com/",
       nullptr, nullptr, nullptr},                                      // U+202A
      {"https://exa\xE2\x81\xA6mple.com/", nullptr, nullptr, nullptr},  // U+2066
      {"https://exa\xE2\x81\xA9mple.com/", nullptr, nullptr, nullptr},  // U+2069
      {"https://exa\xE2\x80\x8Emple.com/", nullptr, nullptr, nullptr},  // U+200E
      {"https://exa\xE2\x80\x8Fmple.com/", nullptr, nullptr, nullptr},  // U+200F
      {"https://exa\xD8\x9Cmple.com/", nullptr, nullptr, nullptr},      // U+061C
      {"https://exa%E2%80%AEmple.com/", nullptr, nullptr, nullptr},     // U+202E encoded
      {"https://ex%D0%B0mple.com/", nullptr, nullptr, nullptr},
      {"https://exa\xFFmple.com/", nullptr, nullptr, nullptr},  // not UTF-8 at all
      {"ws://\xE2\x80\xAE"
       "chat.example/",
       nullptr, nullptr, nullptr},
      {"file://\xE2\x80\xAE"
       "server/x",
       nullptr, nullptr, nullptr},
      {"http://exa%00mple.com/", nullptr, nullptr, nullptr},
      // ASCII stays: punycode, percent-encoded ASCII (decoded), user names, paths and queries may
      // hold anything, encoded.
      {"https://xn--e1afmkfd.com/", "https", "xn--e1afmkfd.com", "https://xn--e1afmkfd.com/"},
      {"http://ex%41mple.com/", "http", "example.com", "http://example.com/"},
      {"https://\xE7\x94\xA8@example.com/\xE2\x80\xAE?q=\xE5\x80\xBC", "https", "example.com",
       "https://%E7%94%A8@example.com/%E2%80%AE?q=%E5%80%BC"},
      {"https://example.com/#\xE2\x80\xAE", "https", "example.com", "https://example.com/#%E2%80%AE"},
      {"https://[::1]:8080\\x", "https", "::1", "https://[::1]:8080/x"},
  };
  for (const auto& c : cases) expect_parsed(c);
}

}  // namespace
}  // namespace drawlark
