/*
 * Draws one reference sheet for a character in the background and records the outcome.
 * read_run_row reads the row and its stored source pictures in one read transaction, and only
 * while the row is generating under the run's generation id. generate_character_sheet checks the
 * appearance, style and size, then picks the product, clothing or person prompt by kind and by
 * whether source pictures exist. It asks the image service for one picture, then stores the file
 * and, in one transaction, writes the success status and makes the picture the only main sheet.
 * run_character_sheet_task turns any error or exception into a failure update guarded by the same
 * generation id, and start_character_sheet queues the run behind the permit line.
 */
#include "services/library/character_sheets.h"

#include <span>
#include <utility>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/text_codec.h"
#include "base/uuid_text.h"
#include "db/pool.h"
#include "db/sql.h"
#include "models/character.h"
#include "models/rows.h"
#include "services/library/reference_inputs.h"
#include "services/runtime/pending_files.h"
#include "services/runtime/permit_line.h"

namespace drawlark {

namespace {

// Tag placed before every log line of this file.
constexpr const char* kLog = "services.character_sheets";

// The row of a run: generating under the run's id.
const std::string kRunRow =
    "SELECT id, name, age, gender, appearance, kind, product_size, style_id,\n"
    "        voice_id, status, error, created_at, updated_at FROM characters"
    " WHERE id = ? AND status = 'generating' AND product_generation_id IS ?";

// A style that is missing, not active or whose prompt is blank matches no row, and
// read_style_prompt then answers InvalidStyle.
constexpr const char* kStylePrompt =
    "SELECT prompt FROM styles WHERE id = ? AND status = 'active' AND trim(prompt) <> ''";

// Dropping product_generation_id makes the run's id stale, so any later statement that carries
// that id matches nothing. IS rather than = lets a NULL generation id match a NULL column.
constexpr const char* kSetOutcome =
    "UPDATE characters SET status = ?, error = NULL,\n"
    "         product_restore_active = 0, product_generation_id = NULL\n"
    "         WHERE id = ? AND status = 'generating' AND product_generation_id IS ?";

// Runs before the insert so that the new picture ends up as the only main sheet.
constexpr const char* kClearPrimary = "UPDATE character_images SET is_primary = 0 WHERE character_id = ?";

constexpr const char* kInsertImage =
    "INSERT INTO character_images (id, character_id, storage_key, prompt, params, is_primary) "
    "VALUES (?, ?, ?, ?, ?, 1)";

// A row flagged product_restore_active goes back to active and keeps its sheets. Any other row
// becomes failed. Both cases clear the flag and the generation id and store the message.
constexpr const char* kFailRun =
    "UPDATE characters SET status = CASE WHEN product_restore_active = 1\n"
    "             THEN 'active' ELSE 'failed' END, product_restore_active = 0,\n"
    "             product_generation_id = NULL,\n"
    "             error = ? WHERE id = ? AND status = 'generating' AND product_generation_id IS ?";

// Shared by the connection-lease failure and by store_file_with_rows as its file-error mapper, so
// both report the same internal error.
AppError sheet_file_failure(const std::string& reason) {
  return AppError::internal(fmt::format("保存设定图文件失败: {}", reason));
}

std::string_view trimmed(std::string_view text) { return trim_white_space(text); }

// What the first transaction of a run reads.
struct RunRow {
  models::Character character;
  std::vector<std::string> sources;
};

// Source kind follows the row: "product" reads product pictures, and every other kind reads
// clothing pictures. The nested DbTx reads on the same connection, so the row and its pictures
// come from one snapshot. NotFound also covers a row that exists but is no longer generating under
// this id.
Result<RunRow> read_run_row(const SheetRunInput& input) {
  constexpr std::string_view kRead = "读取生成任务失败";
  return read_transaction(*input.pool, kRead, [&](SQLite::Database& db) -> Result<RunRow> {
    auto row = query_row(db, kRunRow, models::read_character, input.character_id, input.generation_id);
    if (!row) return fail("角色不存在", ErrorCode::NotFound);
    const auto kind = row->kind == "product" ? ReferenceSourceKind::Product : ReferenceSourceKind::Clothing;
    DbTx reading(db);
    auto sources = TRY(load_source_images(reading, input.character_id, kind));
    return RunRow{std::move(*row), std::move(sources)};
  });
}

Result<std::string> read_style_prompt(DbPool& pool, const std::optional<std::string>& style_id) {
  auto prompt = TRY(with_db(pool, "查询角色画风失败", [&](SQLite::Database& db) {
    return query_row(
        db, kStylePrompt, [](SQLite::Statement& r) { return r.getColumn(0).getString(); }, style_id);
  }));
  if (!prompt) return fail("请先选择可用画风", ErrorCode::InvalidStyle);
  return std::move(*prompt);
}

// {"aspect_ratio": "16:9"} with the returned params' members set over it; compact, keys sorted.
std::string params_text(const Json& returned) {
  // Example: a returned {"seed":7,"aspect_ratio":"1:1"} gives {"aspect_ratio":"1:1","seed":7}. A
  // returned value that is not an object leaves {"aspect_ratio":"16:9"}.
  Json params = Json::object();
  params["aspect_ratio"] = "16:9";
  if (returned.is_object())
    for (const auto& [key, value] : returned.items()) params[key] = value;
  return params.dump();
}

}  // namespace

// ---- prompts ------------------------------------------------------------------------------------

std::string build_product_sheet_prompt(std::string_view name, std::string_view size, std::string_view supplement,
                                       std::string_view style_prompt, bool has_reference_images) {
  // Example: name " Mug ", size "10cm" and a blank supplement give
  // "产品名称：Mug\n尺寸参考：10cm\n画风：<style>\n". The supplement line is omitted, and the description text
  // follows because there are no reference pictures.
  std::string out;
  out += "产品名称：";
  out += trimmed(name);
  out += "\n尺寸参考：";
  out += trimmed(size);
  out += "\n画风：";
  out += trimmed(style_prompt);
  out += '\n';
  if (const std::string_view s = trimmed(supplement); !s.empty()) {
    out += "补充说明：";
    out += s;
    out += '\n';
  }
  // With pictures the text defers to the first reference. Without them it designs from name, size
  // and supplement.
  out += has_reference_images ? kProductReferenceText : kProductDescriptionText;
  out += kProductStyleText;
  out += kProductSheetText;
  return out;
}

// No newline is added after the style, because kClothingReferenceText itself starts with one.
std::string build_clothing_sheet_prompt(std::string_view appearance, std::string_view style_prompt) {
  std::string out;
  out += "人物外貌：";
  out += trimmed(appearance);
  out += "\n画风：";
  out += trimmed(style_prompt);
  out += kClothingReferenceText;
  out += kPersonSheetText;
  return out;
}

// Example: appearance "red hair" and style "watercolor" give "red hair, watercolor\n" followed by
// kPersonSheetText. When both are blank, only kPersonSheetText remains.
std::string build_person_sheet_prompt(std::string_view appearance, std::optional<std::string_view> style_prompt) {
  std::string head;
  if (const std::string_view a = trimmed(appearance); !a.empty()) head += a;
  if (style_prompt) {
    if (const std::string_view s = trimmed(*style_prompt); !s.empty()) {
      if (!head.empty()) head += ", ";
      head += s;
    }
  }
  if (!head.empty()) head += '\n';
  head += kPersonSheetText;
  return head;
}

Result<void> check_sheet_prompt_length(std::string_view prompt, bool product) {
  // Counts code points, so a prompt of exactly 8000 passes.
  if (char_count(prompt) <= kSheetPromptMaxChars) return {};
  return fail(
      product ? "产品设定图提示词过长，请精简画风提示词或补充说明" : "人物设定图提示词过长，请精简画风提示词或外貌描述",
      ErrorCode::InvalidStyle);
}

// ---- one run --------------------------------------------------------------------------------------

Result<void> generate_character_sheet(const SheetRunInput& input) {
  RunRow row = TRY(read_run_row(input));
  const models::Character& c = row.character;
  const bool product = c.kind == "product";

  const std::string_view appearance = trimmed(c.appearance);
  // Only a person needs an appearance. A product may instead rely on its pictures, which
  // check_product_description weighs.
  if (!product && appearance.empty()) return fail("缺少角色外貌描述", ErrorCode::MissingAppearance);
  // Read before the image call, so a style removed since the command started fails the run without
  // spending a generation.
  const std::string style_prompt = TRY(read_style_prompt(*input.pool, c.style_id));

  const bool has_sources = !row.sources.empty();
  std::string prompt;
  // Stays shot() only for a person without source pictures.
  ImageKind kind = ImageKind::shot();
  if (product) {
    if (!c.product_size || is_blank(*c.product_size)) return fail("请填写产品尺寸参考", ErrorCode::InvalidCharacter);
    TRY(models::check_product_description(appearance, has_sources));
    prompt = build_product_sheet_prompt(c.name, trimmed(*c.product_size), appearance, style_prompt, has_sources);
    kind = ImageKind::product();
  } else if (has_sources) {
    prompt = build_clothing_sheet_prompt(appearance, style_prompt);
    kind = ImageKind::character();
  } else {
    prompt = build_person_sheet_prompt(appearance, style_prompt);
  }
  // Checked after building and before any call to the service.
  TRY(check_sheet_prompt_length(prompt, product));

  // The source list is moved into the request, so row.sources is empty after this point.
  ImageRequest request{
      .prompt = prompt,
      .aspect_ratio = "16:9",
      .reference_images = std::move(row.sources),
      .seed = std::nullopt,
      .ref_strength = std::nullopt,
      .kind = kind,
  };
  // No connection is held during this slow call, because the read transaction has already ended.
  GeneratedImage image = TRY(generate_image(input.token, request, input.image_settings));
  const std::string params = params_text(image.params);
  const std::string image_id = Uuid::random_v4().str();

  const auto* data = reinterpret_cast<const std::uint8_t*>(image.bytes.data());
  // The lease is taken only after the picture arrives.
  auto lease = input.pool->acquire();
  if (!lease) return fail(sheet_file_failure(lease.error().message));
  TRY(store_file_with_rows(
      lease->db(), input.storage_dir, std::span(data, image.bytes.size()), image.extension,
      {"开启事务失败", "提交角色图失败"},
      [&](DbTx& tx, const std::string& storage_key) -> Result<void> {
        // Zero rows changed means the character was deleted, reset or restarted under another id.
        // The error keeps the rows from committing, and store_file_with_rows then drops the file.
        const int changed = TRY(tx.exec("更新设定图生成状态失败", kSetOutcome, input.success_status, input.character_id,
                                        input.generation_id));
        if (changed == 0) return fail("设定图生成任务已变更", ErrorCode::Error);
        TRY(tx.exec("取消旧主图失败", kClearPrimary, input.character_id));
        TRY(tx.exec("写入角色图失败", kInsertImage, image_id, input.character_id, storage_key, prompt, params));
        return {};
      },
      sheet_file_failure));
  return {};
}

// Exceptions are caught and turned into failures, so a worker thread never sees one escape.
void run_character_sheet_task(const SheetRunInput& input) {
  Result<void> outcome;
  try {
    outcome = generate_character_sheet(input);
  } catch (const std::exception& e) {
    outcome = fail(AppError::internal(fmt::format("设定图生成失败: {}", e.what())));
  }
  if (outcome) return;
  // The update is guarded by the generation id, so a stale run cannot overwrite a newer run's
  // state. When it matches no row, nothing is reported.
  auto recorded = with_db(*input.pool, "记录设定图生成失败", [&](SQLite::Database& db) {
    return exec_bound(db, kFailRun, outcome.error().message, input.character_id, input.generation_id);
  });
  if (!recorded)
    spdlog::error("[{}] 角色 {} 的设定图生成失败未能记录: {}", kLog, input.character_id, recorded.error().message);
}

void start_character_sheet(TaskPool& tasks, PermitLine& line, SheetRunInput input) {
  // The lambda owns the moved input, so the run keeps its pool, paths and ids after the caller
  // returns.
  line.enter(tasks, [input = std::move(input)] { run_character_sheet_task(input); });
}

}  // namespace drawlark
