// The comic exports on a real workspace: the proposed names, the images gathered from the shots,
// the archive read back byte by byte from its headers, and the three commands through the
// dispatcher, save_export_file with a host whose folder picker the test answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/sql.h"
#include "providers/export_zip.h"
#include "services/projects/comic_exports.h"
#include "services/runtime/host_handle.h"
#include "support/workspace_fixture.h"

namespace drawlark::testing {
namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode; a path that cannot be opened yields an empty string rather
// than an error, so later checks compare exact bytes either way.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates or truncates the file and writes exactly these bytes; binary mode keeps "\n" unchanged,
// which matters for the random payloads compared byte for byte.
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Deterministic payload: the same size and seed always give the same bytes, so a failing case can
// be reproduced; only the low 8 bits of each Mersenne Twister draw are kept.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

// Bare names of the entries in one folder, sorted so comparisons do not depend on directory order;
// a missing folder is absorbed by the error code and gives an empty list, which the "leaves
// nothing" checks rely on.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// CRC-32 as the ZIP format stores it (reflected polynomial 0xEDB88320, start value and final xor
// of all ones), computed independently so the archive's own checksum is checked against a second
// source.
std::uint32_t crc32_of(const std::string& bytes) {
  // The 256-entry table is built once, on the first call: for each byte value, eight
  // shift-and-conditional-xor steps give its remainder.
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  // Each byte picks a table entry by the low byte of the running value xored with it; for empty
  // input the loop never runs and the result is 0xFFFFFFFF ^ 0xFFFFFFFF = 0.
  for (unsigned char b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// One entry of a ZIP file as its central directory and its local header describe it.
struct ZipEntry {
  std::string name;
  std::uint16_t version_made_by = 0;
  // The local_ twins hold what the local header repeats, so expect_entry can require both copies
  // of a field to agree.
  std::uint16_t flags = 0, local_flags = 0;
  std::uint16_t method = 0, local_method = 0;
  std::uint16_t dos_time = 0, dos_date = 0, local_time = 0, local_date = 0;
  std::uint32_t crc = 0, local_crc = 0;
  // size is the uncompressed length and compressed the stored length; for the uncompressed entries
  // the tests expect, both equal the file length.
  std::uint32_t size = 0, compressed = 0, local_size = 0, local_compressed = 0;
  std::uint16_t extra_length = 0, local_extra_length = 0, comment_length = 0;
  std::uint32_t external_attributes = 0;
  // The raw bytes that follow the local header, exactly compressed bytes long.
  std::string data;
};

// Besides the entries, two offsets let a test prove that the entries' data and the central
// directory are contiguous.
struct ZipFile {
  std::vector<ZipEntry> entries;
  // Taken from the end record, although parse_zip already assumes an empty comment when it looks
  // for that record 22 bytes before the end.
  std::uint16_t comment_length = 0;
  std::size_t local_end = 0;     // where the last entry's data ends
  std::size_t directory_at = 0;  // where the central directory starts
};

// Little-endian, as ZIP stores its integers; s.at throws std::out_of_range past the end, so a
// truncated archive fails the test instead of reading past the bytes.
std::uint16_t u16(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>(std::uint8_t(s.at(at)) | (std::uint8_t(s.at(at + 1)) << 8));
}
// Two 16-bit halves, low half first: the bytes 50 4b 05 06 read as 0x06054b50.
std::uint32_t u32(const std::string& s, std::size_t at) { return u16(s, at) | (std::uint32_t(u16(s, at + 2)) << 16); }

// Reads the archive from its end record; every field is taken from the bytes, nothing from a library.
ZipFile parse_zip(const std::string& bytes) {
  ZipFile zip;
  // 22 bytes is the fixed size of an end-of-central-directory record with an empty comment, the
  // smallest possible archive.
  if (bytes.size() < 22) throw std::runtime_error("too short for an archive");
  const std::size_t end = bytes.size() - 22;  // no archive comment: the end record closes the file
  if (u32(bytes, end) != 0x06054b50u) throw std::runtime_error("no end record at the end");
  // End record offsets: 10 holds the total entry count, 12 the directory size, 16 the directory
  // offset, 20 the comment length.
  const std::uint16_t count = u16(bytes, end + 10);
  const std::uint32_t directory_size = u32(bytes, end + 12);
  zip.directory_at = u32(bytes, end + 16);
  zip.comment_length = u16(bytes, end + 20);
  // The directory must end exactly where the end record begins; a directory at 1000 holding one
  // entry named "01.png" (46 + 6 = 52 bytes) requires the end record at 1052.
  if (zip.directory_at + directory_size != end) throw std::runtime_error("directory does not reach the end record");
  std::size_t at = zip.directory_at;
  // Walks the central directory in order, so each entry's position in entries is its directory
  // position, which the tests compare with shot order.
  for (std::uint16_t i = 0; i < count; ++i) {
    if (u32(bytes, at) != 0x02014b50u) throw std::runtime_error("bad central header");
    ZipEntry e;
    e.version_made_by = u16(bytes, at + 4);
    e.flags = u16(bytes, at + 8);
    e.method = u16(bytes, at + 10);
    e.dos_time = u16(bytes, at + 12);
    e.dos_date = u16(bytes, at + 14);
    e.crc = u32(bytes, at + 16);
    e.compressed = u32(bytes, at + 20);
    e.size = u32(bytes, at + 24);
    const std::uint16_t name_length = u16(bytes, at + 28);
    e.extra_length = u16(bytes, at + 30);
    e.comment_length = u16(bytes, at + 32);
    // Offset 38 holds the external attributes, whose high 16 bits carry a Unix mode; offset 42 is
    // where the entry's local header starts.
    e.external_attributes = u32(bytes, at + 38);
    const std::uint32_t local = u32(bytes, at + 42);
    e.name = bytes.substr(at + 46, name_length);
    // Skips the 46-byte fixed header and all three variable parts, so a nonzero extra or comment
    // length still lands on the next header.
    at += 46 + name_length + e.extra_length + e.comment_length;

    // Follows the offset to the local header and reads its own copies of the fields from the 30
    // fixed bytes before its name.
    if (u32(bytes, local) != 0x04034b50u) throw std::runtime_error("bad local header");
    e.local_flags = u16(bytes, local + 6);
    e.local_method = u16(bytes, local + 8);
    e.local_time = u16(bytes, local + 10);
    e.local_date = u16(bytes, local + 12);
    e.local_crc = u32(bytes, local + 14);
    e.local_compressed = u32(bytes, local + 18);
    e.local_size = u32(bytes, local + 22);
    const std::uint16_t local_name_length = u16(bytes, local + 26);
    e.local_extra_length = u16(bytes, local + 28);
    // The names in both headers must match byte for byte.
    if (bytes.substr(local + 30, local_name_length) != e.name) throw std::runtime_error("local name differs");
    const std::size_t data_at = local + 30 + local_name_length + e.local_extra_length;
    // The data is cut by the central directory's compressed size; the local sizes are checked
    // separately in expect_entry.
    e.data = bytes.substr(data_at, e.compressed);
    // Keeps the furthest data end over all entries, so a test can compare it with directory_at and
    // catch bytes written after an entry's data.
    zip.local_end = std::max(zip.local_end, data_at + e.compressed);
    zip.entries.push_back(std::move(e));
  }
  return zip;
}

// Checks every fixed property of an archive entry and that it holds exactly `stored`.
void expect_entry(const ZipEntry& e, const std::string& name, const std::string& stored) {
  // Names the entry in every failure, since one call makes over twenty checks.
  SCOPED_TRACE(name);
  EXPECT_EQ(e.name, name);
  // Method 0 stores without compression, which is why both sizes below must equal the file length.
  EXPECT_EQ(e.method, 0) << "stored";
  EXPECT_EQ(e.local_method, 0);
  // A fixed timestamp: DOS date 0x0021 packs year offset 0, month 1, day 1, and time 0 is
  // midnight, so identical contents give identical archives whatever the clock or the files' own
  // times.
  EXPECT_EQ(e.dos_time, 0x0000);
  EXPECT_EQ(e.dos_date, 0x0021) << "1980-01-01";
  EXPECT_EQ(e.local_time, 0x0000);
  EXPECT_EQ(e.local_date, 0x0021);
  // Mode 0100644 (regular file, rw-r--r--) shifted into the high 16 bits, where Unix-made entries
  // keep it.
  EXPECT_EQ(e.external_attributes, 0100644u << 16);
  // The high byte of version-made-by names the host system; 3 is Unix, which makes the mode above
  // meaningful to readers.
  EXPECT_EQ(e.version_made_by >> 8, 3) << "made on Unix";
  // Bit 0 marks encryption and bit 3 a trailing data descriptor; with bit 3 clear, the sizes and
  // CRC must already sit in the local header.
  EXPECT_EQ(e.flags & 0x0009, 0) << "neither encrypted nor with a data descriptor";
  EXPECT_EQ(e.local_flags & 0x0009, 0);
  EXPECT_EQ(e.extra_length, 0);
  EXPECT_EQ(e.local_extra_length, 0);
  EXPECT_EQ(e.comment_length, 0);
  EXPECT_EQ(e.size, stored.size());
  EXPECT_EQ(e.compressed, stored.size());
  EXPECT_EQ(e.local_size, stored.size()) << "sizes in the local header, not after the data";
  EXPECT_EQ(e.local_compressed, stored.size());
  EXPECT_EQ(e.crc, crc32_of(stored));
  EXPECT_EQ(e.local_crc, e.crc);
  // EXPECT_TRUE instead of EXPECT_EQ keeps gtest from printing hundreds of kilobytes of random
  // bytes on a mismatch.
  EXPECT_TRUE(e.data == stored) << "bytes differ from the stored file";
}

// A comic project with shots; each shot may carry a selected image of the given storage key.
struct ComicProject {
  WorkspaceFixture& w;
  // A fresh random UUID, written as projects.id and as each shot's project_id.
  std::string id;

  // The project row is inserted at construction with its name verbatim, so tests can exercise how
  // export names are cleaned.
  ComicProject(WorkspaceFixture& fixture, const std::string& name) : w(fixture), id(Uuid::random_v4().str()) {
    auto db = w.db();
    exec_bound(db, "INSERT INTO projects (id, name) VALUES (?, ?)", id, name);
  }
  // A shot at `index`; with a key, an image row of that key selected for it.
  void shot(int index, const std::optional<std::string>& key) {
    auto db = w.db();
    const std::string shot_id = Uuid::random_v4().str();
    // "index" is quoted because INDEX is an SQL keyword.
    exec_bound(db, "INSERT INTO shots (id, project_id, \"index\") VALUES (?, ?, ?)", shot_id, id, index);
    // Without a key the shot stays imageless, and the export skips it.
    if (!key) return;
    const std::string image_id = Uuid::random_v4().str();
    // The image row is flagged is_selected and then also linked from the shot through
    // selected_image_id.
    exec_bound(db, "INSERT INTO shot_images (id, shot_id, storage_key, is_selected) VALUES (?, ?, ?, 1)", image_id,
               shot_id, *key);
    exec_bound(db, "UPDATE shots SET selected_image_id = ? WHERE id = ?", image_id, shot_id);
  }
};

// A host whose folder picker answers what the test set, and that counts the times it was asked.
class PickerHost final : public HostHandle {
 public:
  // Defaults to cancelled, so a test that sets no answer sees no folder chosen.
  FolderAnswer answer = FolderAnswer::cancelled();
  // Counts pick_folder calls, so a test can prove that a refused request never opened the picker.
  int asked = 0;

  // The other host calls do nothing: no events, and no files, save paths or dialog answers.
  void emit(std::string_view, const OJson&) override {}
  Result<void> open_url(const std::string&) override { return {}; }
  std::optional<std::vector<fs::path>> pick_files(const OpenFileDialog&) override { return std::nullopt; }
  std::optional<fs::path> save_file(const SaveFileDialog&) override { return std::nullopt; }
  std::optional<std::string> ask(const MessageDialog&) override { return std::nullopt; }
  FolderAnswer pick_folder(const FolderDialog&) override {
    ++asked;
    return answer;
  }
};

// Letters and numbers of any script are kept, as are '.', '-', '_' and the full-width stop;
// spaces, controls, symbols and other punctuation are dropped, and an empty result becomes
// "comic".
TEST(ExportBaseName, KeepsLettersDigitsAndFourMarks) {
  struct Case {
    const char* name;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"  我的 漫画!  ", "我的漫画"},
      {"!!!", "comic"},
      {"   ", "comic"},
      {"", "comic"},
      {"ep.2", "ep.2"},
      {"第１話", "第１話"},  // a full-width digit (Nd) stays
      {"a-b_c.d", "a-b_c.d"},
      {"ａ．ｂ", "ａ．ｂ"},                // full-width letters and the full-width stop
      {"漫画😀🎉", "漫画"},                  // emoji are symbols
      {"tab\there\nline", "tabhereline"},  // control characters
      {"a\xE3\x80\x80"
       "b",
       "ab"},  // ideographic space
      {"x/y\\z:w", "xyzw"},
      {"Ⅻ½²", "Ⅻ½²"},  // Nl, No, No
      {"Ünïcødé", "Ünïcødé"},
      {"한국어 مرحبا", "한국어مرحبا"},
      {"α+β=γ", "αβγ"},
      {"100%", "100"},
      {"『漫画』", "漫画"},
      {"--", "--"},
  };
  // The raw name is printed on failure because several inputs hold invisible characters.
  for (const auto& c : cases) EXPECT_EQ(export_base_name(c.name), c.expected) << "name: " << c.name;
}

TEST(CollectExportImages, NumbersOnlyShotsWithImagesInShotOrder) {
  WorkspaceFixture w;
  ComicProject p(w, "p");
  // Inserted out of order: the shots' index decides. Shots 2 and 4 (by index) have no image.
  p.shot(3, "cccccccccccccccccccccccccccccccc.PNG");
  p.shot(1, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.jpg");
  p.shot(2, std::nullopt);
  p.shot(5, "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee");
  p.shot(4, std::nullopt);
  // A second project's image must not appear in p's list, so the query is filtered by project id.
  ComicProject other(w, "other");
  other.shot(0, "ffffffffffffffffffffffffffffffff.png");

  // Only shots 1, 3 and 5 carry images, so they are numbered 0, 1 and 2 by index; the extension
  // comes from the key and is lower-cased, and a key with no dot gets "png".
  auto images = collect_export_images(*w.workspace().pool, p.id);
  ASSERT_TRUE(images.has_value()) << images.error().message;
  const std::vector<models::ExportImage> expected = {
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.jpg", "jpg", 0},
      {"cccccccccccccccccccccccccccccccc.PNG", "png", 1},
      {"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", "png", 2},
  };
  EXPECT_EQ(*images, expected);

  // A selected image id that names no image row counts as no image.
  {
    auto db = w.db();
    // Foreign keys are turned off so that the dangling selected_image_id can be written at all.
    db.exec("PRAGMA foreign_keys = OFF");
    exec_bound(db, "UPDATE shots SET selected_image_id = 'gone' WHERE project_id = ? AND \"index\" = 1", p.id);
  }
  images = collect_export_images(*w.workspace().pool, p.id);
  ASSERT_TRUE(images.has_value());
  // With shot 1 dropped, the list renumbers from 0: the .PNG image moves from index 1 to index 0.
  ASSERT_EQ(images->size(), 2u);
  EXPECT_EQ((*images)[0].storage_key, "cccccccccccccccccccccccccccccccc.PNG");
  EXPECT_EQ((*images)[0].index, 0u);

  // An unknown project id is not an error here, only an empty list; refusing it is left to the
  // commands.
  auto none = collect_export_images(*w.workspace().pool, "no such project");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(CollectExportImages, ExtensionOfAKey) {
  // The extension is the text after the last dot, with only ASCII letters lowered ("ÄB" gives
  // "Äb"); a trailing dot gives an empty extension, and "a.b.Svg" gives "svg".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"k.png", "png"}, {"k.JPEG", "jpeg"}, {"k.WebP", "webp"}, {"k", "png"},
      {"k.", ""},       {"a.b.Svg", "svg"}, {"k.ÄB", "Äb"},     {"k.Mp4", "mp4"},
  };
  for (const auto& [key, extension] : cases) EXPECT_EQ(export_key_extension(key), extension) << key;
}

TEST(ExportZip, EntryNamesArePaddedToTwoDigits) {
  // Names use the index plus one, zero-padded to at least two digits and never cut: index 8 gives
  // "09", 99 gives "100", 1233 gives "1234".
  const std::vector<std::pair<models::ExportImage, std::string>> cases = {
      {{"k", "png", 0}, "01.png"},        {{"k", "jpg", 1}, "02.jpg"},  {{"k", "webp", 8}, "09.webp"},
      {{"k", "png", 9}, "10.png"},        {{"k", "png", 98}, "99.png"}, {{"k", "png", 99}, "100.png"},
      {{"k", "jpeg", 1233}, "1234.jpeg"},
  };
  for (const auto& [image, name] : cases) EXPECT_EQ(export_zip_entry_name(image), name);
}

TEST(ExportZip, ArchiveHoldsEveryStoredFileUnchanged) {
  TempDir dir;
  const fs::path storage = dir.path() / "storage";
  fs::create_directories(storage);
  // One file in the storage folder, with the extension it should carry inside the archive.
  struct Stored {
    std::string key;
    std::string extension;
    std::string bytes;
  };
  // Sizes around the writer's chunk, an empty file, and extensions of the key in both cases.
  const std::vector<Stored> stored = {
      {"11111111111111111111111111111111.png", "png", random_bytes(70001, 1)},
      {"22222222222222222222222222222222.JPG", "jpg", random_bytes(8192, 2)},
      {"33333333333333333333333333333333.png", "png", std::string()},
      {"44444444444444444444444444444444", "png", random_bytes(1, 4)},
      {"55555555555555555555555555555555.webp", "webp", random_bytes(300000, 5)},
  };
  // Indices follow the table order, so the archive must list the entries 01 to 05 in the same
  // order.
  std::vector<models::ExportImage> images;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    write_file(storage / stored[i].key, stored[i].bytes);
    images.push_back({stored[i].key, stored[i].extension, static_cast<std::uint32_t>(i)});
  }
  // The stored files' own times must not reach the archive.
  fs::last_write_time(storage / stored[0].key, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));

  const fs::path out = dir.path() / "out.zip";
  auto written = write_export_zip(images, storage, out);
  ASSERT_TRUE(written.has_value()) << written.error().message;
  const std::string bytes = read_file(out);
  const ZipFile zip = parse_zip(bytes);
  EXPECT_EQ(zip.comment_length, 0);
  EXPECT_EQ(zip.local_end, zip.directory_at) << "nothing between the last entry and the directory";
  ASSERT_EQ(zip.entries.size(), stored.size());
  const std::vector<std::string> names = {"01.png", "02.jpg", "03.png", "04.png", "05.webp"};
  // Each entry is checked against the original bytes: the .JPG key becomes "02.jpg", and the empty
  // file becomes an empty "03.png" whose CRC is 0.
  for (std::size_t i = 0; i < stored.size(); ++i) expect_entry(zip.entries[i], names[i], stored[i].bytes);
  EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"out.zip", "storage"})) << "no stray files";
}

TEST(ExportZip, AHundredImagesNameTheLastOneWithThreeDigits) {
  TempDir dir;
  std::vector<models::ExportImage> images;
  std::vector<std::string> contents;
  for (std::uint32_t i = 0; i < 100; ++i) {
    // Each key is the index as 32 lower-case hex digits plus ".png", so 5 gives 31 zeros and then
    // "5.png"; sizes run from 100 to 199 bytes, each with its own seed.
    const std::string key = fmt::format("{:032x}.png", i);
    contents.push_back(random_bytes(100 + i, i));
    write_file(dir.path() / key, contents.back());
    images.push_back({key, "png", i});
  }
  const fs::path out = dir.path() / "many.zip";
  ASSERT_TRUE(write_export_zip(images, dir.path(), out).has_value());
  const ZipFile zip = parse_zip(read_file(out));
  ASSERT_EQ(zip.entries.size(), 100u);
  // Entries 8, 9 and 98 sit at the padding boundaries; only index 99 is checked in full, as
  // "100.png".
  EXPECT_EQ(zip.entries[8].name, "09.png");
  EXPECT_EQ(zip.entries[9].name, "10.png");
  EXPECT_EQ(zip.entries[98].name, "99.png");
  expect_entry(zip.entries[99], "100.png", contents[99]);
}

TEST(ExportZip, AnUnreadableImageFailsTheWholeArchiveAndLeavesNothing) {
  struct Case {
    const char* why;
    std::function<void(const fs::path&)> spoil;  // given the second image's path
    std::string message;
  };
  // The missing case leaves b.png absent and the folder case puts a directory in its place; each
  // expected message is the fixed prefix followed by the standard error description.
  const std::vector<Case> cases = {
      {"missing", [](const fs::path&) {}, "读取分镜图失败: No such file or directory"},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "读取分镜图失败: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir dir;
    const fs::path storage = dir.path() / "storage";
    const fs::path out_dir = dir.path() / "exports";
    fs::create_directories(storage);
    fs::create_directories(out_dir);
    write_file(storage / "a.png", random_bytes(5000, 1));
    write_file(storage / "c.png", random_bytes(5000, 3));
    // Only the middle image is spoiled, so a readable image comes before the failure and another
    // after it.
    c.spoil(storage / "b.png");
    const std::vector<models::ExportImage> images = {{"a.png", "png", 0}, {"b.png", "png", 1}, {"c.png", "png", 2}};
    auto written = write_export_zip(images, storage, out_dir / "x.zip");
    ASSERT_FALSE(written.has_value());
    // The whole error is compared, both its message and its "error" code.
    EXPECT_EQ(written.error(), AppError::make(c.message, "error"));
    // out_dir holds nothing but the target, so an empty listing covers both the archive and any
    // file written beside it.
    EXPECT_TRUE(files_in(out_dir).empty()) << "no archive and no temporary file of the writer";
  }
}

class ComicExportCommands : public ::testing::Test {
 protected:
  WorkspaceFixture w;
  // The workspace's exports folder, where the commands leave their temporary files.
  const fs::path& exports() const { return w.workspace().exports_dir; }
};

TEST_F(ComicExportCommands, ZipAnswersTheProposedNameAndATemporaryFileInTheExportsFolder) {
  ComicProject p(w, "  我的 漫画!  ");
  const std::vector<std::string> bytes = {random_bytes(20000, 7), random_bytes(30000, 8), random_bytes(10, 9)};
  const std::string k1 = w.store(bytes[0], "png");
  const std::string k2 = w.store(bytes[1], "jpg");
  const std::string k3 = w.store(bytes[2], "png");
  // Shot 1 has no image, so the three stored images become entries 01 to 03 with no gap, each
  // keeping its stored extension.
  p.shot(0, k1);
  p.shot(1, std::nullopt);
  p.shot(2, k2);
  p.shot(3, k3);
  std::error_code ec;
  fs::remove_all(exports(), ec);  // the command creates the folder

  OJson v = ok(w.call("export_zip", {{"projectId", p.id}}));
  ASSERT_TRUE(v.is_object());
  std::vector<std::string> keys;
  // Keys are gathered in iteration order, so the reply must hold exactly these two keys and
  // nothing else.
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"filename", "temp_path"}));
  // The project name is cleaned as in ExportBaseName, and ".zip" is appended.
  EXPECT_EQ(v["filename"], "我的漫画.zip");
  const std::string temp = v["temp_path"].get<std::string>();
  // The temporary name is 32 lower-case hex digits, unrelated to the project name, and it is the
  // only file in the exports folder.
  EXPECT_TRUE(std::regex_match(temp, std::regex("[0-9a-f]{32}\\.zip"))) << temp;
  EXPECT_EQ(files_in(exports()), std::vector<std::string>{temp});

  const ZipFile zip = parse_zip(read_file(exports() / temp));
  ASSERT_EQ(zip.entries.size(), 3u);
  expect_entry(zip.entries[0], "01.png", bytes[0]);
  expect_entry(zip.entries[1], "02.jpg", bytes[1]);
  expect_entry(zip.entries[2], "03.png", bytes[2]);

  // A second export of the same project draws another name.
  OJson again = ok(w.call("export_zip", {{"projectId", p.id}}));
  // The two exports exist side by side; neither overwrites the other.
  EXPECT_NE(again["temp_path"], v["temp_path"]);
  EXPECT_EQ(files_in(exports()).size(), 2u);
}

TEST_F(ComicExportCommands, RefusalsBeforeAnythingIsWritten) {
  // Three ways to have nothing to export: shots without images, no shots at all, and shots that
  // point at a project id with no row.
  ComicProject empty(w, "empty");
  empty.shot(0, std::nullopt);
  empty.shot(1, std::nullopt);
  ComicProject no_shots(w, "none");
  // Shots that name a project id with no project row: the project is looked up first.
  {
    auto db = w.db();
    db.exec("PRAGMA foreign_keys = OFF");
    exec_bound(db, "INSERT INTO shots (id, project_id, \"index\") VALUES ('s-ghost', 'ghost', 0)");
    exec_bound(db, "INSERT INTO shot_images (id, shot_id, storage_key) VALUES ('i-ghost', 's-ghost', 'k.png')");
    exec_bound(db, "UPDATE shots SET selected_image_id = 'i-ghost' WHERE id = 's-ghost'");
  }
  // Both refusals are fixed messages with their codes: an imageless project gives no_images, and
  // an unknown id gives not_found even when shots name it.
  const AppError no_images = AppError::make("没有可导出的分镜图", "no_images");
  const AppError missing = AppError::make("项目不存在", "not_found");
  struct Case {
    const char* command;
    Json args;
    AppError expected;
  };
  const std::vector<Case> cases = {
      {"export_zip", {{"projectId", empty.id}}, no_images},
      {"export_comic_strip", {{"projectId", empty.id}, {"mode", "strip"}}, no_images},
      {"export_zip", {{"projectId", no_shots.id}}, no_images},
      {"export_comic_strip", {{"projectId", no_shots.id}, {"mode", "staircase"}}, no_images},
      {"export_zip", {{"projectId", "ghost"}}, missing},
      {"export_comic_strip", {{"projectId", "ghost"}, {"mode", "strip"}}, missing},
      {"export_zip", {{"projectId", Uuid::random_v4().str()}}, missing},
      {"export_comic_strip", {{"projectId", empty.id.substr(1)}, {"mode", "strip"}}, missing},
  };
  for (const auto& c : cases) {
    // The arguments go into the trace because all eight cases share one check.
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    EXPECT_EQ(error_of(w.call(c.command, c.args)), c.expected);
  }
  // No refusal wrote anything to the exports folder.
  EXPECT_TRUE(files_in(exports()).empty());
}

TEST_F(ComicExportCommands, ZipWithAMissingSecondImageFailsAndLeavesNoFile) {
  ComicProject p(w, "p");
  p.shot(0, w.store(random_bytes(100, 1)));
  // The key is well formed but names no stored file, so only the middle image fails to read.
  p.shot(1, "0123456789abcdef0123456789abcdef.png");  // never stored
  p.shot(2, w.store(random_bytes(100, 3)));
  // The command returns the archive writer's error unchanged, as in the ExportZip case with a
  // missing file, and the exports folder stays empty.
  EXPECT_EQ(error_of(w.call("export_zip", {{"projectId", p.id}})),
            AppError::make("读取分镜图失败: No such file or directory", "error"));
  EXPECT_TRUE(files_in(exports()).empty());
}

TEST_F(ComicExportCommands, ExportsFolderThatCannotBeCreated) {
  ComicProject p(w, "p");
  p.shot(0, w.store(random_bytes(100, 1)));
  std::error_code ec;
  fs::remove_all(exports(), ec);
  fs::create_directories(exports().parent_path());
  // A regular file now sits where the exports folder belongs, so creating the folder must fail.
  write_file(exports(), "a file where the folder belongs");
  ASSERT_TRUE(fs::is_regular_file(exports()));
  const AppError e = error_of(w.call("export_zip", {{"projectId", p.id}}));
  EXPECT_EQ(e.code, ErrorCode::Error);
  // Only the prefix is checked because the rest is the system's error text; the blocking file must
  // keep its bytes afterwards.
  EXPECT_TRUE(e.message.starts_with("创建导出临时目录失败: ")) << e.message;
  EXPECT_EQ(read_file(exports()), "a file where the folder belongs");
}

TEST_F(ComicExportCommands, StripAnswersAPictureFileWhateverTheMode) {
  ComicProject p(w, "ep.2");
  p.shot(0, w.store("not a picture", "png"));  // unreadable images still give a picture
  // The mode is not checked: unknown, empty and upper-case modes all succeed, and each reply is a
  // PNG named after the project.
  for (const char* mode : {"strip", "staircase", "STAIRCASE", "", "grid"}) {
    SCOPED_TRACE(mode);
    OJson v = ok(w.call("export_comic_strip", {{"projectId", p.id}, {"mode", mode}}));
    EXPECT_EQ(v["filename"], "ep.2.png");
    const std::string temp = v.value("temp_path", "");
    EXPECT_TRUE(std::regex_match(temp, std::regex("[0-9a-f]{32}\\.png"))) << temp;
    // The first eight bytes must be the PNG signature; the picture itself is not decoded.
    EXPECT_EQ(read_file(exports() / temp).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  }
}

class SaveExportFile : public ComicExportCommands {
 protected:
  PickerHost host;
  TempDir target;

  // Attaches this fixture's host and makes sure the exports folder exists before put writes into
  // it; TearDown detaches it so that no later test keeps a pointer to this host.
  void SetUp() override {
    w.core().attach_host(&host);
    fs::create_directories(exports());
  }
  void TearDown() override { w.core().attach_host(nullptr); }
  // A temporary export file of that bare name with some bytes.
  fs::path put(const std::string& name, const std::string& bytes = "archive bytes") {
    write_file(exports() / name, bytes);
    // Returns the full path, although the commands take only the bare name.
    return exports() / name;
  }
  // Sends the proposed filename together with the temporary file's bare name.
  CallResult save(const std::string& filename, const std::string& temp) {
    return w.call("save_export_file", {{"filename", filename}, {"tempPath", temp}});
  }
};

TEST_F(SaveExportFile, RefusedNamesLeaveEveryFileAndNeverAskForAFolder) {
  const std::string hex = "0123456789abcdef0123456789abcdef";
  put(hex + ".png");
  put(hex + ".zip");
  // A folder with a valid temporary name, to show that only regular files count.
  fs::create_directories(exports() / ("fedcba9876543210fedcba9876543210.png"));
  const AppError bad_name = AppError::make("无效的漫画导出文件名", "error");
  const AppError no_file = AppError::make("当前工作区的导出文件不存在", "not_found");
  struct Case {
    std::string filename;
    std::string temp;
    AppError expected;
  };
  // The filename must end in exactly ".png" or ".zip", lower case, with nothing after it; a bad
  // name is refused before the temporary file is considered, as "a.jpg" with an existing .png
  // shows.
  const std::vector<Case> cases = {
      {"a.PNG", hex + ".png", bad_name},
      {"a.Zip", hex + ".zip", bad_name},
      {"a.png ", hex + ".png", bad_name},
      {"a", hex + ".png", bad_name},
      {"a.jpg", hex + ".png", bad_name},
      {"a.zip", hex + ".png", no_file},
      {"a.png", hex + ".zip", no_file},
      {"a.png", "../" + hex + ".png", no_file},
      {"a.png", "sub/" + hex + ".png", no_file},
      {"a.png", "..", no_file},
      {"a.png", hex.substr(1) + ".png", no_file},
      {"a.png", hex + "0.png", no_file},
      {"a.png", hex + ".png.bak", no_file},
      {"a.png", "fedcba9876543210fedcba9876543210.png", no_file},  // a folder
      {"a.png", "00000000000000000000000000000000.png", no_file},  // no such file
  };
  // The temporary name must be 32 hex digits with the filename's extension and no folder part; a
  // mismatched extension, the wrong digit count, "../", "sub/", ".bak", a folder or a missing file
  // each give not_found.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename + " / " + c.temp);
    EXPECT_EQ(error_of(save(c.filename, c.temp)), c.expected);
  }
  // The picker was never opened, and all three entries survive.
  EXPECT_EQ(host.asked, 0);
  EXPECT_EQ(files_in(exports()),
            (std::vector<std::string>{hex + ".png", hex + ".zip", "fedcba9876543210fedcba9876543210.png"}));
}

TEST_F(SaveExportFile, TheTemporaryFileGoesWhateverTheFlowAnswered) {
  // Upper-case digits name the same kind of file; the flow is asked with the proposed name.
  const std::string saved_temp = "0123456789ABCDEFabcdef0123456789.zip";
  put(saved_temp, "the archive");
  // The picker answers with the target folder; the file is saved there under the proposed name,
  // still holding "the archive".
  host.answer = FolderAnswer::picked(target.path().string());
  OJson v = ok(save("第１話.zip", saved_temp));
  // A successful save returns the saved file's full path as a string.
  ASSERT_TRUE(v.is_string()) << v.dump();
  EXPECT_EQ(fs::path(v.get<std::string>()).filename(), "第１話.zip");
  EXPECT_EQ(read_file(v.get<std::string>()), "the archive");
  // The temporary file is removed once it has been saved.
  EXPECT_FALSE(fs::exists(exports() / saved_temp));
  // Saved once: the same temporary name is gone now.
  EXPECT_EQ(error_of(save("第１話.zip", saved_temp)), AppError::make("当前工作区的导出文件不存在", "not_found"));

  const std::string cancelled_temp = "11111111111111111111111111111111.png";
  put(cancelled_temp);
  host.answer = FolderAnswer::cancelled();
  // A cancelled picker is not an error: the reply is null, and the temporary file is still
  // removed.
  OJson cancelled = ok(save("c.png", cancelled_temp));
  EXPECT_TRUE(cancelled.is_null());
  EXPECT_FALSE(fs::exists(exports() / cancelled_temp));

  const std::string failed_temp = "22222222222222222222222222222222.png";
  put(failed_temp);
  // A folder that does not exist makes the save fail with a generic error, and the temporary file
  // is removed here too.
  host.answer = FolderAnswer::picked((target.path() / "no such folder").string());
  const AppError e = error_of(save("f.png", failed_temp));
  EXPECT_EQ(e.code, ErrorCode::Error);
  EXPECT_FALSE(e.message.empty());
  EXPECT_FALSE(fs::exists(exports() / failed_temp));

  // One question for each save that passed the checks: the repeated save of the removed file was
  // refused before asking, so the count is three, not four.
  EXPECT_EQ(host.asked, 3);
  // Only the one successful save reached the target folder.
  EXPECT_EQ(files_in(target.path()), std::vector<std::string>{"第１話.zip"});
}

}  // namespace
}  // namespace drawlark::testing
