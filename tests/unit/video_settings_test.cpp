// A video job's request settings, its poll timing, and the rules that normalise the page's model and
// resolution and the project's ratio.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/settings.h"
#include "models/video_settings.h"

namespace drawlark::models {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Expects a default VideoSettings to hold model "standard", resolution "720p", no style prompt,
// duration 15 and audio on. The resolution cases below turn "720p" under "standard" into "1080p",
// so these defaults are not themselves normalised values.
TEST(VideoSettings, AFreshValueHoldsTheDefaults) {
  const VideoSettings fresh;
  EXPECT_EQ(fresh.model, "standard");
  EXPECT_EQ(fresh.resolution, "720p");
  EXPECT_EQ(fresh.style_prompt, std::nullopt);
  EXPECT_EQ(fresh.duration, 15u);
  EXPECT_TRUE(fresh.generate_audio);
}

// Only the exact lowercase "mini" survives, after white space is trimmed at both ends (tab,
// newline and U+3000 included). Case variants, inner spaces, empty, blank or absent input all fall
// back to "standard"; for example " mini " gives "mini", but "Mini" gives "standard".
TEST(VideoSettings, NormalizesTheModel) {
  struct Case {
    std::optional<std::string> model;
    const char* expected;
  };
  const Case cases[] = {
      {"mini", "mini"},     {" mini ", "mini"},   {"\tmini\n", "mini"},       {"\u3000mini", "mini"},
      {"MINI", "standard"}, {"Mini", "standard"}, {"mini2", "standard"},      {"standard", "standard"},
      {"", "standard"},     {"   ", "standard"},  {std::nullopt, "standard"}, {"m ini", "standard"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(normalize_video_model(c.model), c.expected) << (c.model ? '"' + *c.model + '"' : "absent");
}

// "mini" keeps "480p" or "720p" and otherwise falls back to "480p". Every other model, an unknown
// one included, keeps "1080p" or "4K" and otherwise falls back to "1080p". The match is
// case-sensitive after trimming, so "4k" under "standard" becomes "1080p".
TEST(VideoSettings, NormalizesTheResolutionPerModel) {
  struct Case {
    const char* model;
    std::optional<std::string> resolution;
    const char* expected;
  };
  const Case cases[] = {
      {"mini", "480p", "480p"},       {"mini", "720p", "720p"},      {"mini", " 720p ", "720p"},
      {"mini", "1080p", "480p"},      {"mini", "4K", "480p"},        {"mini", "720P", "480p"},
      {"mini", std::nullopt, "480p"}, {"mini", "", "480p"},          {"standard", "1080p", "1080p"},
      {"standard", "4K", "4K"},       {"standard", " 4K\t", "4K"},   {"standard", "4k", "1080p"},
      {"standard", "720p", "1080p"},  {"standard", "480p", "1080p"}, {"standard", std::nullopt, "1080p"},
      {"anything", "4K", "4K"},       {"anything", "720p", "1080p"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(normalize_video_resolution(c.model, c.resolution), c.expected)
        << c.model << " / " << (c.resolution ? '"' + *c.resolution + '"' : "absent");
}

// Six ratios are kept after trimming the ends. Any other text, including inner spaces ("16 : 9"),
// a reversed 21:9 or full-width digits, becomes "16:9".
TEST(VideoSettings, NormalizesTheProjectRatio) {
  struct Case {
    std::optional<std::string> ratio;
    const char* expected;
  };
  const Case cases[] = {
      {"1:1", "1:1"},   {"4:3", "4:3"},     {"3:4", "3:4"},   {"16:9", "16:9"},  {"9:16", "9:16"},
      {"21:9", "21:9"}, {" 9:16 ", "9:16"}, {"3:2", "16:9"},  {"2:3", "16:9"},   {std::nullopt, "16:9"},
      {"", "16:9"},     {"16 : 9", "16:9"}, {"9:21", "16:9"}, {"１:１", "16:9"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(normalize_video_ratio(c.ratio), c.expected) << (c.ratio ? '"' + *c.ratio + '"' : "absent");
}

// The waits are a fixed number of units; the unit is the only thing a setting changes.
TEST(VideoPollTiming, CountsItsWaitsInUnits) {
  // Each row gives a unit and the five waits expected for it. The rows fix the multiples at first
  // 60, next 30, deadline 1200, queued first 2 and queued next 5 units, so a 100 ms unit gives a 6
  // s first wait and a 500 ms queued next wait.
  struct Case {
    milliseconds unit;
    milliseconds first, next, deadline, queued_first, queued_next;
  };
  const Case cases[] = {
      {milliseconds(1000), seconds(60), seconds(30), seconds(1200), seconds(2), seconds(5)},
      {milliseconds(100), seconds(6), seconds(3), seconds(120), milliseconds(200), milliseconds(500)},
      {milliseconds(1), milliseconds(60), milliseconds(30), milliseconds(1200), milliseconds(2), milliseconds(5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit.count());
    const VideoPollTiming timing = VideoPollTiming::in_units(c.unit);
    EXPECT_EQ(timing.first_wait, c.first);
    EXPECT_EQ(timing.next_wait, c.next);
    EXPECT_EQ(timing.deadline, c.deadline);
    EXPECT_EQ(timing.queued_first_wait, c.queued_first);
    EXPECT_EQ(timing.queued_next_wait, c.queued_next);
  }
  // Ties the default-constructed timing to the default poll unit in Settings. If either default
  // changes alone, this comparison fails.
  EXPECT_EQ(VideoPollTiming{}, VideoPollTiming::in_units(Settings{}.video_poll_unit)) << "one second a unit";
}

}  // namespace
}  // namespace drawlark::models
