// Reading projects for the project commands and the generation code: one project by id, the
// prompt of its style, and its summary with the derived status, counts and cover.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "models/project.h"

namespace drawlark {

class DbPool;
class TaskPool;
struct WorkspaceSession;

// Creates a draft project: an unknown type is a comic, an unknown aspect ratio 1:1. An image
// project needs a name and at most 8000 characters of instructions; the others the script limit.
Result<models::ProjectSummary> add_project(DbPool& pool, const models::ProjectCreate& create);

// The summary of one project; "项目不存在" (not_found) without it.
Result<models::ProjectSummary> project_summary_by_id(DbPool& pool, std::string_view project_id);

// Every project's summary, most recently changed first, all read in one read transaction.
Result<std::vector<models::ProjectSummary>> list_project_summaries(DbPool& pool);
// The same for list_projects: after the list is read, every video project without a cover gets one
// detached attempt at it (ensure_project_cover) on `tasks`; the answer does not wait for them.
Result<std::vector<models::ProjectSummary>> list_project_summaries(TaskPool& tasks, const WorkspaceSession& session);

// Saves the given fields (a style must be usable); image projects are edited elsewhere.
Result<models::ProjectSummary> save_project_edit(DbPool& pool, std::string_view project_id,
                                                 const models::ProjectUpdate& edit);

// Deletes the project with everything it owns: rows first, then the stored files. An image
// project is deleted under its lock; a replacement project not while a submission is unconfirmed.
Result<void> remove_project(const WorkspaceSession& session, std::string_view project_id);

// The stored script; "项目不存在" (not_found) without the project.
Result<std::string> load_project_script(DbPool& pool, std::string_view project_id);

// Whether the project has at least one shot.
Result<bool> project_has_shots(DbPool& pool, std::string_view project_id);

// "项目不存在" (not_found) without a row; "查询项目失败: {}" when the read fails.
Result<models::Project> load_project(DbPool& pool, std::string_view project_id);

// The prompt of the project's style when the style can be used for generation; else
// "请先到「脚本分镜」选择项目画风" (invalid_style).
Result<std::string> load_project_style_prompt(DbPool& pool, std::string_view project_id);

Result<models::ProjectSummary> project_summary(DbPool& pool, const models::Project& project);

}  // namespace drawlark
