// The Markdown fallback of the video answer reader: a shot script laid out as act headings, one
// heading or bold line per shot, and bold labels ("**画面内容**：…") with multi-line values. Runs only
// when the JSON readers found nothing. Pipe-delimited tables are not read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/storyboard/storyboard_parse.h"

namespace drawlark {

// The shot being read; every field starts empty.
struct ShotDraft {
  std::string scene;
  std::string mood;
  std::string shot_size;
  std::string camera;
  std::string visual;
  std::string audio;
};

// Which field further plain lines continue.
enum class MarkdownMode { None, Visual, Audio };

// The reader's state for one call.
struct MarkdownParserState {
  std::vector<ParsedAct> acts;
  std::optional<std::string> pending_title;
  std::vector<ShotDraft> pending_drafts;
  std::optional<ShotDraft> current_draft;
  MarkdownMode mode = MarkdownMode::None;
};

// The acts of a Markdown shot script, possibly none; never fails.
std::vector<ParsedAct> parse_shot_table(std::string_view text);
// Turns the pending drafts into at most one act (an act whose drafts all lack a visual is not added)
// and clears the pending drafts and title.
void close_markdown_act(MarkdownParserState& state);
// The shot of a draft; nothing when its visual is blank.
std::optional<ParsedShot> finish_shot_draft(const ShotDraft& draft);
// Appends `addition` on a new line; an empty buffer becomes the addition, an empty addition to a
// non-empty buffer changes nothing.
void append_line(std::string& buffer, std::string_view addition);

}  // namespace drawlark
