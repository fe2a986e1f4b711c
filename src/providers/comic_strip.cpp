#include "providers/comic_strip.h"

namespace drawlark {

// Placeholder until the composition lands (replaced by its owner).
Result<void> compose_comic_strip(const std::vector<models::ExportImage>&, std::string_view,
                                 const std::filesystem::path&, const std::filesystem::path&) {
  return fail(AppError::internal("comic strip not built yet"));
}

}  // namespace drawlark
