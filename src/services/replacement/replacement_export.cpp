/*
 * Finds the finished result video of a replacement project's current task and hands it to the
 * shared save-as flow. replacement_result_file reads the project's name and stored document, and
 * requires that document to name the given clip and task. It prefers the assembled
 * result-<task>.mp4 and falls back to result.mp4 only when the result-task marker holds the same
 * task id. export_replacement_video suggests a file name built from the project name. No
 * replacement lock is taken here.
 */
#include "services/replacement/replacement_export.h"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "base/uuid_text.h"
#include "db/pool.h"
#include "db/sql.h"
#include "services/replacement/replacement_drafts.h"
#include "services/replacement/replacement_folders.h"
#include "services/runtime/save_as.h"
#include "services/runtime/sessions.h"
#include "services/video/video_saving.h"

namespace drawlark {
namespace {

constexpr char kSelectProject[] = "SELECT name, replacement_draft FROM projects WHERE id = ? AND type = ?";
constexpr std::string_view kNoResult = "当前项目没有这段换人成片";

struct StoredProject {
  std::string name;
  std::optional<std::string> draft;
};

}  // namespace

Result<std::filesystem::path> replacement_result_file(const WorkspaceSession& session, std::string_view project_id,
                                                      std::string_view draft_id, std::string_view task_id,
                                                      std::string* project_name) {
  auto found = with_db(*session.pool, "视频换人项目存储失败", [&](SQLite::Database& db) {
    const auto read = [](SQLite::Statement& q) {
      const SQLite::Column draft = q.getColumn(1);
      return StoredProject{q.getColumn(0).getString(),
                           draft.isNull() ? std::nullopt : std::optional<std::string>(draft.getString())};
    };
    return query_row(db, kSelectProject, read, std::string(project_id), "replacement");
  });
  // The raw database message is wrapped again under the storage step name by draft_storage_error,
  // which logs it and returns the generic error.
  if (!found) return fail(draft_storage_error(found.error().message));
  if (!*found) return fail("视频换人项目不存在", ErrorCode::NotFound);
  const StoredProject& project = **found;
  const std::optional<ProjectDraft> draft = TRY(decode_project_draft(project.draft));
  // The clip id is compared as raw text before any parsing, so only the exact stored spelling
  // matches. The task is compared after parsing, so any UUID spelling of it matches.
  if (!draft || draft->clip.id != draft_id) return fail(kNoResult, ErrorCode::NotFound);
  const Uuid clip = TRY(parse_replacement_id(draft_id));
  const Uuid task = TRY(parse_replacement_id(task_id));
  if (!draft->task || draft->task->id != task) return fail(kNoResult, ErrorCode::NotFound);
  // The name is written once the document names both the clip and the task, even if the file
  // checks below then fail.
  if (project_name) *project_name = project.name;

  const std::filesystem::path clip_dir = session.video_replacement_dir / clip.str();
  std::filesystem::path assembled = clip_dir / fmt::format("result-{}.mp4", task.str());
  // The assembled result wins whenever it exists as a regular file reached without a link.
  if (is_regular_file_at(assembled)) return assembled;
  const std::optional<std::string> marker = read_clip_file_if_there(clip_dir / "result-task");
  // An absent or unreadable marker, or one naming another task, means result.mp4 is not this
  // task's result, so it is refused with code Error.
  if (!marker || Uuid::parse(*marker) != task) return fail("请先下载当前换人成片", ErrorCode::Error);
  return clip_dir / "result.mp4";
}

Result<std::optional<std::string>> export_replacement_video(HostHandle& host, const WorkspaceSession& session,
                                                            std::string_view project_id, std::string_view draft_id,
                                                            std::string_view task_id) {
  std::string name;
  const std::filesystem::path file = TRY(replacement_result_file(session, project_id, draft_id, task_id, &name));
  // The suggested name is video_file_stem of the project name followed by a fixed suffix. The pool
  // is also passed on to the save-as flow.
  return save_export_as(host, file, fmt::format("{}-成片.mp4", video_file_stem(name)), "导出换人成片",
                        session.pool.get());
}

}  // namespace drawlark
