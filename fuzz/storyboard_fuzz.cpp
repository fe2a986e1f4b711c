// The readers of the model's storyboard answers on any text: the video pipeline (JSON, its rescue
// and the Markdown table fallback), the comic pipeline, the rows made from what they read, and the
// reader of an act rewrite's answer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text_codec.h"
#include "services/storyboard/storyboard_markdown.h"
#include "services/storyboard/storyboard_parse.h"
#include "services/video/video_rewrite_answer.h"

using namespace drawlark;

namespace {

// Reports the failed property on stderr and aborts, so the fuzzer records the input as a crash.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "storyboard reader broken: %s\n", what);
    std::abort();
  }
}

// Each shot any reader accepts must have a non-blank visual, and flattening must give exactly one
// row per shot with no prompt set. For example, acts of 2 and 3 shots must flatten to 5 rows.
void check_acts(const std::vector<ParsedAct>& acts) {
  std::size_t shots = 0;
  for (const auto& act : acts)
    for (const auto& shot : act.shots) {
      check(!is_blank(shot.visual), "blank visual");
      ++shots;
    }
  const auto rows = flatten_acts(acts);
  check(rows.size() == shots, "one row per shot");
  for (const auto& row : rows) check(!row.prompt, "prompt in a split row");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view answer(reinterpret_cast<const char*>(data), size);

  // The whole video pipeline may refuse the text. When it accepts, it must give at least one act.
  if (auto acts = parse_video_answer(answer)) {
    check(!acts->empty(), "video answer without acts");
    check_acts(*acts);
  }
  // The JSON reader and the Markdown table reader run directly on every input, so each is held to
  // the same shot and row rules even where the full pipeline refused.
  check_acts(parse_video_storyboard_json(answer));
  check_acts(parse_shot_table(answer));
  if (auto rescued = rescue_truncated_json(answer)) check(!rescued->empty(), "empty rescue");

  // Comic acts are plain texts. An accepted answer has none blank and maps to exactly one row per
  // act.
  if (auto texts = parse_comic_answer(answer)) {
    check(!texts->empty(), "comic answer without acts");
    for (const auto& text : *texts) check(!is_blank(text), "blank act text");
    check(comic_acts_to_rows(*texts).size() == texts->size(), "one row per act");
  }
  for (const auto& text : parse_comic_acts(answer)) check(!is_blank(text), "blank act text");

  // Stripping the BGM lines either refuses or keeps text that is not blank.
  if (auto kept = strip_bgm_lines(answer)) check(!is_blank(*kept), "blank text kept");
  for (auto line : split_lines(answer)) (void)is_bgm_line(line);
  if (auto shots = decode_rewrite_answer(answer)) {
    auto again = decode_rewrite_answer(answer);
    check(again && *again == *shots, "a rewrite answer read twice differs");
  }
  // Splits the input at its midpoint as two texts; 7 bytes give 3 and 4. The composer is only
  // required not to crash.
  const std::size_t half = answer.size() / 2;
  (void)compose_shot_audio(answer.substr(0, half), answer.substr(half));
  return 0;
}
