// What one video job sends with every cloud submission of its segments, how it follows each
// submitted task, and the rules that turn the page's and the project's wishes into values the video
// service accepts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drawlark::models {

// The request settings of one video job, fixed when the job starts. The job start replaces model
// and resolution with the normalised request values and fills style_prompt, so a job never sends
// "720p" with "standard".
struct VideoSettings {
  std::string model = "standard";           // "mini" or "standard"
  std::string resolution = "720p";          // "480p"/"720p" with "mini", "1080p"/"4K" otherwise
  std::optional<std::string> style_prompt;  // the project's style prompt, for the segment prompts
  std::uint64_t duration = 15;              // seconds
  bool generate_audio = true;

  bool operator==(const VideoSettings&) const = default;
};

// How a submitted task is followed, the same for every job. The waits count in units of one poll
// unit (Settings::video_poll_unit, one second unless DRAWLARK_VIDEO_POLL_UNIT_MS shortens it): the
// units are the rule, the unit only its scale.
struct VideoPollTiming {
  std::chrono::milliseconds first_wait{std::chrono::seconds(60)};        // from the submission to the first poll
  std::chrono::milliseconds next_wait{std::chrono::seconds(30)};         // between two polls
  std::chrono::milliseconds deadline{std::chrono::seconds(1200)};        // out of the queue before giving up
  std::chrono::milliseconds queued_first_wait{std::chrono::seconds(2)};  // first_wait while queued
  std::chrono::milliseconds queued_next_wait{std::chrono::seconds(5)};   // next_wait while queued

  static constexpr std::int64_t kFirstWaitUnits = 60;
  static constexpr std::int64_t kNextWaitUnits = 30;
  static constexpr std::int64_t kDeadlineUnits = 1200;
  static constexpr std::int64_t kQueuedFirstWaitUnits = 2;
  static constexpr std::int64_t kQueuedNextWaitUnits = 5;

  // The timing with each wait its number of units of `unit`.
  static VideoPollTiming in_units(std::chrono::milliseconds unit);

  bool operator==(const VideoPollTiming&) const = default;
};

// "mini" when the trimmed model is exactly "mini"; "standard" for anything else, none included.
std::string normalize_video_model(std::optional<std::string_view> model);

// The trimmed resolution when the model allows it ("480p", "720p" for "mini"; "1080p", "4K" for
// any other model; exact case), else the model's fallback ("480p" or "1080p").
std::string normalize_video_resolution(std::string_view model, std::optional<std::string_view> resolution);

// The trimmed project ratio when it is one of 1:1, 4:3, 3:4, 16:9, 9:16, 21:9; "16:9" for anything
// else (3:2 and 2:3 included) and for none.
std::string normalize_video_ratio(std::optional<std::string_view> aspect_ratio);

}  // namespace drawlark::models
