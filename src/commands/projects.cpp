#include "commands/projects.h"

#include <array>
#include <mutex>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>

#include "base/text_codec.h"
#include "commands/style_checks.h"
#include "db/sql.h"
#include "services/image_project_lock.h"
#include "services/projects.h"
#include "services/replacement_drafts.h"
#include "services/script_limits.h"
#include "services/storage.h"

namespace drawlark {

namespace {

constexpr std::array<std::string_view, 8> kAspectRatios = {"1:1", "3:2", "2:3", "4:3", "3:4", "16:9", "9:16", "21:9"};

std::string normalise_type(const std::optional<std::string>& type) {
  if (type && (*type == "replacement" || *type == "video" || *type == "image")) return *type;
  return "comic";
}

std::string normalise_aspect_ratio(const std::optional<std::string>& ratio) {
  if (!ratio) return "1:1";
  std::string_view trimmed = trim_white_space(*ratio);
  for (auto r : kAspectRatios)
    if (trimmed == r) return std::string(trimmed);
  return "1:1";
}

DbPool& pool_of(CommandContext& ctx) { return *ctx.workspace().pool; }

}  // namespace

Result<OJson> create_project(CommandContext& ctx) {
  auto body = models::read_project_create(ctx.value("body"));
  if (!body) return fail(AppError::internal(body.error()));  // the dispatcher has read it already
  const std::string id = Uuid::random_v4().str();
  const std::string script = body->script.value_or("");
  const std::string type = normalise_type(body->type);
  if (type == "image") {
    if (trim_white_space(body->name).empty()) return fail("请填写项目名称", ErrorCode::Error);
    if (char_count(script) > 8000) return fail("生图指令最多支持 8000 字", ErrorCode::Error);
  } else {
    TRY(check_script_length(script));
  }
  const std::string ratio = normalise_aspect_ratio(body->aspect_ratio);
  DbPool& pool = pool_of(ctx);
  TRY(with_db(pool, "创建项目失败", [&](SQLite::Database& db) {
    SQLite::Statement insert(db,
                             "INSERT INTO projects (id, name, script, status, type, aspect_ratio) "
                             "VALUES (?, ?, ?, 'draft', ?, ?)");
    insert.bind(1, id);
    insert.bind(2, body->name);
    insert.bind(3, script);
    insert.bind(4, type);
    insert.bind(5, ratio);
    insert.exec();
  }));
  auto project = TRY(load_project(pool, id));
  // A new project has no style, cover, shots or outputs: its summary needs no further reads.
  return models::write_view(models::summary_of(project));
}

Result<OJson> get_project(CommandContext& ctx) {
  DbPool& pool = pool_of(ctx);
  auto project = TRY(load_project(pool, ctx.text("projectId")));
  auto summary = TRY(project_summary(pool, project));
  return models::write_view(summary);
}

Result<OJson> list_projects(CommandContext& ctx) {
  DbPool& pool = pool_of(ctx);
  auto lease = pool.acquire();
  if (!lease) return fail(db_failure("查询项目列表失败", lease.error().message));
  // One read transaction for the whole list: every summary sees the same state, and the database
  // file is locked once instead of once per statement.
  std::optional<SQLite::Transaction> snapshot;
  std::vector<models::Project> projects;
  TRY(db_step("查询项目列表失败", [&] {
    snapshot.emplace(lease->db());
    SQLite::Statement q(lease->db(), "SELECT * FROM projects ORDER BY julianday(updated_at) DESC");
    while (q.executeStep()) projects.push_back(models::read_project(q));
  }));
  std::vector<models::ProjectSummary> summaries;
  summaries.reserve(projects.size());
  {
    ProjectSummaries reader(lease->db());
    for (const auto& project : projects) summaries.push_back(TRY(reader.summary(project)));
  }
  try {
    snapshot->commit();
  } catch (const std::exception&) {
    // Only reads happened; ending the transaction cannot lose anything.
  }
  // Covers of video projects are grabbed from their finished segments once video generation
  // exists; until then a video project without a stored cover simply has none.
  return models::write_views(summaries);
}

Result<OJson> update_project(CommandContext& ctx) {
  auto body = models::read_project_update(ctx.value("body"));
  if (!body) return fail(AppError::internal(body.error()));
  DbPool& pool = pool_of(ctx);
  const std::string& project_id = ctx.text("projectId");
  auto project = TRY(load_project(pool, project_id));
  if (project.type == "image") return fail("请在「图片创作」中编辑项目", ErrorCode::Error);
  if (body->script) TRY(check_script_length(*body->script));

  auto lease = pool.acquire();
  if (!lease) return fail(db_failure("更新项目失败", lease.error().message));
  std::optional<std::string> style_id;
  if (auto given = body->style_id.change()) style_id = TRY(require_style(lease->db(), *given));

  std::string sql = "UPDATE projects SET updated_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now')";
  std::vector<std::optional<std::string>> values;
  auto set = [&](const char* column, std::optional<std::string> value) {
    sql += fmt::format(", {} = ?", column);
    values.push_back(std::move(value));
  };
  if (body->name) set("name", body->name);
  if (body->script) set("script", body->script);
  if (body->status) set("status", body->status);
  if (body->aspect_ratio) set("aspect_ratio", body->aspect_ratio);
  if (style_id) set("style_id", style_id);
  if (auto voice = body->narrator_voice_id.change()) set("narrator_voice_id", *voice);
  sql += " WHERE id = ?";
  values.push_back(project_id);
  TRY(db_step("更新项目失败", [&] {
    SQLite::Statement update(lease->db(), sql);
    for (std::size_t i = 0; i < values.size(); ++i) bind_or_null(update, static_cast<int>(i + 1), values[i]);
    update.exec();
  }));
  auto fresh = TRY(load_project(lease->db(), project_id));
  ProjectSummaries reader(lease->db());
  auto summary = TRY(reader.summary(fresh));
  return models::write_view(summary);
}

namespace {

Result<OJson> delete_image_project(CommandContext& ctx, const std::string& project_id) {
  auto uuid = Uuid::parse(project_id);
  if (!uuid) return fail("图片项目不存在", ErrorCode::NotFound);
  const WorkspaceSession& session = ctx.workspace();
  auto lock = TRY(lock_image_project(session.storage_dir, *uuid));
  auto lease = session.pool->acquire();
  if (!lease) return fail(AppError::internal(fmt::format("读取项目图片失败：{}", lease.error().message)));
  std::vector<std::string> keys;
  try {
    SQLite::Statement q(lease->db(), "SELECT storage_key FROM image_project_outputs WHERE project_id = ?");
    q.bind(1, project_id);
    while (q.executeStep()) keys.push_back(q.getColumn(0).getString());
  } catch (const std::exception& e) {
    return fail(AppError::internal(fmt::format("读取项目图片失败：{}", e.what())));
  }
  try {
    exec_bound(lease->db(), "DELETE FROM projects WHERE id = ? AND type = ?", project_id, "image");
  } catch (const std::exception& e) {
    return fail(AppError::internal(fmt::format("删除图片项目失败：{}", e.what())));
  }
  for (const auto& key : keys) remove_storage_file(session.storage_dir, key);
  return OJson(nullptr);
}

Result<OJson> delete_replacement_project(CommandContext& ctx, const std::string& project_id) {
  const WorkspaceSession& session = ctx.workspace();
  ReplacementLocks locks;
  auto stored = TRY(load_replacement_draft(*session.pool, project_id));
  auto draft = TRY(decode_project_draft(stored));
  if (draft && (draft->submission || (draft->batch && !draft->batch->paused)))
    return fail("请先打开项目确认提交结果，再删除项目", ErrorCode::Error);
  auto lease = session.pool->acquire();
  if (!lease) return fail(draft_storage_error(lease.error().message));
  try {
    exec_bound(lease->db(), "DELETE FROM projects WHERE id = ? AND type = ?", project_id, "replacement");
  } catch (const std::exception& e) {
    return fail(draft_storage_error(e.what()));
  }
  if (draft) remove_import_dir(session, draft->clip.id);
  return OJson(nullptr);
}

Result<OJson> delete_other_project(CommandContext& ctx, const std::string& project_id) {
  const WorkspaceSession& session = ctx.workspace();
  auto keys = TRY(with_db(*session.pool, "收集项目产物失败", [&](SQLite::Database& db) {
    SQLite::Statement q(db,
                        "SELECT storage_key FROM shot_images si JOIN shots s ON si.shot_id = s.id WHERE s.project_id = ? "
                        "UNION ALL SELECT storage_key FROM audio_tracks WHERE project_id = ? "
                        "UNION ALL SELECT storage_key FROM video_clips WHERE project_id = ? "
                        "UNION ALL SELECT storage_key FROM video_segments WHERE project_id = ? "
                        "UNION ALL SELECT cover_storage_key FROM projects WHERE id = ? AND cover_storage_key IS NOT NULL");
    for (int i = 1; i <= 5; ++i) q.bind(i, project_id);
    std::vector<std::string> found;
    while (q.executeStep()) found.push_back(q.getColumn(0).isNull() ? std::string() : q.getColumn(0).getString());
    return found;
  }));
  TRY(with_db(*session.pool, "删除项目失败", [&](SQLite::Database& db) {
    SQLite::Statement remove(db, "DELETE FROM projects WHERE id = ?");
    remove.bind(1, project_id);
    remove.exec();
  }));
  // Rows first, files after; a key that is no stored key (an unfinished segment's NULL, say) is
  // skipped by the removal itself.
  for (const auto& key : keys) remove_storage_file(session.storage_dir, key);
  return OJson(nullptr);
}

}  // namespace

Result<OJson> delete_project(CommandContext& ctx) {
  const std::string& project_id = ctx.text("projectId");
  auto project = TRY(load_project(pool_of(ctx), project_id));
  if (project.type == "image") return delete_image_project(ctx, project_id);
  if (project.type == "replacement") return delete_replacement_project(ctx, project_id);
  return delete_other_project(ctx, project_id);
}

}  // namespace drawlark
