/*
 * Draws a style preview in the background and records the outcome in the style's row.
 * start_style_preview copies the starter's image settings into the run and queues it on the permit
 * line. generate_style_preview wraps run_preview so that exceptions are logged. run_preview checks
 * that the row is still there, generates the picture, then stores the file and updates the row
 * together through store_file_with_rows. On failure, the row_gone flag and the message prefix
 * decide whether the row is marked failed.
 */
#include "services/library/style_preview.h"

#include <span>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "db/pool.h"
#include "db/sql.h"
#include "services/runtime/jobs.h"
#include "services/runtime/pending_files.h"
#include "services/runtime/permit_line.h"

namespace drawlark {

namespace {

constexpr const char* kLog = "services.styles_preview";
constexpr const char* kStyleThere = "SELECT 1 FROM styles WHERE id = ?";
constexpr const char* kStorePreview =
    "UPDATE styles SET preview_storage_key = ?, status = ?, error = NULL WHERE id = ?";
constexpr const char* kFailPreview =
    "UPDATE styles SET status = 'failed', error = ? WHERE id = ? AND status = 'generating'";
constexpr std::string_view kSaveAction = "保存预览图失败";

AppError preview_store_failure(const std::string& reason) {
  return AppError::internal(fmt::format("{}: {}", kSaveAction, reason));
}

// The failure write: only a row still generating changes. Its own failure can only be logged.
void record_failure(const StylePreviewRun& run, const std::string& message) {
  auto written = with_db(*run.pool, "更新画风失败",
                         [&](SQLite::Database& db) { return exec_bound(db, kFailPreview, message, run.style_id); });
  if (!written) spdlog::error("[{}] 画风预览失败状态未能写入 {}: {}", kLog, run.style_id, written.error().message);
}

// Whether the style's row is still there (a failed read counts as there: the run goes on).
bool style_still_there(const StylePreviewRun& run) {
  auto there = with_db(*run.pool, "查询画风失败", [&](SQLite::Database& db) {
    SQLite::Statement q(db, kStyleThere);
    q.bind(1, run.style_id);
    return q.executeStep();
  });
  return !there || *there;
}

void run_preview(const StylePreviewRun& run) {
  if (!style_still_there(run)) {
    spdlog::info("[{}] 画风 {} 已删除，跳过预览生成", kLog, run.style_id);
    return;
  }
  ImageRequest request{.prompt = run.prompt, .aspect_ratio = "1:1", .kind = ImageKind::shot()};
  auto image = generate_image(run.token, request, run.image_settings);
  if (!image) {
    record_failure(run, image.error().message);
    return;
  }

  bool row_gone = false;
  auto stored = with_db(*run.pool, kSaveAction, [&](SQLite::Database& db) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(image->bytes.data()),
                                              image->bytes.size());
    return store_file_with_rows(
        db, run.storage_dir, bytes, image->extension, TxActions{"更新画风失败"},
        [&](DbTx& tx, const std::string& key) -> Result<void> {
          // kStorePreview does not test the status, so no rows changed means the row was deleted.
          const int changed = TRY(tx.exec("更新画风失败", kStorePreview, key, run.success_status, run.style_id));
          if (changed == 0) {
            row_gone = true;  // deleted meanwhile: the file goes with the rolled-back write
            return fail("画风不存在", ErrorCode::NotFound);
          }
          return {};
        },
        preview_store_failure);
  });
  if (stored) return;
  // row_gone is set just before the failing write, which tells a deletion apart from other
  // failures; there is no row left to mark failed.
  if (row_gone) {
    spdlog::info("[{}] 画风 {} 已删除，预览图未保留", kLog, run.style_id);
    return;
  }
  const std::string& message = stored.error().message;
  // A message starting with kSaveAction is treated as a storing failure. The +2 skips the ": "
  // that preview_store_failure puts after the prefix, so "保存预览图失败: x" logs "x".
  if (message.starts_with(kSaveAction)) {
    spdlog::error("[{}] 写入 storage 文件失败: {}", kLog, message.substr(kSaveAction.size() + 2));
    record_failure(run, message);
    return;
  }
  // The final write itself failed: the row stays generating until the next start of the program.
  spdlog::error("[{}] 画风预览结果未能写入 {}: {}", kLog, run.style_id, message);
}

}  // namespace

StylePreviewStarter style_preview_starter(const JobRuntime& runtime) {
  return {runtime.tasks, runtime.lines.style_previews,
          default_image_generation_settings(runtime.settings.image_retry_unit)};
}

void generate_style_preview(const StylePreviewRun& run) {
  try {
    run_preview(run);
  } catch (const std::exception& e) {
    spdlog::error("[{}] 画风预览任务异常结束 {}: {}", kLog, run.style_id, e.what());
  }
}

void start_style_preview(const StylePreviewStarter& starter, StylePreviewRun run) {
  // The starter's settings replace any the caller put in the run.
  run.image_settings = starter.image_settings;
  // The run is moved into the task, so the queued work owns its pool handle, its folder and its
  // token.
  starter.line.enter(starter.tasks, [run = std::move(run)] { generate_style_preview(run); });
}

}  // namespace drawlark
