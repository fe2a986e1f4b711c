/*
 * Turns optional, untrimmed request text into accepted model, resolution and ratio strings, each
 * with a fallback, and scales the poll waits from one unit.
 */
#include "models/video_settings.h"

#include <array>

#include "base/text_codec.h"

namespace drawlark::models {

namespace {

// An absent value becomes an empty view, so it takes the fallback just like blank text.
std::string_view trimmed(std::optional<std::string_view> text) {
  return text ? trim_white_space(*text) : std::string_view();
}

}  // namespace

// A 1000 ms unit gives 60 s, 30 s, 1200 s, 2 s and 5 s.
VideoPollTiming VideoPollTiming::in_units(std::chrono::milliseconds unit) {
  VideoPollTiming timing;
  timing.first_wait = unit * kFirstWaitUnits;
  timing.next_wait = unit * kNextWaitUnits;
  timing.deadline = unit * kDeadlineUnits;
  timing.queued_first_wait = unit * kQueuedFirstWaitUnits;
  timing.queued_next_wait = unit * kQueuedNextWaitUnits;
  return timing;
}

std::string normalize_video_model(std::optional<std::string_view> model) {
  return trimmed(model) == "mini" ? "mini" : "standard";
}

std::string normalize_video_resolution(std::string_view model, std::optional<std::string_view> resolution) {
  const std::string_view value = trimmed(resolution);
  // Checked against the given model, so "4K" with "mini" becomes "480p".
  if (model == "mini") return value == "480p" || value == "720p" ? std::string(value) : "480p";
  return value == "1080p" || value == "4K" ? std::string(value) : "1080p";
}

std::string normalize_video_ratio(std::optional<std::string_view> aspect_ratio) {
  static constexpr std::array<std::string_view, 6> kRatios = {"1:1", "4:3", "3:4", "16:9", "9:16", "21:9"};
  const std::string_view value = trimmed(aspect_ratio);
  // The match is exact and case-sensitive after trimming.
  for (const std::string_view ratio : kRatios)
    if (value == ratio) return std::string(value);
  return "16:9";
}

}  // namespace drawlark::models
