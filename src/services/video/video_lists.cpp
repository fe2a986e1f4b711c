/*
 * Builds the two read-only lists a video project shows. list_video_segments runs list_segments_in
 * inside one read transaction, so the project type, the stored segment rows and the storyboard
 * plan are read from one state; complete_with_plan then adds placeholders for planned groups that
 * have no row and resets stale rows to idle. list_video_clips checks that the project exists and
 * then reads its clips in a second, separate with_db call, with no shared transaction.
 */
#include "services/video/video_lists.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <unordered_map>

#include <SQLiteCpp/Statement.h>

#include "db/pool.h"
#include "db/row.h"
#include "db/sql.h"
#include "models/rows.h"
#include "services/storyboard/storyboard.h"
#include "services/storyboard/storyboard_db.h"

namespace drawlark {
namespace {

constexpr std::string_view kReadFailed = "读取视频分段失败";
constexpr const char* kProjectType = "SELECT type FROM projects WHERE id = ?";
constexpr const char* kProjectExists = "SELECT 1 FROM projects WHERE id = ?";
constexpr std::string_view kProjectFailed = "查询项目失败";
constexpr std::string_view kSegmentsFailed = "查询视频分段失败";
constexpr std::string_view kClipsFailed = "查询成片失败";
constexpr std::string_view kVideoType = "video";
constexpr std::string_view kStale = "stale";
constexpr std::string_view kIdle = "idle";

// Rows with a negative group_index are never listed. Reading in group order means the list is
// already sorted whenever complete_with_plan appends nothing.
const std::string kSelectListedSegments = select_from(
    models::kVideoSegmentColumns, "video_segments WHERE project_id = ? AND group_index >= 0 ORDER BY group_index");
const std::string kSelectClips =
    select_from(models::kVideoClipColumns, "video_clips WHERE project_id = ? ORDER BY created_at DESC");

std::string read_type(SQLite::Statement& q) { return db::Row(q).text("type"); }

// Brings the stored views in line with the plan of the current storyboard (see the header).
void complete_with_plan(std::vector<models::VideoSegmentView>& views, const std::vector<SegmentGroup>& groups) {
  // try_emplace keeps the earliest view for each index, so if two rows share a group index only
  // the first one can be reset from stale; the later one is shown as stored.
  std::unordered_map<std::int64_t, std::size_t> first_at;  // group index -> first stored view
  for (std::size_t i = 0; i < views.size(); ++i) first_at.try_emplace(views[i].group_index, i);
  bool appended = false;
  for (const SegmentGroup& group : groups) {
    std::vector<std::string> planned;
    planned.reserve(group.shots.size());
    for (const StoryboardShot* shot : group.shots) planned.push_back(shot->shot_id);
    const auto found = first_at.find(group.group_index);
    if (found == first_at.end()) {
      // The placeholder takes the planned shot ids in the group's shot order; its id and both
      // times stay empty because no row exists.
      views.push_back(models::VideoSegmentView{.id = {},
                                               .group_index = group.group_index,
                                               .shot_ids = std::move(planned),
                                               .status = std::string(kIdle),
                                               .storage_key = std::nullopt,
                                               .error = std::nullopt,
                                               .created_at = {},
                                               .updated_at = {}});
      appended = true;
      continue;
    }
    models::VideoSegmentView& stored = views[found->second];
    // A row in any other status keeps its own shot ids even when the plan now groups the shots
    // differently.
    if (stored.status != kStale) continue;  // shown as stored, whatever its shots
    stored.shot_ids = std::move(planned);
    stored.status = std::string(kIdle);
    stored.storage_key.reset();
  }
  // Placeholders were pushed to the end, so the list is sorted again. stable_sort keeps rows that
  // share an index in read order. Example: stored groups 0 and 2 with plan 0, 1, 2 give [0, 2, 1],
  // which sorts to [0, 1, 2].
  if (appended)
    std::stable_sort(views.begin(), views.end(),
                     [](const models::VideoSegmentView& a, const models::VideoSegmentView& b) {
                       return a.group_index < b.group_index;
                     });
}

// The segment list inside one read transaction: the stored rows, and for a video project the
// groups of the current plan that have none yet.
Result<std::vector<models::VideoSegmentView>> list_segments_in(SQLite::Database& db, std::string_view project_id) {
  const std::string id(project_id);
  // query_row answers an empty optional when no project row matches, which becomes not_found
  // below; a database error returns early through TRY.
  const auto type = TRY(with_db(db, kProjectFailed,
                                [&](SQLite::Database& conn) { return query_row(conn, kProjectType, read_type, id); }));
  if (!type) return fail("项目不存在", ErrorCode::NotFound);

  auto views = TRY(with_db(db, kSegmentsFailed, [&](SQLite::Database& conn) {
    std::vector<models::VideoSegmentView> out;
    SQLite::Statement q(conn, kSelectListedSegments);
    q.bind(1, id);
    while (q.executeStep()) out.push_back(models::segment_view_of(models::read_video_segment(q)));
    return out;
  }));

  // Only video projects are completed with the plan; other types list just their stored rows.
  if (*type == kVideoType) {
    // The storyboard is read on the same transaction's connection, so the plan matches the rows
    // that were just read.
    const std::vector<StoryboardShot> shots = TRY(load_storyboard_shots(db, project_id));
    complete_with_plan(views, plan_segment_groups(shots));
  }
  return views;
}

}  // namespace

Result<std::vector<models::VideoSegmentView>> list_video_segments(DbPool& pool, std::string_view project_id) {
  return read_transaction(pool, kReadFailed, [&](SQLite::Database& db) { return list_segments_in(db, project_id); });
}

Result<std::vector<models::VideoClipView>> list_video_clips(DbPool& pool, std::string_view project_id) {
  const std::string id(project_id);
  // The reader ignores the row and answers true, so has_value alone tells whether the project
  // exists.
  const bool exists = TRY(with_db(pool, kProjectFailed, [&](SQLite::Database& db) {
    return query_row(
               db, kProjectExists, [](SQLite::Statement&) { return true; }, id)
        .has_value();
  }));
  if (!exists) return fail("项目不存在", ErrorCode::NotFound);
  // This query runs after the existence check in its own with_db call, so a project deleted in
  // between yields an empty list rather than not_found.
  return with_db(pool, kClipsFailed, [&](SQLite::Database& db) {
    std::vector<models::VideoClipView> out;
    SQLite::Statement q(db, kSelectClips);
    q.bind(1, id);
    while (q.executeStep()) out.push_back(models::clip_view_of(models::read_video_clip(q)));
    return out;
  });
}

}  // namespace drawlark
