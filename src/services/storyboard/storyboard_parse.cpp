#include "services/storyboard/storyboard_parse.h"

#include <cstddef>
#include <initializer_list>
#include <utility>

#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include "base/json_errors.h"
#include "base/text_codec.h"
#include "models/character.h"
#include "services/storyboard/storyboard_markdown.h"

namespace drawlark {
namespace {

constexpr std::string_view kLog = "services.storyboard_parse";
constexpr std::string_view kEmptyAnswer = "文本服务返回了空内容，请稍后重试";
constexpr std::string_view kNoActs = "未生成有效分镜，请修改脚本或重试";

// Unicode White_Space as a character class. RE2's own \s knows only ASCII white space, so the
// patterns below spell the class out wherever a \s is meant.
#define DRAWLARK_WS \
  "[\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]"

// A leading code fence, with the white space after it.
constexpr const char kFenceOpenPattern[] = "^```(?:json)?" DRAWLARK_WS "*";
// A trailing code fence, with the white space before it.
constexpr const char kFenceClosePattern[] = DRAWLARK_WS "*```$";
// From the first "{" to the last "}", across lines.
constexpr const char kJsonObjectPattern[] = "(?s)\\{.*\\}";
// From the first "[" to the last "]", across lines.
constexpr const char kJsonArrayPattern[] = "(?s)\\[.*\\]";
// A background-music label at the start of a line: optional list marker and bold marks, optional
// bracket, the label word, then a closing bracket or a colon (optionally after "**").
constexpr const char kBgmLinePattern[] =
    "(?i)^" DRAWLARK_WS "*(?:[-*+]" DRAWLARK_WS "+)?(?:\\*\\*)?" DRAWLARK_WS "*(?:【|\\[)?" DRAWLARK_WS
    "*(?:bgm|背景音乐|背景配乐|配乐)" DRAWLARK_WS "*(?:】|\\]|(?:\\*\\*" DRAWLARK_WS "*)?[:：])";

#undef DRAWLARK_WS

struct Patterns {
  RE2 fence_open{kFenceOpenPattern};
  RE2 fence_close{kFenceClosePattern};
  RE2 json_object{kJsonObjectPattern};
  RE2 json_array{kJsonArrayPattern};
  RE2 bgm_line{kBgmLinePattern};
};

// Compiled on first use (thread-safe static initialisation) and only read afterwards.
const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

// The first match of `re` in `text`, as a view into `text`.
std::optional<std::string_view> find_match(const RE2& re, std::string_view text) {
  re2::StringPiece match;
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, &match, 1)) {
    return std::nullopt;
  }
  return std::string_view(match.data(), match.size());
}

// `text` without the part `match` (a view into it).
std::string remove_match(std::string_view text, std::string_view match) {
  const auto begin = static_cast<std::size_t>(match.data() - text.data());
  std::string out(text.substr(0, begin));
  out.append(text.substr(begin + match.size()));
  return out;
}

std::string_view trim(std::string_view text) { return models::trim_white_space(text); }

// Trimmed, fence removed, trimmed again.
std::string clean_answer(std::string_view text) {
  std::string cleaned(trim(text));
  if (auto open = find_match(patterns().fence_open, cleaned)) cleaned = remove_match(cleaned, *open);
  if (auto close = find_match(patterns().fence_close, cleaned)) cleaned = remove_match(cleaned, *close);
  return std::string(trim(cleaned));
}

// The whole text as exactly one JSON value; nothing when it does not read or nests too deep.
std::optional<Json> read_json(std::string_view text) {
  auto value = parse_json_bounded(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<Json> read_candidate(const RE2& re, std::string_view text) {
  auto candidate = find_match(re, text);
  if (!candidate) return std::nullopt;
  return read_json(*candidate);
}

// The value of the first key of `keys` present in `object` (null included); nullptr when none is.
const Json* first_present(const Json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = object.find(key);
    if (it != object.end()) return &*it;
  }
  return nullptr;
}

// The trimmed text of a string value that is not blank; nothing otherwise.
std::optional<std::string> non_blank_text(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string_view text = trim(value->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

const std::initializer_list<const char*> kShotsKeys = {"shots", "镜头"};
const std::initializer_list<const char*> kTitleKeys = {"title", "幕标题", "标题"};
const std::initializer_list<const char*> kSceneKeys = {"scene", "场景设定", "场景"};
const std::initializer_list<const char*> kMoodKeys = {"mood", "基调与氛围", "氛围", "基调"};
const std::initializer_list<const char*> kVisualKeys = {"visual",   "画面内容", "画面",
                                                        "画面描述", "视觉描述", "画面呈现"};
const std::initializer_list<const char*> kShotSizeKeys = {"shot_size", "景别"};
const std::initializer_list<const char*> kCameraKeys = {"camera", "运镜", "镜头运动", "摄像机运动"};
const std::initializer_list<const char*> kAudioKeys = {"audio", "声音/台词", "声音台词", "声音", "音频"};
const std::initializer_list<const char*> kSfxKeys = {"sfx", "SFX", "音效"};
const std::initializer_list<const char*> kDialogueKeys = {"dialogue", "台词", "对白", "旁白"};

// The trimmed text of a string value (possibly empty); the empty text for anything else.
std::string text_or_empty(const Json* value) {
  if (value == nullptr || !value->is_string()) return {};
  return std::string(trim(value->get_ref<const std::string&>()));
}

constexpr std::string_view kFullWidthColon = "：";

// The rest of a music line without white space, "*", ":" and "：" at either end.
std::string_view trim_label_rest(std::string_view text) {
  for (;;) {
    const std::size_t before = text.size();
    text = trim(text);
    while (!text.empty() && (text.front() == '*' || text.front() == ':')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == '*' || text.back() == ':')) text.remove_suffix(1);
    while (text.starts_with(kFullWidthColon)) text.remove_prefix(kFullWidthColon.size());
    while (text.ends_with(kFullWidthColon)) text.remove_suffix(kFullWidthColon.size());
    if (text.size() == before) return text;
  }
}

std::size_t count_shots(const std::vector<ParsedAct>& acts) {
  std::size_t total = 0;
  for (const ParsedAct& act : acts) total += act.shots.size();
  return total;
}

}  // namespace

// ---- answer pipelines ------------------------------------------------------------------------

Result<std::vector<ParsedAct>> parse_video_answer(std::string_view answer) {
  if (trim(answer).empty()) return fail(AppError::make(kEmptyAnswer, ErrorCode::LlmProviderError));
  std::string_view source = "JSON";
  std::vector<ParsedAct> acts = parse_video_storyboard_json(answer);
  if (acts.empty()) {
    acts = parse_shot_table(answer);
    source = "Markdown兜底";
  }
  if (acts.empty()) return fail(AppError::make(kNoActs, ErrorCode::LlmProviderError));
  spdlog::info("[{}] 视频分镜解析成功({}):{} 幕 / {} 镜", kLog, source, acts.size(), count_shots(acts));
  return acts;
}

Result<std::vector<std::string>> parse_comic_answer(std::string_view answer) {
  std::vector<std::string> acts = parse_comic_acts(answer);
  if (acts.empty()) return fail(AppError::make(kNoActs, ErrorCode::LlmProviderError));
  spdlog::info("[{}] 漫画拆幕解析成功:{} 幕", kLog, acts.size());
  return acts;
}

// ---- readers ---------------------------------------------------------------------------------

std::vector<ParsedAct> parse_video_storyboard_json(std::string_view text) {
  const std::string cleaned = clean_answer(text);
  std::optional<Json> root = read_json(cleaned);
  if (!root) root = read_candidate(patterns().json_object, cleaned);
  if (!root) root = read_candidate(patterns().json_array, cleaned);
  if (!root) {
    if (auto rescued = rescue_truncated_json(cleaned)) root = read_json(*rescued);
  }
  if (!root) return {};

  // The act candidates: a root array's elements, a root "acts" array's elements, or the root itself
  // when it carries shots directly.
  std::vector<const Json*> candidates;
  if (root->is_array()) {
    for (const Json& element : *root) candidates.push_back(&element);
  } else if (root->is_object()) {
    auto acts = root->find("acts");
    if (acts != root->end() && acts->is_array()) {
      for (const Json& element : *acts) candidates.push_back(&element);
    } else if (root->contains("shots")) {
      candidates.push_back(&*root);
    }
  }

  std::vector<ParsedAct> result;
  for (const Json* candidate : candidates) {
    if (!candidate->is_object()) continue;
    const Json* shots_value = first_present(*candidate, kShotsKeys);
    const Json* shots_list = shots_value != nullptr && shots_value->is_array() ? shots_value : nullptr;
    std::optional<std::string> title = non_blank_text(first_present(*candidate, kTitleKeys));

    if (!title && shots_list == nullptr) {
      // Neither a title nor shots: the element is itself a shot of the act before it.
      if (auto shot = map_shot_fields(*candidate)) {
        if (result.empty()) result.push_back(ParsedAct{});
        result.back().shots.push_back(std::move(*shot));
      }
      continue;
    }

    ParsedAct act;
    act.title = std::move(title);
    if (shots_list != nullptr) {
      for (const Json& element : *shots_list) {
        if (auto shot = map_shot_fields(element)) act.shots.push_back(std::move(*shot));
      }
    }
    if (act.shots.empty()) {
      if (auto shot = map_shot_fields(*candidate)) act.shots.push_back(std::move(*shot));
    }
    act.scene = non_blank_text(first_present(*candidate, kSceneKeys));
    act.mood = non_blank_text(first_present(*candidate, kMoodKeys));
    result.push_back(std::move(act));
  }

  std::erase_if(result, [](const ParsedAct& act) { return act.shots.empty(); });
  return result;
}

std::optional<std::string> rescue_truncated_json(std::string_view cleaned) {
  // Depths with the requested shape: 1 root, 2 acts, 3 act, 4 shots, 5 shot, 6 audio. A complete
  // point (a closer leaving 1 to 4 brackets open) therefore never falls inside a shot.
  std::string stack;
  std::string stack_at_point;
  std::optional<std::size_t> point;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < cleaned.size(); ++i) {
    const char c = cleaned[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '"') {
        in_string = false;
      } else if (c == '\\') {
        escaped = true;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      stack.push_back(c);
    } else if ((c == '}' || c == ']') && !stack.empty()) {
      stack.pop_back();
      if (!stack.empty() && stack.size() <= 4) {
        point = i + 1;
        stack_at_point = stack;
      }
    }
  }
  if (!point || *point == cleaned.size()) return std::nullopt;
  std::string rescued(cleaned.substr(0, *point));
  for (auto it = stack_at_point.rbegin(); it != stack_at_point.rend(); ++it) rescued.push_back(*it == '{' ? '}' : ']');
  return rescued;
}

std::optional<ParsedShot> map_shot_fields(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  std::optional<std::string> visual = non_blank_text(first_present(object, kVisualKeys));
  if (!visual) return std::nullopt;

  ParsedShot shot;
  shot.visual = std::move(*visual);
  shot.scene = non_blank_text(first_present(object, kSceneKeys));
  shot.mood = non_blank_text(first_present(object, kMoodKeys));
  shot.shot_size = text_or_empty(first_present(object, kShotSizeKeys));
  shot.camera = text_or_empty(first_present(object, kCameraKeys));
  if (const Json* audio = first_present(object, kAudioKeys)) {
    if (audio->is_object()) {
      const std::string sfx = non_blank_text(first_present(*audio, kSfxKeys)).value_or("");
      const std::string dialogue = non_blank_text(first_present(*audio, kDialogueKeys)).value_or("");
      shot.audio = compose_shot_audio(sfx, dialogue);
    } else if (audio->is_string()) {
      shot.audio = strip_bgm_lines(audio->get_ref<const std::string&>());
    }
  }
  return shot;
}

std::vector<std::string> parse_comic_acts(std::string_view text) {
  const std::string cleaned = clean_answer(text);
  std::optional<Json> root = read_json(cleaned);
  if (!root) {
    // One candidate only, and no rescue: a cut-off comic answer would lose the end of the story.
    std::optional<std::string_view> candidate = find_match(patterns().json_object, cleaned);
    if (!candidate) candidate = find_match(patterns().json_array, cleaned);
    if (candidate) root = read_json(*candidate);
  }
  if (!root) return {};

  const Json* array = nullptr;
  if (root->is_object()) {
    auto acts = root->find("acts");
    if (acts != root->end() && acts->is_array()) array = &*acts;
  } else if (root->is_array()) {
    array = &*root;
  }
  if (array == nullptr) return {};

  std::vector<std::string> texts;
  for (const Json& element : *array) {
    if (auto act = non_blank_text(&element)) texts.push_back(std::move(*act));
  }
  return texts;
}

// ---- rows ------------------------------------------------------------------------------------

std::vector<SplitShotRow> flatten_acts(std::span<const ParsedAct> acts) {
  std::vector<SplitShotRow> rows;
  for (std::size_t i = 0; i < acts.size(); ++i) {
    const ParsedAct& act = acts[i];
    for (const ParsedShot& shot : act.shots) {
      SplitShotRow row;
      row.act_index = static_cast<std::int64_t>(i);
      row.content = shot.visual;
      row.act_title = act.title;
      row.act_scene = shot.scene ? shot.scene : act.scene;
      row.act_mood = shot.mood ? shot.mood : act.mood;
      if (!shot.shot_size.empty()) row.shot_size = shot.shot_size;
      if (!shot.camera.empty()) row.camera = shot.camera;
      row.audio = shot.audio;
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

std::vector<SplitShotRow> comic_acts_to_rows(std::span<const std::string> texts) {
  std::vector<SplitShotRow> rows;
  rows.reserve(texts.size());
  for (const std::string& text : texts) rows.push_back(SplitShotRow{.content = text});
  return rows;
}

// ---- text rules ------------------------------------------------------------------------------

std::optional<std::string> is_bgm_line(std::string_view line) {
  auto label = find_match(patterns().bgm_line, line);
  if (!label) return std::nullopt;
  const auto end = static_cast<std::size_t>(label->data() - line.data()) + label->size();
  return std::string(trim_label_rest(line.substr(end)));
}

std::optional<std::string> strip_bgm_lines(std::string_view text) {
  // A bare music label (nothing after it on its line) opens a block of unlabelled music lines; an
  // empty, bracketed or labelled line closes it.
  bool in_music_block = false;
  std::string kept;
  bool first = true;
  for (std::string_view line : split_lines(text)) {
    if (auto rest = is_bgm_line(line)) {
      in_music_block = rest->empty();
      continue;
    }
    std::string_view s = trim(line);
    while (!s.empty() && (s.front() == '*' || s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
    s = trim(s);
    const bool closes_block = s.empty() || s.starts_with("【") || s.starts_with("[") ||
                              s.find(':') != std::string_view::npos ||
                              s.find(kFullWidthColon) != std::string_view::npos;
    if (closes_block) {
      in_music_block = false;
    } else if (in_music_block) {
      continue;
    }
    if (!first) kept.push_back('\n');
    kept.append(line);
    first = false;
  }
  std::string_view result = trim(kept);
  if (result.empty()) return std::nullopt;
  return std::string(result);
}

std::optional<std::string> compose_shot_audio(std::string_view sfx, std::string_view dialogue) {
  std::string audio;
  if (auto s = strip_bgm_lines(sfx)) audio = "【音效】：" + *s;
  if (auto d = strip_bgm_lines(dialogue)) {
    if (!audio.empty()) audio.push_back('\n');
    audio.append(*d);
  }
  if (audio.empty()) return std::nullopt;
  return audio;
}

}  // namespace drawlark
