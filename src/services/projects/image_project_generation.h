// Generating one picture of an image project: under the project's image lock for the whole run,
// the draft the page shows is saved, the stored references are checked against the version the
// page saw, the cloud service draws the picture, and the stored file and its output row land
// together (the output becomes the project's cover).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.h"
#include "models/image_project.h"
#include "providers/image_generation.h"

namespace drawlark {

struct WorkspaceSession;

// In this order, stopping at the first failure: the id must parse as a UUID ("图片项目不存在");
// the lock must be free ("项目正在处理图片，请稍后重试"); the trimmed prompt must not be empty
// ("请填写生图指令"); the token must not be blank ("请先登录后生成图片", unauthorized); the stored
// references must still have `reference_version`; the draft is saved (its own rules); the storage
// folder must take a new file ("无法写入本地工作区：<e>"); then the picture is requested, stored
// ("生成图片已返回，但保存到本地失败：<e>") and recorded ("生成图片已返回，但保存项目失败：<e>", the
// stored file removed). Blocks for the whole cloud request; holds no connection while it waits.
Result<models::ImageProjectOutput> generate_project_image(const WorkspaceSession& workspace,
                                                          std::string_view project_id,
                                                          const models::ImageProjectDraft& draft,
                                                          std::string_view reference_version,
                                                          const std::optional<std::string>& token,
                                                          const ImageGenerationSettings& settings);

// Creates the folder when missing, then creates and removes a new file in it (".tmp" and six
// random characters, drawn again while a name is taken). Failure: "无法写入本地工作区：<e>".
Result<void> probe_storage_writable(const std::filesystem::path& storage_dir);

}  // namespace drawlark
