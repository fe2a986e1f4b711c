// drawlark-asset-gen: packs the exported front end into the program's asset table.
//
//   drawlark-asset-gen --input web/out --output build/generated
//
// Writes into the output folder:
//   assets_blob.bin    every distinct Brotli body, back to back
//   assets_blob.S      pulls the blob into .rodata with .incbin (the compiler never parses it)
//   assets_table.cpp   paths, body ranges, the perfect-hash index and the script hashes
//   asset-source.txt   the folder the table was built from (the tests compare against it)
//   cache/             Brotli results keyed by the plain file's digest, so unchanged files are not
//                      compressed again (quality 11 is slow)
// A file whose content would not change is left untouched, so nothing downstream rebuilds.

#include <brotli/encode.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "html_scripts.h"
#include "perfect_hash.h"

namespace fs = std::filesystem;

namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest sha256(std::string_view data) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
  return d;
}

std::string hex(const Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes only when the bytes differ, so an unchanged output keeps its time stamp.
void write_if_changed(const fs::path& p, std::string_view data) {
  std::error_code ec;
  if (fs::exists(p, ec) && fs::file_size(p, ec) == data.size() && read_file(p) == data) return;
  const fs::path tmp = p.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, p);
}

// Formats whose bytes are already compressed gain little from the slowest setting.
bool already_compressed(std::string_view b) {
  auto has = [&](std::size_t at, std::string_view sig) {
    return b.size() >= at + sig.size() && b.substr(at, sig.size()) == sig;
  };
  return has(0, "\x89PNG\r\n\x1a\n") || (has(0, "RIFF") && has(8, "WEBP")) || has(0, "\xFF\xD8\xFF") ||
         has(0, "GIF87a") || has(0, "GIF89a") || has(4, "ftyp") || has(0, "wOF2") || has(0, "PK\x03\x04");
}

std::string brotli(std::string_view plain, int quality) {
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  if (size == 0) size = plain.size() + 1024;
  std::string out(size, '\0');
  const BrotliEncoderMode mode = quality == 11 ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC;
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, mode, plain.size(),
                             reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("Brotli compression failed");
  out.resize(size);
  return out;
}

// A C++ string literal for any bytes: printable ASCII as is, everything else as three-digit octal.
std::string literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string asm_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

struct Asset {
  std::string path;  // "/index.html"
  std::string plain;
  std::size_t offset = 0;  // of its body in the blob
  std::size_t size = 0;
};

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

int run(const fs::path& input, const fs::path& output) {
  if (!fs::is_directory(input)) {
    std::cerr << "drawlark-asset-gen: no export folder at " << input << "\n";
    return 1;
  }
  const fs::path cache = output / "cache";
  fs::create_directories(cache);

  std::vector<Asset> assets;
  for (const auto& e : fs::recursive_directory_iterator(input, fs::directory_options::follow_directory_symlink)) {
    if (!e.is_regular_file()) continue;
    std::string rel = e.path().lexically_relative(input).generic_string();
    assets.push_back({"/" + rel, read_file(e.path())});
  }
  std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.path < b.path; });

  // Compress (or take from the cache), and store each distinct body once.
  std::string blob;
  std::map<std::string, std::size_t> body_offsets;
  std::set<std::string> cache_used;
  std::size_t compressed_now = 0;
  for (Asset& a : assets) {
    const int quality = already_compressed(a.plain) ? 9 : 11;
    const std::string name = hex(sha256(a.plain)) + "-q" + std::to_string(quality) + ".br";
    const fs::path cached = cache / name;
    std::string body;
    if (fs::exists(cached)) {
      body = read_file(cached);
    } else {
      body = brotli(a.plain, quality);
      write_if_changed(cached, body);
      ++compressed_now;
    }
    cache_used.insert(name);
    auto [it, fresh] = body_offsets.try_emplace(body, blob.size());
    if (fresh) blob += body;
    a.offset = it->second;
    a.size = body.size();
  }
  for (const auto& e : fs::directory_iterator(cache))
    if (!cache_used.contains(e.path().filename().string())) fs::remove(e.path());
  if (blob.empty()) blob.push_back('\0');  // a zero-length array cannot be declared

  // The index: entries are stored in slot order.
  std::vector<std::string_view> paths;
  for (const Asset& a : assets) paths.push_back(a.path);
  const auto index = drawlark::phf::build(paths);
  if (!index) {
    std::cerr << "drawlark-asset-gen: no perfect hash found for " << paths.size() << " paths\n";
    return 1;
  }
  std::vector<const Asset*> by_slot(assets.size());
  for (std::size_t i = 0; i < assets.size(); ++i) by_slot[index->slot_of_path[i]] = &assets[i];

  // Script hashes: inline scripts of every page (distinct, sorted), and every script file.
  std::set<std::string> inline_hashes;
  std::vector<std::pair<std::string, std::string>> file_hashes;
  for (const Asset& a : assets) {
    if (ends_with(a.path, ".html"))
      for (const std::string& script : drawlark::html::inline_scripts(a.plain))
        inline_hashes.insert(drawlark::html::csp_hash(script));
    if (ends_with(a.path, ".js") || ends_with(a.path, ".mjs"))
      file_hashes.emplace_back(a.path, drawlark::html::csp_hash(a.plain));
  }

  const std::string blob_digest = hex(sha256(blob));
  const fs::path blob_path = fs::absolute(output / "assets_blob.bin");
  write_if_changed(blob_path, blob);

  std::ostringstream s;
  s << "// Generated by drawlark-asset-gen. Do not edit.\n"
    << "// blob " << blob_digest << "\n"
    << "\t.section .rodata.drawlark_assets,\"a\",@progbits\n"
    << "\t.globl drawlark_asset_blob\n"
    << "\t.type drawlark_asset_blob, @object\n"
    << "\t.balign 16\n"
    << "drawlark_asset_blob:\n"
    << "\t.incbin " << asm_string(blob_path.string()) << "\n"
    << "\t.size drawlark_asset_blob, . - drawlark_asset_blob\n"
    << "\t.section .note.GNU-stack,\"\",@progbits\n";
  write_if_changed(output / "assets_blob.S", s.str());

  std::ostringstream c;
  c << "// Generated by drawlark-asset-gen from the exported front end. Do not edit.\n"
    << "#include <cstdint>\n\n#include \"host/assets.h\"\n\n"
    << "extern \"C\" const std::uint8_t drawlark_asset_blob[" << blob.size() << "];\n\n"
    << "namespace drawlark::assets::detail {\nnamespace {\n\n"
    << "[[maybe_unused]] constexpr std::string_view kBlobDigest = \"" << blob_digest << "\";\n\n";
  const bool empty = assets.empty();
  if (!empty) {
    c << "constinit const Entry kEntries[] = {\n";
    for (const Asset* a : by_slot)
      c << "    {" << literal(a->path) << ", {drawlark_asset_blob + " << a->offset << ", " << a->size << "}},\n";
    c << "};\n\nconstexpr std::uint32_t kPlainSizes[] = {\n";
    for (const Asset* a : by_slot) c << "    " << a->plain.size() << ",\n";
    c << "};\n\nconstexpr Displacement kPairs[] = {\n";
    for (const auto& p : index->pairs) c << "    {" << p.d1 << "u, " << p.d2 << "u},\n";
    c << "};\n\n";
  }
  if (!inline_hashes.empty()) {
    c << "constexpr std::string_view kInlineScriptHashes[] = {\n";
    for (const auto& h : inline_hashes) c << "    " << literal(h) << ",\n";
    c << "};\n\n";
  }
  if (!file_hashes.empty()) {
    c << "constexpr ScriptHash kScriptFileHashes[] = {\n";
    for (const auto& [path, h] : file_hashes) c << "    {" << literal(path) << ", " << literal(h) << "},\n";
    c << "};\n\n";
  }
  c << "}  // namespace\n\n"
    << "constinit const Table table{\n"
    << "    .hash_key = " << index->key << "ull,\n"
    << "    .pairs = " << (empty ? "{}" : "kPairs") << ",\n"
    << "    .entries = " << (empty ? "{}" : "kEntries") << ",\n"
    << "    .plain_sizes = " << (empty ? "{}" : "kPlainSizes") << ",\n"
    << "    .inline_script_hashes = " << (inline_hashes.empty() ? "{}" : "kInlineScriptHashes") << ",\n"
    << "    .script_file_hashes = " << (file_hashes.empty() ? "{}" : "kScriptFileHashes") << ",\n"
    << "};\n\n}  // namespace drawlark::assets::detail\n";
  write_if_changed(output / "assets_table.cpp", c.str());
  write_if_changed(output / "asset-source.txt", fs::absolute(input).lexically_normal().string() + "\n");

  std::size_t plain_total = 0;
  for (const Asset& a : assets) plain_total += a.plain.size();
  std::cout << "drawlark-asset-gen: " << assets.size() << " files, " << body_offsets.size() << " distinct bodies, "
            << plain_total << " -> " << blob.size() << " bytes (" << compressed_now << " compressed now), "
            << inline_hashes.size() << " inline script hashes\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path input, output;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--input")
      input = argv[i + 1];
    else if (flag == "--output")
      output = argv[i + 1];
  }
  if (input.empty() || output.empty()) {
    std::cerr << "usage: drawlark-asset-gen --input <export folder> --output <generated folder>\n";
    return 2;
  }
  try {
    fs::create_directories(output);
    return run(input, output);
  } catch (const std::exception& e) {
    std::cerr << "drawlark-asset-gen: " << e.what() << "\n";
    return 1;
  }
}
