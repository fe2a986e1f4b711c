/*
 * Turns the model's answer into rewritten shots under strict rules, rejecting anything it cannot
 * read exactly. decode_rewrite_answer removes a code fence, bounds the nesting, runs a SAX pass
 * that records objects repeating a key, then parses and walks the value with StrictReader. The
 * reader accepts either keyed objects or positional arrays, refuses unknown and repeated keys only
 * on the objects it reads, and reports failures as LlmProviderError. parse_rewrite_result then
 * checks the count, the numbering, the non-blank fields, the bilingual shot size and camera terms,
 * and that every dialogue line names a speaker.
 */
#include "services/video/video_rewrite_answer.h"

#include <array>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/json_errors.h"
#include "base/text_codec.h"
#include "services/storyboard/storyboard_parse.h"

namespace drawlark {

namespace {

// parse_rewrite_result returns this fixed text for every decoding failure, dropping the reader's
// detailed reason.
constexpr std::string_view kUndecodable = "改写结果不完整，原脚本和角色选择已保留，请重试";
constexpr std::string_view kWrongShape = "改写结果的镜头数量、顺序或字段不正确，原脚本和角色选择已保留，请重试";
constexpr std::string_view kNoTerm = "改写结果第 {} 镜的景别或运镜缺少中英文专业术语，原脚本和角色选择已保留，请重试";
constexpr std::string_view kNoSpeaker = "改写结果第 {} 镜的台词未明确标注角色名或旁白，原脚本和角色选择已保留，请重试";

constexpr std::string_view kFence = "```";
// Tested before kFence, which it starts with, so "json" is not left in front of the value.
constexpr std::string_view kJsonFence = "```json";

// Compared exactly, after trimming and bracket stripping, so "【角色名】：你好" is refused while "主持人：你好"
// passes.
constexpr std::array<std::string_view, 9> kPlaceholderSpeakers = {
    "SFX", "对白", "台词", "角色", "音效", "角色名", "角色台词", "对白或旁白", "角色名/旁白",
};

// Where a value sits in the answer: object keys and array positions from the top.
using JsonPath = std::vector<std::string>;

// The one spelling under which a key counts when duplicates are looked for.
std::string key_identity(const std::string& key) { return key == "BGM" ? std::string("bgm") : key; }

// A pass over the text that builds nothing and notes every object that names one key twice. The
// readers consult it only for the objects they read, so a repeated key inside a thrown-away "bgm"
// value does not count.
class DuplicateKeyScan {
 public:
  // Paths of objects that name a key twice; the root object's path is the empty vector.
  std::set<JsonPath> objects_with_repeats;

  // Scalars only advance the position inside an enclosing array.
  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(Json::number_integer_t) { return value(); }
  bool number_unsigned(Json::number_unsigned_t) { return value(); }
  bool number_float(Json::number_float_t, const std::string&) { return value(); }
  bool string(std::string&) { return value(); }
  bool binary(Json::binary_t&) { return value(); }
  bool start_object(std::size_t) {
    open(false);
    return true;
  }
  // The key becomes the path segment of the value that follows; "bgm" and "BGM" share one
  // identity, so an audio object holding both counts as repeating.
  bool key(std::string& key) {
    Frame& frame = frames_.back();
    frame.key = key;
    if (!frame.keys.insert(key_identity(key)).second) objects_with_repeats.insert(path_);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    open(true);
    return true;
  }
  bool end_array() { return close(); }
  // Returning false makes sax_parse answer false on malformed text.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  struct Frame {
    // next is the index the next array element gets; keys holds the identities already seen in an
    // object.
    bool array = false;
    std::size_t next = 0;
    std::string key;
    std::set<std::string> keys;
  };

  // The path segment of the value that starts now inside the innermost container.
  std::optional<std::string> segment() {
    // Top-level values have no segment; array elements take and increment the index, object
    // members take the last key.
    if (frames_.empty()) return std::nullopt;
    Frame& frame = frames_.back();
    if (frame.array) return std::to_string(frame.next++);
    return frame.key;
  }
  bool value() {
    segment();
    return true;
  }
  void open(bool array) {
    if (auto s = segment()) path_.push_back(std::move(*s));
    frames_.push_back(Frame{.array = array});
  }
  bool close() {
    frames_.pop_back();
    // The root container never pushed a segment, so path_ is popped only when an enclosing frame
    // remains.
    if (!frames_.empty()) path_.pop_back();
    return true;
  }

  std::vector<Frame> frames_;
  JsonPath path_;
};

using Decoded = std::optional<std::string>;  // an error text, or nothing

// Reads the records off a parsed answer, knowing which objects repeat a key.
class StrictReader {
 public:
  // Holds a reference, so the set must outlive the reader; in decode_rewrite_answer it is the
  // scan's member, which lives through the call.
  explicit StrictReader(const std::set<JsonPath>& repeats) : repeats_(repeats) {}

  Result<std::vector<RewrittenShot>> result(const Json& value) {
    JsonPath path;
    const Json* shots = nullptr;
    // Accepts {"shots": [...]} or a one-element array [[...]], with path segments "shots" or "0"
    // matching those the scan recorded.
    if (value.is_object()) {
      TRY(keys_allowed(value, path, {"shots"}));
      shots = TRY(member(value, "shots"));
      path.push_back("shots");
    } else if (value.is_array()) {
      if (value.size() != 1) return bad("the answer array must hold exactly [shots]");
      shots = &value[0];
      path.push_back("0");
    } else {
      return bad("the answer is not an object");
    }
    if (!shots->is_array()) return bad("shots is not an array");
    std::vector<RewrittenShot> out;
    out.reserve(shots->size());
    for (std::size_t i = 0; i < shots->size(); ++i) {
      JsonPath at = path;
      at.push_back(std::to_string(i));
      out.push_back(TRY(shot((*shots)[i], at)));
    }
    return out;
  }

 private:
  static std::unexpected<AppError> bad(std::string_view why) { return fail(why, ErrorCode::LlmProviderError); }

  Result<void> keys_allowed(const Json& object, const JsonPath& path, std::initializer_list<std::string_view> allowed) {
    // The repeat check uses the path built the same way as the scan's, key names and decimal
    // indices, so only objects actually read are checked.
    if (repeats_.contains(path)) return bad("a key is repeated");
    for (const auto& [key, unused] : object.items()) {
      bool known = false;
      for (std::string_view name : allowed) known = known || key == name;
      if (!known) return bad(fmt::format("unknown key {}", key));
    }
    return {};
  }
  static Result<const Json*> member(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) return bad(fmt::format("missing key {}", key));
    return &*it;
  }
  static Result<std::string> text(const Json& value, std::string_view name) {
    if (!value.is_string()) return bad(fmt::format("{} is not a string", name));
    return value.get<std::string>();
  }

  Result<RewrittenShot> shot(const Json& value, const JsonPath& path) {
    RewrittenShot out;
    std::array<const Json*, 7> fields{};
    if (value.is_object()) {
      // Unknown keys are refused and all seven are required; the array form takes the same seven
      // fields by position in this order.
      TRY(keys_allowed(value, path, {"shot_no", "scene", "mood", "shot_size", "camera", "visual", "audio"}));
      std::size_t i = 0;
      for (const char* key : {"shot_no", "scene", "mood", "shot_size", "camera", "visual", "audio"})
        fields[i++] = TRY(member(value, key));
    } else if (value.is_array()) {
      if (value.size() != fields.size()) return bad("a shot array must hold seven fields");
      for (std::size_t i = 0; i < fields.size(); ++i) fields[i] = &value[i];
    } else {
      return bad("a shot is not an object");
    }
    // A negative or floating-point shot_no such as 1.0 is refused.
    if (!fields[0]->is_number_unsigned()) return bad("shot_no is not a non-negative integer");
    out.shot_no = fields[0]->get<std::uint64_t>();
    out.scene = TRY(text(*fields[1], "scene"));
    out.mood = TRY(text(*fields[2], "mood"));
    out.shot_size = TRY(text(*fields[3], "shot_size"));
    out.camera = TRY(text(*fields[4], "camera"));
    out.visual = TRY(text(*fields[5], "visual"));
    JsonPath at = path;
    at.push_back(value.is_object() ? "audio" : "6");
    out.audio = TRY(audio(*fields[6], at));
    return out;
  }

  Result<RewrittenAudio> audio(const Json& value, const JsonPath& path) {
    RewrittenAudio out;
    if (value.is_object()) {
      // "bgm" and "BGM" are allowed but never read; in the array form a third element is likewise
      // ignored.
      TRY(keys_allowed(value, path, {"sfx", "dialogue", "bgm", "BGM"}));
      out.sfx = TRY(text(*TRY(member(value, "sfx")), "sfx"));
      out.dialogue = TRY(text(*TRY(member(value, "dialogue")), "dialogue"));
    } else if (value.is_array()) {
      if (value.size() != 2 && value.size() != 3) return bad("an audio array must hold two or three fields");
      out.sfx = TRY(text(value[0], "sfx"));
      out.dialogue = TRY(text(value[1], "dialogue"));
    } else {
      return bad("audio is not an object");
    }
    return out;
  }

  const std::set<JsonPath>& repeats_;
};

// Each speaker bracket removed from both ends, as often as one is there.
std::string_view strip_speaker_brackets(std::string_view speaker) {
  // Repeats until no bracket is left at either end, so "[【旁白】]" becomes "旁白"; unmatched brackets
  // are removed too.
  constexpr std::array<std::string_view, 4> kBrackets = {"【", "】", "[", "]"};
  for (bool changed = true; changed && !speaker.empty();) {
    changed = false;
    for (std::string_view b : kBrackets) {
      if (speaker.starts_with(b)) {
        speaker.remove_prefix(b.size());
        changed = true;
      }
      if (speaker.ends_with(b) && !speaker.empty()) {
        speaker.remove_suffix(b.size());
        changed = true;
      }
    }
  }
  return speaker;
}

bool line_names_speaker(std::string_view line) {
  const std::size_t ascii = line.find(':');
  const std::size_t wide = line.find("：");
  // Whichever colon comes first wins; npos is the largest value, so a missing kind never wins.
  const std::size_t colon = std::min(ascii, wide);
  if (colon == std::string_view::npos) return false;
  const std::size_t colon_size = colon == ascii ? 1 : std::string_view("：").size();
  const std::string_view speaker = strip_speaker_brackets(trim_white_space(line.substr(0, colon)));
  if (speaker.empty()) return false;
  // A speaker with nothing said after the colon does not count.
  if (trim_white_space(line.substr(colon + colon_size)).empty()) return false;
  for (std::string_view placeholder : kPlaceholderSpeakers)
    if (speaker == placeholder) return false;
  return true;
}

// Whether the text holds a code point in U+4E00..U+9FFF.
bool has_han(std::string_view text) {
  // decode_utf8_at sets n to the byte length of the code point read, which advances the loop.
  for (std::size_t i = 0, n = 0; i < text.size(); i += n) {
    const char32_t c = decode_utf8_at(text, i, n);
    if (c >= 0x4E00 && c <= 0x9FFF) return true;
  }
  return false;
}

bool has_ascii_letter(std::string_view text) {
  for (char c : text)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  return false;
}

}  // namespace

// For example, "```json\n{...}\n```" becomes "{...}"; without a closing fence only the opening one
// is removed, and unfenced text is only trimmed.
std::string unwrap_rewrite_answer(std::string_view answer) {
  const std::string_view t = trim_white_space(answer);
  std::string_view rest;
  if (t.starts_with(kJsonFence))
    rest = t.substr(kJsonFence.size());
  else if (t.starts_with(kFence))
    rest = t.substr(kFence.size());
  else
    return std::string(t);
  if (const std::string_view trimmed = trim_white_space(rest);
      trimmed.size() >= kFence.size() && trimmed.ends_with(kFence))
    rest = trimmed.substr(0, trimmed.size() - kFence.size());
  return std::string(trim_white_space(rest));
}

Result<std::vector<RewrittenShot>> decode_rewrite_answer(std::string_view answer) {
  const std::string text = unwrap_rewrite_answer(answer);
  // Both passes below keep a frame per level: the nesting is bounded before either runs.
  if (json_nests_too_deep(text))
    return fail("the answer " + describe(JsonParseFailure::TooDeep), ErrorCode::LlmProviderError);
  DuplicateKeyScan scan;
  // The scan builds nothing and only records repeats; the value itself comes from a second full
  // parse, whose exceptions also become LlmProviderError.
  if (!Json::sax_parse(text, &scan)) return fail("the answer is not one JSON value", ErrorCode::LlmProviderError);
  Json value;
  try {
    value = Json::parse(text);
  } catch (const Json::exception& e) {
    return fail(e.what(), ErrorCode::LlmProviderError);
  }
  return StrictReader(scan.objects_with_repeats).result(value);
}

// Looks at the last "(" and the last "（" separately. "全景 (Wide Shot)" passes: Han before the
// bracket and ASCII letters inside, with the text ending in ")". "缓慢下移" and "全景（Wide Shot)" both
// fail.
bool has_bilingual_term(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kPairs = {
      std::pair{std::string_view("("), std::string_view(")")},
      std::pair{std::string_view("（"), std::string_view("）")},
  };
  for (const auto& [open, close] : kPairs) {
    const std::size_t at = t.rfind(open);
    if (at == std::string_view::npos) continue;
    const std::string_view after = t.substr(at + open.size());
    if (!after.ends_with(close)) continue;
    const std::string_view inside = after.substr(0, after.size() - close.size());
    if (has_han(t.substr(0, at)) && has_ascii_letter(inside)) return true;
  }
  return false;
}

bool dialogue_names_speakers(std::string_view dialogue) {
  // When strip_bgm_lines returns nothing, the dialogue passes; otherwise every non-blank line of
  // what it returns must name a speaker.
  const std::optional<std::string> kept = strip_bgm_lines(dialogue);
  if (!kept) return true;
  std::string_view rest = *kept;
  while (true) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (!trim_white_space(line).empty() && !line_names_speaker(line)) return false;
    if (end == std::string_view::npos) return true;
    rest.remove_prefix(end + 1);
  }
}

// Shape rules run over all shots before the term and speaker rules, so a wrong count, numbering or
// blank field is reported as kWrongShape in preference. Example: three shots numbered 1, 3, 2 fail
// at the second shot.
Result<std::vector<RewrittenShot>> parse_rewrite_result(std::string_view answer, std::size_t expected_count) {
  auto decoded = decode_rewrite_answer(answer);
  if (!decoded) return fail(kUndecodable, ErrorCode::LlmProviderError);
  std::vector<RewrittenShot>& shots = *decoded;
  if (shots.size() != expected_count) return fail(kWrongShape, ErrorCode::LlmProviderError);
  for (std::size_t p = 0; p < shots.size(); ++p) {
    const RewrittenShot& s = shots[p];
    if (s.shot_no != p + 1) return fail(kWrongShape, ErrorCode::LlmProviderError);
    for (const std::string* field : {&s.scene, &s.mood, &s.shot_size, &s.camera, &s.visual})
      if (is_blank(*field)) return fail(kWrongShape, ErrorCode::LlmProviderError);
  }
  for (const RewrittenShot& s : shots) {
    if (!has_bilingual_term(s.shot_size) || !has_bilingual_term(s.camera))
      return fail(fmt::format(fmt::runtime(kNoTerm), s.shot_no), ErrorCode::LlmProviderError);
    if (!dialogue_names_speakers(s.audio.dialogue))
      return fail(fmt::format(fmt::runtime(kNoSpeaker), s.shot_no), ErrorCode::LlmProviderError);
  }
  return std::move(*decoded);
}

}  // namespace drawlark
