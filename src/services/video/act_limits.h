// The character limits of a video project's acts: at most five distinct characters bound to the
// shots of one act, at most two of them with a voice. Shots without an act count in batches of five
// in storyboard order. An edit is refused only when it adds a character and the scope then breaks a
// limit, so an edit that adds nothing passes even in a scope already over a limit.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "base/app_error.h"
#include "services/storyboard/storyboard.h"

namespace drawlark {

inline constexpr std::size_t kActCharacterLimit = 5;
inline constexpr std::size_t kActVoiceLimit = 2;
inline constexpr std::size_t kActBatchSize = 5;

// One character of a scope. Two entries are equal when both fields are.
struct ActCharacter {
  std::string character_id;
  bool has_voice = false;

  bool operator==(const ActCharacter&) const = default;
};

// The distinct characters bound to the shots of the given shot's scope: its act when it has one,
// else its batch of five among the project's act-less shots ordered by "index", then rowid. Empty
// when the project is not a video project or the shot is not in it. A character has a voice when
// its voice_id is set, whatever its kind. Runs on the connection (or the transaction open on it) as
// given, so it sees the caller's own uncommitted writes.
// Failure: "读取本幕角色失败: {}" (error).
Result<std::vector<ActCharacter>> load_act_characters(SQLite::Database& db, std::string_view project_id,
                                                      std::string_view shot_id);

// Compares a scope before and after an edit. Refuses with "本幕最多选择 2 个已绑定音色的角色" when
// `after` holds more than two voiced characters and one of the added ones has a voice, else with
// "本幕最多选择 5 个角色" when it holds more than five and something was added (invalid_character).
Result<void> check_act_character_limits(std::span<const ActCharacter> before, std::span<const ActCharacter> after);

// The batch lists of a storyboard in plan order (every shot with an act before every shot
// without): the act-less shots cut into consecutive runs of five, each giving the distinct
// characters of its shots. Here only a person with a voice_id has a voice, as the video side reads
// the characters.
std::vector<std::vector<ActCharacter>> split_act_batches(std::span<const StoryboardShot> shots);

// Absent stays absent; a text is trimmed, and nothing left gives absent.
std::optional<std::string> normalize_optional_text(const std::optional<std::string>& value);

}  // namespace drawlark
