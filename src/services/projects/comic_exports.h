// The comic exports: a comic project's selected shot images as one picture or as an archive,
// written to a temporary file in the workspace's exports folder, then saved where the user picks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "models/export_image.h"
#include "services/runtime/sessions.h"

namespace drawlark {

class DbPool;
class HostHandle;

// The answer of an export: the proposed download name and the bare name of the temporary file.
struct ExportTempFile {
  std::string filename;
  std::string temp_path;

  bool operator==(const ExportTempFile&) const = default;
};

// {"filename": ..., "temp_path": ...}, in that order.
OJson export_temp_file_json(const ExportTempFile& file);

// The project's name; "项目不存在" (not_found) when no project has that id.
Result<std::string> load_project_name(DbPool& pool, const std::string& project_id);

// The selected image of every shot of the project, in shot order; shots without one are skipped
// and take no place in the numbering.
Result<std::vector<models::ExportImage>> collect_export_images(DbPool& pool, const std::string& project_id);

// The extension of a storage key: after its last ".", ASCII letters lowered; "png" without a ".".
std::string export_key_extension(std::string_view storage_key);

// The project name with only letters and digits of any script and "-", ".", "_", "．" kept;
// "comic" when nothing is left.
std::string export_base_name(std::string_view project_name);

// A fresh temporary file name in the exports folder (32 lowercase hexadecimal digits, ".",
// extension) once the folder exists; the file itself is not created.
struct ExportTempTarget {
  std::string name;
  std::filesystem::path path;
};
Result<ExportTempTarget> new_export_temp_target(const std::filesystem::path& exports_dir, std::string_view extension);

// export_comic_strip: "staircase" selects the two-column layout, any other mode the single column.
Result<ExportTempFile> export_comic_strip(const WorkspaceSession& workspace, const std::string& project_id,
                                          std::string_view mode);
// export_zip: the archive of the images.
Result<ExportTempFile> export_zip(const WorkspaceSession& workspace, const std::string& project_id);

// save_export_file: checks the proposed name and the temporary name, runs the save-as flow, and
// removes the temporary file whatever the flow answered. nullopt: the user cancelled.
Result<std::optional<std::string>> save_export_file(HostHandle& host, const WorkspaceSession& workspace,
                                                    std::string_view filename, std::string_view temp_path);

}  // namespace drawlark
