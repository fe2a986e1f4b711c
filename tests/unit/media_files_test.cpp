// Opening media files below a folder: links, FIFOs and other non-regular files are refused in every
// component below it, and nothing waits on them. The media scheme opens each file in its own storage
// or clip folder, which may itself be reached through a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "app/core.h"
#include "commands/registry.h"
#include "host/media.h"
#include "support/core_fixture.h"

namespace drawlark {
namespace {

namespace fs = std::filesystem;

// Only a guard against a hanging open stalling the suite; nothing here measures speed.
constexpr auto kSafety = std::chrono::seconds(60);

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

void make_fifo(const fs::path& p) {
  fs::create_directories(p.parent_path());
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
}

// Runs `work` on a thread of its own. When it has not returned within the guard time it is stuck
// opening one of `fifos`: a writer is opened on each so that the reader wakes, and the test fails.
template <typename T>
T run_guarded(const std::vector<fs::path>& fifos, std::function<T()> work) {
  auto answer = std::async(std::launch::async, std::move(work));
  if (answer.wait_for(kSafety) != std::future_status::ready) {
    ADD_FAILURE() << "a media open waited on a FIFO";
    for (const auto& fifo : fifos) {
      int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
  }
  return answer.get();
}

class MediaFileOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "data";
    write_file(root_ / "storage" / "real.png", "REAL");
    write_file(dir_.path() / "outside" / "secret.png", "SECRET");
    write_file(dir_.path() / "outside" / "clip" / "cover.jpg", "OUTSIDE");
    fs::create_symlink(dir_.path() / "outside" / "secret.png", root_ / "storage" / "out-link.png");
    fs::create_symlink(root_ / "storage" / "real.png", root_ / "storage" / "in-link.png");
    fs::create_symlink(dir_.path() / "outside" / "clip", root_ / "storage" / "clip-link");
    fs::create_symlink("storage", root_ / "storage-link");
    fs::create_symlink(root_ / "storage" / "gone.png", root_ / "storage" / "dangling.png");
    fs::create_directories(root_ / "storage" / "folder.png");
    make_fifo(root_ / "storage" / "fifo.png");
    make_fifo(root_ / "storage" / "fifo-dir");
    fs::create_symlink(root_, dir_.path() / "data-link");
  }

  testing::TempDir dir_;
  fs::path root_;
};

TEST_F(MediaFileOpen, OpensOnlyRegularFilesReachedThroughPlainFolders) {
  struct Case {
    const char* why;
    std::string root;  // below the temporary folder
    std::string relative;
    std::optional<std::string> bytes;  // the file's content when it opens
  };
  const Case cases[] = {
      {"a regular file", "data", "storage/real.png", "REAL"},
      {"the data folder itself may be reached through a link", "data-link", "storage/real.png", "REAL"},
      {"a link out of the data folder", "data", "storage/out-link.png", std::nullopt},
      {"a link to a file inside the data folder", "data", "storage/in-link.png", std::nullopt},
      {"a linked folder out of the data folder", "data", "storage/clip-link/cover.jpg", std::nullopt},
      {"a linked folder inside the data folder", "data", "storage-link/real.png", std::nullopt},
      {"a dangling link", "data", "storage/dangling.png", std::nullopt},
      {"a folder", "data", "storage/folder.png", std::nullopt},
      {"a FIFO", "data", "storage/fifo.png", std::nullopt},
      {"a FIFO as a folder", "data", "storage/fifo-dir/x.png", std::nullopt},
      {"a missing file", "data", "storage/none.png", std::nullopt},
      {"a missing folder", "data", "none/real.png", std::nullopt},
      {"climbing out", "data", "storage/../../outside/secret.png", std::nullopt},
      {"a dot component", "data", "./storage/real.png", std::nullopt},
      {"an absolute path", "data", (dir_.path() / "outside" / "secret.png").string(), std::nullopt},
      {"nothing", "data", "", std::nullopt},
      {"a missing data folder", "no-data", "storage/real.png", std::nullopt},
  };
  const std::vector<fs::path> fifos = {root_ / "storage" / "fifo.png", root_ / "storage" / "fifo-dir"};
  for (MediaPathWalk walk : {MediaPathWalk::Best, MediaPathWalk::ByComponent}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.why) + (walk == MediaPathWalk::Best ? " (best walk)" : " (by component)"));
      std::uint64_t size = 0;
      int fd = run_guarded<int>(fifos, [&] { return open_media_file(dir_.path() / c.root, c.relative, size, walk); });
      EXPECT_EQ(fd >= 0, c.bytes.has_value());
      if (fd < 0) continue;
      EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "readers get an ordinary blocking descriptor";
      MediaResponse r;
      r.file = std::make_shared<const MediaFile>(fd, 0, size);  // closes the descriptor
      EXPECT_EQ(size, c.bytes->size());
      EXPECT_EQ(r.read_body(), *c.bytes);
    }
  }
}

class MediaSchemeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    WorkspaceSession s;
    s.storage_dir = dir_.path() / "accounts" / "a" / "storage";
    s.video_replacement_dir = dir_.path() / "accounts" / "a" / "video-replacement";
    s.user_id = Uuid::random_v4();
    session_ = *core_.state().create_session(*core_.state().current_generation(), s);
    storage_ = s.storage_dir;
    clips_ = s.video_replacement_dir;
    fs::create_directories(storage_);
    fs::create_directories(clips_);
  }
  MediaResponse get(const std::string& name, std::optional<std::string> range = std::nullopt) {
    return serve_media(core_, MediaRequest{"/" + session_ + "_" + name, std::move(range)});
  }

  testing::TempDir dir_;
  testing::TempDir outside_;
  Core core_{dir_.path(), command_table()};
  std::string session_;
  fs::path storage_, clips_;
};

TEST_F(MediaSchemeFiles, AFifoNamedLikeAStorageKeyIsNotFoundAtOnce) {
  const std::string key = "0123456789abcdef0123456789abcdef.png";
  make_fifo(storage_ / key);
  const std::string clip = "3f2a9c1e-5b7d-4e8f-a1b2-c3d4e5f60718";
  make_fifo(clips_ / clip / "result.mp4");
  struct Case {
    const char* why;
    std::string name;
    std::optional<std::string> range;
  };
  const Case cases[] = {
      {"a storage key", key, std::nullopt},
      {"a clip video", clip + "_result.mp4", std::nullopt},
      {"a clip video with a range", clip + "_result.mp4", "bytes=0-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = run_guarded<MediaResponse>({storage_ / key, clips_ / clip / "result.mp4"},
                                        [&] { return get(c.name, c.range); });
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.read_body(), "not found");
  }
}

// A storage or clip folder that the user placed elsewhere and left a link to is served from there,
// as every other reader of its files reads it; a link in place of a file is refused wherever it is.
TEST_F(MediaSchemeFiles, FolderLinksAreFollowedAndFileLinksAreNot) {
  const std::string clip = "3f2a9c1e-5b7d-4e8f-a1b2-c3d4e5f60718";
  const std::string linked_clip = "0b7e4a52-3f9d-4c61-a8b2-5d7e9f1c3a4b";
  const std::string key = "0123456789abcdef0123456789abcdef.png";
  const std::string linked_key = "fedcba9876543210fedcba9876543210.png";
  const std::string person = "person-0b7e4a52-3f9d-4c61-a8b2-5d7e9f1c3a4b.jpg";
  write_file(clips_ / clip / "cover.jpg", "REAL COVER");
  write_file(clips_ / clip / "source.mp4", std::string(300, 's'));
  write_file(storage_ / key, "REAL PNG");
  write_file(outside_.path() / "clip" / "cover.jpg", "OUTSIDE COVER");
  write_file(outside_.path() / "clip" / "source.mp4", std::string(300, 'o'));
  write_file(outside_.path() / "secret.png", "OUTSIDE PNG");
  // A whole clip folder linked elsewhere, and single files linked out of real and linked folders.
  fs::create_symlink(outside_.path() / "clip", clips_ / linked_clip);
  fs::create_symlink(outside_.path() / "secret.png", storage_ / linked_key);
  fs::create_symlink(outside_.path() / "clip" / "cover.jpg", clips_ / clip / person);
  fs::create_symlink(outside_.path() / "clip" / "cover.jpg", outside_.path() / "clip" / person);

  struct Case {
    const char* why;
    std::string name;
    std::optional<std::string> range;
    int status;
    std::string body;
  };
  const auto check = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.why);
      auto r = get(c.name, c.range);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.read_body(), c.body);
    }
  };
  check({
      {"a real clip file", clip + "_cover.jpg", std::nullopt, 200, "REAL COVER"},
      {"a real clip video by range", clip + "_source.mp4", "bytes=0-9", 206, std::string(10, 's')},
      {"a real stored file", key, std::nullopt, 200, "REAL PNG"},
      {"a file of a linked clip folder", linked_clip + "_cover.jpg", std::nullopt, 200, "OUTSIDE COVER"},
      {"a video of a linked clip folder by range", linked_clip + "_source.mp4", "bytes=0-9", 206, std::string(10, 'o')},
      {"a linked file in a real clip folder", clip + "_" + person, std::nullopt, 404, "not found"},
      {"a linked file in a linked clip folder", linked_clip + "_" + person, std::nullopt, 404, "not found"},
      {"a linked stored file", linked_key, std::nullopt, 404, "not found"},
  });

  // The storage folder and the video-replacement folder themselves placed elsewhere, each left
  // behind as a link: their files are served from there, their linked files still are not.
  fs::rename(storage_, outside_.path() / "storage");
  fs::create_symlink(outside_.path() / "storage", storage_);
  fs::rename(clips_, outside_.path() / "clips");
  fs::create_symlink(outside_.path() / "clips", clips_);
  check({
      {"a file of a linked storage folder", key, std::nullopt, 200, "REAL PNG"},
      {"a linked file in a linked storage folder", linked_key, std::nullopt, 404, "not found"},
      {"a file of a clip in a linked video-replacement folder", clip + "_cover.jpg", std::nullopt, 200, "REAL COVER"},
      {"a video of a clip in a linked video-replacement folder by range", clip + "_source.mp4", "bytes=10-19", 206,
       std::string(10, 's')},
      {"a linked file of a clip in a linked video-replacement folder", clip + "_" + person, std::nullopt, 404,
       "not found"},
  });
}

}  // namespace
}  // namespace drawlark
