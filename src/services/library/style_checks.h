// Checks of a style reference before a project, shot or character points at it.
#pragma once

#include <optional>
#include <string>

#include <SQLiteCpp/Database.h>

#include "base/app_error.h"

namespace drawlark {

// No id: success with none. An id: it must name an active style with a prompt that is not blank
// (spaces only count as blank), else "画风不存在" (invalid_style). Runs on the caller's connection,
// so it sees the caller's own uncommitted writes.
Result<std::optional<std::string>> validate_style_id(SQLite::Database& db, const std::optional<std::string>& style_id);

// As validate_style_id, but an id must be given: "请选择画风" (invalid_style) without one.
Result<std::string> require_style(SQLite::Database& db, const std::optional<std::string>& style_id);

}  // namespace drawlark
