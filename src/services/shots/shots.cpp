#include "services/shots/shots.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "base/text_codec.h"
#include "db/pool.h"
#include "db/row.h"
#include "db/sql.h"
#include "models/rows.h"
#include "providers/reference_images.h"
#include "services/runtime/pending_files.h"
#include "services/runtime/sessions.h"
#include "services/runtime/storage.h"
#include "services/shots/shot_lookups.h"
#include "services/shots/shot_lookups_db.h"
#include "services/shots/shot_writes.h"

namespace drawlark {

namespace {

const std::string kLastShot =
    select_from(models::kShotColumns, "shots WHERE project_id = ? ORDER BY \"index\" DESC LIMIT 1");

constexpr const char* kShotImageKeys = "SELECT storage_key FROM shot_images WHERE shot_id = ?";
constexpr const char* kDeleteShot = "DELETE FROM shots WHERE id = ?";

constexpr const char* kImageOfShot = "SELECT 1 FROM shot_images WHERE id = ? AND shot_id = ?";
const std::string kImageById = select_from(models::kShotImageColumns, "shot_images WHERE id = ?");
// Selected first, then newest first; rows of the same second newest-inserted first.
const std::string kShotImages = select_from(
    models::kShotImageColumns, "shot_images WHERE shot_id = ? ORDER BY is_selected DESC, created_at DESC, rowid DESC");

constexpr std::array<std::string_view, 4> kUploadExtensions = {"png", "jpg", "jpeg", "webp"};

// The image row with that id, read after a change: a missing row is a failure of `action` too.
Result<models::ShotImageView> reread_image(SQLite::Database& db, const std::string& image_id, std::string_view action) {
  auto found = TRY(with_db(db, action, [&](SQLite::Database& conn) {
    return query_row(conn, kImageById, models::read_shot_image, image_id);
  }));
  if (!found) return fail(db_failure(action, "图片记录不存在"));
  return models::shot_image_view_of(*found);
}

// The extension of an uploaded file's name: the text after its last dot, lower-cased; empty
// without a dot. The bytes themselves are never looked at.
std::string upload_extension(std::string_view filename) {
  const auto dot = filename.rfind('.');
  if (dot == std::string_view::npos) return {};
  return ascii_lower(filename.substr(dot + 1));
}

// The extension a stored upload gets: "" for a format uploads may not have.
std::string_view picture_extension(PictureFormat format) {
  switch (format) {
    case PictureFormat::Png:
      return "png";
    case PictureFormat::Jpeg:
      return "jpg";
    case PictureFormat::Webp:
      return "webp";
    default:
      return "";
  }
}

}  // namespace

Result<models::ShotView> append_shot(DbPool& pool, std::string_view project_id_text, const models::ShotAdd& shot) {
  const std::string project_id(project_id_text);
  auto lease = pool.acquire();
  if (!lease) return fail(db_failure("查询项目失败", lease.error().message));
  SQLite::Database& db = lease->db();

  const std::string id = Uuid::random_v4().str();
  TRY(write_transaction(db, TxActions{"新增分镜失败"}, [&](DbTx& tx) -> Result<void> {
    TRY(ensure_project_exists(db, project_id));

    // The last shot is read once: its position first, then the whole row.
    std::optional<SQLite::Statement> last_row;
    const auto index = TRY(tx.step("查询分镜序号失败", [&](SQLite::Database& conn) -> std::int32_t {
      last_row.emplace(conn, kLastShot);
      last_row->bind(1, project_id);
      if (!last_row->executeStep()) {
        last_row.reset();
        return 0;
      }
      const std::int32_t last_index = db::Row(*last_row).i32("index");
      if (last_index == std::numeric_limits<std::int32_t>::max()) throw db::RowError("分镜序号已达上限");
      return last_index + 1;
    }));
    std::optional<models::Shot> last;
    if (last_row) last = TRY(tx.step("查询末镜失败", [&](SQLite::Database&) { return models::read_shot(*last_row); }));
    last_row.reset();  // finished before the insert

    const models::Shot none;
    const models::Shot& from = last ? *last : none;  // without a last shot every copied column is NULL
    TRY(tx.exec("新增分镜失败", kInsertShot, id, project_id, index, shot.content.value_or(""), shot.prompt, 0, 0,
                from.act_index, from.act_title, from.act_scene, from.act_mood, from.shot_size, from.camera,
                from.audio));
    return {};
  }));

  auto added = TRY(load_shot(db, id));
  return load_shot_view(db, added);
}

Result<void> remove_shot(const WorkspaceSession& session, std::string_view shot_id_text) {
  const std::string shot_id(shot_id_text);
  TRY(load_shot(*session.pool, shot_id));  // only its existence matters

  // The keys are collected and the rows deleted under one write lock, so an image added in
  // between cannot lose its row without its file being removed.
  auto keys = TRY(write_transaction(
      *session.pool, TxActions{"收集分镜图失败", "删除分镜失败"}, [&](DbTx& tx) -> Result<std::vector<std::string>> {
        auto found = TRY(tx.step("收集分镜图失败", [&](SQLite::Database& db) {
          SQLite::Statement q(db, kShotImageKeys);
          q.bind(1, shot_id);
          std::vector<std::string> stored;
          while (q.executeStep()) stored.push_back(q.getColumn(0).getString());
          return stored;
        }));
        TRY(tx.exec("删除分镜失败", kDeleteShot, shot_id));  // the images and character bindings go by cascade
        return found;
      }));
  // Rows first, files after: a failed deletion above leaves every file in place.
  for (const auto& key : keys) remove_storage_file(session.storage_dir, key);
  return {};
}

Result<models::ShotImageView> store_uploaded_shot_image(const WorkspaceSession& session, std::string_view shot_id_text,
                                                        std::span<const std::uint8_t> bytes,
                                                        std::string_view filename) {
  const std::string shot_id(shot_id_text);
  DbPool& pool = *session.pool;
  TRY(load_shot(pool, shot_id));  // only its existence matters

  const std::string ext = upload_extension(filename);
  if (std::find(kUploadExtensions.begin(), kUploadExtensions.end(), ext) == kUploadExtensions.end())
    return fail(AppError::invalid_image("仅支持 png, jpg, jpeg, webp 图片"));
  if (bytes.empty()) return fail(AppError::invalid_image("图片为空"));
  if (bytes.size() > kUploadMaxBytes) return fail(AppError::invalid_image("单张分镜图不能超过 10 MB"));
  // The name only says what the user meant; the first bytes say what the file is, and the file is
  // stored under that format's extension.
  const std::string_view stored_ext = picture_extension(
      sniff_picture_format(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  if (stored_ext.empty()) return fail(AppError::invalid_image("仅支持 png, jpg, jpeg, webp 图片"));

  const std::string image_id = Uuid::random_v4().str();
  const std::string params = Json{{"filename", std::string(filename)}, {"source", "upload"}}.dump();

  auto lease = pool.acquire();
  if (!lease) return fail(db_failure("开启事务失败", lease.error().message));
  SQLite::Database& db = lease->db();
  // The file and its rows come and go together (see store_file_with_rows).
  TRY(store_file_with_rows(db, session.storage_dir, bytes, stored_ext, TxActions{"开启事务失败", "提交上传失败"},
                           [&](DbTx& tx, const std::string& key) -> Result<void> {
                             TRY(tx.exec("取消旧选用失败", kClearShotImageSelection, shot_id));
                             TRY(tx.exec("写入上传图失败", kInsertShotImage, image_id, shot_id, key,
                                         std::optional<std::string>(), params));
                             TRY(tx.exec("更新分镜选用失败", kPointShotAtNewImage, image_id, "replaced", shot_id));
                             return {};
                           }));
  return reread_image(db, image_id, "读取上传图失败");
}

Result<models::ShotImageView> choose_shot_image(DbPool& pool, std::string_view shot_id_text,
                                                std::string_view image_id_text) {
  const std::string shot_id(shot_id_text);
  const std::string image_id(image_id_text);
  TRY(load_shot(pool, shot_id));  // only its existence matters

  auto lease = pool.acquire();
  if (!lease) return fail(db_failure("查询图片失败", lease.error().message));
  SQLite::Database& db = lease->db();
  const bool found = TRY(with_db(db, "查询图片失败", [&](SQLite::Database& conn) {
    SQLite::Statement q(conn, kImageOfShot);
    bind_all(q, image_id, shot_id);
    return q.executeStep();
  }));
  if (!found) return fail("图片不存在", ErrorCode::NotFound);
  TRY(write_transaction(db, TxActions{"开启事务失败", "提交选用失败"}, [&](DbTx& tx) -> Result<void> {
    TRY(tx.exec("更新选用状态失败", kSelectOnlyShotImage, image_id, shot_id));
    TRY(tx.exec("更新分镜选用失败", kPointShotAtChosenImage, image_id, shot_id));
    return {};
  }));
  return reread_image(db, image_id, "重读图片失败");
}

Result<std::vector<models::ShotImageView>> list_shot_image_views(DbPool& pool, std::string_view shot_id) {
  TRY(load_shot(pool, shot_id));  // only its existence matters
  return with_db(pool, "查询生成图失败", [&](SQLite::Database& db) {
    return query_rows(
        db, kShotImages,
        [](SQLite::Statement& row) { return models::shot_image_view_of(models::read_shot_image(row)); },
        std::string(shot_id));
  });
}

}  // namespace drawlark
