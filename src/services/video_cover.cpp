/*
 * Returns nullopt for every pool, storage path and project it is given.
 */
#include "services/video_cover.h"

namespace drawlark {

std::optional<std::string> ensure_project_cover(DbPool&, const std::filesystem::path&, std::string_view) {
  return std::nullopt;
}

}  // namespace drawlark
