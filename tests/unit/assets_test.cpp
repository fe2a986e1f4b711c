// The embedded front end: the table compiled into this binary, checked against the export folder it was
// built from, plus the generator's hash, index and script scanner on inputs of their own.
#include "host/assets.h"
#include "support/build_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../../tools/asset-gen/html_scripts.h"
#include "../../tools/asset-gen/perfect_hash.h"

namespace fs = std::filesystem;
namespace assets = drawlark::assets;

namespace {

// A missing or unreadable file comes back as an empty string, since nothing is streamed from a
// closed buffer; export_folder depends on that to fall back.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The folder the table was packed from: the generator records it next to the generated sources
// (a test build may point DRAWLARK_WEB_OUT at a fixture); otherwise the front end's own export.
fs::path export_folder() {
  // The record sits in a "generated" folder next to the test program.
  const fs::path record = fs::path(drawlark::build_paths::program()).parent_path() / "generated" / "asset-source.txt";
  std::string text = slurp(record);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Trailing CR and LF were stripped above, so a record written with a line break still names the
  // folder exactly.
  if (!text.empty()) return text;
  return drawlark::build_paths::source_dir() / "web" / "out";
}

std::map<std::string, fs::path> files_on_disk() {
  std::map<std::string, fs::path> files;
  const fs::path root = export_folder();
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) files["/" + e.path().lexically_relative(root).generic_string()] = e.path();
  return files;
}

// Only ASCII letters flip, so "/Index.html" becomes "/iNDEX.HTML" and other bytes stay as they
// are.
std::string swap_case(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The table built into the program.

TEST(AssetsTable, HoldsEveryExportedFileWithItsExactBytes) {
  const auto disk = files_on_disk();
  ASSERT_FALSE(disk.empty()) << export_folder();
  // Equal counts plus every disk path being readable mean the table holds exactly the exported
  // paths, no more.
  ASSERT_EQ(assets::entries().size(), disk.size());
  for (const auto& [path, file] : disk) {
    SCOPED_TRACE(path);
    const auto plain = assets::read(path);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain, slurp(file));
  }
}

TEST(AssetsTable, LookupFindsEveryEntryAndNoCaseVariant) {
  for (const assets::Entry& e : assets::entries()) {
    SCOPED_TRACE(std::string(e.path));
    // lookup must return a view of the entry's own body, with the same data pointer and size, not
    // a copy.
    const auto body = assets::lookup(e.path);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(body->data(), e.body.data());
    EXPECT_EQ(body->size(), e.body.size());
    const std::string other = swap_case(std::string(e.path));
    // A path without letters is unchanged by the swap and is skipped, since it would be found.
    if (other != e.path) {
      EXPECT_FALSE(assets::lookup(other).has_value()) << other;
    }
  }
}

TEST(AssetsTable, LookupIsExactOnTheWholePath) {
  const char* missing[] = {
      "",        "/", "index.html", "/index.html/", "/index.htm", "/index.html ", "//index.html", "/index.html?x=1",
      "/nowhere"};
  for (const char* path : missing) EXPECT_FALSE(assets::lookup(path).has_value()) << '"' << path << '"';
  EXPECT_FALSE(assets::read("/nowhere").has_value());
}

TEST(AssetsTable, IdenticalFilesShareOneBody) {
  std::map<std::string, const assets::Entry*> first_with_bytes;
  int shared = 0;
  for (const assets::Entry& e : assets::entries()) {
    const std::string plain = *assets::read(e.path);
    // The first entry with given plain bytes is recorded; every later entry with the same bytes
    // must point at that same body storage.
    auto [it, fresh] = first_with_bytes.try_emplace(plain, &e);
    if (fresh) continue;
    ++shared;
    EXPECT_EQ(e.body.data(), it->second->body.data()) << e.path << " and " << it->second->path;
  }
  // The export always carries copies (404.html and _not-found.html, the icons).
  EXPECT_GT(shared, 0);
}

TEST(AssetsTable, ReadsTheFilesTheShellNames) {
  const char* paths[] = {"/index.html",
                         "/login.html",
                         "/projects.html",
                         "/projects/image-creation.html",
                         "/projects/workspace.html",
                         "/icon.svg",
                         "/favicon.ico",
                         "/404.html",
                         "/_not-found.html"};
  for (const char* path : paths) EXPECT_TRUE(assets::read(path).has_value()) << path;
}

// ---------------------------------------------------------------------------------------------
// Page requests.

TEST(AssetsPages, ResolveRequestPaths) {
  struct Case {
    const char* request;
    const char* served;
    const char* type;
  };
  // resolve_page drops the scheme and host, query and fragment, decodes percent escapes, ignores a
  // trailing slash and adds ".html" to a page name. Matching is case-sensitive, so "/LOGIN" and
  // every unknown path fall back to "/index.html".
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/?key=3f9a", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/login", "/login.html", "text/html"},
      {"/login/", "/login.html", "text/html"},
      {"/login.html", "/login.html", "text/html"},
      {"/login?next=/projects", "/login.html", "text/html"},
      {"/login#top", "/login.html", "text/html"},
      {"/%6Cogin", "/login.html", "text/html"},
      {"/projects/image-creation?id=abc", "/projects/image-creation.html", "text/html"},
      {"/projects/workspace?id=42#panel", "/projects/workspace.html", "text/html"},
      {"/projects/workspace/", "/projects/workspace.html", "text/html"},
      {"/projects.txt", "/index.html", "text/html"},  // no route payload files in this export
      {"/icon.svg", "/icon.svg", "image/svg+xml"},
      {"/favicon.ico", "/favicon.ico", "image/vnd.microsoft.icon"},
      {"/nowhere", "/index.html", "text/html"},
      {"/projects/nowhere?id=1", "/index.html", "text/html"},
      {"/LOGIN", "/index.html", "text/html"},
      {"http://drawlark.localhost/login/?x=1", "/login.html", "text/html"},
      {"//", "/index.html", "text/html"},
  };
  const auto disk = files_on_disk();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const assets::Page page = assets::resolve_page(c.request);
    EXPECT_EQ(page.path, c.served);
    EXPECT_EQ(page.content_type, c.type);
    // A served path absent from disk is reported and skipped, so disk.at never throws.
    if (!disk.contains(c.served)) {
      ADD_FAILURE() << c.served << " is not in the export";
      continue;
    }
    EXPECT_EQ(page.body, slurp(disk.at(c.served)));
  }
}

TEST(AssetsPages, ServesScriptsAndStylesWithTheirTypes) {
  int scripts = 0, styles = 0;
  for (const assets::Entry& e : assets::entries()) {
    const std::string path(e.path);
    if (path.ends_with(".js")) {
      EXPECT_EQ(assets::resolve_page(path).content_type, "text/javascript") << path;
      ++scripts;
    } else if (path.ends_with(".css")) {
      EXPECT_EQ(assets::resolve_page(path).content_type, "text/css") << path;
      ++styles;
    }
  }
  // Both counts must be positive, so the loop cannot pass by finding no scripts or styles at all.
  EXPECT_GT(scripts, 0);
  EXPECT_GT(styles, 0);
}

TEST(AssetsPages, ContentTypeBySignatureThenExtension) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded zero bytes that a plain literal would cut short.
  const std::string png = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;
  const std::string webp = "RIFF\x10\0\0\0WEBPVP8L"s;
  const std::string jpeg = "\xFF\xD8\xFF\xE0\0\x10JFIF"s;
  const std::string gif = "GIF89a\x08\0\x08\0"s;
  const std::string ico = "\0\0\x01\0\x01\0\x10\x10"s;
  struct Case {
    const char* path;
    std::string body;
    const char* type;
  };
  // Detection order shown by the cases: a byte signature decides first, except that ".svg" always
  // stays SVG. Without one, the extension decides, case-insensitively ("/ASSETS/APP.CSS"). An
  // extension outside the list gives text/html, so ".png" counts only through its signature, while
  // ".ico" also counts by name. A path with no extension in its last segment gives bytes; the dot
  // in "/v1.2/" does not count.
  const Case cases[] = {
      // Signatures win over the extension, except for ".svg".
      {"/landing-bg.png", png, "image/png"},
      {"/picture.bin", png, "image/png"},
      {"/stage-spotlight/head.webp", webp, "image/webp"},
      {"/photo.jpg", jpeg, "image/jpeg"},
      {"/spinner.gif", gif, "image/gif"},
      {"/favicon.ico", ico, "image/vnd.microsoft.icon"},
      {"/favicon-3f2a.ico", "not an icon", "image/vnd.microsoft.icon"},
      {"/favicon", ico, "image/vnd.microsoft.icon"},
      {"/icon.svg", png, "image/svg+xml"},
      {"/icon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "image/svg+xml"},
      {"/data.txt", png, "image/png"},
      // Text and unknown bytes: the extension.
      {"/projects.txt", "{\"a\":1}", "text/plain"},
      {"/index.html", "<!DOCTYPE html>", "text/html"},
      {"/assets/app.css", "body{}", "text/css"},
      {"/assets/index.js", "export {}", "text/javascript"},
      {"/assets/worker.mjs", "export {}", "text/javascript"},
      {"/manifest.json", "{}", "application/json"},
      {"/meta.jsonld", "{}", "application/ld+json"},
      {"/table.csv", "a,b", "text/csv"},
      {"/doc.rtf", "{\\rtf1}", "application/rtf"},
      {"/clip.mp4",
       "\0\0\0\x18"
       "ftypmp42"s,
       "video/mp4"},
      {"/blob.bin", "\x01\x02", "application/octet-stream"},
      {"/ASSETS/APP.CSS", "body{}", "text/css"},
      // No signature and an extension outside the list: HTML. No extension at all: bytes.
      {"/broken.png", "not a png", "text/html"},
      {"/font.woff2", "wOF2", "text/html"},
      {"/LICENSE", "MIT", "application/octet-stream"},
      {"/v1.2/LICENSE", "MIT", "application/octet-stream"},
      {"/empty.png", "", "text/html"},
  };
  for (const Case& c : cases) EXPECT_EQ(assets::content_type_for(c.path, c.body), c.type) << c.path;
}

// ---------------------------------------------------------------------------------------------
// Script hashes.

TEST(AssetsScripts, InlineHashesAreThoseOfThePagesInlineScripts) {
  std::set<std::string> expected;
  // Every inline script of every exported HTML page is hashed into a set, so a script repeated
  // across pages counts once.
  for (const auto& [path, file] : files_on_disk())
    if (path.ends_with(".html"))
      for (const std::string& s : drawlark::html::inline_scripts(slurp(file)))
        expected.insert(drawlark::html::csp_hash(s));
  std::set<std::string> actual;
  for (std::string_view h : assets::inline_script_hashes()) {
    // 53 characters is the quoted CSP form: "'sha256-" (8) plus 44 base64 characters for 32 bytes
    // plus the closing quote (1).
    EXPECT_EQ(h.size(), 53u) << h;
    actual.emplace(h);
  }
  // A set smaller than the list means the table holds a hash twice.
  EXPECT_EQ(actual.size(), assets::inline_script_hashes().size()) << "duplicates";
  EXPECT_EQ(actual, expected);
}

TEST(AssetsScripts, FileHashesCoverEveryScriptInPathOrder) {
  std::vector<std::string> script_paths;
  for (const assets::Entry& e : assets::entries())
    if (e.path.ends_with(".js") || e.path.ends_with(".mjs")) script_paths.emplace_back(e.path);
  // The table lists script hashes sorted by path, covering both .js and .mjs files, and each is
  // checked against a hash recomputed from the stored bytes.
  std::sort(script_paths.begin(), script_paths.end());
  const auto hashes = assets::script_file_hashes();
  ASSERT_EQ(hashes.size(), script_paths.size());
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    EXPECT_EQ(hashes[i].path, script_paths[i]);
    EXPECT_EQ(hashes[i].hash.size(), 53u);
    EXPECT_EQ(hashes[i].hash, drawlark::html::csp_hash(*assets::read(hashes[i].path)));
  }
}

TEST(AssetsScripts, CspHashMatchesThePublishedExample) {
  // Pins the quoted output form, with quotes and the sha256 prefix, on a fixed input.
  EXPECT_EQ(drawlark::html::csp_hash("alert('Hello, world.');"),
            "'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng='");
}

TEST(AssetsScripts, InlineScriptScanner) {
  struct Case {
    const char* html;
    std::vector<std::string> scripts;
  };
  // Cases: scripts with src and JSON types are skipped; module, text/javascript and importmap are
  // kept. Tags match case-insensitively, and HTML comments are passed over. A ">" inside a quoted
  // attribute does not end the tag. CRLF and a lone CR both become LF. Empty bodies are dropped,
  // "<scripts>" is no script tag, and an unclosed script runs to the end of the input.
  const Case cases[] = {
      {"<script>a()</script>", {"a()"}},
      {"<p>x</p><script>a()</script><script>b()</script>", {"a()", "b()"}},
      {"<script src=\"/assets/x.js\"></script>", {}},
      {"<script async type=\"module\" src=/x.js></script>", {}},
      {"<script type=\"module\">import \"/x.js\"</script>", {"import \"/x.js\""}},
      {"<script type=\"text/javascript\">c()</script>", {"c()"}},
      {"<script type=\"importmap\">{\"imports\":{}}</script>", {"{\"imports\":{}}"}},
      {"<script type=\"application/json\">{\"a\":1}</script>", {}},
      {"<script type=\"application/ld+json\">{}</script>", {}},
      {"<SCRIPT>d()</SCRIPT >", {"d()"}},
      {"<!-- <script>hidden()</script> --><script>e()</script>", {"e()"}},
      {"<script data-x=\"a>b\">f()</script>", {"f()"}},
      {"<script>if (a < b && c > d) g()</script>", {"if (a < b && c > d) g()"}},
      {"<script>\r\nh()\r</script>", {"\nh()\n"}},
      {"<script></script>", {}},
      {"<scripts>i()</scripts>", {}},
      {"<script>self.__route.push([1,\"x\"])</script><div>after</div>", {"self.__route.push([1,\"x\"])"}},
      {"<script>unterminated()", {"unterminated()"}},
  };
  for (const Case& c : cases) EXPECT_EQ(drawlark::html::inline_scripts(c.html), c.scripts) << c.html;
}

// ---------------------------------------------------------------------------------------------
// The generator's hash and index.

TEST(AssetsIndex, SipHashMatchesReferenceVectors) {
  // Key 00 01 .. 0f, message 00 01 .. n-1. SipHash-2-4: the reference implementation's first 128-bit
  // vector. SipHash-1-3: from an independent Python implementation that reproduces both published
  // SipHash-2-4 values and CPython's own 64-bit SipHash-1-3 string hash.
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  std::string message;
  // Bytes 0 to 63; each vector hashes the prefix of the length it gives.
  for (int i = 0; i < 64; ++i) message += static_cast<char>(i);

  // The empty message under SipHash-2-4 with the same key.
  const auto ref = drawlark::phf::siphash128<2, 4>(k0, k1, "");
  EXPECT_EQ(ref.lo, 0xe6a825ba047f81a3ULL);  // bytes a3 81 7f 04 ba 25 a8 e6
  EXPECT_EQ(ref.hi, 0x930255c71472f66dULL);  // bytes 6d f6 72 14 c7 55 02 93

  struct Vector {
    std::size_t length;
    std::uint64_t lo, hi;
  };
  const Vector vectors[] = {
      {0, 0xbea58827b2bc7ee7ULL, 0x013030dd6adb62fdULL},  {1, 0xa8edd36004376ffcULL, 0x63f02f2bcc73055eULL},
      {7, 0xc3e0aaf223b98410ULL, 0x77ab4808c82e2fa6ULL},  {8, 0xb4dae3d5e1fe12aaULL, 0x99c7f935ab164f72ULL},
      {9, 0x9439f32c04b8dd81ULL, 0x427c1394000e72f4ULL},  {15, 0x6c52bdb205557ec1ULL, 0x09017e1eeccd2129ULL},
      {16, 0xeb8e511557d9a8d0ULL, 0x93179e3df8b013b5ULL}, {63, 0x6f42fe4ee300584cULL, 0xad6052a70a6b9f07ULL},
  };
  for (const Vector& v : vectors) {
    const auto h = drawlark::phf::siphash128<1, 3>(k0, k1, std::string_view(message).substr(0, v.length));
    EXPECT_EQ(h.lo, v.lo) << v.length;
    EXPECT_EQ(h.hi, v.hi) << v.length;
  }
}

TEST(AssetsIndex, PathHashSplitsTheKeyedDigest) {
  // Keyed (0, hash key); g and f1 from the first half, f2 from the second.
  struct Vector {
    const char* path;
    std::uint64_t key, lo, hi;
  };
  const Vector vectors[] = {
      {"/index.html", 0x0123456789abcdefULL, 0x1f0beca239ce646fULL, 0x50d1a7d8ddc964b6ULL},
      {"/projects/workspace.html", 0x0123456789abcdefULL, 0xc8497ebcfd398d79ULL, 0x8fcff64771cf3ddcULL},
      {"/", 0, 0x08f41e5592932bc5ULL, 0xf40aac7483806853ULL},
      {"/\xe7\xb4\xa0\xe6\x9d\x90.png", 0xfedcba9876543210ULL, 0xb271ce681befc994ULL, 0x7644cb2245a58128ULL},
  };
  for (const Vector& v : vectors) {
    const auto h = drawlark::phf::hash_path(v.key, v.path);
    // g is the high 32 bits of the first half and f1 its low 32 bits; f2 is the low 32 bits of the
    // second half.
    EXPECT_EQ(h.g, static_cast<std::uint32_t>(v.lo >> 32)) << v.path;
    EXPECT_EQ(h.f1, static_cast<std::uint32_t>(v.lo)) << v.path;
    EXPECT_EQ(h.f2, static_cast<std::uint32_t>(v.hi)) << v.path;
  }
}

TEST(AssetsIndex, SlotArithmeticWrapsAt32Bits) {
  const drawlark::phf::PathHash h{0, 0xffffffffu, 0x80000000u};
  // 3 + 0xffffffff * 2 + 0x80000000 = 0x1_8000_0001 -> 0x80000001 modulo 2^32.
  EXPECT_EQ(drawlark::phf::slot_of(h, {2, 3}, 1000), 0x80000001u % 1000);
  // With the pair {0, 0} the sum is f2 alone: 0x80000000 % 7.
  EXPECT_EQ(drawlark::phf::slot_of(h, {0, 0}, 7), 0x80000000u % 7);
}

TEST(AssetsIndex, BuildGivesEveryPathItsOwnSlot) {
  // Sizes 1, 5 and 6 fall on either side of a multiple of five; 200 and 1000 test larger tables.
  for (std::size_t n : {1u, 2u, 5u, 6u, 31u, 200u, 1000u}) {
    SCOPED_TRACE(n);
    std::vector<std::string> owned;
    // The xorshift steps start from a seed tied to n, so every run builds the same paths.
    std::uint64_t x = n * 0x9e3779b97f4a7c15ULL;
    for (std::size_t i = 0; i < n; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      owned.push_back("/assets/chunk-" + std::to_string(i) + "-" + std::to_string(x % 100000) + ".js");
    }
    // Near-duplicates that differ only in one letter's case.
    if (n > 1) owned[1] = swap_case(owned[0]);
    const std::vector<std::string_view> paths(owned.begin(), owned.end());
    const auto index = drawlark::phf::build(paths);
    ASSERT_TRUE(index.has_value());
    // One pair of displacements per five paths, rounded up: n = 6 gives 2 pairs, n = 1 gives 1.
    EXPECT_EQ(index->pairs.size(), (n + 4) / 5);
    std::vector<bool> used(n, false);
    for (std::size_t i = 0; i < n; ++i) {
      // slot_for recomputes each slot from the key and pairs alone and must agree with what build
      // recorded; the used flags require every slot below n to be taken exactly once.
      const std::size_t slot =
          drawlark::phf::slot_for(index->key, index->pairs.data(), index->pairs.size(), n, paths[i]);
      EXPECT_EQ(slot, index->slot_of_path[i]);
      ASSERT_LT(slot, n);
      EXPECT_FALSE(used[slot]) << paths[i];
      used[slot] = true;
    }
  }
}

TEST(AssetsIndex, BuildIsReproducible) {
  const std::vector<std::string_view> paths = {
      "/index.html",   "/login.html",    "/icon.svg", "/favicon.svg", "/projects/workspace.html",
      "/projects.txt", "/landing-bg.png"};
  const auto a = drawlark::phf::build(paths);
  const auto b = drawlark::phf::build(paths);
  ASSERT_TRUE(a && b);
  // Two builds over the same list must pick the same key and the same slots.
  EXPECT_EQ(a->key, b->key);
  EXPECT_EQ(a->slot_of_path, b->slot_of_path);
}
