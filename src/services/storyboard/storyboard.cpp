/*
 * Reads a project's shots with their bound character references, cuts them into video segments of
 * at most five shots by act, and builds each segment's prompt and a hash over prompt and
 * references. Shots come from StoryboardReader or load_storyboard, go through plan_segment_groups
 * into ordered groups, and build_segment_plan turns each group into a plan carrying prompt, hash,
 * shot ids and a group index counted from 0. Stored segments are checked against the current plans
 * or groups by group index and exact shot id order, and a user's selection must match a current
 * plan the same way.
 */
#include "services/storyboard/storyboard.h"
#include "services/storyboard/storyboard_db.h"

#include <algorithm>
#include <array>
#include <exception>
#include <map>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "base/text_codec.h"
#include "db/pool.h"
#include "db/sql.h"
#include "models/rows.h"
#include "models/video.h"

namespace drawlark {
namespace {

// An act of 12 shots becomes groups of 5, 5 and 2.
constexpr std::size_t kShotsPerSegment = 5;
constexpr std::string_view kContinued = "（续）";
// Counted in code points; a cut prompt ends with one added "…", so it can hold one character more.
constexpr std::size_t kMaxPromptChars = 7900;
// The shots of a segment by position; a position past the last takes the last word.
constexpr std::array<std::string_view, 5> kOrdinalWords = {"一", "二", "三", "四", "五"};
constexpr std::string_view kProductBlockTail =
    "产品以参考图为造型依据，保持各镜头中的轮廓、配色和原有标识一致；人物与产品同框时按尺寸参考保持自然比例。\n";
constexpr std::string_view kClosingWithProducts =
    "\n以上画面按顺序连贯呈现，镜头间过渡自然，节奏流畅。保留产品原有标识，不添加额外文字、字幕或水印。";
constexpr std::string_view kClosingWithoutProducts =
    "\n以上画面按顺序连贯呈现，镜头间过渡自然，节奏流畅，画面为纯视觉内容，不包含任何文字、字幕或水印。";

// Position 0 gives "一", 4 gives "五", and 7 also gives "五".
std::string_view ordinal_word(std::size_t position) {
  return kOrdinalWords[std::min(position, kOrdinalWords.size() - 1)];
}

// Ordered by index, so shots without an act keep their list order in the last groups.
const std::string kSelectActShots =
    select_from(models::kActShotColumns, "shots s WHERE s.project_id = ? ORDER BY s.\"index\"");

// The character list starts empty; read fills it only when characters are asked for.
StoryboardShot read_storyboard_shot(SQLite::Statement& q) { return StoryboardShot{models::read_act_shot(q), {}}; }

// At most `limit` characters (code points); a longer text keeps its first `limit` followed by "…".
std::string cut_to_chars(std::string text, std::size_t limit) {
  // kept is the byte length of the first `limit` code points; when it covers the whole text
  // nothing is cut.
  const std::size_t kept = utf8_prefix(text, limit).size();
  if (kept >= text.size()) return text;
  text.resize(kept);
  text += "…";
  return text;
}

// Cuts `shots` into chunks of five; the first takes `first`, the rest `later`.
void add_chunks(const std::vector<const StoryboardShot*>& shots, const std::optional<SegmentHeader>& first,
                const std::optional<SegmentHeader>& later, std::vector<SegmentGroup>& groups) {
  // With 7 shots the chunks are positions [0,5) and [5,7).
  for (std::size_t start = 0; start < shots.size(); start += kShotsPerSegment) {
    const std::size_t end = std::min(start + kShotsPerSegment, shots.size());
    SegmentGroup group;
    group.shots.assign(shots.begin() + static_cast<std::ptrdiff_t>(start),
                       shots.begin() + static_cast<std::ptrdiff_t>(end));
    // group_index is taken from groups.size(), so it keeps counting across acts and the loose
    // shots.
    group.header = start == 0 ? first : later;
    group.group_index = static_cast<std::int64_t>(groups.size());
    groups.push_back(std::move(group));
  }
}

// 64-bit FNV-1a: each byte is XORed in, then the hash is multiplied by the FNV prime.
void append_fnv1a(std::uint64_t& hash, std::string_view bytes) {
  for (unsigned char b : bytes) {
    hash ^= b;
    hash *= 0x100000001b3ULL;
  }
}

}  // namespace

// Prepared on first use and kept, so later reads through the same reader reuse them.
struct StoryboardReader::Statements {
  std::optional<SQLite::Statement> shots, characters;
};

// db_ is a reference; the reader and its prepared statements must not outlive the connection.
StoryboardReader::StoryboardReader(SQLite::Database& db) : db_(db), statements_(std::make_unique<Statements>()) {}
StoryboardReader::~StoryboardReader() = default;

Result<std::vector<StoryboardShot>> StoryboardReader::read(std::string_view project_id, bool with_characters) {
  auto& st = *statements_;
  auto shots = TRY(with_db(db_, "查询分镜失败", [&](SQLite::Database& db) {
    if (!st.shots) st.shots.emplace(db, kSelectActShots);
    return query_rows(*st.shots, read_storyboard_shot, std::string(project_id));
  }));
  if (!with_characters) return shots;
  // One query per shot, reusing the same prepared statement for every shot id.
  TRY(with_db(db_, "读取角色参考图失败", [&](SQLite::Database& db) {
    if (!st.characters) st.characters.emplace(db, models::kShotCharacterRefsSql);
    for (StoryboardShot& shot : shots)
      shot.characters = query_rows(*st.characters, models::read_shot_character_ref, shot.shot_id);
  }));
  return shots;
}

Result<std::vector<StoryboardShot>> load_storyboard_shots(SQLite::Database& db, std::string_view project_id) {
  StoryboardReader reader(db);
  return reader.read(project_id);
}

// Shots and their bindings are read inside one read transaction, so both queries see the same
// state.
Result<std::vector<StoryboardShot>> load_storyboard(SQLite::Database& db, std::string_view project_id) {
  return read_transaction(db, "读取分镜失败",
                          [&](SQLite::Database& conn) { return load_storyboard_shots(conn, project_id); });
}

Result<std::vector<StoryboardShot>> load_storyboard(DbPool& pool, std::string_view project_id) {
  return read_transaction(pool, "读取分镜失败",
                          [&](SQLite::Database& db) { return load_storyboard_shots(db, project_id); });
}

std::vector<SegmentGroup> plan_segment_groups(std::span<const StoryboardShot> shots) {
  std::vector<SegmentGroup> groups;
  std::vector<const StoryboardShot*> loose;  // shots without an act, in list order
  for (const StoryboardShot& shot : shots)
    if (!shot.act_index) loose.push_back(&shot);
  // Without any act the shots become plain headerless chunks; an empty list gives no groups.
  if (loose.size() == shots.size()) {
    add_chunks(loose, std::nullopt, std::nullopt, groups);
    return groups;
  }

  struct Act {
    std::int64_t act_index;
    std::int32_t key;  // smallest idx of its shots
    std::vector<const StoryboardShot*> shots;
  };
  std::vector<Act> acts;  // in order of first appearance
  std::map<std::int64_t, std::size_t> position;
  for (const StoryboardShot& shot : shots) {
    if (!shot.act_index) continue;
    // The first shot of an act records where that act sits in acts; later shots find it through
    // position.
    auto [it, added] = position.try_emplace(*shot.act_index, acts.size());
    if (added) acts.push_back(Act{*shot.act_index, shot.idx, {}});
    Act& act = acts[it->second];
    act.key = std::min(act.key, shot.idx);
    act.shots.push_back(&shot);
  }
  // Acts are ordered by their smallest idx; stable sorting keeps the order of first appearance for
  // equal keys.
  std::stable_sort(acts.begin(), acts.end(), [](const Act& a, const Act& b) { return a.key < b.key; });

  // The ordinal is the act's rank, not its act_index: acts 7 and 3 whose first shots are idx 1 and
  // idx 2 become 第1幕 and 第2幕.
  std::uint64_t ordinal = 0;
  for (Act& act : acts) {
    ++ordinal;
    std::stable_sort(act.shots.begin(), act.shots.end(),
                     [](const StoryboardShot* a, const StoryboardShot* b) { return a->idx < b->idx; });
    std::optional<std::string> title;
    // The first non-blank title in idx order names the act; without one the header has no title.
    for (const StoryboardShot* shot : act.shots) {
      if (shot->act_title && !is_blank(*shot->act_title)) {
        title = *shot->act_title;
        break;
      }
    }
    // Later chunks of a titled act carry the title followed by "（续）", those of an untitled act
    // only "（续）".
    const std::string continued = title ? *title + std::string(kContinued) : std::string(kContinued);
    add_chunks(act.shots, SegmentHeader{ordinal, title}, SegmentHeader{ordinal, continued}, groups);
  }
  // Shots without an act follow every act and get no header.
  add_chunks(loose, std::nullopt, std::nullopt, groups);
  return groups;
}

std::vector<SegmentPlan> plan_video_segments(std::span<const StoryboardShot> shots,
                                             const std::optional<std::string>& style_prompt) {
  std::vector<SegmentPlan> plans;
  std::int64_t counter = 0;
  // counter counts plans in the same order plan_segment_groups numbers groups, so a plan's
  // group_index equals its group's.
  for (const SegmentGroup& group : plan_segment_groups(shots))
    build_segment_plan(style_prompt, counter, group.shots, group.header, plans);
  return plans;
}

void build_segment_plan(const std::optional<std::string>& style_prompt, std::int64_t& counter, SegmentChunk chunk,
                        const std::optional<SegmentHeader>& header, std::vector<SegmentPlan>& plans) {
  SegmentPlan plan;
  plan.prompt = build_segment_prompt(chunk, style_prompt, header);
  const auto refs = collect_segment_refs(chunk);
  // The references are part of the hash, so binding another image changes it even when the prompt
  // text stays the same.
  plan.prompt_hash = segment_prompt_hash(plan.prompt, refs);
  plan.shot_ids.reserve(chunk.size());
  for (const StoryboardShot* shot : chunk) plan.shot_ids.push_back(shot->shot_id);
  plan.group_index = counter++;
  plans.push_back(std::move(plan));
}

std::optional<std::string_view> bound_shot_ordinal(const models::ShotCharacterRef& reference, std::size_t position,
                                                   const StoryboardShot& shot) {
  // A reference counts as bound to a shot when the shot has the same character id, or the same
  // storage key when the reference has one.
  const auto binds = [&](const models::ShotCharacterRef& c) {
    return c.character_id == reference.character_id ||
           (reference.storage_key && c.storage_key == reference.storage_key);
  };
  if (std::none_of(shot.characters.begin(), shot.characters.end(), binds)) return std::nullopt;
  return ordinal_word(position);
}

std::string build_segment_prompt(SegmentChunk chunk, const std::optional<std::string>& style_prompt,
                                 const std::optional<SegmentHeader>& header) {
  std::string text;
  // The style line comes first here, but a product block is later put before it.
  if (style_prompt && !is_blank(*style_prompt)) text += fmt::format("整体画风：{}\n", trim_white_space(*style_prompt));
  if (header) {
    text += fmt::format("【第{}幕】", header->act_ordinal);
    if (header->title) text += trim_white_space(*header->title);
    text += "\n";
  }

  const auto refs = collect_segment_refs(chunk);
  const bool has_products =
      std::any_of(refs.begin(), refs.end(), [](const models::ShotCharacterRef* r) { return r->is_product; });
  if (has_products) {
    std::string block = "人物与产品参考图（编号对应提交图片的顺序）：\n";
    for (std::size_t n = 0; n < refs.size(); ++n) {
      const models::ShotCharacterRef& ref = *refs[n];
      if (!ref.is_product) {
        block += fmt::format("参考图{}：人物「{}」\n", n + 1, ref.name);
        continue;
      }
      std::string bound;
      for (std::size_t i = 0; i < chunk.size(); ++i) {
        if (const auto word = bound_shot_ordinal(ref, i, *chunk[i])) {
          if (!bound.empty()) bound += "、";
          bound += *word;
        }
      }
      // bound lists the ordinal words of the chunk's shots that hold this product, e.g. "一、三".
      block += fmt::format("参考图{}：产品「{}」，仅出现在绑定镜头（{}）", n + 1, ref.name, bound);
      if (ref.product_size) block += fmt::format("，尺寸参考：{}", *ref.product_size);
      block += "\n";
    }
    block += kProductBlockTail;
    text = block + text;
  }

  for (std::size_t i = 0; i < chunk.size(); ++i) {
    const StoryboardShot& shot = *chunk[i];
    const std::string_view word = ordinal_word(i);
    std::string notes;
    const auto add_note = [&](std::string_view label, const std::optional<std::string>& value) {
      if (!value || is_blank(*value)) return;
      if (!notes.empty()) notes += "；";
      notes += fmt::format("{}：{}", label, trim_white_space(*value));
    };
    add_note("景别", shot.shot_size);
    add_note("运镜", shot.camera);
    add_note("场景", shot.act_scene);
    add_note("氛围", shot.act_mood);
    // Notes come in the fixed order 景别, 运镜, 场景, 氛围, joined by "；"; missing or blank values are
    // skipped.
    if (notes.empty())
      text += fmt::format("镜头{}：{}", word, shot.content);
    else
      text += fmt::format("镜头{}（{}）：{}", word, notes, shot.content);
    if (shot.audio && !is_blank(*shot.audio)) text += fmt::format("\n台词/声音：{}", trim_white_space(*shot.audio));
    // A newline separates shots; the closing text brings its own leading newline.
    if (i + 1 < chunk.size()) text += "\n";
  }

  if (has_products) {
    text += kClosingWithProducts;
  } else {
    // Without products the references are listed after the shots; with products they were already
    // listed in the block.
    if (!refs.empty()) {
      text += "\n角色参考图（按图片顺序保持角色形象一致）：\n";
      for (std::size_t n = 0; n < refs.size(); ++n) text += fmt::format("参考图{}：{}\n", n + 1, refs[n]->name);
    }
    text += kClosingWithoutProducts;
  }
  // The whole prompt, closing text included, is cut to kMaxPromptChars.
  return cut_to_chars(std::move(text), kMaxPromptChars);
}

// The order of first appearance numbers the 参考图 entries, so it must match the order the images are
// submitted in.
std::vector<const models::ShotCharacterRef*> collect_segment_refs(SegmentChunk chunk) {
  std::vector<const models::ShotCharacterRef*> refs;
  for (const StoryboardShot* shot : chunk) {
    for (const models::ShotCharacterRef& c : shot->characters) {
      const bool seen = std::any_of(refs.begin(), refs.end(), [&](const models::ShotCharacterRef* r) {
        // A repeat is the same character id, or the same storage key when the new reference has
        // one; the first occurrence is kept.
        return r->character_id == c.character_id || (c.storage_key && r->storage_key == c.storage_key);
      });
      if (!seen) refs.push_back(&c);
    }
  }
  return refs;
}

std::string segment_prompt_hash(std::string_view prompt, std::span<const models::ShotCharacterRef* const> refs) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  append_fnv1a(hash, prompt);
  for (const models::ShotCharacterRef* ref : refs) {
    append_fnv1a(hash, "\n");
    append_fnv1a(hash, ref->character_id);
    append_fnv1a(hash, ":");
    if (ref->storage_key) append_fnv1a(hash, *ref->storage_key);
  }
  // Always 16 lower-case hex digits, zero-padded.
  return fmt::format("{:016x}", hash);
}

// Shot ids that do not parse count as a mismatch.
bool segment_matches_plan(std::int64_t group_index, std::string_view shot_ids_json, const SegmentPlan& plan) {
  if (group_index != plan.group_index) return false;
  const auto ids = models::parse_shot_ids(std::string(shot_ids_json));
  return ids && *ids == plan.shot_ids;
}

// The parsed ids must equal the group's shot ids one by one, in the same order.
bool segment_matches_group(std::int64_t group_index, std::string_view shot_ids_json, const SegmentGroup& group) {
  if (group_index != group.group_index) return false;
  const auto ids = models::parse_shot_ids(std::string(shot_ids_json));
  if (!ids || ids->size() != group.shots.size()) return false;
  for (std::size_t i = 0; i < ids->size(); ++i)
    if ((*ids)[i] != group.shots[i]->shot_id) return false;
  return true;
}

Result<SegmentPlan> find_planned_segment(std::span<const SegmentPlan> plans, const SegmentSelection& selection) {
  for (const SegmentPlan& plan : plans)
    if (plan.group_index == selection.group_index && plan.shot_ids == selection.shot_ids) return plan;
  // No current plan has both the selected group index and the same shot ids in order.
  return fail("分镜分组已变化或不存在，请刷新页面后重新选择分段", ErrorCode::Error);
}

}  // namespace drawlark
