/*
 * Implements image projects on the shared database pool. Saving a draft writes straight to the
 * project's row. Replacing references takes the project's image lock, reads the stored list,
 * compares its version with the one the page sent, merges the new sources through
 * normalize_reference_images, and rewrites every reference row in one write transaction. Reading
 * the detail probes the same lock only to report busy. Export resolves an output's storage key to
 * a file and a proposed name, then hands both to the save-as flow.
 */
#include "services/projects/image_projects.h"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "base/text_codec.h"
#include "base/uuid_text.h"
#include "db/sql.h"
#include "models/rows.h"
#include "services/library/reference_inputs.h"
#include "services/projects/image_project_lock.h"
#include "services/projects/projects.h"
#include "services/projects/projects_db.h"
#include "services/runtime/host_handle.h"
#include "services/runtime/save_as.h"
#include "services/runtime/sessions.h"
#include "services/runtime/storage.h"

namespace drawlark {

namespace {

// The database steps' names: each failure reads "<name>：<database text>".
constexpr std::string_view kSaveDraftFailed = "保存图片项目失败：";
constexpr std::string_view kReadReferencesFailed = "读取参考图失败：";
constexpr std::string_view kSaveReferencesFailed = "保存参考图失败：";
constexpr std::string_view kReadOutputsFailed = "读取生成图片失败：";
constexpr std::string_view kReadOutputFailed = "读取图片失败：";
constexpr std::string_view kReferenceLabel = "参考图";

// The type condition means an id that belongs to another kind of project changes no row, which the
// caller reports as not found. updated_at gets millisecond precision.
constexpr const char* kUpdateDraft =
    "UPDATE projects SET name = ?, script = ?, aspect_ratio = ?,\n"
    "         updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')\n"
    "         WHERE id = ? AND type = ?";
constexpr const char* kReadReferences =
    "SELECT data_url FROM image_project_references WHERE project_id = ? ORDER BY position";
constexpr const char* kDeleteReferences = "DELETE FROM image_project_references WHERE project_id = ?";
constexpr const char* kInsertReference =
    "INSERT INTO image_project_references (project_id, position, data_url) VALUES (?, ?, ?)";
constexpr const char* kTouchProject =
    "UPDATE projects SET updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?";
// Outputs come newest first; when created_at values are equal, the row with the higher rowid comes
// first.
constexpr const char* kReadOutputs =
    "SELECT id, storage_key, prompt, aspect_ratio, created_at FROM image_project_outputs\n"
    "         WHERE project_id = ? ORDER BY created_at DESC, rowid DESC";
// Matching on both ids means an output of another project is not found, even if its id exists.
constexpr const char* kReadOutputKey = "SELECT storage_key FROM image_project_outputs WHERE id = ? AND project_id = ?";

AppError no_image_project() { return AppError::make("图片项目不存在", ErrorCode::NotFound); }

std::string first_text(SQLite::Statement& row) { return row.getColumn(0).getString(); }

}  // namespace

// The checks run before any database work, so an invalid draft never opens a transaction. The
// prompt is neither trimmed nor checked for blankness here.
Result<void> save_image_project_draft(DbPool& pool, std::string_view project_id,
                                      const models::ImageProjectDraft& draft) {
  const std::string_view name = trim_white_space(draft.name);
  if (name.empty()) return fail("请填写项目名称", ErrorCode::Error);
  // char_count counts code points, so 8000 Chinese characters pass even though they take 24000
  // UTF-8 bytes.
  if (char_count(draft.prompt) > kImagePromptLimit) return fail("生图指令最多支持 8000 字", ErrorCode::Error);
  // The comparison is exact, so " 16:9" is refused here, while project creation trims the ratio
  // first.
  if (std::ranges::find(kImageAspectRatios, std::string_view(draft.aspect_ratio)) == std::end(kImageAspectRatios))
    return fail("请选择有效的图片比例", ErrorCode::Error);

  // The step answers the number of rows the update changed.
  const int changed = TRY(write_transaction(pool, kSaveDraftFailed, [&](DbTx& tx) -> Result<int> {
    return tx.exec(kSaveDraftFailed, kUpdateDraft, std::string(name), draft.prompt, draft.aspect_ratio,
                   std::string(project_id), "image");
  }));
  // Zero changed rows covers both a missing id and a project of another type.
  if (changed == 0) return fail(no_image_project());
  return {};
}

Result<models::Project> load_image_project(DbPool& pool, std::string_view project_id) {
  models::Project project = TRY(load_project(pool, project_id));
  if (project.type != "image") return fail(no_image_project());
  return project;
}

// The project is not checked here, so an unknown id yields an empty list rather than an error.
Result<std::vector<std::string>> load_image_project_references(DbPool& pool, std::string_view project_id) {
  return with_db(pool, kReadReferencesFailed, [&](SQLite::Database& db) {
    return query_rows(db, kReadReferences, first_text, std::string(project_id));
  });
}

Result<models::ImageProjectReferences> replace_image_project_references(UploadDecoders& decoders,
                                                                        const WorkspaceSession& workspace,
                                                                        std::string_view project_id,
                                                                        std::span<const std::string> sources,
                                                                        std::string_view reference_version) {
  // The lock file is named after the parsed UUID, so an id that does not parse cannot have a lock
  // and is reported as a missing project.
  const auto uuid = Uuid::parse(project_id);
  if (!uuid) return fail(no_image_project());
  // Held until this ends, whichever way: no generation, other save or deletion of the project
  // runs meanwhile.
  const ImageProjectLock lock = TRY(lock_image_project(workspace.storage_dir, *uuid));
  DbPool& pool = *workspace.pool;
  // The project's existence and type are checked only once the lock is held.
  TRY(load_image_project(pool, project_id));
  const std::vector<std::string> stored = TRY(load_image_project_references(pool, project_id));
  // The version is compared against the list as read under the lock; on a mismatch nothing is
  // decoded or written.
  TRY(check_reference_version(stored, reference_version));
  // The stored list is passed along so that entries equal to stored ones are kept as they are
  // instead of being decoded again.
  std::vector<std::string> list = TRY(normalize_reference_images(decoders, sources, stored, kReferenceLabel));

  const std::string id(project_id);
  // Deleting and reinserting in one transaction renumbers positions 0 to n-1. If any step fails,
  // the old list stays whole.
  TRY(write_transaction(pool, kSaveReferencesFailed, [&](DbTx& tx) -> Result<void> {
    TRY(tx.exec(kSaveReferencesFailed, kDeleteReferences, id));
    for (std::size_t i = 0; i < list.size(); ++i)
      TRY(tx.exec(kSaveReferencesFailed, kInsertReference, id, static_cast<std::int64_t>(i), list[i]));
    TRY(tx.exec(kSaveReferencesFailed, kTouchProject, id));
    return {};
  }));
  // The version of the list just written is returned so the page can send it back with its next
  // change.
  std::string version = drawlark::reference_version(list);
  return models::ImageProjectReferences{.sources = std::move(list), .version = std::move(version)};
}

Result<models::ImageProjectDetail> load_image_project_detail(const WorkspaceSession& workspace,
                                                             std::string_view project_id) {
  DbPool& pool = *workspace.pool;
  const models::Project project = TRY(load_image_project(pool, project_id));
  // The row is loaded before the id is parsed, so an unknown id reports the project error from
  // load_image_project first.
  const auto uuid = Uuid::parse(project_id);
  if (!uuid) return fail(no_image_project());

  bool busy = false;
  {
    // Only a probe: a lock taken here is given back at once.
    auto attempt = try_lock_image_project(workspace.storage_dir, *uuid);
    // A failure to create the lock folder or open the lock file fails the whole read, not only the
    // busy flag.
    if (auto* error = std::get_if<AppError>(&attempt)) return fail(std::move(*error));
    busy = std::holds_alternative<ImageProjectBusy>(attempt);
  }

  // References and outputs are read in separate calls without the lock, so a change between them
  // is possible.
  std::vector<std::string> sources = TRY(load_image_project_references(pool, project_id));
  auto outputs = TRY(with_db(pool, kReadOutputsFailed, [&](SQLite::Database& db) {
    return query_rows(db, kReadOutputs, models::read_image_project_output, std::string(project_id));
  }));
  std::string version = reference_version(sources);
  return models::ImageProjectDetail{
      .draft = {.name = project.name, .prompt = project.script, .aspect_ratio = project.aspect_ratio},
      .references = {.sources = std::move(sources), .version = std::move(version)},
      .outputs = std::move(outputs),
      .busy = busy,
  };
}

Result<ProjectImageExport> locate_project_image_export(DbPool& pool, const std::filesystem::path& storage_dir,
                                                       std::string_view project_id, std::string_view output_id) {
  // Loading the project first makes an output id under a non-image project fail with the project
  // error.
  const models::Project project = TRY(load_image_project(pool, project_id));
  const auto key = TRY(with_db(pool, kReadOutputFailed, [&](SQLite::Database& db) {
    return query_row(db, kReadOutputKey, first_text, std::string(output_id), std::string(project_id));
  }));
  // A key without an extension is no stored key either: never offered under a guessed type.
  if (!key || !is_storage_key(*key)) return fail("图片不存在", ErrorCode::NotFound);
  // The extension is the text after the last dot. For a key ending in "x.png" in a project named
  // 海报, the proposed name is 海报.png.
  const std::string_view extension = std::string_view(*key).substr(key->rfind('.') + 1);
  return ProjectImageExport{
      .source = storage_dir / *key,
      .proposed_name = fmt::format("{}.{}", project.name, extension),
  };
}

Result<std::optional<std::string>> export_project_image(HostHandle& host, const WorkspaceSession& workspace,
                                                        std::string_view project_id, std::string_view output_id) {
  const ProjectImageExport found =
      TRY(locate_project_image_export(*workspace.pool, workspace.storage_dir, project_id, output_id));
  return save_export_as(host, found.source, found.proposed_name, "导出图片", workspace.pool.get());
}

}  // namespace drawlark
