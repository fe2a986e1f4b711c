#include "services/video/video_cover.h"

#include <chrono>
#include <span>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/diagnostic_line.h"
#include "base/file_beneath.h"
#include "db/pool.h"
#include "db/sql.h"
#include "providers/child_process.h"
#include "providers/ffmpeg.h"
#include "services/runtime/pending_files.h"
#include "services/runtime/storage.h"
#include "services/video/video_concat.h"

namespace drawlark {

namespace {

constexpr const char* kLog = "services.video_cover";
constexpr const char* kCoverKey = "SELECT cover_storage_key FROM projects WHERE id = ?";
constexpr const char* kFirstSegment =
    "SELECT storage_key FROM video_segments\n"
    "           WHERE project_id = ? AND status = 'done' AND storage_key IS NOT NULL\n"
    "           ORDER BY group_index LIMIT 1";
constexpr const char* kRecordCover =
    "UPDATE projects SET cover_storage_key = ? WHERE id = ? AND cover_storage_key IS NULL";
constexpr std::string_view kRecordAction = "保存封面失败";
// A frame of the largest picture FFmpeg decodes here stays far below this.
constexpr std::size_t kCoverLimit = 64u << 20;

std::optional<std::string> optional_text(SQLite::Statement& row) {
  if (row.getColumn(0).isNull()) return std::nullopt;
  return row.getColumn(0).getString();
}

// The cover's JPEG bytes: the first frame of the stored file as MJPEG at quality scale 3. FFmpeg
// reads the file the guarded open found (a link, FIFO or device at the key is never handed to it).
Result<std::string> grab_first_frame(const std::filesystem::path& storage_dir, const std::string& key) {
  const std::filesystem::path ffmpeg = TRY(locate_video_ffmpeg());
  const FileBeneath stored = FileBeneath::open(storage_dir, key);
  if (!stored.is_open())
    return fail(fmt::format("截取封面失败: {}", std::generic_category().message(stored.error())), ErrorCode::Error);
  const std::filesystem::path segment = stored.reopen_path();
  ChildOptions options;
  options.argv = {ffmpeg.string()};
  for (std::string& o : stored_media_input_options()) options.argv.push_back(std::move(o));
  options.argv.insert(options.argv.end(), {"-i", segment.string(), "-frames:v", "1", "-q:v", "3", "-f", "mjpeg", "-"});
  options.stdout_limit = kCoverLimit;
  options.stderr_tail = 64 * 1024;
  options.timeout = kProbeTimeout;
  options.die_with_parent = true;
  auto r = run_child(options);
  if (!r) return fail(fmt::format("截取封面启动失败: {}", r.error().message), ErrorCode::Error);
  if (!r->succeeded() || r->stdout_text.empty() || r->stdout_truncated) {
    std::string tail = tail_chars(lossy_utf8(r->stderr_tail), 200);
    if (r->timed_out) tail = fmt::format("{} (超时, {})", tail, r->status.describe());
    return fail(fmt::format("截取封面失败: {}", tail), ErrorCode::Error);
  }
  return std::move(r->stdout_text);
}

AppError store_failure(const std::string& reason) { return AppError::internal(reason); }

// A failure the cover ignores: its line alone on standard error, and a copy in the log.
void ignored_failure(fmt::format_string<const std::string&, const std::string&> format, const std::string& project_id,
                     const std::string& reason) {
  const std::string line = fmt::format(format, project_id, reason);
  write_diagnostic_line(line);
  spdlog::debug("[{}] {}", kLog, line);
}

}  // namespace

std::optional<std::string> ensure_project_cover(DbPool& pool, const std::filesystem::path& storage_dir,
                                                std::string_view project_id_text) {
  const std::string project_id(project_id_text);

  // The only guard against redoing work: a project that has a cover keeps it.
  auto existing = with_db(pool, "查询项目失败",
                          [&](SQLite::Database& db) { return query_row(db, kCoverKey, optional_text, project_id); });
  if (existing && *existing && **existing) return **existing;

  auto segment = with_db(pool, "查询视频分段失败",
                         [&](SQLite::Database& db) { return query_row(db, kFirstSegment, optional_text, project_id); });
  if (!segment || !*segment || !**segment) return std::nullopt;

  // No connection is held while FFmpeg runs.
  auto frame = grab_first_frame(storage_dir, ***segment);
  if (!frame) {
    ignored_failure("项目 {} 截取封面失败(已忽略):{}", project_id, frame.error().message);
    return std::nullopt;
  }

  auto lease = pool.acquire();
  if (!lease) {
    ignored_failure("项目 {} 保存封面失败(已忽略):{}", project_id, lease.error().message);
    return std::nullopt;
  }
  SQLite::Database& db = lease->db();
  const auto bytes = std::as_bytes(std::span(*frame));
  auto key = store_pending_file(
      db, storage_dir, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
      "jpg", store_failure);
  if (!key) {
    ignored_failure("项目 {} 保存封面失败(已忽略):{}", project_id, key.error().message);
    return std::nullopt;
  }

  // Overlapping attempts may each store a picture; only the first UPDATE finds the key still NULL.
  auto recorded = write_transaction(db, kRecordAction, [&](DbTx& tx) -> Result<bool> {
    const int changed = TRY(tx.exec(kRecordAction, kRecordCover, *key, project_id));
    if (changed == 0) return false;
    TRY(settle_pending_file(tx, kRecordAction, *key));
    return true;
  });
  if (!recorded || !*recorded) {
    drop_pending_file(db, storage_dir, *key);
    return std::nullopt;
  }
  return *key;
}

}  // namespace drawlark
