// The lookups every shot command uses: one shot row by id, the existence of a project, the view of
// one shot and the views of a project's whole storyboard. Errors carry the messages and codes the
// page relies on; callers pass them on unchanged. Each lookup exists on the pool (a connection for
// its own duration) and on a connection the caller already holds (inside its transaction, say).
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "models/shot.h"

namespace drawlark {

class DbPool;

// "分镜不存在" (not_found) without a row; "查询分镜失败: {}" (error) when the read fails.
Result<models::Shot> load_shot(DbPool& pool, std::string_view shot_id);

// "项目不存在" (not_found) without a row; "查询项目失败: {}" (error) when the read fails.
Result<void> ensure_project_exists(DbPool& pool, std::string_view project_id);

// The view of one shot row: its columns, style name, characters with their primary image keys,
// selected image key and image count. Missing rows give the empty values (no style: null; a style
// id naming no style: ""; a character without images: a null key; a selected id naming no image:
// a null key). A failing read fails the view with "查询分镜失败: {}" (error).
Result<models::ShotView> load_shot_view(DbPool& pool, const models::Shot& shot);

// The views of a project's shots in "index" order, read in one read transaction: first
// ensure_project_exists, then "查询分镜列表失败: {}" (error) when the shots cannot be read, then the
// failures of load_shot_view. The connection form runs inside the caller's transaction if it has
// one, and opens its own read transaction otherwise.
Result<std::vector<models::ShotView>> list_shot_views(DbPool& pool, std::string_view project_id);

}  // namespace drawlark
