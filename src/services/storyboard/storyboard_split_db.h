// The two steps of replace_storyboard, each in the caller's transaction. Used only inside
// services/.
#pragma once

#include <SQLiteCpp/Database.h>

#include "services/storyboard/storyboard_split.h"

namespace drawlark {

// In the caller's transaction: checks the project, collects the storage keys of its shot images,
// video segments (a segment without a file gives "") and finished videos, and deletes those rows
// (the shots' images and character links go with them).
Result<std::vector<std::string>> clear_project_storyboard(SQLite::Database& db, std::string_view project_id);

// In the caller's transaction: one new pending shot per row, "index" = the row's position.
Result<std::int64_t> insert_shot_rows(SQLite::Database& db, std::string_view project_id,
                                      std::span<const SplitShotRow> rows);

}  // namespace drawlark
