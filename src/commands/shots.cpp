#include "commands/shots.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>

#include "db/row.h"
#include "db/sql.h"
#include "services/shot_lookups.h"
#include "services/storage.h"

namespace drawlark {

namespace {

constexpr const char* kLastShot = "SELECT * FROM shots WHERE project_id = ? ORDER BY \"index\" DESC LIMIT 1";
constexpr const char* kInsertShot =
    "INSERT INTO shots (id, project_id, \"index\", content, prompt, status,\n"
    "                             act_index, act_title, act_scene, act_mood, shot_size, camera, audio)\n"
    "           VALUES (?, ?, ?, ?, ?, 'pending', ?, ?, ?, ?, ?, ?, ?)";

constexpr const char* kShotImageKeys = "SELECT storage_key FROM shot_images WHERE shot_id = ?";
constexpr const char* kDeleteShot = "DELETE FROM shots WHERE id = ?";

constexpr const char* kClearSelection = "UPDATE shot_images SET is_selected = 0 WHERE shot_id = ?";
constexpr const char* kInsertUpload =
    "INSERT INTO shot_images (id, shot_id, storage_key, prompt, params, is_selected) VALUES (?, ?, ?, NULL, ?, 1)";
constexpr const char* kPointAtUpload =
    "UPDATE shots SET selected_image_id = ?, status = 'replaced', updated_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now') "
    "WHERE id = ?";

constexpr const char* kImageOfShot = "SELECT * FROM shot_images WHERE id = ? AND shot_id = ?";
constexpr const char* kImageById = "SELECT * FROM shot_images WHERE id = ?";
constexpr const char* kSelectOne = "UPDATE shot_images SET is_selected = (id = ?) WHERE shot_id = ?";
constexpr const char* kPointAtSelection =
    "UPDATE shots SET selected_image_id = ?, status = CASE WHEN status = 'pending' THEN 'generated' ELSE status END, "
    "updated_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now') WHERE id = ?";
// Selected first, then newest first; rows of the same second newest-inserted first.
constexpr const char* kShotImages =
    "SELECT * FROM shot_images WHERE shot_id = ? ORDER BY is_selected DESC, created_at DESC, rowid DESC";

constexpr std::array<std::string_view, 4> kUploadExtensions = {"png", "jpg", "jpeg", "webp"};

DbPool& pool_of(CommandContext& ctx) { return *ctx.workspace().pool; }

// The image row with that id, read after a change: a missing row is a failure of `action` too.
Result<models::ShotImage> reread_image(SQLite::Database& db, const std::string& image_id, std::string_view action) {
  std::optional<models::ShotImage> found;
  TRY(db_step(action, [&] {
    SQLite::Statement q(db, kImageById);
    q.bind(1, image_id);
    if (q.executeStep()) found = models::read_shot_image(q);
  }));
  if (!found) return fail(db_failure(action, "图片记录不存在"));
  return std::move(*found);
}

// The extension of an uploaded file's name: the text after its last dot, lower-cased; empty
// without a dot. The bytes themselves are never looked at.
std::string upload_extension(std::string_view filename) {
  const auto dot = filename.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(filename.substr(dot + 1));
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

}  // namespace

Result<OJson> list_shots(CommandContext& ctx) {
  auto views = TRY(list_shot_views(pool_of(ctx), ctx.text("projectId")));
  return models::write_views(views);
}

Result<OJson> add_shot(CommandContext& ctx) {
  auto body = models::read_shot_add(ctx.value("body"));
  if (!body) return fail(AppError::internal(body.error()));  // the dispatcher has read it already
  const std::string& project_id = ctx.text("projectId");
  auto lease = pool_of(ctx).acquire();
  if (!lease) return fail(db_failure("查询项目失败", lease.error().message));
  SQLite::Database& db = lease->db();

  // The position is read and the row inserted under the write lock: two additions to one project
  // at the same moment never share an index.
  std::optional<SQLite::Transaction> tx;
  TRY(db_step("新增分镜失败", [&] { tx.emplace(db, SQLite::TransactionBehavior::IMMEDIATE); }));
  TRY(ensure_project_exists(db, project_id));

  // The last shot is read once: its position first, then the whole row.
  std::optional<SQLite::Statement> last_row;
  bool has_last = false;
  std::int32_t index = 0;
  TRY(db_step("查询分镜序号失败", [&] {
    last_row.emplace(db, kLastShot);
    last_row->bind(1, project_id);
    has_last = last_row->executeStep();
    if (!has_last) return;
    const std::int32_t last_index = db::Row(*last_row).i32("index");
    if (last_index == std::numeric_limits<std::int32_t>::max()) throw db::RowError("分镜序号已达上限");
    index = last_index + 1;
  }));

  std::optional<models::Shot> last;
  if (has_last) TRY(db_step("查询末镜失败", [&] { last = models::read_shot(*last_row); }));
  last_row.reset();  // finished before the insert

  const std::string id = Uuid::random_v4().str();
  TRY(db_step("新增分镜失败", [&] {
    const models::Shot none;
    const models::Shot& from = last ? *last : none;  // without a last shot every copied column is NULL
    exec_bound(db, kInsertShot, id, project_id, index, body->content.value_or(""), body->prompt, from.act_index,
               from.act_title, from.act_scene, from.act_mood, from.shot_size, from.camera, from.audio);
    tx->commit();
  }));

  auto shot = TRY(load_shot(db, id));
  auto view = TRY(load_shot_view(db, shot));
  return models::write_view(view);
}

Result<OJson> delete_shot(CommandContext& ctx) {
  const std::string& shot_id = ctx.text("shotId");
  DbPool& pool = pool_of(ctx);
  TRY(load_shot(pool, shot_id));  // only its existence matters

  auto lease = pool.acquire();
  if (!lease) return fail(db_failure("收集分镜图失败", lease.error().message));
  SQLite::Database& db = lease->db();
  // The keys are collected and the rows deleted under one write lock, so an image added in
  // between cannot lose its row without its file being removed.
  std::optional<SQLite::Transaction> tx;
  std::vector<std::string> keys;
  TRY(db_step("收集分镜图失败", [&] {
    tx.emplace(db, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement q(db, kShotImageKeys);
    q.bind(1, shot_id);
    while (q.executeStep()) keys.push_back(q.getColumn(0).getString());
  }));
  TRY(db_step("删除分镜失败", [&] {
    SQLite::Statement remove(db, kDeleteShot);
    remove.bind(1, shot_id);
    remove.exec();  // the images and character bindings go by cascade
    tx->commit();
  }));
  // Rows first, files after: a failed deletion above leaves every file in place.
  for (const auto& key : keys) remove_storage_file(ctx.workspace().storage_dir, key);
  return OJson(nullptr);
}

Result<OJson> upload_shot_image(CommandContext& ctx) {
  const std::string& shot_id = ctx.text("shotId");
  const std::vector<std::uint8_t> bytes = ctx.byte_list("bytes");
  const std::string& filename = ctx.text("filename");
  DbPool& pool = pool_of(ctx);
  TRY(load_shot(pool, shot_id));  // only its existence matters

  const std::string ext = upload_extension(filename);
  if (std::find(kUploadExtensions.begin(), kUploadExtensions.end(), ext) == kUploadExtensions.end())
    return fail(AppError::invalid_image("仅支持 png, jpg, jpeg, webp 图片"));
  if (bytes.empty()) return fail(AppError::invalid_image("图片为空"));

  auto key = write_storage_file(ctx.workspace().storage_dir, bytes, ext);
  if (!key) return fail(AppError::internal(fmt::format("写入 storage 文件失败: {}", key.error().message())));

  const std::string image_id = Uuid::random_v4().str();
  const std::string params = Json{{"filename", filename}, {"source", "upload"}}.dump();

  auto lease = pool.acquire();
  if (!lease) {
    remove_storage_file(ctx.workspace().storage_dir, *key);  // no row will ever name it
    return fail(db_failure("开启事务失败", lease.error().message));
  }
  SQLite::Database& db = lease->db();
  auto recorded = [&]() -> Result<void> {
    std::optional<SQLite::Transaction> tx;  // rolls back unless committed
    TRY(db_step("开启事务失败", [&] { tx.emplace(db); }));
    TRY(db_step("取消旧选用失败", [&] {
      exec_bound(db, kClearSelection, shot_id);
    }));
    TRY(db_step("写入上传图失败", [&] {
      exec_bound(db, kInsertUpload, image_id, shot_id, *key, params);
    }));
    TRY(db_step("更新分镜选用失败", [&] {
      exec_bound(db, kPointAtUpload, image_id, shot_id);
    }));
    TRY(db_step("提交上传失败", [&] { tx->commit(); }));
    return {};
  }();
  if (!recorded) {
    // The rows were rolled back: the file just stored would be named by nothing.
    remove_storage_file(ctx.workspace().storage_dir, *key);
    return fail(recorded.error());
  }
  auto image = TRY(reread_image(db, image_id, "读取上传图失败"));
  return models::write_view(models::shot_image_view_of(image));
}

Result<OJson> select_shot_image(CommandContext& ctx) {
  const std::string& shot_id = ctx.text("shotId");
  const std::string& image_id = ctx.text("imageId");
  DbPool& pool = pool_of(ctx);
  TRY(load_shot(pool, shot_id));  // only its existence matters

  auto lease = pool.acquire();
  if (!lease) return fail(db_failure("查询图片失败", lease.error().message));
  SQLite::Database& db = lease->db();
  bool found = false;
  TRY(db_step("查询图片失败", [&] {
    SQLite::Statement q(db, kImageOfShot);
    q.bind(1, image_id);
    q.bind(2, shot_id);
    found = q.executeStep();
  }));
  if (!found) return fail("图片不存在", ErrorCode::NotFound);
  {
    std::optional<SQLite::Transaction> tx;  // rolls back unless committed
    TRY(db_step("开启事务失败", [&] { tx.emplace(db); }));
    TRY(db_step("更新选用状态失败", [&] {
      exec_bound(db, kSelectOne, image_id, shot_id);
    }));
    TRY(db_step("更新分镜选用失败", [&] {
      exec_bound(db, kPointAtSelection, image_id, shot_id);
    }));
    TRY(db_step("提交选用失败", [&] { tx->commit(); }));
  }
  auto image = TRY(reread_image(db, image_id, "重读图片失败"));
  return models::write_view(models::shot_image_view_of(image));
}

Result<OJson> list_shot_images(CommandContext& ctx) {
  const std::string& shot_id = ctx.text("shotId");
  DbPool& pool = pool_of(ctx);
  TRY(load_shot(pool, shot_id));  // only its existence matters
  auto images = TRY(with_db(pool, "查询生成图失败", [&](SQLite::Database& db) {
    SQLite::Statement q(db, kShotImages);
    q.bind(1, shot_id);
    std::vector<models::ShotImageView> views;
    while (q.executeStep()) views.push_back(models::shot_image_view_of(models::read_shot_image(q)));
    return views;
  }));
  return models::write_views(images);
}

}  // namespace drawlark
