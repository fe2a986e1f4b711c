/*
 * Turns what a file picker hands over into a local path, and path bytes into text the page can
 * show. A string starting with '/' is taken as it is. Anything else must parse as a file URL with
 * an empty host; the path is then cut from the parser's serialized form and percent-decoded.
 * resolve_local_files applies this to each pick in order and names each entry with
 * lossy_path_text.
 */
#include "services/runtime/local_files.h"

#include <algorithm>

#include "base/url.h"

namespace drawlark {

namespace {

AppError not_local() { return AppError::make("请选择本机文件", ErrorCode::Error); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; a "%" without two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // i + 2 < size makes sure both digits exist, so a '%' in the last two characters is copied
    // literally. "%41" becomes the byte 4 * 16 + 1 = 65.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Picks the 1-, 2-, 3- or 4-byte form by the code point's range. The only caller passes U+FFFD,
// which takes three bytes.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The length of the well-formed UTF-8 sequence at s[i] (no overlong forms, no surrogates, nothing
// above U+10FFFF), or 0.
std::size_t valid_utf8_length(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  // A lead byte 0xE4 gives n = 3 and starts the code point at 0x04; each continuation byte must be
  // 10xxxxxx and adds six bits. A lone continuation byte such as 0x80 matches no mask and gives 0.
  const std::size_t n = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  char32_t cp = n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cb & 0x3F);
  }
  constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  // kLeast, indexed by n, rejects overlong forms; a two-byte sequence decoding below 0x80, for
  // example, answers 0.
  if (cp < kLeast[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
  return n;
}

}  // namespace

Result<std::filesystem::path> resolve_local_file_path(std::string_view picked) {
  // No filesystem path can hold a NUL, so any pick containing one is refused first.
  if (picked.find('\0') != std::string_view::npos) return fail(not_local());
  // A path is not normalized here, and whether it exists is not checked.
  if (picked.starts_with('/')) return std::filesystem::path(picked);

  const auto url = parse_absolute_url(picked);
  // A non-empty host names another machine.
  if (!url || url->scheme != "file" || !url->host.empty()) return fail(not_local());
  // The parser writes a file URL back as "file://" + host + path [+ "?" query] [+ "#" fragment],
  // its path percent-encoded and its dot segments resolved.
  constexpr std::string_view kPrefix = "file://";
  std::string_view rest = url->serialized;
  if (!rest.starts_with(kPrefix)) return fail(not_local());
  rest.remove_prefix(kPrefix.size());
  // find_first_of answers npos when there is no query or fragment, and min clamps that to the
  // whole rest.
  rest = rest.substr(0, std::min(rest.find_first_of("?#"), rest.size()));
  std::string path = percent_decode(rest);
  // Checked again after decoding, because "%00" decodes to a NUL and an empty path has no leading
  // '/'.
  if (!path.starts_with('/') || path.find('\0') != std::string::npos) return fail(not_local());
  return std::filesystem::path(std::move(path));
}

Result<std::vector<LocalFileEntry>> resolve_local_files(const std::vector<std::string>& picked) {
  std::vector<LocalFileEntry> entries;
  entries.reserve(picked.size());
  for (const std::string& one : picked) {
    // TRY answers the first refusal, and the entries resolved before it are dropped.
    std::filesystem::path path = TRY(resolve_local_file_path(one));
    std::string name = lossy_path_text(path.filename());
    entries.push_back(LocalFileEntry{std::move(path), std::move(name)});
  }
  return entries;
}

std::string lossy_path_text(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  std::string out;
  out.reserve(bytes.size());
  // Bytes 'a', 0xFF, 'b' give "a", U+FFFD, "b". An invalid byte advances i by one, so the byte
  // after it is checked on its own.
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = valid_utf8_length(bytes, i);
    if (len == 0) {
      append_utf8(out, U'\uFFFD');
      ++i;
    } else {
      out.append(bytes, i, len);
      i += len;
    }
  }
  return out;
}

}  // namespace drawlark
