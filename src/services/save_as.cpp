#include "services/save_as.h"

#include "services/host_handle.h"

namespace drawlark {

// Placeholder until the save-as flow lands (replaced by its owner).
Result<std::optional<std::string>> save_export_as(HostHandle&, const std::filesystem::path&, std::string_view,
                                                  std::string_view) {
  return fail(AppError::internal("save-as not built yet"));
}

std::optional<std::filesystem::path> resolve_export_temp_path(const std::filesystem::path&, std::string_view,
                                                              std::string_view) {
  return std::nullopt;
}

}  // namespace drawlark
