// Saving a finished replacement result where the user chooses: the assembled result-<id>.mp4, or the
// downloaded result.mp4 when the result-task marker names the same task.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.h"

namespace drawlark {

class HostHandle;
struct WorkspaceSession;

// The file of the project's result `task_id` in its clip folder; the stored document must name the
// clip `draft_id` (exactly) and the task `task_id` (as a UUID).
Result<std::filesystem::path> replacement_result_file(const WorkspaceSession& session, std::string_view project_id,
                                                      std::string_view draft_id, std::string_view task_id,
                                                      std::string* project_name = nullptr);

// The command: the result file through the shared save-as flow; the saved path, or none when the
// user cancelled.
Result<std::optional<std::string>> export_replacement_video(HostHandle& host, const WorkspaceSession& session,
                                                            std::string_view project_id, std::string_view draft_id,
                                                            std::string_view task_id);

}  // namespace drawlark
