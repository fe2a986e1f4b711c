/*
 * Assembles the reference material for one segment. It selects the segment's shots by id and
 * checks the character and voice counts of its act. It parses each shot's audio lines into voice
 * entries that point at reference pictures, and loads those pictures as data URLs. A voice entry's
 * image_index is the 1-based position in the same refs list that load_reference_images walks. That
 * position therefore matches the order of the submitted pictures.
 */
#include "services/video/segment_refs.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "base/text_codec.h"
#include "providers/image_module.h"
#include "providers/reference_images.h"
#include "services/runtime/storage.h"
#include "services/runtime/stored_reads.h"

namespace drawlark {

namespace {

// Labels of the script's audio lines that name no speaker.
constexpr std::array<std::string_view, 6> kLabelSpeakers = {"音效", "对白", "台词", "角色名", "音效/SFX", "角色台词"};
// A narrator line takes the project's narrator voice and points at no picture.
constexpr std::string_view kNarrator = "旁白";

// Returns a suffix of the original text, so trailing white space is kept. For example, "  a "
// becomes "a ".
std::string_view trim_leading_white_space(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return trimmed;
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

// Removes every leading and trailing 【, 】, [ and ].
std::string_view strip_brackets(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kBrackets = {"【", "】", "[", "]"};
  // Repeats until nothing changes, so nested marks such as "【[A]】" are fully stripped.
  for (bool changed = true; changed;) {
    changed = false;
    for (std::string_view b : kBrackets) {
      if (text.starts_with(b)) {
        text.remove_prefix(b.size());
        changed = true;
      }
      if (text.ends_with(b)) {
        text.remove_suffix(b.size());
        changed = true;
      }
    }
  }
  return text;
}

// A dialogue line as speaker and text; none for a line without a colon or without text.
struct Spoken {
  std::string_view speaker;
  std::string_view text;
};

std::optional<Spoken> read_line(std::string_view line) {
  line = trim_white_space(line);
  // Drops leading list markers of '-' and '*'. When the line holds only those, npos is capped by
  // the size and everything is removed.
  line.remove_prefix(std::min(line.find_first_not_of("-*"), line.size()));
  line = trim_leading_white_space(line);
  const std::size_t wide = line.find("：");
  const std::size_t narrow = line.find(':');
  // npos is the largest size_t, so min picks whichever colon, full-width or ASCII, comes first.
  const std::size_t colon = std::min(wide, narrow);
  if (colon == std::string_view::npos) return std::nullopt;
  // The full-width colon is several bytes in UTF-8, so its real size is skipped instead of 1.
  const std::size_t colon_size = colon == wide ? std::string_view("：").size() : 1;
  const std::string_view text = trim_white_space(line.substr(colon + colon_size));
  if (text.empty()) return std::nullopt;
  // The speaker is trimmed, stripped of brackets, and trimmed again. For example, "- 【A】：hi" gives
  // speaker "A" and text "hi".
  return Spoken{trim_white_space(strip_brackets(trim_white_space(line.substr(0, colon)))), text};
}

bool is_label(std::string_view speaker) {
  // sfx and bgm match in any ASCII case; the other labels must match exactly.
  return equal_ignoring_ascii_case(speaker, "sfx") || equal_ignoring_ascii_case(speaker, "bgm") ||
         std::ranges::find(kLabelSpeakers, speaker) != kLabelSpeakers.end();
}

// The 1-based position of the character's picture among the references.
std::optional<std::uint64_t> picture_position(const models::ShotCharacterRef& character,
                                              std::span<const models::ShotCharacterRef* const> refs) {
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const models::ShotCharacterRef& ref = *refs[i];
    // Matches by character id or by a shared storage key, so two characters with one picture
    // resolve to that picture's position.
    if (ref.character_id == character.character_id ||
        (ref.storage_key && character.storage_key && *ref.storage_key == *character.storage_key))
      return i + 1;
  }
  return std::nullopt;
}

bool same_entry(const models::VoiceRef& a, const models::VoiceRef& b) {
  // Only entries equal in all four fields are merged, so the same speaker in two shots gives two
  // entries.
  return a.speaker == b.speaker && a.voice_id == b.voice_id && a.shot == b.shot && a.image_index == b.image_index;
}

AppError reference_error(std::string_view templ, const models::ShotCharacterRef& ref) {
  return AppError::video_provider(fmt::format(fmt::runtime(templ), ref.name));
}

// The stored file's bytes; none when it is not a regular file under a storage key or cannot be read.
std::optional<std::string> read_stored(const std::filesystem::path& storage_dir, const std::string& key) {
  return read_storage_file(storage_dir, key);
}

Result<std::string> picture_data_url(const models::ShotCharacterRef& ref, const std::string& key,
                                     const std::string& bytes) {
  // The format is sniffed before any encoding; an unrecognized picture is refused as undecodable.
  if (sniff_picture_format(bytes) == PictureFormat::Unknown) return fail(reference_undecodable_error(ref));
  // Non-product pictures go straight to a data URL. Products are re-encoded through the image
  // module under kProductSizeLimit, and any failure there counts as undecodable.
  if (!ref.is_product) return reference_image_data_url(key, bytes);
  auto images = image_module_api();
  if (!images) return fail(reference_undecodable_error(ref));
  auto url = (*images)->stored_data_url(bytes, kProductSizeLimit);
  if (!url) return fail(reference_undecodable_error(ref));
  return std::move(*url);
}

}  // namespace

std::vector<const StoryboardShot*> segment_shots(std::span<const std::string> shot_ids,
                                                 std::span<const StoryboardShot> storyboard) {
  std::vector<const StoryboardShot*> shots;
  for (const std::string& id : shot_ids) {
    // Ids not found in the storyboard are dropped silently. The result follows the order of
    // shot_ids, not the storyboard order.
    const auto it = std::ranges::find(storyboard, id, &StoryboardShot::shot_id);
    if (it != storyboard.end()) shots.push_back(&*it);
  }
  return shots;
}

Result<void> check_act_limits(std::span<const std::string> shot_ids, std::span<const StoryboardShot> storyboard) {
  // The scope is decided by the first id alone. If that shot has an act, every storyboard shot of
  // the act counts, including shots outside the segment; otherwise only the listed shots count.
  std::optional<std::int64_t> act;
  if (!shot_ids.empty()) {
    const auto first = std::ranges::find(storyboard, shot_ids.front(), &StoryboardShot::shot_id);
    if (first != storyboard.end()) act = first->act_index;
  }
  const auto in_scope = [&](const StoryboardShot& shot) {
    if (act) return shot.act_index == act;
    return std::ranges::find(shot_ids, shot.shot_id) != shot_ids.end();
  };
  std::set<std::string> all;
  std::set<std::string> voiced;
  for (const StoryboardShot& shot : storyboard) {
    if (!in_scope(shot)) continue;
    for (const models::ShotCharacterRef& c : shot.characters) {
      all.insert(c.character_id);
      if (c.voice_id) voiced.insert(c.character_id);
    }
  }
  // Both sets hold character ids, so a character bound to many shots counts once.
  if (voiced.size() > kSegmentVoiceLimit)
    return fail(fmt::format("本幕最多选择 {} 个已绑定音色的角色，请调整角色后重试", kSegmentVoiceLimit),
                ErrorCode::VideoProviderError);
  if (all.size() > kSegmentReferenceLimit)
    return fail(fmt::format("本幕最多支持 {} 张人物与产品参考图，请调整绑定后重试", kSegmentReferenceLimit),
                ErrorCode::VideoProviderError);
  return {};
}

Result<std::vector<models::VoiceRef>> build_voice_refs(std::span<const StoryboardShot* const> shots,
                                                       std::span<const models::ShotCharacterRef* const> refs,
                                                       const std::optional<std::string>& narrator_voice) {
  std::vector<models::VoiceRef> entries;
  const auto add = [&](models::VoiceRef entry) {
    if (std::ranges::none_of(entries, [&](const models::VoiceRef& e) { return same_entry(e, entry); }))
      entries.push_back(std::move(entry));
  };
  // n is the 1-based shot number within the segment. It goes into each entry and into the
  // ambiguity message.
  for (std::size_t n = 1; n <= shots.size(); ++n) {
    const StoryboardShot& shot = *shots[n - 1];
    const std::string_view audio = shot.audio ? std::string_view(*shot.audio) : std::string_view();
    for (std::string_view line : split_lines(audio)) {
      const auto spoken = read_line(line);
      // Lines without a colon, with an empty speaker, or with a label speaker are skipped without
      // error.
      if (!spoken || spoken->speaker.empty() || is_label(spoken->speaker)) continue;
      const std::string speaker(spoken->speaker);
      if (speaker == kNarrator) {
        if (narrator_voice)
          add({.speaker = speaker, .voice_id = *narrator_voice, .shot = n, .image_index = std::nullopt});
        continue;
      }
      std::vector<const models::ShotCharacterRef*> candidates;
      for (const models::ShotCharacterRef& c : shot.characters)
        if (!c.is_product && trim_white_space(c.name) == speaker) candidates.push_back(&c);
      const auto voiced = std::ranges::find_if(candidates, [](const auto* c) { return c->voice_id.has_value(); });
      // A speaker with no voiced match is skipped, not refused.
      if (voiced == candidates.end()) continue;
      // Ambiguity is an error only once a voiced match exists. For example, two characters with
      // the same name, one of them voiced, refuse the segment.
      if (candidates.size() > 1)
        return fail(
            fmt::format("本段第 {} 镜绑定了多个名为「{}」的角色，请区分角色库名称并更新台词中的说话人", n, speaker),
            ErrorCode::InvalidCharacter);
      const models::ShotCharacterRef& character = **voiced;
      const auto position = picture_position(character, refs);
      if (!position) return fail(fmt::format("找不到角色「{}」的参考图", speaker), ErrorCode::InvalidCharacter);
      add({.speaker = speaker, .voice_id = *character.voice_id, .shot = n, .image_index = position});
    }
  }
  return entries;
}

Result<std::vector<std::string>> load_reference_images(const std::filesystem::path& storage_dir,
                                                       std::span<const models::ShotCharacterRef* const> refs) {
  // Every reference is checked for a key before the count limit is checked and before any file is
  // read.
  for (const models::ShotCharacterRef* ref : refs)
    if (!ref->storage_key || is_blank(*ref->storage_key))
      return fail(reference_error("「{}」尚未设置参考图，请到角色库提供图片后重试", *ref));
  if (refs.size() > kSegmentReferenceLimit)
    return fail(fmt::format("本段选择了 {} 张人物与产品参考图，最多支持 {} 张，请减少绑定后重试", refs.size(),
                            kSegmentReferenceLimit),
                ErrorCode::VideoProviderError);
  std::vector<std::string> urls;
  urls.reserve(refs.size());
  for (const models::ShotCharacterRef* ref : refs) {
    const std::string& key = *ref->storage_key;
    const auto bytes = read_stored(storage_dir, key);
    if (!bytes) return fail(reference_error("「{}」的参考图文件不存在，请到角色库重新提供图片", *ref));
    // The URLs keep the order of refs, so the image_index of each voice entry points at the right
    // picture.
    urls.push_back(TRY(picture_data_url(*ref, key, *bytes)));
  }
  return urls;
}

AppError reference_undecodable_error(const models::ShotCharacterRef& reference) {
  return reference_error("「{}」的参考图无法解码，请到角色库重新提供有效图片", reference);
}

}  // namespace drawlark
