// The language model's answer to an act rewrite: the records it must hold, their strict readers, and
// the checks every rewritten shot passes before anything is stored. A rejected answer leaves the
// act as it was, and every message says so.
//
// The readers are stricter than the usual payload reading: a key a record does not list, a key given
// twice ("bgm" and "BGM" count as one key) or a missing required key makes the whole answer
// undecodable; text fields take JSON strings only and shot_no a non-negative JSON integer. Each record
// may also be written as an array of its fields in declaration order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"

namespace drawlark {

// The sound of one rewritten shot. A "bgm" value is read and thrown away.
struct RewrittenAudio {
  std::string sfx;       // may be empty
  std::string dialogue;  // "<speaker>：<line>" per line; may be empty

  bool operator==(const RewrittenAudio&) const = default;
};

// One rewritten shot, texts exactly as the model wrote them.
struct RewrittenShot {
  std::uint64_t shot_no = 0;  // 1 for the act's first shot
  std::string scene;
  std::string mood;
  std::string shot_size;
  std::string camera;
  std::string visual;
  RewrittenAudio audio;

  bool operator==(const RewrittenShot&) const = default;
};

// The answer text without its Markdown code fence: trimmed; an opening "```json" or "```" removed
// and then, when what is left ends with "```", that too; the result trimmed again. Text that does
// not start with a fence comes back trimmed and otherwise unchanged.
std::string unwrap_rewrite_answer(std::string_view answer);

// Decodes the unwrapped answer as {"shots": [...]} under the strict reading rules; the reader's own
// error text (never shown to the user) on failure.
Result<std::vector<RewrittenShot>> decode_rewrite_answer(std::string_view answer);

// Decodes and checks the answer for an act of `expected_count` shots: the count, the numbering from
// 1, the non-blank texts, then per shot the bilingual shot size and camera and the dialogue's
// speakers. Every failure has code llm_provider_error and a fixed message.
Result<std::vector<RewrittenShot>> parse_rewrite_result(std::string_view answer, std::size_t expected_count);

// Whether a shot size or camera text ends with an English term in brackets after a Chinese name:
// "全景 (Wide Shot)", "特写（CU）".
bool has_bilingual_term(std::string_view text);

// Whether every line of the dialogue (background-music lines aside) names a real speaker before a
// colon and says something after it.
bool dialogue_names_speakers(std::string_view dialogue);

}  // namespace drawlark
