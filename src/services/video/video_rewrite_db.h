// The act rewrite's reads on a connection the caller holds. Used only inside services/.
#pragma once

#include <SQLiteCpp/Database.h>

#include "services/video/video_rewrite.h"

namespace drawlark {

// The latest video_segments row of the group must be done or failed, for exactly these shots, with
// a content-review error. Runs on the caller's connection.
Result<void> check_rewritable_segment(SQLite::Database& db, std::string_view project_id,
                                      const std::vector<std::string>& shot_ids, std::int64_t group_index);
Result<std::vector<models::ShotImage>> load_act_shot_images(SQLite::Database& db,
                                                            const std::vector<models::Shot>& act_shots);
Result<std::vector<models::CharacterBinding>> load_act_character_selections(SQLite::Database& db,
                                                                            const std::vector<models::Shot>& act_shots);

}  // namespace drawlark
