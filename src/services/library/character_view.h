// Reading one character the way every character command answers it: the row, the name of its
// style, the image that represents it and the number of its images.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "models/character.h"

namespace drawlark {

class DbPool;

// "SELECT <the row's thirteen columns> FROM characters" (a line break after style_id); callers
// append " WHERE id = ?" or an ORDER BY.
extern const std::string kCharacterSelect;

// One characters row; "角色不存在" (not_found) without it, "查询角色失败: {}" when the read fails.
Result<models::Character> load_character(DbPool& pool, std::string_view character_id);

// The character with its representing image (newest main sheet, else newest image), its style's
// name and its image count, read in one statement; "角色不存在" (not_found) without the row,
// "查询角色失败: {}" when the read fails.
Result<models::CharacterView> load_character_view(DbPool& pool, std::string_view character_id);

}  // namespace drawlark
