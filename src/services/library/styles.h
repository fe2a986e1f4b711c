// The style library: listing, creating (with a background preview), editing, saving, deleting and
// regenerating the preview of custom styles. System styles are listed but never changed here.
//
// Status checks that come before a write (regenerate, finalize) are repeated in the UPDATE itself,
// so two quick clicks start one preview run, not two: when the UPDATE changes no row, the style is
// read again and the answer is what that read gives.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "models/style.h"
#include "services/library/style_preview.h"

namespace drawlark {

class DbPool;
struct WorkspaceSession;

// "SELECT * FROM styles WHERE id = ?": no row is "画风不存在或不可编辑" (not_found), a failed query
// "查询画风失败: {}".
Result<models::Style> load_style(DbPool& pool, std::string_view style_id);
// load_style, and the type must be "custom" (else "画风不存在或不可编辑", not_found).
Result<models::Style> load_editable_style(DbPool& pool, std::string_view style_id);

// list_styles: every style, by updated_at and created_at descending, then rowid.
Result<std::vector<models::StyleView>> list_style_views(DbPool& pool);

// create_style: a blank prompt is refused ("请输入画风提示词"); the row is inserted generating and
// its preview run started with success status pending.
Result<models::StyleView> add_style(const StylePreviewStarter& starter, const WorkspaceSession& ws,
                                    const models::StyleCreate& body, std::optional<std::string> token);

// update_style: the given fields as received, updated_at now; status, error and preview untouched.
Result<models::StyleView> save_style_edit(DbPool& pool, std::string_view style_id, const models::StyleUpdate& body);

// finalize_style: a pending style whose preview file is there becomes active, with the name when
// one that is not blank is given.
Result<models::StyleView> finalize_pending_style(const WorkspaceSession& ws, std::string_view style_id,
                                                 const std::optional<std::string>& name);

// delete_style: any failure to find a custom style is "画风不存在或不可删除" (not_found).
Result<void> remove_style(DbPool& pool, std::string_view style_id);

// regenerate_style_preview: a style not generating goes generating and a preview run starts (the
// success status active for an active style, else pending).
Result<models::StyleView> regenerate_preview(const StylePreviewStarter& starter, const WorkspaceSession& ws,
                                             std::string_view style_id, std::optional<std::string> token);

}  // namespace drawlark
