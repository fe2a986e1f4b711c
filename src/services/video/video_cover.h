// A video project's cover: the first frame of its first finished segment, stored once as a JPEG
// media file and recorded in projects.cover_storage_key while that is still NULL.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace drawlark {

class DbPool;

// The project's cover key: the one it already had, or the one this call stored; absent when there
// is none. Never fails towards its caller: a problem is one line on standard error, and the project
// stays without a cover until the next attempt.
std::optional<std::string> ensure_project_cover(DbPool& pool, const std::filesystem::path& storage_dir,
                                                std::string_view project_id);

}  // namespace drawlark
