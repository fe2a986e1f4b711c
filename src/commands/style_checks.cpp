/*
 * Style checks against the styles table. validate_style_id accepts either no id or an id whose
 * style exists, is active and has a non-blank prompt. require_style also refuses no id.
 */
#include "commands/style_checks.h"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

namespace drawlark {

Result<std::optional<std::string>> validate_style_id(SQLite::Database& db, const std::optional<std::string>& style_id) {
  // No id passes as an empty optional, without a query.
  if (!style_id) return std::optional<std::string>{};
  bool found = false;
  try {
    // A prompt of three spaces trims to empty, so that style is refused just like a missing one.
    SQLite::Statement q(db, "SELECT 1 FROM styles WHERE id = ? AND status = 'active' AND trim(prompt) <> ''");
    q.bind(1, *style_id);
    found = q.executeStep();
  } catch (const std::exception& e) {
    // A database error becomes an internal error, kept apart from the InvalidStyle answers below.
    return fail(AppError::internal(fmt::format("校验画风失败: {}", e.what())));
  }
  if (!found) return fail("画风不存在", ErrorCode::InvalidStyle);
  return style_id;
}

Result<std::string> require_style(SQLite::Database& db, const std::optional<std::string>& style_id) {
  auto checked = TRY(validate_style_id(db, style_id));
  if (!checked) return fail("请选择画风", ErrorCode::InvalidStyle);
  return *checked;
}

}  // namespace drawlark
