// Following real people: a pedestrian clip from Debian's opencv-doc (a camera over a square, people
// crossing, meeting and walking side by side) goes through the real import and the real
// preparation with the stand-in worker, and the tracked centres in track-positions.json are scored
// against true boxes drawn by hand every 10 frames (tests/fixtures/people-tracking, with the script
// that draws them back onto the frames). Frames are mapped by time: the import resamples the clip to
// 24 frames a second.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/uuid_text.h"
#include "models/replacement_draft.h"
#include "services/runtime/host_handle.h"
#include "support/build_paths.h"
#include "support/test_files.h"
#include "support/workspace_fixture.h"

namespace drawlark {
namespace {

namespace fs = std::filesystem;
using models::Mark;
using models::ShotSelection;
using testing::read_file;
using testing::run_ffmpeg;
using testing::TempDir;
using testing::WorkspaceFixture;

constexpr double kSeconds = 18.0;  // the imported stretch: every annotated frame lies inside it
constexpr double kInsideShare = 0.85;

class PickingHost final : public HostHandle {
 public:
  std::optional<std::vector<fs::path>> picked;
  void emit(std::string_view, const OJson&) override {}
  Result<void> open_url(const std::string&) override { return fail(AppError::internal("no opener")); }
  std::optional<std::vector<fs::path>> pick_files(const OpenFileDialog&) override { return picked; }
  std::optional<fs::path> save_file(const SaveFileDialog&) override { return std::nullopt; }
  std::optional<std::string> ask(const MessageDialog&) override { return std::nullopt; }
};

struct Box {
  double x0, y0, x1, y1;
  bool holds(double x, double y) const { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }
};

struct Person {
  std::string name;
  std::map<int, Box> boxes;  // by frame of the original clip
};

struct Truth {
  fs::path clip;
  double fps = 0;
  double width = 0, height = 0;
  std::vector<Person> people;

  // The imported frame that shows a frame of the original clip.
  std::uint32_t imported(int frame) const { return static_cast<std::uint32_t>(std::lround(frame * 24.0 / fps)); }
};

Truth load_truth() {
  const auto value =
      nlohmann::json::parse(read_file(build_paths::source_dir() / "tests/fixtures/people-tracking/vtest-people.json"));
  Truth truth;
  truth.clip = value.at("clip").get<std::string>();
  truth.fps = value.at("fps").get<double>();
  truth.width = value.at("width").get<double>();
  truth.height = value.at("height").get<double>();
  for (const auto& person : value.at("people")) {
    Person p{person.at("name").get<std::string>(), {}};
    for (const auto& [frame, box] : person.at("boxes").items())
      p.boxes[std::stoi(frame)] =
          Box{box[0].get<double>(), box[1].get<double>(), box[2].get<double>(), box[3].get<double>()};
    truth.people.push_back(std::move(p));
  }
  return truth;
}

class PeopleTracking : public ::testing::Test {
 protected:
  PeopleTracking() { fx.core().attach_host(&host); }
  ~PeopleTracking() override { fx.core().attach_host(nullptr); }

  WorkspaceFixture fx;
  PickingHost host;
  TempDir media;
};

// Whole-percent centres, in pixels of the original clip, by imported frame and track.
using Centres = std::map<std::pair<std::uint32_t, std::uint64_t>, std::pair<double, double>>;

// Imports the first seconds of the clip through the real import, marks every chosen person on its
// first annotated frame, runs the real preparation and reads the tracked centres.
void follow(WorkspaceFixture& fx, PickingHost& host, const TempDir& media, const Truth& truth, Centres& centres) {
  ASSERT_TRUE(fs::exists(truth.clip)) << truth.clip << " is missing: scripts/install-deps installs opencv-doc";
  ASSERT_GE(truth.people.size(), 3u);

  // The package's clip is an AVI; the import takes MP4 or MOV, so the first seconds go into an MP4.
  const fs::path picked = media.path() / "pedestrians.mp4";
  run_ffmpeg({"-i", truth.clip.string(), "-t", fmt::format("{}", kSeconds), "-an", "-c:v", "libx264", "-preset",
              "veryfast", "-crf", "18", "-pix_fmt", "yuv420p", picked.string()});
  host.picked = std::vector<fs::path>{picked};
  const OJson clip = testing::ok(fx.call("import_replacement_video", Json::object()));
  const auto frames = clip["frames"].get<std::uint32_t>();
  EXPECT_EQ(frames, static_cast<std::uint32_t>(std::lround(kSeconds * 24)));
  EXPECT_EQ(clip["width"], 1280);
  EXPECT_EQ(clip["height"], 960);
  const fs::path folder = fx.workspace().video_replacement_dir / clip["id"].get<std::string>();

  // One shot per cut the worker found; each person is marked on its first annotated frame.
  std::vector<ShotSelection> shots;
  std::vector<std::uint32_t> cuts = clip["cuts"].get<std::vector<std::uint32_t>>();
  for (std::size_t i = 1; i < cuts.size(); ++i) shots.push_back(ShotSelection{cuts[i], {}});
  shots.push_back(ShotSelection{frames, {}});
  for (std::size_t i = 0; i < truth.people.size(); ++i) {
    const auto& [first, box] = *truth.people[i].boxes.begin();
    const std::uint64_t number = i + 1;
    const Mark mark{truth.imported(first),
                    number,
                    number,
                    std::nullopt,
                    {box.x0 / truth.width, box.y0 / truth.height, box.x1 / truth.width, box.y1 / truth.height}};
    for (auto& shot : shots)
      if (mark.frame < shot.end) {
        shot.marks.push_back(mark);
        break;
      }
  }
  Json list = Json::array();
  for (const auto& shot : shots) list.push_back(models::write_shot_selection(shot));
  const testing::CallResult prepared =
      fx.call("prepare_replacement_video", {{"draftId", clip["id"].get<std::string>()},
                                            {"shots", list},
                                            {"personCount", truth.people.size()},
                                            {"operationId", "0b7c2e1a-6a43-4c55-9f1e-2d8f3b5a7c10"}});
  ASSERT_TRUE(prepared.ok()) << testing::describe(prepared);

  for (const auto& p : nlohmann::json::parse(read_file(folder / "track-positions.json"))) {
    const auto key = std::make_pair(p.at("frame").get<std::uint32_t>(), p.at("track").get<std::uint64_t>());
    EXPECT_FALSE(centres.contains(key)) << "two positions of track " << key.second << " in frame " << key.first;
    centres[key] = {p.at("x").get<double>() * truth.width / 100.0, p.at("y").get<double>() * truth.height / 100.0};
  }
}

// Scores the tracks of the people named by `scored` (indices into the fixture) against their true
// boxes.
void score(const Truth& truth, const Centres& centres, const std::vector<std::size_t>& scored) {
  for (const std::size_t i : scored) {
    ASSERT_LT(i, truth.people.size());
    const Person& person = truth.people[i];
    const std::uint64_t track = i + 1;
    SCOPED_TRACE(fmt::format("track {}: {}", track, person.name));
    int inside = 0;
    std::vector<std::string> misses, swaps;
    for (const auto& [frame, box] : person.boxes) {
      const auto found = centres.find({truth.imported(frame), track});
      if (found == centres.end()) {
        misses.push_back(fmt::format("{} (none)", frame));
        continue;
      }
      const auto [x, y] = found->second;
      if (box.holds(x, y)) {
        ++inside;
        continue;
      }
      misses.push_back(fmt::format("{} ({:.0f},{:.0f})", frame, x, y));
      // Off its own person and onto another chosen one: the tracks swapped or merged.
      for (std::size_t j = 0; j < truth.people.size(); ++j) {
        const auto other = truth.people[j].boxes.find(frame);
        if (j != i && other != truth.people[j].boxes.end() && other->second.holds(x, y))
          swaps.push_back(fmt::format("frame {} on track {}", frame, j + 1));
      }
    }
    const double share = static_cast<double>(inside) / static_cast<double>(person.boxes.size());
    std::cout << fmt::format("track {}: centre inside the true box in {}/{} annotated frames ({:.0f} %)\n", track,
                             inside, person.boxes.size(), share * 100.0);
    EXPECT_GE(share, kInsideShare) << "missed at frames " << fmt::format("{}", fmt::join(misses, ", "));
    EXPECT_TRUE(swaps.empty()) << fmt::format("{}", fmt::join(swaps, ", "));

    // The person is in view from its mark to its last annotated frame: a position in every frame.
    std::vector<std::uint32_t> absent;
    for (std::uint32_t n = truth.imported(person.boxes.begin()->first);
         n <= truth.imported(person.boxes.rbegin()->first); ++n)
      if (!centres.contains({n, track})) absent.push_back(n);
    EXPECT_TRUE(absent.empty()) << absent.size() << " frames without a position, the first " << absent.front();
  }
}

void follow_and_score(WorkspaceFixture& fx, PickingHost& host, const TempDir& media,
                      const std::vector<std::size_t>& scored) {
  const Truth truth = load_truth();
  Centres centres;
  follow(fx, host, media, truth, centres);
  if (::testing::Test::HasFatalFailure()) return;
  score(truth, centres, scored);
}

// Every marked walker is followed through the shot without swapping, and, from the same run, the man
// in jeans, who walks behind the sign and then behind the grey jacket (nearer the camera), keeps a
// position in every frame while hidden and his track is his again once he shows beside the grey
// jacket. Both mark all four people, so one preparation serves both.
TEST_F(PeopleTracking, MarkedWalkersAreFollowedAndAHiddenWalkerKeepsHisTrack) {
  const Truth truth = load_truth();
  Centres centres;
  follow(fx, host, media, truth, centres);
  if (HasFatalFailure()) return;
  {
    SCOPED_TRACE("marked walkers are followed through the shot without swapping");
    score(truth, centres, {0, 1, 2, 3});
  }
  {
    SCOPED_TRACE("a walker hidden behind a nearer one keeps his track");
    score(truth, centres, {1});
  }
}

// The red jacket and the woman in black walk side by side, a few pixels apart, away from the camera
// and shrinking by half: each track keeps to its own person, none slides onto the other.
TEST_F(PeopleTracking, WalkersSideBySideKeepToTheirOwnPeople) { follow_and_score(fx, host, media, {2, 3}); }

// A red block on grey, followed from its mark while it moves right (frames 0 to 59), gone for 30
// frames, then back on the right moving left and marked again at frame 90. While it is gone the track
// may keep its predicted box for a short hold, then has no position at all (never the last box
// frozen); the later mark re-anchors it.
TEST_F(PeopleTracking, ALostTrackIsReportedMissingAndALaterMarkReanchorsIt) {
  const std::string id = Uuid::random_v4().str();
  const fs::path folder = fx.workspace().video_replacement_dir / id;
  fs::create_directories(folder);
  testing::write_file(folder / "clip.json",
                      models::write_imported_clip(models::ImportedClip{id, "block.mp4", 120, 320, 240, {0}}));
  run_ffmpeg({"-f", "lavfi", "-i",
              "color=c=gray:s=320x240:r=24:d=5[bg];color=c=red:s=30x60:r=24:d=5[b];[bg][b]overlay="
              "x='if(lt(n\\,60)\\,20+2*n\\,if(gte(n\\,90)\\,200-2*(n-90)\\,-100))':y=90:eval=frame",
              "-c:v", "libx264", "-pix_fmt", "yuv420p", (folder / "source.mp4").string()});
  const auto block_x = [](std::uint32_t n) { return n < 60 ? 20.0 + 2 * n : 200.0 - 2 * (n - 90.0); };
  const auto box_at = [&](std::uint32_t n) {
    return std::array<double, 4>{block_x(n) / 320, 90.0 / 240, (block_x(n) + 30) / 320, 150.0 / 240};
  };
  Json list = Json::array();
  list.push_back(models::write_shot_selection(ShotSelection{
      120, {Mark{0, 1, std::nullopt, std::nullopt, box_at(0)}, Mark{90, 1, std::nullopt, std::nullopt, box_at(90)}}}));
  const testing::CallResult prepared = fx.call(
      "prepare_replacement_video",
      {{"draftId", id}, {"shots", list}, {"personCount", 1}, {"operationId", "7d1e0c52-3b9a-4f0e-8a61-5c2b9e4d3f18"}});
  ASSERT_TRUE(prepared.ok()) << testing::describe(prepared);

  std::map<std::uint32_t, std::pair<int, int>> positions;
  for (const auto& p : nlohmann::json::parse(read_file(folder / "track-positions.json"))) {
    EXPECT_EQ(p.at("track"), 1);
    positions[p.at("frame").get<std::uint32_t>()] = {p.at("x").get<int>(), p.at("y").get<int>()};
  }
  struct Stretch {
    const char* what;
    std::uint32_t first, last;  // frames, both included
    bool shown;
  };
  const Stretch stretches[] = {
      {"followed while it moves right", 0, 59, true},
      {"gone after a short hold", 60 + 13, 87, false},
      {"re-anchored by the later mark and followed", 90, 119, true},
  };
  for (const Stretch& s : stretches) {
    SCOPED_TRACE(s.what);
    for (std::uint32_t n = s.first; n <= s.last; ++n) {
      const auto found = positions.find(n);
      if (!s.shown) {
        EXPECT_EQ(found, positions.end()) << "frame " << n << " still has a position";
        continue;
      }
      ASSERT_NE(found, positions.end()) << "frame " << n << " has no position";
      EXPECT_NEAR(found->second.first, (block_x(n) + 15) * 100 / 320, 3.0) << "frame " << n;
      EXPECT_NEAR(found->second.second, 50, 2.0) << "frame " << n;
    }
  }
  // The hold is short: no position more than 13 frames after the block went.
  for (const auto& [n, _] : positions) EXPECT_FALSE(n > 72 && n < 88) << "frame " << n;
}

}  // namespace
}  // namespace drawlark
