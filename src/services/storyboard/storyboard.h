// A video project's storyboard as the video side reads it, and its plan of video segments: groups of
// at most five shots, each one cloud video task and one row of video_segments. Segment groups are
// positions, not stored identities: every user (project summary, moving shots between acts, project
// updates, the video job, the segment list, the finished video, the act rewrite) plans anew from the
// current storyboard with plan_video_segments and ties stored rows to groups with
// segment_matches_plan. Nothing here writes to the database.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "models/character.h"
#include "models/shot.h"

namespace drawlark {

class DbPool;

// One shot as the video side sees it: the act-shot row (shot_id, idx = the "index" column, the act
// and direction columns, content) with the characters bound to it, ordered by name, then id.
struct StoryboardShot : models::ActShot {
  std::vector<models::ShotCharacterRef> characters;

  bool operator==(const StoryboardShot&) const = default;
};

// The act line of a segment that belongs to an act. act_ordinal: 1-based position of the act in
// plan order (not the stored act_index).
struct SegmentHeader {
  std::uint64_t act_ordinal = 0;
  std::optional<std::string> title;

  bool operator==(const SegmentHeader&) const = default;
};

// One planned segment.
struct SegmentPlan {
  std::vector<std::string> shot_ids;  // 1 to 5, in segment order
  std::string prompt;
  std::string prompt_hash;       // 16 lowercase hexadecimal digits
  std::int64_t group_index = 0;  // position in the plan, from 0

  bool operator==(const SegmentPlan&) const = default;
};

// A planned group as a request names it.
struct SegmentSelection {
  std::vector<std::string> shot_ids;
  std::int64_t group_index = 0;
};

// The shots of one segment, pointing into the loaded storyboard.
using SegmentChunk = std::span<const StoryboardShot* const>;

// The grouping alone: one entry per segment, in plan order, with its shots and its act line.
struct SegmentGroup {
  std::vector<const StoryboardShot*> shots;
  std::optional<SegmentHeader> header;
  std::int64_t group_index = 0;
};

// load_storyboard_shots inside one deferred transaction of its own; a failure to get a connection,
// begin or commit gives "读取分镜失败: {}" (code error).
Result<std::vector<StoryboardShot>> load_storyboard(DbPool& pool, std::string_view project_id);

// Groups the shots (in the order load_storyboard_shots returns them): act-less storyboards in runs
// of five in list order; otherwise the acts ordered by their smallest idx, each act's shots sorted
// by idx and cut into fives (later chunks titled with "（续）"), then the act-less shots in list
// order, in fives, without header. The groups point into `shots`.
std::vector<SegmentGroup> plan_segment_groups(std::span<const StoryboardShot> shots);

// The full plan: plan_segment_groups with a prompt and prompt hash per group. The style prompt
// changes prompts and hashes only, never the grouping, so callers that need the grouping alone
// pass none.
std::vector<SegmentPlan> plan_video_segments(std::span<const StoryboardShot> shots,
                                             const std::optional<std::string>& style_prompt);

// Builds the plan of one chunk of 1 to 5 shots with group index `counter`, appends it to `plans` and
// increments the counter.
void build_segment_plan(const std::optional<std::string>& style_prompt, std::int64_t& counter, SegmentChunk chunk,
                        const std::optional<SegmentHeader>& header, std::vector<SegmentPlan>& plans);

// The video prompt of one chunk: [product reference block], [style line], [act line], one paragraph
// per shot (ordinal word, notes, content, dialogue), [character reference list], closing sentence;
// cut to 7900 characters followed by "…" when longer.
std::string build_segment_prompt(SegmentChunk chunk, const std::optional<std::string>& style_prompt,
                                 const std::optional<SegmentHeader>& header);

// The ordinal word (一 to 五, past the fifth 五) of `position` when `shot` binds `reference` (one of
// its characters has the reference's character_id, or its storage key when the reference has one);
// none otherwise.
std::optional<std::string_view> bound_shot_ordinal(const models::ShotCharacterRef& reference, std::size_t position,
                                                   const StoryboardShot& shot);

// The distinct characters of a chunk in order of first appearance: an entry is skipped when an
// earlier one has its character_id, or (when it has a storage key) an earlier one has that key.
// Positions from 1 are the reference numbers of the prompt and the order of the reference images.
std::vector<const models::ShotCharacterRef*> collect_segment_refs(SegmentChunk chunk);

// 64-bit FNV-1a over the prompt's bytes followed by "\n<character_id>:<storage_key or empty>" per
// reference, as 16 lowercase hexadecimal digits.
std::string segment_prompt_hash(std::string_view prompt, std::span<const models::ShotCharacterRef* const> refs);

// A stored segment belongs to a planned group while its group index equals the plan's and its
// shot_ids text is a JSON array of strings equal to the plan's, element by element. Text that does
// not decode never matches. The prompt hash is not compared.
bool segment_matches_plan(std::int64_t group_index, std::string_view shot_ids_json, const SegmentPlan& plan);

// The same for any video_segments row type with group_index and shot_ids fields.
template <class SegmentRow>
requires requires(const SegmentRow& row) {
  { row.group_index } -> std::convertible_to<std::int64_t>;
  { row.shot_ids } -> std::convertible_to<std::string_view>;
}
bool segment_matches_plan(const SegmentRow& segment, const SegmentPlan& plan) {
  return segment_matches_plan(segment.group_index, std::string_view(segment.shot_ids), plan);
}

// The same test against the grouping alone (no prompts needed).
bool segment_matches_group(std::int64_t group_index, std::string_view shot_ids_json, const SegmentGroup& group);

// The plan that a request names by group index and shot ids; none: "分镜分组已变化或不存在，请刷新页面后重新选择分段".
Result<SegmentPlan> find_planned_segment(std::span<const SegmentPlan> plans, const SegmentSelection& selection);

}  // namespace drawlark
