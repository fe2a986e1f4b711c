/*
 * Ends generations that a killed earlier run left marked as running, then brings the system styles
 * in line with the built-in seed table. Each reset is one UPDATE run through with_db, and it logs
 * only when rows changed. The alignment first inserts each seed whose name is missing, storing its
 * preview file together with the row. It then deletes system rows whose names no seed lists.
 * run_startup_maintenance calls these steps in a fixed order.
 */
#include "services/runtime/seed.h"

#include <set>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/uuid_text.h"
#include "db/sql.h"
#include "services/library/style_presets.h"
#include "services/runtime/pending_files.h"
#include "services/video/video_jobs.h"

namespace drawlark {

Result<void> reset_generating_styles(DbPool& pool) {
  auto changed = TRY(with_db(pool, "重置画风生成状态失败", [](SQLite::Database& db) {
    return db.exec("UPDATE styles SET status = 'failed', error = '应用重启，生成中断' WHERE status = 'generating'");
  }));
  if (changed > 0) spdlog::info("[services.seed] 画风预览:重启重置 {} 条中断的生成任务", changed);
  return {};
}

Result<void> reset_generating_characters(DbPool& pool) {
  auto changed = TRY(with_db(pool, "重置角色生成状态失败", [](SQLite::Database& db) {
    // A character cut off during a product restore returns to 'active' instead of 'failed'; in
    // both cases the restore flag and the generation id are cleared.
    return db.exec(
        "UPDATE characters SET status = CASE WHEN product_restore_active = 1\n"
        "         THEN 'active' ELSE 'failed' END, product_restore_active = 0, product_generation_id = NULL,\n"
        "         error = '应用重启，生成中断' WHERE status = 'generating'");
  }));
  if (changed > 0) spdlog::info("[services.seed] 角色形象图:重启重置 {} 条中断的生成任务", changed);
  return {};
}

Result<void> reset_interrupted_segments(DbPool& pool) {
  const int changed = TRY(fail_interrupted_segments(pool));
  if (changed > 0) spdlog::info("[services.seed] 视频分段:重启重置 {} 条中断的生成任务", changed);
  return {};
}

namespace {
Result<std::vector<std::string>> style_names(DbPool& pool, const char* sql) {
  return with_db(pool, "查询画风失败", [&](SQLite::Database& db) {
    std::vector<std::string> names;
    SQLite::Statement q(db, sql);
    while (q.executeStep()) names.push_back(q.getColumn(0).getString());
    return names;
  });
}
}  // namespace

Result<void> align_system_styles(DbPool& pool, const std::filesystem::path& storage_dir) {
  auto existing = TRY(style_names(pool, "SELECT name FROM styles"));
  // Names of every type count, so a user style that already bears a seed's name keeps that seed
  // from being inserted.
  const std::set<std::string> present(existing.begin(), existing.end());
  int inserted = 0;
  for (const auto& seed : system_style_seeds()) {
    if (present.contains(std::string(seed.name))) continue;
    auto bytes = style_preview_file(seed.preview_file);
    // Seeds inserted before a missing preview stay in place, since each insert runs in its own
    // with_db call.
    if (!bytes)
      return fail(AppError::internal(fmt::format("内置画风样图缺失: resources/styles/{}", seed.preview_file)));
    auto dot = seed.preview_file.rfind('.');
    // The extension follows the last dot: "ink.png" gives "png", and a name without a dot uses
    // "webp".
    std::string_view ext = dot == std::string_view::npos ? std::string_view("webp") : seed.preview_file.substr(dot + 1);
    const std::string id = Uuid::random_v4().str();
    TRY(with_db(pool, "注入系统画风失败", [&](SQLite::Database& db) {
      // The row is inserted with the key the bytes were stored under; the last callback gives the
      // error used when the file write fails.
      return store_file_with_rows(
          db, storage_dir, *bytes, ext, TxActions{"注入系统画风失败"},
          [&](DbTx& tx, const std::string& key) -> Result<void> {
            TRY(tx.exec("注入系统画风失败",
                        "INSERT INTO styles (id, name, prompt, preview_storage_key, type) "
                        "VALUES (?, ?, ?, ?, 'system')",
                        id, std::string(seed.name), std::string(seed.prompt), key));
            return {};
          },
          [](const std::string&) { return AppError::internal("写入 storage 文件失败"); });
    }));
    ++inserted;
  }

  std::set<std::string_view> seeded;
  for (const auto& seed : system_style_seeds()) seeded.insert(seed.name);
  auto system = TRY(style_names(pool, "SELECT name FROM styles WHERE type = 'system'"));
  int removed = 0;
  for (const auto& name : system) {
    if (seeded.contains(name)) continue;
    TRY(with_db(pool, "清理下架画风失败", [&](SQLite::Database& db) {
      // Only rows of type 'system' are deleted, so a user style that shares a retired seed's name
      // is kept.
      exec_bound(db, "DELETE FROM styles WHERE name = ? AND type = 'system'", name);
    }));
    ++removed;
  }
  if (inserted > 0 || removed > 0)
    spdlog::info("[services.seed] 系统画风对齐完成:注入 {} 个,清理下架 {} 个(内置样图)", inserted, removed);
  return {};
}

Result<void> run_startup_maintenance(DbPool& pool, const std::filesystem::path& storage_dir) {
  TRY(reset_generating_styles(pool));
  TRY(reset_generating_characters(pool));
  TRY(reset_interrupted_segments(pool));
  TRY(align_system_styles(pool, storage_dir));
  return {};
}

}  // namespace drawlark
