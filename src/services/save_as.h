// Saving a finished file where the user chooses: the proposed name is cleaned, a folder is picked,
// a clash with an existing file is settled (keep both or replace), and the copy lands under its
// final name only when it is whole.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.h"

namespace drawlark {

class HostHandle;

// The saved file's path (the picked folder as the picker gave it, joined with the name used), or
// nullopt when the user cancelled. Blocks the calling task while the dialogs and the copy run.
Result<std::optional<std::string>> save_export_as(HostHandle& host, const std::filesystem::path& source,
                                                  std::string_view proposed_name, std::string_view title);

// The exports folder joined with `name` when `name` is 32 hexadecimal digits, ".", `extension`;
// else nullopt. Looks at no file.
std::optional<std::filesystem::path> resolve_export_temp_path(const std::filesystem::path& exports_dir,
                                                              std::string_view name, std::string_view extension);

}  // namespace drawlark
