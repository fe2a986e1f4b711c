/*
 * Reads a Markdown shot script into acts, line by line, with one MarkdownParserState for the whole
 * call. parse_shot_table sorts each trimmed line into one of four kinds: heading or bold marker,
 * "---" separator, bold label line, or plain line. Markers start a shot or an act, labels set a
 * field of the current draft and the continuation mode, and plain lines extend the visual or audio
 * field that the mode names. Drafts wait in pending_drafts until an act heading or the end of the
 * text, when close_markdown_act turns them into at most one act through finish_shot_draft.
 */
#include "services/storyboard/storyboard_markdown.h"

#include <array>
#include <cstddef>
#include <utility>

#include <re2/re2.h>

#include "base/text_codec.h"
#include "models/character.h"

namespace drawlark {
namespace {

std::string_view trim(std::string_view text) { return models::trim_white_space(text); }

// A text starting with a numeric character: an ASCII digit or any character of the Unicode number
// categories (full-width digits, Roman numerals, circled numbers), but not a CJK numeral word.
bool starts_with_number(std::string_view text) {
  static const RE2 kNumberStart("^\\p{N}");
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), kNumberStart);
}

enum class Field { Scene, Mood, ShotSize, Camera, Visual, Audio };

struct Label {
  std::string_view text;
  Field field;
};

constexpr std::array kLabels = {
    Label{"场景", Field::Scene},      Label{"场景设定", Field::Scene},  Label{"基调", Field::Mood},
    Label{"氛围", Field::Mood},       Label{"基调与氛围", Field::Mood}, Label{"景别", Field::ShotSize},
    Label{"运镜", Field::Camera},     Label{"镜头运动", Field::Camera}, Label{"摄像机运动", Field::Camera},
    Label{"画面", Field::Visual},     Label{"画面内容", Field::Visual}, Label{"画面描述", Field::Visual},
    Label{"视觉描述", Field::Visual}, Label{"画面呈现", Field::Visual}, Label{"声音", Field::Audio},
    Label{"台词", Field::Audio},      Label{"音频", Field::Audio},      Label{"声音台词", Field::Audio},
    Label{"声音/台词", Field::Audio}, Label{"对白/旁白", Field::Audio},
};

// Returns a reference so the caller assigns the label's value in place; the return after the
// switch is reached only for a value outside the enumerators.
std::string& field_of(ShotDraft& draft, Field field) {
  switch (field) {
    case Field::Scene:
      return draft.scene;
    case Field::Mood:
      return draft.mood;
    case Field::ShotSize:
      return draft.shot_size;
    case Field::Camera:
      return draft.camera;
    case Field::Visual:
      return draft.visual;
    case Field::Audio:
      return draft.audio;
  }
  return draft.visual;
}

// Only visual and audio values continue on later plain lines; after any other label, such as
// "**景别**：", plain lines are dropped.
MarkdownMode mode_after(Field field) {
  if (field == Field::Visual) return MarkdownMode::Visual;
  if (field == Field::Audio) return MarkdownMode::Audio;
  return MarkdownMode::None;
}

// A label line: "**label**：value" (or "：" replaced by ":"), optionally after "* " or "- ".
struct LabelLine {
  Field field;
  std::string_view value;
};

// Example: "- **画面内容**：一个人" gives Visual with value "一个人". A colon inside the bold marks
// ("**画面：**…") or an unknown label gives none, and the caller then treats the line as plain text.
std::optional<LabelLine> read_label_line(std::string_view t) {
  std::string_view u = t;
  if (u.starts_with("* ") || u.starts_with("- ")) u = trim(u.substr(2));
  if (!u.starts_with("**")) return std::nullopt;
  const std::size_t close = u.find("**", 2);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view label = trim(u.substr(2, close - 2));
  std::string_view after = trim(u.substr(close + 2));
  if (after.starts_with("：")) {
    after.remove_prefix(std::string_view("：").size());
  } else if (after.starts_with(":")) {
    after.remove_prefix(1);
  } else {
    return std::nullopt;
  }
  for (const Label& known : kLabels) {
    if (known.text == label) return LabelLine{known.field, trim(after)};
  }
  return std::nullopt;
}

// The open draft goes to pending_drafts, and the mode resets so plain lines before the new shot's
// first label are not appended.
void start_shot(MarkdownParserState& state) {
  if (state.current_draft) state.pending_drafts.push_back(std::move(*state.current_draft));
  state.current_draft = ShotDraft{};
  state.mode = MarkdownMode::None;
}

// Closing the act before the title is read makes the new title belong to the next act. Example:
// "第一幕：出发" gives "出发"; a heading without "幕" keeps its whole text as the title, and an empty title
// leaves the act untitled.
void start_act(MarkdownParserState& state, std::string_view heading) {
  if (state.current_draft) state.pending_drafts.push_back(std::move(*state.current_draft));
  state.current_draft.reset();  // labels before the next shot marker belong to no shot
  close_markdown_act(state);
  constexpr std::string_view kAct = "幕";
  std::string_view title = heading;
  if (const std::size_t at = heading.find(kAct); at != std::string_view::npos) {
    title = heading.substr(at + kAct.size());
    for (;;) {
      if (title.starts_with(':')) {
        title.remove_prefix(1);
      } else if (title.starts_with("：")) {
        title.remove_prefix(std::string_view("：").size());
      } else {
        break;
      }
    }
  }
  title = trim(title);
  if (!title.empty()) state.pending_title = std::string(title);
  state.mode = MarkdownMode::None;
}

// A heading's or bold line's text: a shot marker, an act heading, or nothing.
void marker_test(MarkdownParserState& state, std::string_view s, bool act_by_default) {
  // The order decides: "镜号" anywhere starts a shot; "镜头" starts one only when a numeric character
  // follows, so "镜头1" does and "镜头一" falls through to the act test.
  if (s.find("镜号") != std::string_view::npos) return start_shot(state);
  constexpr std::string_view kShot = "镜头";
  if (const std::size_t at = s.find(kShot); at != std::string_view::npos) {
    if (starts_with_number(trim(s.substr(at + kShot.size())))) return start_shot(state);
  }
  if (act_by_default || s.find("幕") != std::string_view::npos) return start_act(state, s);
  state.mode = MarkdownMode::None;
}

void plain_line(MarkdownParserState& state, std::string_view t) {
  // A blank line ends continuation, so later plain lines are ignored until another visual or audio
  // label.
  if (t.empty()) {
    state.mode = MarkdownMode::None;
    return;
  }
  if (state.mode == MarkdownMode::None || !state.current_draft) return;
  while (!t.empty() && (t.front() == '-' || t.front() == '*')) t.remove_prefix(1);
  std::string& buffer = state.mode == MarkdownMode::Visual ? state.current_draft->visual : state.current_draft->audio;
  append_line(buffer, trim(t));
}

}  // namespace

std::vector<ParsedAct> parse_shot_table(std::string_view text) {
  MarkdownParserState state;
  for (std::string_view line : split_lines(text)) {
    const std::string_view t = trim(line);
    // A music label inside the audio is never a heading, a shot or an act: it is read as audio and
    // removed when the draft is finished.
    const bool music_in_audio = state.mode == MarkdownMode::Audio && is_bgm_line(t).has_value();
    if (!music_in_audio) {
      // An all-"#" line counts every character as a heading mark.
      const std::size_t hashes =
          t.find_first_not_of('#') == std::string_view::npos ? t.size() : t.find_first_not_of('#');
      if (hashes > 0) {
        // Levels four and deeper always start a shot; level three is an act unless it is a shot
        // marker; levels one and two start an act only when the text holds "幕".
        if (hashes >= 4) {
          start_shot(state);
        } else {
          marker_test(state, trim(t.substr(hashes)), hashes == 3);
        }
        continue;
      }
      // The length check keeps "****" and shorter bold runs from counting as markers.
      if (t.size() > 4 && t.starts_with("**") && t.ends_with("**")) {
        marker_test(state, trim(t.substr(2, t.size() - 4)), true);
        continue;
      }
    }
    if (t == "---") {
      state.mode = MarkdownMode::None;
      continue;
    }
    if (auto label = read_label_line(t)) {
      // A label outside any shot, before the first marker or after an act heading, is discarded.
      if (!state.current_draft) {
        state.mode = MarkdownMode::None;
      } else {
        field_of(*state.current_draft, label->field) = std::string(label->value);
        state.mode = mode_after(label->field);
      }
      continue;
    }
    plain_line(state, t);
  }
  // The end of the text closes the last shot and act the same way an act heading does.
  if (state.current_draft) state.pending_drafts.push_back(std::move(*state.current_draft));
  state.current_draft.reset();
  close_markdown_act(state);
  return std::move(state.acts);
}

void close_markdown_act(MarkdownParserState& state) {
  if (!state.pending_drafts.empty()) {
    ParsedAct act;
    act.title = state.pending_title;
    // Every pending draft counts for the act's scene and mood, also one dropped for lack of a visual.
    for (const ShotDraft& draft : state.pending_drafts) {
      if (!act.scene && !trim(draft.scene).empty()) act.scene = std::string(trim(draft.scene));
      if (!act.mood && !trim(draft.mood).empty()) act.mood = std::string(trim(draft.mood));
    }
    for (const ShotDraft& draft : state.pending_drafts) {
      if (auto shot = finish_shot_draft(draft)) act.shots.push_back(std::move(*shot));
    }
    if (!act.shots.empty()) state.acts.push_back(std::move(act));
  }
  state.pending_drafts.clear();
  state.pending_title.reset();
}

// Blank scene and mood stay unset, while shot size and camera become empty strings; the audio
// loses its music lines.
std::optional<ParsedShot> finish_shot_draft(const ShotDraft& draft) {
  const std::string_view visual = trim(draft.visual);
  if (visual.empty()) return std::nullopt;
  ParsedShot shot;
  if (std::string_view scene = trim(draft.scene); !scene.empty()) shot.scene = std::string(scene);
  if (std::string_view mood = trim(draft.mood); !mood.empty()) shot.mood = std::string(mood);
  shot.shot_size = std::string(trim(draft.shot_size));
  shot.camera = std::string(trim(draft.camera));
  shot.visual = std::string(visual);
  shot.audio = strip_bgm_lines(draft.audio);
  return shot;
}

// Example: appending "b" to "a" gives "a\nb"; appending "" to "" leaves "".
void append_line(std::string& buffer, std::string_view addition) {
  if (buffer.empty()) {
    buffer.assign(addition);
  } else if (!addition.empty()) {
    buffer.push_back('\n');
    buffer.append(addition);
  }
}

}  // namespace drawlark
