/*
 * Reads video segment and clip rows from SQLite by column name, copies them into views, and writes
 * the views and voice references as OJson objects. A segment's shot list is stored as JSON array
 * text; parse_shot_ids and shot_ids_text convert between that text and a vector of ids, and
 * segment_view_of parses it when building the view.
 */
#include "models/video.h"

#include "base/json_errors.h"
#include "db/row.h"
#include "models/rows.h"
#include "models/view_util.h"

namespace drawlark::models {

VideoSegment read_video_segment(SQLite::Statement& statement) {
  const db::Row row(statement);
  return VideoSegment{
      .id = row.text("id"),
      .project_id = row.text("project_id"),
      .group_index = row.i64("group_index"),
      .shot_ids = row.text("shot_ids"),
      .cloud_task_id = row.opt_text("cloud_task_id"),
      .status = row.text("status"),
      .storage_key = row.opt_text("storage_key"),
      .error = row.opt_text("error"),
      .prompt_hash = row.opt_text("prompt_hash"),
      .created_at = row.text("created_at"),
      .updated_at = row.text("updated_at"),
  };
}

VideoClip read_video_clip(SQLite::Statement& statement) {
  const db::Row row(statement);
  return VideoClip{
      .id = row.text("id"),
      .project_id = row.text("project_id"),
      .storage_key = row.text("storage_key"),
      .duration = row.f64("duration"),
      .format = row.text("format"),
      .params = row.opt_text("params"),
      .created_at = row.text("created_at"),
  };
}

// Rejects the whole text rather than single elements: a parse failure, a non-array, or any element
// that is not a string gives none, so ["a", 1] yields nothing while [] yields an empty list.
std::optional<std::vector<std::string>> parse_shot_ids(const std::string& text) {
  const auto read = parse_json_bounded(text);
  if (!read || !read->is_array()) return std::nullopt;
  const Json& parsed = *read;
  std::vector<std::string> ids;
  ids.reserve(parsed.size());
  for (const auto& e : parsed) {
    if (!e.is_string()) return std::nullopt;
    ids.push_back(e.get<std::string>());
  }
  return ids;
}

// Dumps the vector as a compact JSON array; for example {"a","b"} becomes ["a","b"], which
// parse_shot_ids reads back to the same list.
std::string shot_ids_text(const std::vector<std::string>& ids) { return Json(ids).dump(); }

// project_id, cloud_task_id and prompt_hash stay on the row and are not part of the view.
VideoSegmentView segment_view_of(const VideoSegment& s) {
  return VideoSegmentView{
      .id = s.id,
      .group_index = s.group_index,
      .shot_ids = parse_shot_ids(s.shot_ids).value_or(std::vector<std::string>{}),
      .status = s.status,
      .storage_key = s.storage_key,
      .error = s.error,
      .created_at = s.created_at,
      .updated_at = s.updated_at,
  };
}

// project_id and params are dropped from the clip view.
VideoClipView clip_view_of(const VideoClip& c) {
  return VideoClipView{
      .id = c.id, .storage_key = c.storage_key, .duration = c.duration, .format = c.format, .created_at = c.created_at};
}

OJson write_view(const VideoSegmentView& s) {
  OJson v = OJson::object();
  v["id"] = s.id;
  v["group_index"] = s.group_index;
  v["shot_ids"] = OJson(s.shot_ids);
  v["status"] = s.status;
  v["storage_key"] = detail::or_null(s.storage_key);
  v["error"] = detail::or_null(s.error);
  v["created_at"] = s.created_at;
  v["updated_at"] = s.updated_at;
  return v;
}

OJson write_views(const std::vector<VideoSegmentView>& views) { return detail::list_of(views); }

OJson write_view(const VideoClipView& c) {
  OJson v = OJson::object();
  v["id"] = c.id;
  v["storage_key"] = c.storage_key;
  v["duration"] = c.duration;  // a value that is not finite is written as null
  v["format"] = c.format;
  v["created_at"] = c.created_at;
  return v;
}

OJson write_views(const std::vector<VideoClipView>& views) { return detail::list_of(views); }

// shot is always written, while image_index appears only when set, so an unset index leaves the
// key out rather than writing null.
OJson voice_ref_value(const VoiceRef& r) {
  OJson v = OJson::object();
  v["speaker"] = r.speaker;
  v["voice_id"] = r.voice_id;
  v["shot"] = r.shot;
  if (r.image_index) v["image_index"] = *r.image_index;
  return v;
}

}  // namespace drawlark::models
