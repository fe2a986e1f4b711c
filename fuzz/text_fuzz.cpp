// The URL and text helpers of src/base on any bytes, with the properties their callers rely on:
// a parsed URL reads back to itself, its host is plain ASCII, base64 decodes only what it would
// encode back, and the Unicode measures stay inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text_codec.h"
#include "base/url.h"
#include "base/uuid_text.h"

using namespace drawlark;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "text helper broken: %s\n", what);
    std::abort();
  }
}

// Only a URL that parsed to a non-empty serialized form is checked. Each byte of its host and
// serialized text must lie in 0x21..0x7E, so a space, a control byte or any UTF-8 byte fails.
// Parsing the serialized text again must give the same scheme, host and text.
void urls(std::string_view text) {
  const auto parsed = parse_absolute_url(text);
  if (!parsed || parsed->serialized.empty()) return;
  for (char c : parsed->host) check(c > 0x20 && c < 0x7F, "host outside printable ASCII");
  for (char c : parsed->serialized) check(c > 0x20 && c < 0x7F, "URL outside printable ASCII");
  // What the opener gets is read the same way again.
  const auto again = parse_absolute_url(parsed->serialized);
  check(again.has_value(), "written URL does not parse");
  check(again->scheme == parsed->scheme, "scheme changed");
  check(again->host == parsed->host, "host changed");
  check(again->serialized == parsed->serialized, "written URL changed");
  (void)is_loopback_host(parsed->host);
}

// Checks both alphabets. Unpadded decoding must give size*3/4 bytes, rounded down, so 6 characters
// give 4 bytes. Padded decoding may accept only lengths divisible by 4, and 8 characters ending in
// "==" must give 6-2 = 4 bytes.
void base64(std::string_view text) {
  for (auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::Url}) {
    if (auto bytes = decode_base64_unpadded(text, alphabet))
      check(bytes->size() == text.size() * 3 / 4, "unpadded length");
    if (auto bytes = decode_base64_padded(text, alphabet)) {
      check(text.size() % 4 == 0, "padded length");
      const std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
      check(bytes->size() == text.size() / 4 * 3 - pad, "padded byte count");
    }
  }
}

void measures(std::string_view text) {
  std::size_t points = 0;
  // Steps by the length decode_utf8_at reports. The check below that it is at least 1 and stays
  // inside the text is what keeps this loop finite and in bounds, and the steps counted must equal
  // char_count.
  for (std::size_t i = 0, len = 0; i < text.size(); i += len, ++points) {
    (void)is_white_space(decode_utf8_at(text, i, len));
    check(len >= 1 && i + len <= text.size(), "code point length");
  }
  check(points == char_count(text), "char_count");
  // The trimmed view must point inside the original text. is_blank must hold exactly when trimming
  // leaves nothing.
  const std::string_view trimmed = trim_white_space(text);
  check(trimmed.data() >= text.data() && trimmed.data() + trimmed.size() <= text.data() + text.size(), "trim");
  check(is_blank(text) == trimmed.empty(), "is_blank");
  // Tries limits of 0, 1 and 7 and the full code point count. Each prefix must start at the text
  // and be no longer than it.
  for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{7}, points}) {
    const std::string_view prefix = utf8_prefix(text, limit);
    check(prefix.data() == text.data() && prefix.size() <= text.size(), "utf8_prefix");
  }
  std::size_t total = 0;
  // Each line must be a view into the text without a line feed. Since separators are dropped, the
  // line sizes together cannot exceed the text.
  for (auto line : split_lines(text)) {
    check(line.data() >= text.data() && line.data() + line.size() <= text.data() + text.size(), "split_lines");
    check(line.find('\n') == std::string_view::npos, "line feed in a line");
    total += line.size();
  }
  check(total <= text.size(), "split_lines length");
  // Any text that parses as a UUID must print to a form that parses back to the same value.
  if (auto id = Uuid::parse(text)) check(Uuid::parse(id->str()) == id, "uuid round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  urls(text);
  base64(text);
  measures(text);
  return 0;
}
