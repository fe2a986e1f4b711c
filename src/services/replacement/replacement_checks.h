// The checks that guard a replacement document and the marks a grey preview is rendered from, and
// whether the preview on disk still belongs to a document. The checks touch nothing and stop at the
// first rule broken.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "models/replacement_draft.h"

namespace drawlark {

// The shot windows and the marks in them against the clip's frames and a people count. Any broken
// rule: "人物选择或镜头分界无效，请重新标记" (code error).
Result<void> check_shot_selections(const models::ImportedClip& clip, const std::vector<models::ShotSelection>& shots,
                                   std::uint64_t people_count);

// check_shot_selections, then at least one mark somewhere: else "请先框选需要更换的人物" (code error).
Result<void> require_marked_person(const models::ImportedClip& clip, const std::vector<models::ShotSelection>& shots,
                                   std::uint64_t people_count);

// A whole document before it is adopted or saved: the people count, the shots, the duration and
// the pending submission, and the segment plan of a batch.
Result<void> validate_project_draft(const models::ProjectDraft& draft);

// Whether a preview rendered from selection.json (given as its text) may be used with a document of
// `shots` and `people_count` people: the file is of the current form (an object whose `numbered`
// is false, or an older bare list while there are fewer than two people), its shots equal the
// document's as the shot writer writes them (`automatic` left out of the comparison), and, when the
// file or the document counts two or more people, its personCount equals people_count.
bool selection_text_is_current(std::string_view text, const std::vector<models::ShotSelection>& shots,
                               std::uint64_t people_count);

// The same for the selection.json of a clip folder; a missing or unreadable file is not current.
bool selection_is_current(const std::filesystem::path& clip_dir, const std::vector<models::ShotSelection>& shots,
                          std::uint64_t people_count);

}  // namespace drawlark
