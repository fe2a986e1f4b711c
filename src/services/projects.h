// Reading projects for the project commands and the generation code: one project by id, the
// prompt of its style, and its summary with the derived status, counts and cover.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <SQLiteCpp/Database.h>

#include "base/app_error.h"
#include "models/project.h"

namespace drawlark {

class DbPool;

// "项目不存在" (not_found) without a row; "查询项目失败: {}" when the read fails.
Result<models::Project> load_project(DbPool& pool, std::string_view project_id);
Result<models::Project> load_project(SQLite::Database& db, std::string_view project_id);

// The prompt of the project's style when the style can be used for generation; else
// "请先到「脚本分镜」选择项目画风" (invalid_style).
Result<std::string> load_project_style_prompt(DbPool& pool, std::string_view project_id);

// Builds summaries on one connection, preparing each statement once for every project it sees
// (listing all projects reuses them).
class ProjectSummaries {
 public:
  explicit ProjectSummaries(SQLite::Database& db);
  ~ProjectSummaries();
  Result<models::ProjectSummary> summary(const models::Project& project);

 private:
  struct Statements;
  SQLite::Database& db_;
  std::unique_ptr<Statements> statements_;
};

Result<models::ProjectSummary> project_summary(DbPool& pool, const models::Project& project);

// Whether every planned segment of a video project has a finished, matching segment.
Result<bool> video_segments_complete(SQLite::Database& db, std::string_view project_id);

}  // namespace drawlark
