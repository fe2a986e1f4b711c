// What a video segment's cloud request carries besides its prompt: the act's character limits, the
// voices of the speakers in the shots' dialogue lines, and the characters' reference pictures as
// data URLs. None of these touches the network or the database.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/app_error.h"
#include "models/character.h"
#include "models/video.h"
#include "services/storyboard/storyboard.h"

namespace drawlark {

// At most this many distinct characters bound in one act, and of them at most this many with a voice.
inline constexpr std::size_t kSegmentReferenceLimit = 5;
inline constexpr std::size_t kSegmentVoiceLimit = 2;

// The segment's shots: for each planned id in order, the first storyboard shot with it; ids
// without a shot are skipped. The pointers point into `storyboard`.
std::vector<const StoryboardShot*> segment_shots(std::span<const std::string> shot_ids,
                                                 std::span<const StoryboardShot> storyboard);

// The scope is the act of the segment's first planned shot, over the whole storyboard; without it
// (no such shot, no act, no ids) the segment's own shots. More than two distinct characters with a
// voice: "本幕最多选择 2 个已绑定音色的角色，请调整角色后重试"; else more than five in all:
// "本幕最多支持 5 张人物与产品参考图，请调整绑定后重试" (both video_provider_error).
Result<void> check_act_limits(std::span<const std::string> shot_ids, std::span<const StoryboardShot> storyboard);

// The voice entries of the "说话人：台词" lines of the shots' audio, in line order, without repeats.
// Labels (SFX, BGM, 音效, 对白...) give nothing; "旁白" is the narrator (no picture), given only
// with a narrator voice; any other speaker is the shot's one non-product character of that name
// with a voice, pointing at its picture among `refs` (from 1). Failures (invalid_character):
// "本段第 {} 镜绑定了多个名为「{}」的角色，请区分角色库名称并更新台词中的说话人",
// "找不到角色「{}」的参考图".
Result<std::vector<models::VoiceRef>> build_voice_refs(std::span<const StoryboardShot* const> shots,
                                                       std::span<const models::ShotCharacterRef* const> refs,
                                                       const std::optional<std::string>& narrator_voice);

// The references' pictures as data URLs, in reference order: a product as a JPEG within 1280
// pixels, a person as a JPEG within 768 pixels (its stored bytes when re-encoding fails). Failures
// (video_provider_error), the first one met: "「{}」尚未设置参考图，请到角色库提供图片后重试",
// "本段选择了 {} 张人物与产品参考图，最多支持 5 张，请减少绑定后重试",
// "「{}」的参考图文件不存在，请到角色库重新提供图片", and reference_undecodable_error.
Result<std::vector<std::string>> load_reference_images(const std::filesystem::path& storage_dir,
                                                       std::span<const models::ShotCharacterRef* const> refs);

// "「<name>」的参考图无法解码，请到角色库重新提供有效图片" (video_provider_error).
AppError reference_undecodable_error(const models::ShotCharacterRef& reference);

}  // namespace drawlark
