// Changing the order of a storyboard: the list form (every shot's new position) and the placement
// form (one shot moved before or after another, possibly into the other's act, with the video
// segments brought in line with the new plan).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "models/shot.h"
#include "services/storyboard/storyboard.h"

namespace drawlark {

class DbPool;
class DbTx;
class JobRegistry;

// The list form: the ids must be exactly the project's shots, each once; they are compared with the
// stored ones inside the transaction that writes the positions (BEGIN IMMEDIATE), and the answer is
// read in that transaction too, so nothing another command does in between can leave two shots on
// one position or fail the call after its commit.
Result<std::vector<models::ShotView>> reorder_shot_list(DbPool& pool, std::string_view project_id,
                                                        std::span<const std::string> shot_ids);

// The placement form, for video projects only. Holds a shot_reorder job in `jobs` for the whole
// move (removed on every way out) and does all its work in one BEGIN IMMEDIATE transaction.
Result<std::vector<models::ShotView>> move_shot(DbPool& pool, JobRegistry& jobs, std::string_view project_id,
                                                const models::ShotPlacement& placement);

// The position of the first entry with that shot id.
std::optional<std::size_t> position_of_shot(std::span<const StoryboardShot> list, std::string_view shot_id);

// The act title of the first entry of that act (null: the act-less shots) whose title is not blank,
// unchanged; none when no entry has one.
std::optional<std::string> find_act_title(std::span<const StoryboardShot> list, std::optional<std::int64_t> act);

// Where a shot taken out at `source` goes back in so that it stands directly before (or, with
// `after`, directly after) the entry that was at `target` before the removal.
std::size_t insertion_position(std::size_t source, std::size_t target, bool after);

// Ties the project's stored segments (group index 0 or more) to the new plan inside the caller's
// transaction. A segment matching its old plan entry whose shot list reappears unchanged in the new
// plan (and, when `moved_shot_id` is given, without that shot) keeps its row and gets the new group
// index, and the new prompt hash when its own equalled the old entry's. Every other one becomes
// 'stale' with error NULL, keeping its group index while that is below the new plan's size and no
// segment took it, else -1. Stale segments are never kept.
Result<void> remap_video_segments(DbTx& tx, std::string_view project_id, std::span<const SegmentPlan> old_plan,
                                  std::span<const SegmentPlan> new_plan,
                                  const std::optional<std::string>& moved_shot_id);

}  // namespace drawlark
