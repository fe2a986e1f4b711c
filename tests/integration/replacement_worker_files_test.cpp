// The stand-in worker's own handling of the files of a clip folder, run as a real child process on
// folders laid out here (a source made by FFmpeg, the records the program writes): what it reads
// must be a regular file of the folder, never a link, FIFO or device, and what it writes goes to a
// new file that takes its name by a rename, so nothing outside the folder is ever written.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/uuid_text.h"
#include "models/replacement_draft.h"
#include "providers/model_runtime.h"
#include "services/replacement/replacement_preparation.h"
#include "services/replacement/replacement_runtime.h"
#include "support/core_fixture.h"
#include "support/fifo_waiters.h"
#include "support/test_files.h"

namespace drawlark {
namespace {

namespace fs = std::filesystem;
using models::Mark;
using models::ShotSelection;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::mutex install_lock;

constexpr std::uint32_t kFrames = 120;
constexpr const char* kNoSource = "无法读取参考视频";
constexpr const char* kNoSelection = "无法读取人物选择";
constexpr const char* kBrokenClip = "参考视频信息损坏，请重新选择";

class ReplacementWorkerFiles : public ::testing::Test {
 protected:
  ReplacementWorkerFiles() {
    testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=24:duration=5", "-c:v", "libx264", "-pix_fmt",
                         "yuv420p", (media.path() / "source.mp4").string()});
    source = read_file(media.path() / "source.mp4");
    place.install_lock = &install_lock;
    place.data_dir = data.path();
    place.resource_folders = resource_folders();
  }

  // A clip folder as the program leaves it for a command: the source, clip.json, selection.json.
  fs::path fresh_folder() {
    const fs::path dir = folders.path() / Uuid::random_v4().str();
    fs::create_directories(dir);
    write_file(dir / "source.mp4", source);
    const models::ImportedClip clip{dir.filename().string(), "a.mp4", kFrames, 320, 240, {0}};
    write_file(dir / "clip.json", models::write_imported_clip(clip));
    const std::vector<ShotSelection> shots = {
        ShotSelection{kFrames, {Mark{10, 1, std::nullopt, true, {0.25, 0.2, 0.75, 0.9}}}}};
    write_file(dir / "selection.json", selection_file_text(shots, 1));
    return dir;
  }

  TempDir media;
  TempDir data;
  TempDir folders;
  std::string source;
  ModelRuntimePlace place;
};

TEST_F(ReplacementWorkerFiles, ReadsOnlyRegularFilesOfTheFolderAndWritesNothingOutside) {
  TempDir outside;
  const fs::path victim = outside.path() / "victim.txt";
  const fs::path other_video = outside.path() / "other.mp4";
  using Lay = std::function<void(const fs::path&)>;  // puts something at the path; pushes FIFOs made
  std::vector<fs::path> fifos;
  const Lay fifo = [&](const fs::path& at) {
    ASSERT_TRUE(testing::make_fifo(at));
    fifos.push_back(at);
  };
  const auto link_to = [](fs::path target) -> Lay {
    return [target](const fs::path& at) { fs::create_symlink(target, at); };
  };
  // A regular file one byte longer than the worker reads of a record.
  const Lay too_long = [](const fs::path& at) {
    write_file(at, R"({"shots":[]})");
    fs::resize_file(at, (64u << 20) + 1);
  };
  struct Case {
    const char* why;
    const char* command;
    const char* name;  // where the layout goes in the folder
    Lay lay;
    std::optional<const char*> message;  // none: the run succeeds
    std::vector<const char*> made;       // what a successful run leaves as regular files
  };
  const std::vector<Case> cases = {
      {"analyze: a FIFO at source.mp4", "analyze", "source.mp4", fifo, kNoSource, {}},
      {"analyze: source.mp4 a link to a video outside", "analyze", "source.mp4", link_to(other_video), kNoSource, {}},
      {"analyze: clip.json.part a link to a file outside",
       "analyze",
       "clip.json.part",
       link_to(victim),
       std::nullopt,
       {"clip.json"}},
      {"analyze: clip.json a link to a file outside",
       "analyze",
       "clip.json",
       link_to(victim),
       std::nullopt,
       {"clip.json"}},
      {"render: a FIFO at source.mp4", "render", "source.mp4", fifo, kNoSource, {}},
      {"render: source.mp4 a link to /dev/zero", "render", "source.mp4", link_to("/dev/zero"), kNoSource, {}},
      {"render: source.mp4 a link to a video outside", "render", "source.mp4", link_to(other_video), kNoSource, {}},
      {"render: a FIFO at selection.json", "render", "selection.json", fifo, kNoSelection, {}},
      {"render: selection.json a link to /dev/zero",
       "render",
       "selection.json",
       link_to("/dev/zero"),
       kNoSelection,
       {}},
      {"render: selection.json a link to a file outside",
       "render",
       "selection.json",
       link_to(victim),
       kNoSelection,
       {}},
      {"render: selection.json longer than a record may be", "render", "selection.json", too_long, kNoSelection, {}},
      {"render: a FIFO at clip.json", "render", "clip.json", fifo, kBrokenClip, {}},
      {"render: clip.json a link to /dev/zero", "render", "clip.json", link_to("/dev/zero"), kBrokenClip, {}},
      {"render: track-positions.json.part a link to a file outside",
       "render",
       "track-positions.json.part",
       link_to(victim),
       std::nullopt,
       {"track-positions.json", "depth.mp4"}},
      {"render: track-positions.json and depth.mp4 links to a file outside",
       "render",
       "depth.mp4",
       [&](const fs::path& at) {
         link_to(victim)(at);
         link_to(victim)(at.parent_path() / "track-positions.json");
       },
       std::nullopt,
       {"track-positions.json", "depth.mp4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const fs::path dir = fresh_folder();
    write_file(victim, "outside");
    write_file(other_video, source);
    fs::remove(dir / c.name);
    fifos.clear();
    c.lay(dir / c.name);

    auto run = std::async(std::launch::async, [&] { return run_model_worker(place, c.command, dir, std::nullopt); });
    // Generous: the worker takes seconds on this clip; one that waits on a FIFO never ends by itself.
    EXPECT_TRUE(testing::answered_within(run, std::chrono::seconds(120), fifos)) << "the worker waited";
    const Result<void> result = run.get();
    if (c.message) {
      EXPECT_FALSE(result.has_value()) << "the run succeeded";
      if (!result) {
        EXPECT_EQ(result.error().message, *c.message);
      }
    } else {
      EXPECT_TRUE(result.has_value()) << result.error().message;
    }
    for (const char* made : c.made) EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / made))) << made;
    EXPECT_EQ(read_file(victim), "outside");
    EXPECT_EQ(read_file(other_video), source);
    for (const auto& entry : fs::directory_iterator(dir))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
  }
}

}  // namespace
}  // namespace drawlark
