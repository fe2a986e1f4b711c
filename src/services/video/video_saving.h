// Saving a video project's finished segment or finished video into a folder the user picks: the
// stored file is looked up, a name is proposed from the project's name, and the save-as flow asks
// for the folder and copies the file. The stored file is never moved or changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.h"

namespace drawlark {

class HostHandle;
struct WorkspaceSession;

// The stem of a video file's name made from a project name: every run of separators (space, the
// nine characters " * / : < > ? \ | and any Unicode white space) between two kept characters
// becomes one space, runs at either end go, and everything else is kept as it is. Never empty:
// "未命名" when nothing is kept.
std::string video_file_stem(std::string_view name);

// The proposed names: "<stem>-第NN段.mp4" (the group's position from 1, at least two digits) and
// "<stem>-成片.mp4".
std::string segment_file_name(std::string_view project_name, std::int64_t group_index);
std::string finished_video_file_name(std::string_view project_name);

// Saves a finished segment of a video project. Checked in this order: the segment of this project
// ("查询视频分段失败: {}"; "视频分段不存在", not_found), a video project ("仅视频项目可下载视频分段"),
// status "done" ("该视频分段尚未生成完成，请完成后再下载"), a storage key that is not blank naming a
// regular file ("分段视频文件缺失，请重新生成该分段后再下载"). Then save_export_as with the title
// "保存视频分段": the saved file's path, or nullopt when the user cancelled; its errors unchanged.
Result<std::optional<std::string>> export_video_segment(HostHandle& host, const WorkspaceSession& workspace,
                                                        std::string_view project_id, std::string_view segment_id);

// Saves the project's newest finished video ("查询成片失败: {}"; none, or no such project:
// "还没有成片，请先合并导出"). Its file is not looked at here: save_export_as (title "导出成片")
// refuses a missing one before any dialog.
Result<std::optional<std::string>> export_video_clip(HostHandle& host, const WorkspaceSession& workspace,
                                                     std::string_view project_id);

}  // namespace drawlark
