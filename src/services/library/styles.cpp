#include "services/library/styles.h"

#include <filesystem>
#include <system_error>

#include <SQLiteCpp/Statement.h>

#include "base/file_beneath.h"
#include "base/text_codec.h"
#include "base/uuid_text.h"
#include "db/pool.h"
#include "db/sql.h"
#include "db/write_group.h"
#include "models/rows.h"
#include "services/runtime/sessions.h"
#include "services/runtime/storage.h"

namespace drawlark {

namespace {

const std::string kLoadStyle = select_from(models::kStyleColumns, "styles WHERE id = ?");
const std::string kAllStyles =
    select_from(models::kStyleColumns, "styles ORDER BY updated_at DESC, created_at DESC, rowid");
constexpr const char* kInsertStyle =
    "INSERT INTO styles (id, name, prompt, preview_storage_key, type, status) VALUES (?, ?, ?, '', 'custom', "
    "'generating')";
// The status read before is tested again here: a row changed meanwhile is left alone.
constexpr const char* kStartRegeneration =
    "UPDATE styles SET status = 'generating', error = NULL WHERE id = ? AND status = ?";
constexpr const char* kDeleteStyle = "DELETE FROM styles WHERE id = ?";
constexpr const char* kSetUpdatedAt = "UPDATE styles SET updated_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now')";
constexpr const char* kSetActive =
    "UPDATE styles SET status = 'active', error = NULL, updated_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now')";

constexpr std::string_view kNotEditable = "画风不存在或不可编辑";
constexpr std::string_view kUpdateFailed = "更新画风失败";
constexpr std::string_view kCustom = "custom";
constexpr std::string_view kGenerating = "generating";
constexpr std::string_view kPending = "pending";
constexpr std::string_view kActive = "active";

// How often a conditional write is tried again after the row changed between its read and its
// write. Every change that lets a retry pass again ends in a state the next read refuses, so
// this is never reached in practice.
constexpr int kWriteAttempts = 4;

Result<models::StyleView> view_of(DbPool& pool, std::string_view style_id) {
  return models::make_style_view(TRY(load_style(pool, style_id)));
}

// One UPDATE with its values bound in order; the number of rows it changed.
Result<int> run_update(DbPool& pool, const std::string& sql, const std::vector<std::string>& values) {
  return write_transaction(pool, kUpdateFailed, [&](DbTx& tx) -> Result<int> {
    return tx.step(kUpdateFailed, [&](SQLite::Database& db) {
      SQLite::Statement statement(db, sql);
      int index = 0;
      for (const std::string& value : values) statement.bind(++index, value);
      return statement.exec();
    });
  });
}

// The preview file is there when its key is a storage key naming a regular file of the storage
// folder, reached without a link (the guarded open; a FIFO, a device or a link is no preview).
bool preview_file_present(const std::filesystem::path& storage_dir, const std::string& key) {
  return is_storage_key(key) && FileBeneath::open(storage_dir, key).is_open();
}

}  // namespace

Result<models::Style> load_style(DbPool& pool, std::string_view style_id) {
  auto found = TRY(with_db(pool, "查询画风失败", [&](SQLite::Database& db) {
    return query_row(db, kLoadStyle, models::read_style, std::string(style_id));
  }));
  if (!found) return fail(kNotEditable, ErrorCode::NotFound);
  return std::move(*found);
}

Result<models::Style> load_editable_style(DbPool& pool, std::string_view style_id) {
  models::Style style = TRY(load_style(pool, style_id));
  if (style.type != kCustom) return fail(kNotEditable, ErrorCode::NotFound);
  return style;
}

Result<std::vector<models::StyleView>> list_style_views(DbPool& pool) {
  auto styles = TRY(with_db(pool, "查询画风列表失败",
                            [&](SQLite::Database& db) { return query_rows(db, kAllStyles, models::read_style); }));
  std::vector<models::StyleView> views;
  views.reserve(styles.size());
  for (const models::Style& style : styles) views.push_back(models::make_style_view(style));
  return views;
}

Result<models::StyleView> add_style(const StylePreviewStarter& starter, const WorkspaceSession& ws,
                                    const models::StyleCreate& body, std::optional<std::string> token) {
  if (is_blank(body.prompt)) return fail("请输入画风提示词", ErrorCode::Error);
  const std::string id = Uuid::random_v4().str();
  // The row is read back inside the transaction, before the run starts, so that the answer shows
  // it as this command left it.
  auto view = grouped_write(*ws.pool, "创建画风失败", [&](DbTx& tx) -> Result<models::StyleView> {
    TRY(tx.exec("创建画风失败", kInsertStyle, id, body.name, body.prompt));
    auto row = TRY(tx.step("查询画风失败",
                           [&](SQLite::Database& db) { return query_row(db, kLoadStyle, models::read_style, id); }));
    if (!row) return fail(kNotEditable, ErrorCode::NotFound);
    return models::make_style_view(*row);
  });
  if (!view) return view;
  start_style_preview(starter, StylePreviewRun{.pool = ws.pool,
                                               .storage_dir = ws.storage_dir,
                                               .style_id = id,
                                               .prompt = body.prompt,
                                               .success_status = std::string(kPending),
                                               .token = std::move(token)});
  return view;
}

Result<models::StyleView> save_style_edit(DbPool& pool, std::string_view style_id, const models::StyleUpdate& body) {
  TRY(load_editable_style(pool, style_id));
  std::string sql = kSetUpdatedAt;
  std::vector<std::string> values;
  if (body.name) {
    sql += ", name = ?";
    values.push_back(*body.name);
  }
  if (body.prompt) {
    sql += ", prompt = ?";
    values.push_back(*body.prompt);
  }
  sql += " WHERE id = ?";
  values.emplace_back(style_id);
  TRY(run_update(pool, sql, values));
  return view_of(pool, style_id);
}

Result<models::StyleView> finalize_pending_style(const WorkspaceSession& ws, std::string_view style_id,
                                                 const std::optional<std::string>& name) {
  DbPool& pool = *ws.pool;
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    const models::Style style = TRY(load_editable_style(pool, style_id));
    if (style.status != kPending) return fail("仅待保存的画风可执行保存", ErrorCode::InvalidStyle);
    if (!preview_file_present(ws.storage_dir, style.preview_storage_key))
      return fail("预览图文件缺失，请重新生成", ErrorCode::InvalidPreview);

    std::string sql = kSetActive;
    std::vector<std::string> values;
    if (name && !is_blank(*name)) {
      sql += ", name = ?";
      values.push_back(*name);  // stored untrimmed
    }
    // Still pending with the preview just checked.
    sql += " WHERE id = ? AND status = 'pending' AND preview_storage_key = ?";
    values.emplace_back(style_id);
    values.push_back(style.preview_storage_key);
    if (TRY(run_update(pool, sql, values)) > 0) return view_of(pool, style_id);
  }
  return fail("仅待保存的画风可执行保存", ErrorCode::InvalidStyle);
}

Result<void> remove_style(DbPool& pool, std::string_view style_id) {
  if (!load_editable_style(pool, style_id)) return fail("画风不存在或不可删除", ErrorCode::NotFound);
  TRY(write_transaction(pool, "删除画风失败", [&](DbTx& tx) -> Result<void> {
    TRY(tx.exec("删除画风失败", kDeleteStyle, std::string(style_id)));
    return {};
  }));
  return {};
}

Result<models::StyleView> regenerate_preview(const StylePreviewStarter& starter, const WorkspaceSession& ws,
                                             std::string_view style_id, std::optional<std::string> token) {
  DbPool& pool = *ws.pool;
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    models::Style style = TRY(load_editable_style(pool, style_id));
    if (style.status == kGenerating) break;
    const std::string success = style.status == kActive ? std::string(kActive) : std::string(kPending);
    const int changed = TRY(run_update(pool, kStartRegeneration, {std::string(style_id), style.status}));
    if (changed == 0) continue;           // changed meanwhile: read it again
    auto view = view_of(pool, style_id);  // generating, whatever the run does next
    start_style_preview(starter, StylePreviewRun{.pool = ws.pool,
                                                 .storage_dir = ws.storage_dir,
                                                 .style_id = std::move(style.id),
                                                 .prompt = std::move(style.prompt),
                                                 .success_status = success,
                                                 .token = std::move(token)});
    return view;
  }
  return fail("该画风正在生成中", ErrorCode::Error);
}

}  // namespace drawlark
