/*
 * Enforces the character limits of video acts. A SQL query gathers the distinct characters of one
 * shot's scope from the database. A comparison of the scope before and after an edit decides
 * whether to refuse it. An in-memory pass cuts the act-less shots into batches of kActBatchSize.
 * Both the query and that pass number act-less shots in storyboard order, so a batch means the
 * same shots in each.
 */
#include "services/video/act_limits.h"

#include <algorithm>
#include <exception>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "base/text_codec.h"
#include "db/sql.h"

namespace drawlark {

namespace {

// The act-less shots count in their own group ("act_index IS" makes two nulls equal); each group is
// numbered by ("index", rowid) from 0 and cut into batches.
constexpr const char* kActCharactersSql =
    "WITH project_shots AS (\n"
    "  SELECT s.id, s.act_index,\n"
    "    (ROW_NUMBER() OVER (PARTITION BY s.act_index ORDER BY s.\"index\", s.rowid) - 1) / ? AS batch\n"
    "  FROM shots s JOIN projects p ON p.id = s.project_id\n"
    "  WHERE s.project_id = ? AND p.type = 'video'\n"
    ")\n"
    "SELECT DISTINCT c.id, c.voice_id IS NOT NULL\n"
    "FROM project_shots edited\n"
    "JOIN project_shots scoped ON scoped.act_index IS edited.act_index\n"
    "  AND (edited.act_index IS NOT NULL OR scoped.batch = edited.batch)\n"
    "JOIN shot_characters sc ON sc.shot_id = scoped.id\n"
    "JOIN characters c ON c.id = sc.character_id\n"
    "WHERE edited.id = ?";

// A linear search that keeps first-seen order. Equality covers the voice flag too, so one
// character can appear twice with different flags.
void add_distinct(std::vector<ActCharacter>& list, ActCharacter entry) {
  if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(std::move(entry));
}

}  // namespace

Result<std::vector<ActCharacter>> load_act_characters(SQLite::Database& db, std::string_view project_id,
                                                      std::string_view shot_id) {
  return with_db(db, "读取本幕角色失败", [&](SQLite::Database& conn) {
    const auto read_entry = [](SQLite::Statement& q) {
      // Column 1 is the 0 or 1 result of "voice_id IS NOT NULL".
      return ActCharacter{q.getColumn(0).getString(), q.getColumn(1).getInt64() != 0};
    };
    // The binds follow the placeholders in order: the batch divisor, then the project id, then the
    // edited shot id.
    return query_rows(conn, kActCharactersSql, read_entry, static_cast<std::int64_t>(kActBatchSize),
                      std::string(project_id), std::string(shot_id));
  });
}

Result<void> check_act_character_limits(std::span<const ActCharacter> before, std::span<const ActCharacter> after) {
  // An empty scope after the edit always passes.
  if (after.empty()) return {};
  bool added_any = false;
  bool added_voice = false;
  std::size_t voiced = 0;
  for (const ActCharacter& entry : after) {
    if (entry.has_voice) ++voiced;
    // Entries match on both fields. A character whose voice flag changed therefore counts as
    // added, which can trip either limit.
    if (std::find(before.begin(), before.end(), entry) != before.end()) continue;
    added_any = true;
    added_voice = added_voice || entry.has_voice;
  }
  // The voice limit is checked first, so when both limits are broken, the voice message is
  // answered.
  if (voiced > kActVoiceLimit && added_voice)
    return fail(AppError::with_code(fmt::format("本幕最多选择 {} 个已绑定音色的角色", kActVoiceLimit),
                                    ErrorCode::InvalidCharacter));
  if (after.size() > kActCharacterLimit && added_any)
    return fail(
        AppError::with_code(fmt::format("本幕最多选择 {} 个角色", kActCharacterLimit), ErrorCode::InvalidCharacter));
  return {};
}

std::vector<std::vector<ActCharacter>> split_act_batches(std::span<const StoryboardShot> shots) {
  std::vector<std::vector<ActCharacter>> batches;
  // Starting at the full size makes the first act-less shot open a batch. For example, seven
  // act-less shots give batches of five and two.
  std::size_t in_batch = kActBatchSize;  // the first act-less shot opens a batch
  for (const StoryboardShot& shot : shots) {
    // Shots with an act neither join a batch nor advance the count.
    if (shot.act_index) continue;
    if (in_batch == kActBatchSize) {
      batches.emplace_back();
      in_batch = 0;
    }
    ++in_batch;
    for (const models::ShotCharacterRef& c : shot.characters)
      add_distinct(batches.back(), {c.character_id, c.voice_id.has_value()});
  }
  return batches;
}

std::optional<std::string> normalize_optional_text(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  // A text made only of white space becomes absent, not an empty string.
  const std::string_view trimmed = trim_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace drawlark
