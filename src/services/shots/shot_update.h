// Saving the edit of one shot (texts, style, camera fields, act data, bound characters) in one
// transaction: an act title is carried to every shot of the act, and in video projects a character
// edit that takes the act (or batch of act-less shots) over its limits is refused.
#pragma once

#include <string_view>

#include "base/app_error.h"
#include "models/shot.h"

namespace drawlark {

class DbPool;

// The saved shot's view; "分镜不存在" (not_found) when there is no such shot, "画风不存在" /
// "包含无效角色" for a reference that cannot be used, the act limits' refusals, and "<step>: <text>"
// (error) when the database fails.
Result<models::ShotView> save_shot_edit(DbPool& pool, std::string_view shot_id, const models::ShotUpdate& edit);

}  // namespace drawlark
