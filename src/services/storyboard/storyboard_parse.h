// Reading the language model's storyboard answers. A video answer becomes an ordered list of acts
// with their shots, a comic answer an ordered list of act texts (one comic page each); both become the
// shot rows that the split job stores. The model is asked for JSON, but answers arrive fenced, wrapped
// in prose, cut off mid-object or written as Markdown, and the readers recover what they can from all
// of these. Also here: the background-music filter and the shot audio text, which the act rewrite
// reuses. Everything is pure text processing; the only side effect is the info record of each answer
// pipeline (target services.storyboard_parse).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "services/storyboard/script_limits.h"  // check_script_length, the script limit of a split

namespace drawlark {

// One shot as read from an answer (UTF-8 texts).
struct ParsedShot {
  std::optional<std::string> scene;  // absent when not given or blank
  std::optional<std::string> mood;   // absent when not given or blank
  std::string shot_size;             // may be empty
  std::string camera;                // may be empty
  std::string visual;                // never blank in shots the readers make
  std::optional<std::string> audio;  // sound effects and dialogue, background-music lines removed

  bool operator==(const ParsedShot&) const = default;
};

// One act. The readers' results never hold an act without shots.
struct ParsedAct {
  std::optional<std::string> title;
  std::optional<std::string> scene;  // for shots that have none
  std::optional<std::string> mood;   // for shots that have none
  std::vector<ParsedShot> shots;     // in answer order

  bool operator==(const ParsedAct&) const = default;
};

// One row of the shots table to insert; its position in the list is the shot's "index".
struct SplitShotRow {
  std::optional<std::int64_t> act_index;  // position of the act in the parsed list, from 0
  std::string content;                    // the shot's visual (video) or the act text (comic)
  std::optional<std::string> prompt;      // always absent in rows made here
  std::optional<std::string> act_title;
  std::optional<std::string> act_scene;  // the shot's scene, else the act's
  std::optional<std::string> act_mood;   // the shot's mood, else the act's
  std::optional<std::string> shot_size;  // absent when empty
  std::optional<std::string> camera;     // absent when empty
  std::optional<std::string> audio;

  bool operator==(const SplitShotRow&) const = default;
};

// ---- answer pipelines (the split job calls these with the answer as received) ------------------

// JSON first, then the Markdown fallback. A blank answer fails with "文本服务返回了空内容，请稍后重试";
// an answer without acts with "未生成有效分镜，请修改脚本或重试" (both code llm_provider_error).
Result<std::vector<ParsedAct>> parse_video_answer(std::string_view answer);
// Fails with "未生成有效分镜，请修改脚本或重试" (llm_provider_error) when no act text can be read;
// a blank answer ends there too.
Result<std::vector<std::string>> parse_comic_answer(std::string_view answer);

// ---- readers: they never fail, and give an empty list when nothing can be read -----------------

// The JSON reader of video answers: whole text, then the object and array candidates, then the
// rescue of a cut-off answer.
std::vector<ParsedAct> parse_video_storyboard_json(std::string_view text);
// `cleaned` (the answer trimmed and without its code fence) cut after its last complete element and
// closed with the brackets still open there; nothing when there is no such point or it is the end.
std::optional<std::string> rescue_truncated_json(std::string_view cleaned);
// One shot from a JSON object; nothing when the object has no usable visual.
std::optional<ParsedShot> map_shot_fields(const Json& object);
// The act texts of a comic answer: trimmed, non-blank strings of its "acts" array (or root array).
std::vector<std::string> parse_comic_acts(std::string_view text);

// ---- rows ------------------------------------------------------------------------------------

// One row per shot, in act order and shot order within each act.
std::vector<SplitShotRow> flatten_acts(std::span<const ParsedAct> acts);
// One row per act text, in order, with only the content set.
std::vector<SplitShotRow> comic_acts_to_rows(std::span<const std::string> texts);

// ---- text rules ------------------------------------------------------------------------------

// When the line starts with a background-music label (BGM, 背景音乐, 背景配乐, 配乐, bracketed or
// followed by a colon), the rest of the line after it without white space, "*", ":" and "：" at its
// ends (possibly empty); otherwise nothing.
std::optional<std::string> is_bgm_line(std::string_view line);
// The text without its background-music lines (a bare label also drops the unlabelled lines below
// it up to the next empty, bracketed or labelled line), trimmed; nothing when nothing non-blank is left.
std::optional<std::string> strip_bgm_lines(std::string_view text);
// "【音效】：{sfx}" and the dialogue, each after strip_bgm_lines, joined by a line feed; nothing when
// both are empty.
std::optional<std::string> compose_shot_audio(std::string_view sfx, std::string_view dialogue);

}  // namespace drawlark
