#include "host/assets.h"

#include <brotli/decode.h>

#include <array>

#include "../../tools/asset-gen/perfect_hash.h"
#include "base/text_codec.h"

namespace drawlark::assets {

namespace {

const detail::Table& table() { return detail::table; }

std::optional<std::size_t> slot_of(std::string_view path) {
  const auto& t = table();
  if (t.entries.empty() || t.pairs.empty()) return std::nullopt;
  const phf::PathHash h = phf::hash_path(t.hash_key, path);
  const detail::Displacement d = t.pairs[h.g % t.pairs.size()];
  const std::size_t slot = phf::slot_of(h, {d.d1, d.d2}, t.entries.size());
  if (t.entries[slot].path != path) return std::nullopt;
  return slot;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%41" becomes "A"; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

bool starts_with(std::string_view body, std::size_t at, std::string_view signature) {
  return body.size() >= at + signature.size() && body.substr(at, signature.size()) == signature;
}

// The formats the table holds whose bytes say what they are.
std::optional<std::string_view> sniff(std::string_view body) {
  using namespace std::string_view_literals;
  if (starts_with(body, 0, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts_with(body, 0, "RIFF"sv) && starts_with(body, 8, "WEBP"sv)) return "image/webp";
  if (starts_with(body, 0, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (starts_with(body, 0, "GIF87a"sv) || starts_with(body, 0, "GIF89a"sv)) return "image/gif";
  if (starts_with(body, 0, "\x00\x00\x01\x00"sv)) return "image/vnd.microsoft.icon";
  return std::nullopt;
}

}  // namespace

std::optional<std::span<const std::uint8_t>> lookup(std::string_view path) {
  auto slot = slot_of(path);
  if (!slot) return std::nullopt;
  return table().entries[*slot].body;
}

std::optional<std::string> read(std::string_view path) {
  auto slot = slot_of(path);
  if (!slot) return std::nullopt;
  const auto body = table().entries[*slot].body;
  std::string out(table().plain_sizes[*slot], '\0');
  std::size_t decoded = out.size();
  const BrotliDecoderResult r =
      BrotliDecoderDecompress(body.size(), body.data(), &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
  // The generator wrote both the body and its plain size; anything else is a broken build.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || decoded != out.size()) return std::nullopt;
  return out;
}

std::span<const Entry> entries() { return table().entries; }

std::span<const std::string_view> inline_script_hashes() { return table().inline_script_hashes; }

std::span<const ScriptHash> script_file_hashes() { return table().script_file_hashes; }

Page resolve_page(std::string_view request_path) {
  std::string_view url = request_path;
  // The origin of the application's own pages, when a whole address is given.
  if (auto scheme = url.find("://"); scheme != std::string_view::npos && url.find('/') == scheme + 1) {
    const auto path_start = url.find('/', scheme + 3);
    url = path_start == std::string_view::npos ? std::string_view{} : url.substr(path_start);
  }
  url = url.substr(0, url.find_first_of("?#"));
  if (!url.empty() && url.back() == '/') url.remove_suffix(1);
  std::string decoded = percent_decode(url);
  std::string candidate;
  if (decoded.empty()) {
    candidate = "index.html";
  } else {
    candidate = decoded.front() == '/' ? decoded.substr(1) : decoded;
  }

  const std::array<std::string, 4> tries = {"/" + candidate, "/" + candidate + ".html", "/" + candidate + "/index.html",
                                            std::string("/index.html")};
  for (const std::string& path : tries) {
    if (auto body = read(path)) {
      Page page;
      page.content_type = content_type_for(path, *body);
      page.path = path;
      page.body = std::move(*body);
      return page;
    }
  }
  return Page{};  // a table without index.html: only when the export was empty
}

// Types carry no charset parameter: every page declares <meta charset="utf-8">, module scripts are
// always decoded as UTF-8, a style sheet without a charset takes its page's encoding, and the route
// payloads are read with fetch().text(), which is UTF-8. The types stay the exact strings the page
// server is known to send.
std::string content_type_for(std::string_view path, std::string_view body) {
  const std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  const auto dot = name.rfind('.');
  const std::string ext = dot == std::string_view::npos ? std::string() : ascii_lower(name.substr(dot + 1));

  if (dot != std::string_view::npos && ext == "svg") return "image/svg+xml";
  if (auto sniffed = sniff(body)) return std::string(*sniffed);
  if (dot == std::string_view::npos) return "application/octet-stream";

  static constexpr std::pair<std::string_view, std::string_view> kByExtension[] = {
      {"css", "text/css"},          {"csv", "text/csv"},
      {"html", "text/html"},        {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"json", "application/json"}, {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},         {"bin", "application/octet-stream"},
      {"rtf", "application/rtf"},   {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
  };
  for (const auto& [e, type] : kByExtension)
    if (ext == e) return std::string(type);
  return "text/html";
}

}  // namespace drawlark::assets
