/*
 * Checks that an optional style id names a usable style; require_style also demands that an id be
 * given. The query runs through with_db on the caller's connection.
 */
#include "services/library/style_checks.h"

#include <SQLiteCpp/Statement.h>

#include "db/sql.h"

namespace drawlark {

namespace {

constexpr const char* kUsableStyle = "SELECT 1 FROM styles WHERE id = ? AND status = 'active' AND trim(prompt) <> ''";

}  // namespace

Result<std::optional<std::string>> validate_style_id(SQLite::Database& db, const std::optional<std::string>& style_id) {
  // An absent id succeeds with none and runs no query.
  if (!style_id) return std::optional<std::string>{};
  const bool found = TRY(with_db(db, "校验画风失败", [&](SQLite::Database& conn) {
    SQLite::Statement q(conn, kUsableStyle);
    q.bind(1, *style_id);
    // True only when one row meets the id, the active status and the non-blank prompt together.
    return q.executeStep();
  }));
  if (!found) return fail("画风不存在", ErrorCode::InvalidStyle);
  return style_id;
}

Result<std::string> require_style(SQLite::Database& db, const std::optional<std::string>& style_id) {
  auto checked = TRY(validate_style_id(db, style_id));
  if (!checked) return fail("请选择画风", ErrorCode::InvalidStyle);
  return *checked;
}

}  // namespace drawlark
