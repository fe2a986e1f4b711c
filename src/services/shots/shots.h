// Adding and deleting shots, and the images of one shot: uploading one of the user's own,
// selecting one, listing them. The views answered are read after the change, on the connection
// that made it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "models/shot.h"

namespace drawlark {

class DbPool;
struct WorkspaceSession;

// Appends a pending shot after the project's last one, copying that shot's act and camera
// columns. The position is read and the row inserted under the write lock, so two additions at the
// same moment never share an index. "项目不存在" (not_found) without the project.
Result<models::ShotView> append_shot(DbPool& pool, std::string_view project_id, const models::ShotAdd& shot);

// Deletes the shot with its images and bindings, then the images' files. "分镜不存在" (not_found)
// without the shot.
Result<void> remove_shot(const WorkspaceSession& session, std::string_view shot_id);

// Stores the bytes as a new selected image of the shot (status 'replaced'). Only png, jpg, jpeg
// and webp names are taken ("仅支持 png, jpg, jpeg, webp 图片", invalid_image), never empty bytes
// ("图片为空") nor more than 10 MiB ("单张分镜图不能超过 10 MB"), and only PNG, JPEG or WebP bytes
// (the same message as a refused name), stored under the extension of the format they are; a file
// whose rows could not be written is removed again.
Result<models::ShotImageView> store_uploaded_shot_image(const WorkspaceSession& session, std::string_view shot_id,
                                                        std::span<const std::uint8_t> bytes, std::string_view filename);

// Makes the image the shot's only selected one; a pending shot becomes generated. "图片不存在"
// (not_found) for an image of no such shot.
Result<models::ShotImageView> choose_shot_image(DbPool& pool, std::string_view shot_id, std::string_view image_id);

// The shot's images: the selected first, then newest first.
Result<std::vector<models::ShotImageView>> list_shot_image_views(DbPool& pool, std::string_view shot_id);

}  // namespace drawlark
