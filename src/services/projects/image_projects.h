// Image projects (图片创作): the draft kept in the project's row, the ordered list of up to three
// reference pictures (replaced only as a whole, under the project's image lock and against the
// version the page saw), the whole project as the page reads it, and the export of one output.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "models/image_project.h"
#include "models/project.h"

namespace drawlark {

class DbPool;
class HostHandle;
class UploadDecoders;
struct WorkspaceSession;

// The aspect ratios a draft may carry, compared exactly.
inline constexpr std::string_view kImageAspectRatios[] = {"1:1", "3:2", "2:3", "4:3", "3:4", "16:9", "9:16", "21:9"};
// The most code points a draft's prompt may hold.
inline constexpr std::size_t kImagePromptLimit = 8000;

// Checks the draft (a name that is not blank once trimmed, a prompt of at most 8000 code points,
// an accepted aspect ratio; in that order) and saves it into the image project's row: the trimmed
// name, the prompt as it came, the aspect ratio. No such image project: "图片项目不存在"
// (not_found). Takes no lock.
Result<void> save_image_project_draft(DbPool& pool, std::string_view project_id,
                                      const models::ImageProjectDraft& draft);

// The project's row; "项目不存在" without it, "图片项目不存在" (not_found) when it is of another type.
Result<models::Project> load_image_project(DbPool& pool, std::string_view project_id);

// The stored reference data URLs in position order. Failure: "读取参考图失败：<e>".
Result<std::vector<std::string>> load_image_project_references(DbPool& pool, std::string_view project_id);

// Replaces the whole reference list under the project's image lock, when `reference_version` is
// the stored list's version; entries equal to stored ones are kept byte for byte, the others
// decoded on `decoders`. Answers the new list with its version.
Result<models::ImageProjectReferences> replace_image_project_references(UploadDecoders& decoders,
                                                                        const WorkspaceSession& workspace,
                                                                        std::string_view project_id,
                                                                        std::span<const std::string> sources,
                                                                        std::string_view reference_version);

// The draft, the references with their version, the outputs newest first, and whether another
// operation holds the project's image lock right now.
Result<models::ImageProjectDetail> load_image_project_detail(const WorkspaceSession& workspace,
                                                             std::string_view project_id);

// What exporting one output hands the save-as flow: the stored file and the proposed name (the
// project's name as stored, ".", the key's extension).
struct ProjectImageExport {
  std::filesystem::path source;
  std::string proposed_name;
};

// The output must belong to the image project and carry a valid storage key, else "图片不存在"
// (not_found). Looks at no file.
Result<ProjectImageExport> locate_project_image_export(DbPool& pool, const std::filesystem::path& storage_dir,
                                                       std::string_view project_id, std::string_view output_id);

// Saves a copy of the output where the user picks ("导出图片"): the saved path, or nullopt when a
// dialog was cancelled. Blocks while the dialogs and the copy run; takes no lock.
Result<std::optional<std::string>> export_project_image(HostHandle& host, const WorkspaceSession& workspace,
                                                        std::string_view project_id, std::string_view output_id);

}  // namespace drawlark
