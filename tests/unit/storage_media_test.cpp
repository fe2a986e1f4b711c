// Storage keys, stored files and the media scheme's answers.
#include <gtest/gtest.h>

#include <fstream>

#include "app/core.h"
#include "commands/registry.h"
#include "host/media.h"
#include "services/runtime/storage.h"
#include "support/core_fixture.h"

namespace drawlark {
namespace {

namespace fs = std::filesystem;

// Reads the file as raw bytes into a string. A missing file leaves the stream failed and the
// result empty.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Missing parent folders are made first. The temporary ofstream is closed at the end of the
// statement, so the bytes are on disk when the next line runs.
void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A storage key is exactly 32 lowercase hex digits, one dot and a lowercase png, jpeg, jpg, svg,
// mp4 or webp. The cases reject uppercase, 31 or 33 digits, a path prefix, a trailing newline, a
// double extension and a bare dot.
TEST(StorageKey, Pattern) {
  const std::string hex = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string text;
    bool key;
  };
  const Case cases[] = {
      {hex + ".png", true},
      {hex + ".jpeg", true},
      {hex + ".svg", true},
      {hex + ".mp4", true},
      {hex + ".webp", true},
      {hex + ".jpg", true},
      {"0123456789ABCDEF0123456789abcdef.png", false},
      {hex + ".gif", false},
      {hex + ".jpe", false},
      {hex + ".PNG", false},
      {hex.substr(1) + ".png", false},
      {hex + "0.png", false},
      {"../" + hex + ".png", false},
      {hex + ".png\n", false},
      {hex + ".", false},
      {"", false},
      {hex + ".png.png", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_storage_key(c.text), c.key) << "'" << c.text << "'";
}

TEST(StorageFile, WriteNormalisesTheExtensionAndRecreatesTheFolder) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / "storage";
  // The bytes include 0 and 255 to show the write is binary. The expected string is built with an
  // explicit length of 5 because the embedded zero would otherwise end it.
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 0, 255};
  struct Case {
    const char* ext;
    const char* suffix;
    bool key;
  };
  // The extension is lowercased and stripped of leading dots before one dot is added: ".WebP"
  // gives ".webp" and "..jpg" gives ".jpg". An empty or dots-only extension still writes the file,
  // but under a name ending in a bare "." that is_storage_key refuses.
  const Case cases[] = {
      {".WebP", ".webp", true}, {"..jpg", ".jpg", true}, {"png", ".png", true}, {"", ".", false}, {"...", ".", false}};
  for (const auto& c : cases) {
    auto key = write_storage_file(folder, bytes, c.ext);
    ASSERT_TRUE(key) << c.ext;
    EXPECT_TRUE(key->ends_with(c.suffix)) << *key;
    // The key is 32 hex digits plus the suffix, e.g. 32 + 5 = 37 characters for ".webp".
    EXPECT_EQ(key->size(), 32 + std::string(c.suffix).size()) << *key;
    EXPECT_EQ(is_storage_key(*key), c.key) << *key;
    EXPECT_EQ(read_file(folder / *key), std::string("\x01\x02\x03\x00\xff", 5));
  }
  // The folder was deleted since the workspace opened: writing recreates it.
  fs::remove_all(folder);
  auto key = write_storage_file(folder, bytes, "png");
  ASSERT_TRUE(key);
  EXPECT_TRUE(fs::exists(folder / *key));
  // Nothing but the stored files is left behind.
  std::size_t count = 0;
  // One write into the freshly recreated folder must leave exactly one regular file, so no
  // temporary file stays beside the stored one.
  for (auto& e : fs::directory_iterator(folder)) count += e.is_regular_file();
  EXPECT_EQ(count, 1u);
  remove_storage_file(folder, *key);
  EXPECT_FALSE(fs::exists(folder / *key));
  remove_storage_file(folder, *key);  // a missing file is no error
  // Removing from a folder that does not exist returns quietly as well.
  remove_storage_file(dir.path() / "no-such-folder", *key);

  // Only a stored key names a file to remove, and only a regular file goes.
  write_file(dir.path() / "outside.png", "keep");
  // Neither a path climbing out of the folder nor an empty string is a storage key, so nothing is
  // removed and outside.png survives.
  remove_storage_file(folder, "../outside.png");
  remove_storage_file(folder, "");
  EXPECT_TRUE(fs::exists(dir.path() / "outside.png"));
  // A directory named like a valid key stays, because removal only deletes a regular file.
  const std::string folder_key = "00000000000000000000000000000000.png";
  fs::create_directories(folder / folder_key);
  remove_storage_file(folder, folder_key);
  EXPECT_TRUE(fs::is_directory(folder / folder_key));
}

TEST(StorageFile, WriteFailureIsReported) {
  testing::TempDir dir;
  // A regular file sits where a parent folder must be made, so creating the storage folder fails.
  // write_storage_file reports this with an empty result instead of throwing.
  write_file(dir.path() / "blocker", "a file where the folder should be");
  auto key = write_storage_file(dir.path() / "blocker" / "storage", std::vector<std::uint8_t>{1}, "png");
  EXPECT_FALSE(key);
}

// parse_range turns a Range value and the file size into an inclusive first-last pair inside the
// file, or nullopt.
TEST(MediaRange, Parse) {
  struct Case {
    const char* value;
    std::uint64_t size;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
  };
  using R = std::pair<std::uint64_t, std::uint64_t>;
  // Worked examples: "bytes=0-" on 300 bytes gives 0-299, "bytes=10-5000" clips the end to 299,
  // "bytes=-100" gives the last 100 bytes (200-299) and "-500" gives the whole file. Signs are
  // allowed. A start at or past the size, a reversed or multiple range, another unit, a blank
  // after "=", "-0", an empty file or a start too large for 64 bits all give nullopt.
  const Case cases[] = {
      {"bytes=0-99", 1000, R{0, 99}},     {"bytes=0-", 300, R{0, 299}},
      {"bytes=+5-+9", 300, R{5, 9}},      {"bytes=10-5000", 300, R{10, 299}},
      {"bytes=-500", 300, R{0, 299}},     {"bytes=-100", 300, R{200, 299}},
      {"bytes=-0", 300, std::nullopt},    {"bytes=400-", 300, std::nullopt},
      {"bytes=20-10", 300, std::nullopt}, {"bytes=0-1,5-9", 300, std::nullopt},
      {"items=0-1", 300, std::nullopt},   {"bytes=0", 300, std::nullopt},
      {"bytes= 0-1", 300, std::nullopt},  {"bytes=-5-", 300, std::nullopt},
      {"bytes=0-", 0, std::nullopt},      {"bytes=18446744073709551616-", 300, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_range(c.value, c.size), c.range) << c.value;
}

// Each test gets a fresh Core over its own temporary folder and one session whose storage and clip
// folders lie inside it. Request paths begin with that session's id.
class MediaScheme : public ::testing::Test {
 protected:
  void SetUp() override {
    WorkspaceSession s;
    s.storage_dir = dir_.path() / "storage";
    s.video_replacement_dir = dir_.path() / "video-replacement";
    s.user_id = Uuid::random_v4();
    session_ = *core_.state().create_session(*core_.state().current_generation(), s);
    storage_ = s.storage_dir;
    clips_ = s.video_replacement_dir;
  }
  MediaResponse get(const std::string& path, std::optional<std::string> range = std::nullopt) {
    return serve_media(core_, MediaRequest{path, std::move(range)});
  }
  static std::optional<std::string> header(const MediaResponse& r, const std::string& name) {
    for (const auto& [k, v] : r.headers)
      if (k == name) return v;
    return std::nullopt;
  }

  // dir_ is declared before core_, so the temporary folder exists when core_ is built from its
  // path.
  testing::TempDir dir_;
  Core core_{dir_.path(), command_table()};
  std::string session_;
  fs::path storage_, clips_;
};

TEST_F(MediaScheme, StoredFilesAreServedWholeWithTheirType) {
  const std::string png_key = "0123456789abcdef0123456789abcdef.png";
  const std::string mp4_key = "fedcba9876543210fedcba9876543210.mp4";
  write_file(storage_ / png_key, "PNGDATA");
  write_file(storage_ / mp4_key, std::string(500, 'v'));

  auto png = get("/" + session_ + "_" + png_key);
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.read_body(), "PNGDATA");
  // Headers are compared as an ordered list, so their order is part of what is checked.
  const std::vector<std::pair<std::string, std::string>> expected = {{"Content-Type", "image/png"},
                                                                     {"Content-Length", "7"},
                                                                     {"Cache-Control", "no-store"},
                                                                     {"Access-Control-Allow-Origin", "*"}};
  EXPECT_EQ(png.headers, expected);

  // A stored video ignores the range and comes whole, without range headers.
  auto mp4 = get("/" + session_ + "_" + mp4_key, "bytes=0-99");
  EXPECT_EQ(mp4.status, 200);
  EXPECT_EQ(mp4.read_body().size(), 500u);
  EXPECT_FALSE(header(mp4, "Content-Range"));
  EXPECT_FALSE(header(mp4, "Accept-Ranges"));

  // The session id in another standard form finds the same session.
  std::string upper = session_;
  // An uppercased id wrapped in braces still finds the session, so ids are read as UUIDs rather
  // than matched as text.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(get("/{" + upper + "}_" + png_key).status, 200);

  // Once the session is gone, the same URL answers 404 with only the caching and cross-origin
  // headers.
  ASSERT_TRUE(core_.state().remove_session(session_));
  auto closed = get("/" + session_ + "_" + png_key);
  EXPECT_EQ(closed.status, 404);
  EXPECT_EQ(closed.read_body(), "not found");
  const std::vector<std::pair<std::string, std::string>> not_found = {{"Cache-Control", "no-store"},
                                                                      {"Access-Control-Allow-Origin", "*"}};
  EXPECT_EQ(closed.headers, not_found);
}

TEST_F(MediaScheme, ClipFilesHonourRangesOfAtMostTwoMebibytes) {
  const std::string clip = "3f2a9c1e-5b7d-4e8f-a1b2-c3d4e5f60718";
  const std::string big(10 * 1024 * 1024, 'x');
  write_file(clips_ / clip / "result.mp4", big);
  write_file(clips_ / clip / "source.mp4", std::string(300, 's'));
  write_file(clips_ / clip / "cover.jpg", "JPG");
  write_file(clips_ / clip / "other.mp4", "nope");
  const std::string person = "person-0b7e4a52-3f9d-4c61-a8b2-5d7e9f1c3a4b.jpg";
  write_file(clips_ / clip / person, "PERSON");

  // "bytes=0-" on the 10485760-byte clip would run to 10485759, but the answer is capped at 2 MiB.
  // It returns 2097152 bytes with status 206 and Content-Range 0-2097151 over the full size.
  auto open = get("/" + session_ + "_" + clip + "_result.mp4", "bytes=0-");
  EXPECT_EQ(open.status, 206);
  EXPECT_EQ(open.read_body(), big.substr(0, 2097152));
  EXPECT_EQ(header(open, "Content-Length"), "2097152");
  EXPECT_EQ(header(open, "Content-Range"), "bytes 0-2097151/10485760");
  EXPECT_EQ(header(open, "Accept-Ranges"), "bytes");
  EXPECT_EQ(header(open, "Access-Control-Expose-Headers"), "Content-Range, Accept-Ranges");

  auto middle = get("/" + session_ + "_" + clip + "_result.mp4", "bytes=5000000-5000009");
  EXPECT_EQ(middle.status, 206);
  EXPECT_EQ(middle.read_body(), big.substr(5000000, 10));

  // The 300-byte source is shorter than the suffix, so the range clamps to 0-299 but is still
  // answered with 206.
  auto suffix = get("/" + session_ + "_" + clip + "_source.mp4", "bytes=-500");
  EXPECT_EQ(suffix.status, 206);
  EXPECT_EQ(header(suffix, "Content-Range"), "bytes 0-299/300");

  auto whole = get("/" + session_ + "_" + clip + "_source.mp4");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(header(whole, "Accept-Ranges"), "bytes");
  EXPECT_FALSE(header(whole, "Content-Range"));

  // The query string is ignored. The cover image ignores the Range and comes whole, with status
  // 200 and its JPEG type.
  auto cover = get("/" + session_ + "_" + clip + "_cover.jpg?v=3", "bytes=0-1");
  EXPECT_EQ(cover.status, 200);
  EXPECT_EQ(cover.read_body(), "JPG");
  EXPECT_EQ(header(cover, "Content-Type"), "image/jpeg");

  std::string upper_clip = clip;
  for (auto& c : upper_clip) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(get("/" + session_ + "_" + upper_clip + "_" + person).status, 200);

  // A Range value with a character outside printable ASCII counts as absent.
  auto odd = get("/" + session_ + "_" + clip + "_source.mp4", "bytes=0-1\x01");
  EXPECT_EQ(odd.status, 200);
  EXPECT_EQ(odd.read_body().size(), 300u);

  // Each entry is path|range, where an empty range part means no Range value. Every entry must end
  // in 404 "not found", so even an unsatisfiable range on a real clip gives 404 rather than a
  // range error.
  const std::string refused[] = {
      "/" + session_ + "_" + clip + "_source.mp4|bytes=400-",
      "/" + session_ + "_" + clip + "_source.mp4|bytes=0-1,4-5",
      "/" + session_ + "_" + clip + "_source.mp4|items=0-1",
      "/" + session_ + "_" + clip + "_other.mp4|",
      "/" + session_ + "_" + clip + "_person-nouuid.jpg|",
      "/" + session_ + "_" + clip + "_../" + clip + "/cover.jpg|",
      "/" + session_ + "_" + clip + "/cover.jpg|",
      "/" + session_ + "|",
      "/" + session_ + "_" + "notauuid_cover.jpg|",
      "/" + Uuid::random_v4().str() + "_" + clip + "_cover.jpg|",
      "|",
      "nolead_" + clip + "_cover.jpg|",
  };
  for (const auto& r : refused) {
    auto bar = r.find('|');
    std::string path = r.substr(0, bar);
    std::string range = r.substr(bar + 1);
    auto resp = get(path, range.empty() ? std::nullopt : std::optional<std::string>(range));
    EXPECT_EQ(resp.status, 404) << r;
    EXPECT_EQ(resp.read_body(), "not found") << r;
  }
}

}  // namespace
}  // namespace drawlark
