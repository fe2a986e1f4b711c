// The embedded front end: every exported file, Brotli-compressed, found through a perfect hash.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace drawlark::assets {

struct Entry {
  std::string_view path;               // "/index.html"
  std::span<const std::uint8_t> body;  // one Brotli stream
};

// Exact match on the whole path.
std::optional<std::span<const std::uint8_t>> lookup(std::string_view path);
// The plain bytes, decompressed on each read.
std::optional<std::string> read(std::string_view path);
std::span<const Entry> entries();

// "'sha256-<base64>'" of every inline script of the pages, for the Content-Security-Policy.
std::span<const std::string_view> inline_script_hashes();

// One item per script file of the table, in ascending path order.
struct ScriptHash {
  std::string_view path;  // "/assets/index-3f2a.js"
  std::string_view hash;  // "'sha256-<base64>'" of the plain script
};
std::span<const ScriptHash> script_file_hashes();

struct Page {
  std::string path;  // the table path that was served, "/index.html"
  std::string body;
  std::string content_type;
};

// A page request: the URL path (query and fragment are cut here) resolved to a file of the table.
Page resolve_page(std::string_view request_path);

// Content type of a table path with its bytes (signature first, then the extension).
std::string content_type_for(std::string_view path, std::string_view body);

namespace detail {
// The table as the build generates it (drawlark-asset-gen); read it only through the functions above.
struct Displacement {
  std::uint32_t d1;
  std::uint32_t d2;
};
struct Table {
  std::uint64_t hash_key;
  std::span<const Displacement> pairs;
  std::span<const Entry> entries;              // in index order
  std::span<const std::uint32_t> plain_sizes;  // per entry, for one allocation on read
  std::span<const std::string_view> inline_script_hashes;
  std::span<const ScriptHash> script_file_hashes;
};
extern const Table table;
}  // namespace detail

}  // namespace drawlark::assets
