// Video work: the rows of tables video_segments and video_clips with their views, and the voice
// binding that goes into a cloud video request.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"

namespace drawlark::models {

// One row of table video_segments.
struct VideoSegment {
  std::string id;
  std::string project_id;
  std::int64_t group_index = 0;  // -1 for a stale row that lost its place
  std::string shot_ids;          // JSON array text, unparsed
  std::optional<std::string> cloud_task_id;
  std::string status;  // pending, queued, processing, done, failed or stale
  std::optional<std::string> storage_key;
  std::optional<std::string> error;
  std::optional<std::string> prompt_hash;  // none in rows older than the column
  std::string created_at;
  std::string updated_at;

  bool operator==(const VideoSegment&) const = default;
};

// One row of table video_clips.
struct VideoClip {
  std::string id;
  std::string project_id;
  std::string storage_key;
  double duration = 0;  // seconds
  std::string format;
  std::optional<std::string> params;  // JSON text, unparsed
  std::string created_at;

  bool operator==(const VideoClip&) const = default;
};

// The columns each reader reads, in the table's order.
inline constexpr std::string_view kVideoSegmentColumns =
    "id, project_id, group_index, shot_ids, cloud_task_id, status, storage_key, error, created_at, updated_at, "
    "prompt_hash";
inline constexpr std::string_view kVideoClipColumns =
    "id, project_id, storage_key, duration, format, params, created_at";

// The shot ids of a segment's shot_ids text; none when it is not a JSON array of strings.
std::optional<std::vector<std::string>> parse_shot_ids(const std::string& text);
// The JSON array text stored in shot_ids.
std::string shot_ids_text(const std::vector<std::string>& ids);

struct VideoSegmentView {
  std::string id;
  std::int64_t group_index = 0;
  std::vector<std::string> shot_ids;
  std::string status;  // also "idle" for a planned segment without a usable row
  std::optional<std::string> storage_key;
  std::optional<std::string> error;
  std::string created_at;
  std::string updated_at;
};

// The view of a stored row as it is (shot ids parsed; an unreadable list gives []).
VideoSegmentView segment_view_of(const VideoSegment& segment);

struct VideoClipView {
  std::string id;
  std::string storage_key;
  double duration = 0;
  std::string format;
  std::string created_at;
};

VideoClipView clip_view_of(const VideoClip& clip);

OJson write_view(const VideoSegmentView& view);
OJson write_views(const std::vector<VideoSegmentView>& views);
OJson write_view(const VideoClipView& view);
OJson write_views(const std::vector<VideoClipView>& views);

// One element of "voice_refs" in a cloud video request.
struct VoiceRef {
  std::string speaker;
  std::string voice_id;
  std::uint64_t shot = 1;                    // within the segment, from 1
  std::optional<std::uint64_t> image_index;  // from 1; left out when unset
};

OJson voice_ref_value(const VoiceRef& ref);

// Reads every element of a JSON array with `read_one` (a function Json -> std::expected<T,
// std::string>); the first element that fails ends the read with its error and nothing kept.
template <class T, class F>
std::expected<std::vector<T>, std::string> read_each(const Json& array, F&& read_one) {
  if (!array.is_array()) return std::unexpected(std::string("invalid type: expected a sequence"));
  std::vector<T> out;
  out.reserve(array.size());
  for (const Json& element : array) {
    auto one = read_one(element);
    if (!one) return std::unexpected(std::move(one).error());
    out.push_back(std::move(*one));
  }
  return out;
}

}  // namespace drawlark::models
