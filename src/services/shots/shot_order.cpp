/*
 * Reorders a project's shots in two ways, each inside one write transaction. reorder_shot_list
 * checks a full submitted id list against the stored ids, writes every position, and reads the
 * resulting views before committing. move_shot lays the storyboard out in video-segment plan
 * order. It takes one shot out and reinserts it beside a target, where it may adopt the target's
 * act and title, then renumbers, checks character limits and remaps the stored video segments from
 * the old plan to the new one. The helpers work on the transaction or connection the caller
 * already holds, so their reads and writes share one view of the data.
 */
#include "services/shots/shot_order.h"

#include <algorithm>
#include <exception>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "base/text_codec.h"
#include "db/pool.h"
#include "db/sql.h"
#include "models/rows.h"
#include "models/video.h"
#include "services/runtime/jobs.h"
#include "services/shots/shot_lookups.h"
#include "services/shots/shot_lookups_db.h"
#include "services/shots/shot_writes.h"
#include "services/storyboard/storyboard_db.h"
#include "services/video/act_limits.h"

namespace drawlark {

namespace {

// Only the ids are read, because the comparison with a submitted list looks at nothing else.
constexpr const char* kProjectShotIds = "SELECT id FROM shots WHERE project_id = ?";
// The LEFT JOIN keeps the project row when it has no style or its style id names no style; the
// prompt is then NULL and becomes a missing style prompt.
constexpr const char* kMoveProject =
    "SELECT p.type, s.prompt FROM projects p LEFT JOIN styles s ON s.id = p.style_id WHERE p.id = ?";
// Ordering by group index, then id, fixes which of two segments reaching the same new group claims
// it in remap_video_segments.
const std::string kPlannedSegments = select_from(
    models::kVideoSegmentColumns, "video_segments WHERE project_id = ? AND group_index >= 0 ORDER BY group_index, id");
// Keeps the row and its status, changing only its group and prompt hash.
constexpr const char* kKeepSegment = "UPDATE video_segments SET group_index = ?, prompt_hash = ? WHERE id = ?";
constexpr const char* kStaleSegment =
    "UPDATE video_segments SET group_index = ?, status = 'stale', error = NULL WHERE id = ?";

// What a reorder's transaction failures are called: beginning it, and committing the list form's
// and the placement form's changes.
constexpr std::string_view kBegin = "开启事务失败";
constexpr std::string_view kReorderCommit = "提交重排失败";
constexpr std::string_view kMoveCommit = "提交排序失败";

// Exactly the stored ids, each once, in any order.
bool same_id_set(std::span<const std::string> submitted, const std::vector<std::string>& stored) {
  // With equal sizes, each submitted id must be known and unrepeated. For example, submitted {a,
  // b, a} against stored {a, b, c} passes the size test but fails on the second a.
  if (submitted.size() != stored.size()) return false;
  const std::unordered_set<std::string> known(stored.begin(), stored.end());
  std::unordered_set<std::string> seen;
  for (const std::string& id : submitted)
    if (!known.contains(id) || !seen.insert(id).second) return false;
  return true;
}

// The type must be "video"; the style prompt, absent without a style, feeds plan_video_segments.
struct MoveProject {
  std::string type;
  std::optional<std::string> style_prompt;
};

// A non-text type or prompt throws inside the step instead of being read as text; no row gives
// NotFound.
Result<MoveProject> read_move_project(DbTx& tx, std::string_view project_id) {
  auto found = TRY(tx.step("查询项目失败", [&](SQLite::Database& db) -> std::optional<MoveProject> {
    SQLite::Statement q(db, kMoveProject);
    q.bind(1, std::string(project_id));
    if (!q.executeStep()) return std::nullopt;
    const SQLite::Column type = q.getColumn(0);
    const SQLite::Column prompt = q.getColumn(1);
    if (type.getType() != SQLITE_TEXT) throw std::runtime_error("type is not text");
    if (!prompt.isNull() && prompt.getType() != SQLITE_TEXT) throw std::runtime_error("style prompt is not text");
    return MoveProject{type.getString(),
                       prompt.isNull() ? std::nullopt : std::optional<std::string>(prompt.getString())};
  }));
  if (!found) return fail("项目不存在", ErrorCode::NotFound);
  return std::move(*found);
}

// The shots in plan order: segment after segment, each segment's shots in order.
std::vector<StoryboardShot> in_plan_order(const std::vector<StoryboardShot>& shots, std::span<const SegmentPlan> plan) {
  // The string_view keys point into `shots`, which outlives the map; a repeated id keeps its first
  // shot.
  std::unordered_map<std::string_view, const StoryboardShot*> by_id;
  for (const StoryboardShot& shot : shots) by_id.emplace(shot.shot_id, &shot);
  std::vector<StoryboardShot> list;
  list.reserve(shots.size());
  for (const SegmentPlan& entry : plan)
    for (const std::string& id : entry.shot_ids) list.push_back(*by_id.at(id));
  return list;
}

Result<void> check_batches(const std::vector<std::vector<ActCharacter>>& before,
                           const std::vector<std::vector<ActCharacter>>& after) {
  // Batches are compared by index up to the shorter list, so with 3 before and 2 after only the
  // first two pairs are checked.
  const std::size_t pairs = std::min(before.size(), after.size());
  for (std::size_t k = 0; k < pairs; ++k) TRY(check_act_character_limits(before[k], after[k]));
  return {};
}

// Writes the positions from 0 in list order: every entry whose stored position differs, and the
// moved shot of a crossing move (its act changed).
Result<void> renumber(DbTx& tx, std::string_view project_id, std::vector<StoryboardShot>& list,
                      const std::optional<std::string>& crossed_shot_id) {
  // Each write updates idx in the list as well, so a plan built from it afterwards sees the new
  // positions. For example, [a(0), c(2), b(1)] writes c as 1 and b as 2 and skips a.
  return tx.step("移动镜头失败", [&](SQLite::Database& db) {
    SQLite::Statement update(db, kPlaceShot);
    for (std::size_t i = 0; i < list.size(); ++i) {
      StoryboardShot& shot = list[i];
      const auto position = static_cast<std::int32_t>(i);
      // Without a crossing, shot_id never equals the null crossed id, so only an unchanged
      // position skips a write; the crossed shot is written even in place because its act changed.
      if (shot.idx == position && shot.shot_id != crossed_shot_id) continue;
      shot.idx = position;
      update.reset();
      update.bind(1, position);
      bind_or_null(update, 2, shot.act_index);
      bind_or_null(update, 3, shot.act_title);
      update.bind(4, std::string(project_id));
      update.bind(5, shot.shot_id);
      update.exec();
    }
  });
}

}  // namespace

// ---- the list form ----------------------------------------------------------------------------

Result<std::vector<models::ShotView>> reorder_shot_list(DbPool& pool, std::string_view project_id,
                                                        std::span<const std::string> shot_ids) {
  // IMMEDIATE: the comparison below and the writes see one state that no other writer changes.
  return write_transaction(pool, TxActions{kBegin, kReorderCommit},
                           [&](DbTx& tx) -> Result<std::vector<models::ShotView>> {
                             SQLite::Database& db = tx.db();
                             // This runs first, so a missing project gives NotFound rather than a
                             // mismatch against an empty id list.
                             TRY(ensure_project_exists(db, project_id));

                             auto stored = TRY(tx.step("查询分镜失败", [&](SQLite::Database& conn) {
                               SQLite::Statement q(conn, kProjectShotIds);
                               q.bind(1, std::string(project_id));
                               std::vector<std::string> ids;
                               while (q.executeStep()) ids.push_back(q.getColumn(0).getString());
                               return ids;
                             }));
                             // Fails before anything is written when the list adds, drops or
                             // repeats an id.
                             if (!same_id_set(shot_ids, stored))
                               return fail("分镜顺序与当前分镜不一致", ErrorCode::OrderMismatch);

                             TRY(tx.step("重排分镜失败", [&](SQLite::Database& conn) {
                               SQLite::Statement update(conn, kSetShotIndex);
                               for (std::size_t i = 0; i < shot_ids.size(); ++i) {
                                 update.reset();
                                 update.bind(1, static_cast<std::int32_t>(i));
                                 update.bind(2, shot_ids[i]);
                                 update.exec();
                               }
                             }));

                             // Read before the commit, in the transaction that holds the write lock: every shot is
                             // still there.
                             std::vector<models::ShotView> views;
                             views.reserve(shot_ids.size());
                             // ShotViews prepares its statements once for all shots, and each row
                             // is read again so its view carries the index just written.
                             ShotViews reader(db);
                             for (const std::string& id : shot_ids) {
                               auto shot = TRY(load_shot(db, id));
                               views.push_back(TRY(reader.view(shot)));
                             }
                             return views;
                           });
}

// ---- the placement form -----------------------------------------------------------------------

std::optional<std::size_t> position_of_shot(std::span<const StoryboardShot> list, std::string_view shot_id) {
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].shot_id == shot_id) return i;
  return std::nullopt;
}

std::optional<std::string> find_act_title(std::span<const StoryboardShot> list, std::optional<std::int64_t> act) {
  for (const StoryboardShot& shot : list)
    if (shot.act_index == act && shot.act_title && !trim_white_space(*shot.act_title).empty()) return shot.act_title;
  return std::nullopt;
}

std::size_t insertion_position(std::size_t source, std::size_t target, bool after) {
  // The minus one covers the removal shifting the target left. Source 1, target 4, before: 4 + 0 -
  // 1 = 3, where the target now stands; source 4, target 1, after: 1 + 1 - 0 = 2.
  return target + (after ? 1 : 0) - (source < target ? 1 : 0);
}

Result<void> remap_video_segments(DbTx& tx, std::string_view project_id, std::span<const SegmentPlan> old_plan,
                                  std::span<const SegmentPlan> new_plan,
                                  const std::optional<std::string>& moved_shot_id) {
  const auto segments = TRY(tx.step("查询旧分段失败", [&](SQLite::Database& db) {
    SQLite::Statement q(db, kPlannedSegments);
    q.bind(1, std::string(project_id));
    std::vector<models::VideoSegment> found;
    while (q.executeStep()) found.push_back(models::read_video_segment(q));
    return found;
  }));

  // Without a moved id (a move inside one act), no entry holds it, so only the shot lists decide.
  auto holds_moved = [&](const SegmentPlan& entry) {
    return moved_shot_id &&
           std::find(entry.shot_ids.begin(), entry.shot_ids.end(), *moved_shot_id) != entry.shot_ids.end();
  };
  // Both passes share `claimed`. Kept segments claim their new groups first, and a stale one keeps
  // its group only if nothing took it before.
  std::set<std::int64_t> claimed;
  std::vector<const models::VideoSegment*> unmatched;
  TRY(tx.step("更新视频段号失败", [&](SQLite::Database& db) {
    SQLite::Statement keep(db, kKeepSegment);
    for (const models::VideoSegment& segment : segments) {
      auto old_entry = std::find_if(old_plan.begin(), old_plan.end(),
                                    [&](const SegmentPlan& p) { return segment_matches_plan(segment, p); });
      if (old_entry == old_plan.end()) {
        unmatched.push_back(&segment);
        continue;
      }
      auto new_entry = std::find_if(new_plan.begin(), new_plan.end(), [&](const SegmentPlan& n) {
        return n.shot_ids == old_entry->shot_ids && !holds_moved(n);
      });
      // A stale segment is never revived, and of two segments reaching one group, the lower group,
      // then the lower id, keeps it.
      if (new_entry == new_plan.end() || segment.status == "stale" || !claimed.insert(new_entry->group_index).second) {
        unmatched.push_back(&segment);
        continue;
      }
      // The new entry's hash replaces the segment's only when the segment's hash equalled the old
      // entry's; otherwise its own hash, possibly null, stays.
      const std::optional<std::string> hash = segment.prompt_hash == old_entry->prompt_hash
                                                  ? std::optional<std::string>(new_entry->prompt_hash)
                                                  : segment.prompt_hash;
      if (new_entry->group_index == segment.group_index && hash == segment.prompt_hash) continue;
      keep.reset();
      keep.bind(1, new_entry->group_index);
      bind_or_null(keep, 2, hash);
      keep.bind(3, segment.id);
      keep.exec();
    }
  }));

  // This runs after every keep, so kept segments always win their groups.
  return tx.step("标记过期分段失败", [&](SQLite::Database& db) {
    SQLite::Statement stale(db, kStaleSegment);
    for (const models::VideoSegment* segment : unmatched) {
      std::int64_t group = segment->group_index;
      const bool fits = group < static_cast<std::int64_t>(new_plan.size());
      // With a new plan of 3 entries, a stale segment at group 5 gets -1, and rows at -1 drop out
      // of later reads of planned segments.
      if (!fits || !claimed.insert(group).second) group = -1;
      stale.reset();
      stale.bind(1, group);
      stale.bind(2, segment->id);
      stale.exec();
    }
  });
}

Result<std::vector<models::ShotView>> move_shot(DbPool& pool, JobRegistry& jobs, std::string_view project_id,
                                                const models::ShotPlacement& placement) {
  // The job starts before any database work. The guard, declared before the lease, is destroyed
  // after it, so the job outlives the view read.
  const std::string job_id = TRY(jobs.begin_shot_reorder_job(project_id));
  const JobRemoval guard(jobs, job_id);  // removes the job however the move ends, exceptions included

  auto lease = pool.acquire();
  // A pool that yields no connection is reported as a failure to begin.
  if (!lease) return fail(db_failure(kBegin, lease.error().message));
  SQLite::Database& db = lease->db();
  TRY(write_transaction(db, TxActions{kBegin, kMoveCommit}, [&](DbTx& tx) -> Result<void> {
    const MoveProject project = TRY(read_move_project(tx, project_id));
    if (project.type != "video") return fail("仅视频项目可以移动镜头到另一幕", ErrorCode::Error);
    const std::vector<StoryboardShot> shots = TRY(load_storyboard_shots(db, project_id));
    // The list is rebuilt in plan order, so the positions below are plan positions, not stored
    // index values.
    const std::vector<SegmentPlan> old_plan = plan_video_segments(shots, project.style_prompt);
    std::vector<StoryboardShot> list = in_plan_order(shots, old_plan);

    const auto source = position_of_shot(list, placement.shot_id);
    if (!source) return fail("镜头已变化，请刷新后再移动", ErrorCode::OrderMismatch);
    const auto target = position_of_shot(list, placement.target_shot_id);
    if (!target) return fail("目标镜头已变化，请刷新后再移动", ErrorCode::OrderMismatch);
    // Dropping a shot on itself writes nothing, and the current views are still returned.
    if (*source == *target) return {};

    const std::optional<std::int64_t> target_act = list[*target].act_index;
    // An act-less shot counts as its own act, so a crossing that passes the check below always
    // lands in a numbered act.
    const bool crosses = list[*source].act_index != target_act;
    if (crosses && !target_act) return fail("请将镜头拖到有幕号的卡片上", ErrorCode::Error);
    // Copied now, because the erase below shifts the list and *target no longer points at the
    // target.
    const std::string target_id = list[*target].shot_id;

    std::vector<ActCharacter> before_act;
    // Read before any write; the same query after renumbering gives the other side of
    // check_act_character_limits.
    if (crosses) before_act = TRY(load_act_characters(db, project_id, target_id));
    std::vector<std::vector<ActCharacter>> before_batches;
    const bool had_no_act = !list[*source].act_index;
    if (had_no_act) before_batches = split_act_batches(list);

    StoryboardShot moved = std::move(list[*source]);
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(*source));
    if (crosses) {
      moved.act_index = target_act;
      // The title comes from the shots left in the target act; when none has a non-blank title it
      // becomes null.
      moved.act_title = find_act_title(list, target_act);
    }
    const std::optional<std::string> crossed_shot_id = crosses ? std::optional(moved.shot_id) : std::nullopt;
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(insertion_position(*source, *target, placement.after)),
                std::move(moved));

    if (had_no_act) TRY(check_batches(before_batches, split_act_batches(list)));
    // The batch check above runs on the list alone, while the act check waits until after renumber
    // because load_act_characters queries the connection.
    TRY(renumber(tx, project_id, list, crossed_shot_id));
    if (crosses) {
      const std::vector<ActCharacter> after_act = TRY(load_act_characters(db, project_id, target_id));
      TRY(check_act_character_limits(before_act, after_act));
    }

    // Built from the renumbered list; the crossed id keeps segments holding that shot from being
    // carried over.
    const std::vector<SegmentPlan> new_plan = plan_video_segments(list, project.style_prompt);
    return remap_video_segments(tx, project_id, old_plan, new_plan, crossed_shot_id);
  }));
  // Read after the commit in the connection form, which opens its own read transaction because
  // none is open.
  return list_shot_views(db, project_id);
}

}  // namespace drawlark
