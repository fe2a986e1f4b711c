// A video project's cover from its first finished segment, with the real /usr/bin/ffmpeg on clips
// made with lavfi and a real account workspace: which segment is used, a cover kept once recorded,
// failures that store nothing, overlapping attempts that record one cover and keep one file, and
// the attempts list_projects starts in the background.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/uuid_text.h"
#include "providers/child_process.h"
#include "services/runtime/storage.h"
#include "services/video/video_cover.h"
#include "support/core_fixture.h"
#include "support/workspace_fixture.h"

namespace drawlark {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WorkspaceFixture;

// Safety limit only: a fault shows as a failed assertion instead of a hung test.
constexpr std::chrono::seconds kSafety{120};

// A one-second clip of the given size.
void make_clip(const fs::path& out, int width, int height) {
  ChildOptions options;
  options.argv = {"/usr/bin/ffmpeg",
                  "-nostdin",
                  "-v",
                  "error",
                  "-y",
                  "-f",
                  "lavfi",
                  "-i",
                  "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=25",
                  "-t",
                  "1",
                  "-c:v",
                  "libx264",
                  "-preset",
                  "ultrafast",
                  "-pix_fmt",
                  "yuv420p",
                  out.string()};
  options.timeout = kSafety;
  auto r = run_child(options);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->succeeded()) << r->stderr_tail;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Width and height from a JPEG's start-of-frame marker; none when it is no baseline/progressive JPEG.
std::optional<std::pair<int, int>> jpeg_size(const std::string& b) {
  if (b.size() < 4 || b.compare(0, 2, "\xFF\xD8") != 0) return std::nullopt;
  std::size_t i = 2;
  while (i + 9 < b.size()) {
    if (static_cast<unsigned char>(b[i]) != 0xFF) return std::nullopt;
    const auto marker = static_cast<unsigned char>(b[i + 1]);
    const std::size_t length = (static_cast<unsigned char>(b[i + 2]) << 8) | static_cast<unsigned char>(b[i + 3]);
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
      const int h = (static_cast<unsigned char>(b[i + 5]) << 8) | static_cast<unsigned char>(b[i + 6]);
      const int w = (static_cast<unsigned char>(b[i + 7]) << 8) | static_cast<unsigned char>(b[i + 8]);
      return std::pair(w, h);
    }
    i += 2 + length;
  }
  return std::nullopt;
}

class VideoCover : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clips_ = new TempDir();
    make_clip(clips_->path() / "64x48.mp4", 64, 48);
    make_clip(clips_->path() / "96x54.mp4", 96, 54);
  }
  static void TearDownTestSuite() {
    delete clips_;
    clips_ = nullptr;
  }

  std::string project(const std::string& type = "video") {
    const std::string id = Uuid::random_v4().str();
    ws_.exec("INSERT INTO projects (id, name, type) VALUES ('" + id + "', 'p', '" + type + "')");
    return id;
  }
  std::string stored(const std::string& clip) {
    const std::string key = new_storage_key("mp4");
    fs::copy_file(clips_->path() / clip, ws_.storage() / key);
    return key;
  }
  void segment(const std::string& project, std::int64_t group, const std::string& status,
               std::optional<std::string> key) {
    ws_.exec("INSERT INTO video_segments (id, project_id, group_index, shot_ids, status, storage_key) VALUES ('" +
             Uuid::random_v4().str() + "', '" + project + "', " + std::to_string(group) + ", '[]', '" + status + "', " +
             (key ? "'" + *key + "'" : std::string("NULL")) + ")");
  }
  std::string cover_of(const std::string& project) {
    return ws_.text("SELECT cover_storage_key FROM projects WHERE id = '" + project + "'");
  }
  std::set<std::string> covers() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(ws_.storage()))
      if (e.path().filename().string().find(".jpg") != std::string::npos) names.insert(e.path().filename().string());
    return names;
  }
  std::optional<std::string> ensure(const std::string& project) {
    return ensure_project_cover(*ws_.workspace().pool, ws_.storage(), project);
  }

  static TempDir* clips_;
  WorkspaceFixture ws_;
};

TempDir* VideoCover::clips_ = nullptr;

TEST_F(VideoCover, TheFirstFinishedSegmentWithAFileGivesTheCover) {
  const std::string p = project();
  segment(p, 0, "processing", stored("96x54.mp4"));  // lower group, not done
  segment(p, 1, "done", std::nullopt);               // done without a file
  segment(p, 2, "done", stored("64x48.mp4"));
  segment(p, 3, "done", stored("96x54.mp4"));

  const auto key = ensure(p);
  ASSERT_TRUE(key);
  EXPECT_TRUE(is_storage_key(*key) && key->ends_with(".jpg")) << *key;
  EXPECT_EQ(cover_of(p), *key);
  EXPECT_EQ(covers(), std::set<std::string>{*key});
  EXPECT_EQ(jpeg_size(read_file(ws_.storage() / *key)), std::pair(64, 48));
  EXPECT_EQ(ws_.count("SELECT COUNT(*) FROM pending_files"), 0);

  // Recorded once: a later call answers the same key and stores nothing, even when the
  // segment's file is gone by then.
  ws_.exec("UPDATE video_segments SET storage_key = 'ffffffffffffffffffffffffffffffff.mp4'");
  EXPECT_EQ(ensure(p), key);
  EXPECT_EQ(covers(), std::set<std::string>{*key});
}

TEST_F(VideoCover, NothingIsStoredWithoutAUsableSegment) {
  // A concat script stored as a segment: the cover never reads the clip it names.
  const std::string hidden = stored("64x48.mp4");
  const std::string script_key = new_storage_key("mp4");
  std::ofstream(ws_.storage() / script_key) << "ffconcat version 1.0\nfile '" << hidden << "'\n";

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::optional<std::string>>> rows;  // status, key
  };
  const std::vector<Case> cases = {
      {"no segment", {}},
      {"only unfinished or without a file", {{"failed", stored("64x48.mp4")}, {"done", std::nullopt}}},
      {"the file is missing", {{"done", std::string("0123456789abcdef0123456789abcdef.mp4")}}},
      {"the file is no video", {{"done", ws_.store("not a video", "mp4")}}},
      {"the file is a concat script", {{"done", script_key}}},
  };
  std::string missing_project;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = project();
    if (std::string_view(c.name) == "the file is missing") missing_project = p;
    std::int64_t group = 0;
    for (const auto& [status, key] : c.rows) segment(p, group++, status, key);
    EXPECT_EQ(ensure(p), std::nullopt);
    EXPECT_EQ(cover_of(p), "<null>");
    EXPECT_TRUE(covers().empty());
  }
  EXPECT_EQ(ensure(Uuid::random_v4().str()), std::nullopt);  // no such project
  EXPECT_EQ(ws_.count("SELECT COUNT(*) FROM pending_files"), 0);

  // A failed attempt leaves the project to the next one: with the file in place it gets its cover.
  fs::copy_file(clips_->path() / "64x48.mp4", ws_.storage() / "0123456789abcdef0123456789abcdef.mp4");
  const auto key = ensure(missing_project);
  ASSERT_TRUE(key);
  EXPECT_EQ(cover_of(missing_project), *key);
  EXPECT_EQ(covers(), std::set<std::string>{*key});
}

TEST_F(VideoCover, OverlappingAttemptsRecordOneCoverAndKeepOneFile) {
  const std::string p = project();
  segment(p, 0, "done", stored("96x54.mp4"));
  constexpr int kAttempts = 6;
  std::vector<std::optional<std::string>> results(kAttempts);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kAttempts; ++i) threads.emplace_back([&, i] { results[i] = ensure(p); });
  }
  const std::string recorded = cover_of(p);
  ASSERT_NE(recorded, "<null>");
  EXPECT_EQ(covers(), std::set<std::string>{recorded});
  int answered = 0;
  for (const auto& r : results) {
    if (!r) continue;
    ++answered;
    EXPECT_EQ(*r, recorded);
  }
  EXPECT_GE(answered, 1);
  EXPECT_EQ(ws_.count("SELECT COUNT(*) FROM pending_files"), 0);
}

TEST_F(VideoCover, AProjectDeletedMeanwhileKeepsNoFile) {
  const std::string p = project();
  segment(p, 0, "done", stored("64x48.mp4"));
  // The UPDATE changes no row, as when the project is deleted between the frame grab and the
  // UPDATE: the trigger skips it.
  ws_.exec(
      "CREATE TRIGGER gone BEFORE UPDATE OF cover_storage_key ON projects BEGIN "
      "SELECT RAISE(IGNORE); END");
  EXPECT_EQ(ensure(p), std::nullopt);
  EXPECT_TRUE(covers().empty());
  EXPECT_EQ(ws_.count("SELECT COUNT(*) FROM pending_files"), 0);

  ws_.exec("DROP TRIGGER gone");
  const auto key = ensure(p);
  ASSERT_TRUE(key);
  EXPECT_EQ(covers(), std::set<std::string>{*key});
}

TEST_F(VideoCover, ListingProjectsFillsMissingCoversInTheBackground) {
  const std::string video = project();
  segment(video, 0, "done", stored("96x54.mp4"));
  const std::string comic = project("comic");
  segment(comic, 0, "done", stored("64x48.mp4"));

  const OJson listed = testing::ok(ws_.call("list_projects", Json::object()));
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& summary : listed) EXPECT_TRUE(summary["cover_storage_key"].is_null());  // not waited for

  // The attempts run on the core's task pool; its shutdown lets them finish.
  ws_.core().shutdown();
  const std::string key = cover_of(video);
  ASSERT_NE(key, "<null>");
  EXPECT_EQ(jpeg_size(read_file(ws_.storage() / key)), std::pair(96, 54));
  EXPECT_EQ(covers(), std::set<std::string>{key});
  EXPECT_EQ(cover_of(comic), "<null>");  // only video projects get one
}

}  // namespace
}  // namespace drawlark
