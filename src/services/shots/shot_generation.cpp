#include "services/shots/shot_generation.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <type_traits>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "base/uuid_text.h"
#include "db/pool.h"
#include "db/sql.h"
#include "models/character.h"
#include "models/rows.h"
#include "providers/reference_images.h"
#include "services/projects/projects.h"
#include "services/projects/projects_db.h"
#include "services/runtime/pending_files.h"
#include "services/runtime/storage.h"
#include "services/runtime/stored_reads.h"
#include "services/shots/shot_lookups.h"
#include "services/shots/shot_lookups_db.h"
#include "services/shots/shot_writes.h"

namespace drawlark {

namespace {

constexpr const char* kStylePrompt = "SELECT prompt FROM styles WHERE id = ?";
constexpr const char* kProjectStylePrompt =
    "SELECT s.prompt FROM styles s JOIN projects p ON p.style_id = s.id WHERE p.id = ?";
constexpr const char* kProjectAspectRatio = "SELECT aspect_ratio FROM projects WHERE id = ?";
constexpr const char* kProjectType = "SELECT type FROM projects WHERE id = ?";
constexpr const char* kShotAppearances =
    "SELECT c.appearance FROM characters c JOIN shot_characters sc ON sc.character_id = c.id "
    "WHERE sc.shot_id = ? ORDER BY c.name";

const std::string kImageById = select_from(models::kShotImageColumns, "shot_images WHERE id = ?");

constexpr std::string_view kDefaultAspectRatio = "1:1";
constexpr std::string_view kVideoType = "video";

std::string read_text(SQLite::Statement& q) { return q.getColumn(0).getString(); }
std::optional<std::string> read_opt_text(SQLite::Statement& q) {
  if (q.getColumn(0).isNull()) return std::nullopt;
  return q.getColumn(0).getString();
}

// The first column of the first row, when there is one.
std::optional<std::string> first_text(SQLite::Database& db, const char* sql, const std::string& bound) {
  return query_row(db, sql, read_opt_text, bound).value_or(std::nullopt);
}

// The reads before the picture is drawn, on one pooled connection taken at the first read and
// given back before the provider is called. Each read fails as "<its action>: <text>", a failure
// to get the connection included.
class Reads {
 public:
  explicit Reads(DbPool& pool) : pool_(pool) {}

  template <class F>
  auto run(std::string_view action, F&& f) -> Result<std::invoke_result_t<F, SQLite::Database&>> {
    if (!lease_) {
      auto lease = pool_.acquire();  // kept across the reads, unlike with_db's
      if (!lease) return fail(db_failure(action, lease.error().message));
      lease_.emplace(std::move(*lease));
    }
    return with_db(lease_->db(), action, std::forward<F>(f));
  }

  void release() { lease_.reset(); }

 private:
  DbPool& pool_;
  std::optional<DbLease> lease_;
};

// The style text: the shot's own style (whatever its status or prompt), else its non-empty hint,
// else the caller's style prompt, else the project's style, else none.
Result<std::optional<std::string>> style_text(Reads& reads, const models::Shot& shot, const GenerateOptions& options) {
  if (shot.style_id) {
    auto own = TRY(reads.run("查询分镜画风失败",
                             [&](SQLite::Database& db) { return first_text(db, kStylePrompt, *shot.style_id); }));
    if (own) return own;
  }
  if (shot.style_hint && !shot.style_hint->empty()) return shot.style_hint;
  if (options.style_prompt) return options.style_prompt;
  return reads.run("查询项目画风失败",
                   [&](SQLite::Database& db) { return first_text(db, kProjectStylePrompt, shot.project_id); });
}

Result<std::string> aspect_ratio_of(Reads& reads, const models::Shot& shot, const GenerateOptions& options) {
  if (options.aspect_ratio && !options.aspect_ratio->empty()) return *options.aspect_ratio;
  auto stored = TRY(reads.run(
      "查询项目比例失败", [&](SQLite::Database& db) { return first_text(db, kProjectAspectRatio, shot.project_id); }));
  if (stored && !stored->empty()) return std::move(*stored);
  return std::string(kDefaultAspectRatio);
}

Result<bool> is_video_project(Reads& reads, const models::Shot& shot) {
  auto type = TRY(reads.run("查询项目类型失败",
                            [&](SQLite::Database& db) { return first_text(db, kProjectType, shot.project_id); }));
  return type && *type == kVideoType;
}

Result<std::vector<std::string>> appearances_of(Reads& reads, const models::Shot& shot) {
  return reads.run("查询分镜角色失败",
                   [&](SQLite::Database& db) { return query_rows(db, kShotAppearances, read_text, shot.id); });
}

// One data URL per bound character with a readable stored picture, in character order. A failing
// query, a character without a picture and a file that cannot be read all contribute nothing.
std::vector<std::string> reference_images_of(Reads& reads, const std::filesystem::path& storage_dir,
                                             const models::Shot& shot) {
  auto refs = reads.run("查询分镜角色图失败", [&](SQLite::Database& db) {
    return query_rows(db, models::kShotCharacterRefsSql, models::read_shot_character_ref, shot.id);
  });
  reads.release();  // the files are read and encoded without holding a connection
  std::vector<std::string> urls;
  if (!refs) return urls;
  for (const models::ShotCharacterRef& ref : *refs) {
    // Only keys the storage folder hands out name a file in it; anything else is never opened.
    if (!ref.storage_key || !is_storage_key(*ref.storage_key)) continue;
    auto bytes = read_storage_file(storage_dir, *ref.storage_key);
    if (!bytes) continue;
    urls.push_back(reference_image_data_url(*ref.storage_key, *bytes));
  }
  return urls;
}

// The params text: the request's values, then every key of the provider's own params over them,
// written with its keys in ascending byte order.
std::string params_text(const ImageRequest& request, const GenerateOptions& options, const Json& generated) {
  Json params = Json::object();  // a sorted map: keys come out in byte order
  params["aspect_ratio"] = *request.aspect_ratio;
  params["reference_images"] = request.reference_images;
  if (options.seed) params["seed"] = *options.seed;
  if (options.ref_strength) params["ref_strength"] = *options.ref_strength;
  if (generated.is_object())
    for (const auto& [key, value] : generated.items()) params[key] = value;
  return params.dump();
}

// The steps of the transaction that records a drawn image: clears the shot's selection, inserts
// the new image selected and points the shot at it. A shot (or project) deleted meanwhile makes
// the insert fail, so the image is not kept.
Result<void> record_image(DbTx& tx, const models::Shot& shot, const std::string& image_id,
                          const std::string& storage_key, const std::string& prompt, const std::string& params) {
  TRY(tx.exec("取消旧选用失败", kClearShotImageSelection, shot.id));
  TRY(tx.exec("写入生成图失败", kInsertShotImage, image_id, shot.id, storage_key, prompt, params));
  TRY(tx.exec("更新分镜选用失败", kPointShotAtNewImage, image_id, "generated", shot.id));
  return {};
}

Result<models::ShotImage> read_back(SQLite::Database& db, const std::string& image_id) {
  auto found = TRY(with_db(db, "读取生成图失败", [&](SQLite::Database& conn) {
    return query_row(conn, kImageById, models::read_shot_image, image_id);
  }));
  if (!found) return fail(db_failure("读取生成图失败", "图片记录不存在"));
  return std::move(*found);
}

void join_into(std::string& out, std::string_view part) {
  if (!out.empty()) out += ", ";
  out += part;
}

}  // namespace

std::string build_shot_prompt(const std::optional<std::string>& prompt, std::string_view content,
                              std::span<const std::string> appearances, const std::optional<std::string>& style) {
  std::string out;
  if (style && !models::is_blank(*style)) join_into(out, models::trim_white_space(*style));
  if (prompt && !models::is_blank(*prompt))
    join_into(out, models::trim_white_space(*prompt));
  else if (!models::is_blank(content))
    join_into(out, models::trim_white_space(content));
  for (const std::string& appearance : appearances)
    if (!models::is_blank(appearance)) join_into(out, models::trim_white_space(appearance));
  join_into(out, kShotPromptTail);
  return out;
}

std::string build_comic_page_prompt(std::string_view text, const std::optional<std::string>& style) {
  std::string out;
  if (style && !models::is_blank(*style)) join_into(out, models::trim_white_space(*style));
  if (!models::is_blank(text)) join_into(out, models::trim_white_space(text));
  if (!out.empty()) out += '\n';
  out += kComicPageRequest;
  return out;
}

Result<models::ShotImage> generate_shot_image(const std::filesystem::path& storage_dir, DbPool& pool,
                                              const models::Shot& shot, const GenerateOptions& options,
                                              const std::optional<std::string>& token,
                                              const ImageGenerationSettings& settings) {
  Reads reads(pool);
  const auto style = TRY(style_text(reads, shot, options));
  std::string aspect_ratio = TRY(aspect_ratio_of(reads, shot, options));
  const bool video = TRY(is_video_project(reads, shot));

  ImageRequest request;
  if (video) {
    const auto appearances = TRY(appearances_of(reads, shot));
    request.prompt = build_shot_prompt(shot.prompt, shot.content, appearances, style);
    request.prompt += kNoTextClause;
  } else {
    request.prompt = build_comic_page_prompt(shot.content, style);
  }
  request.aspect_ratio = std::move(aspect_ratio);
  request.reference_images = reference_images_of(reads, storage_dir, shot);
  request.seed = options.seed;
  request.ref_strength = options.ref_strength;
  request.kind = ImageKind::shot();

  // No connection is held while the picture is drawn.
  GeneratedImage image = TRY(generate_image(token, request, settings));

  const auto* data = reinterpret_cast<const std::uint8_t*>(image.bytes.data());
  const std::string params = params_text(request, options, image.params);
  const std::string image_id = Uuid::random_v4().str();

  // The file and its rows come and go together: not recorded (rolled back, or cut off before the
  // commit), no file is left that no row names. Pictures of a batch that come back together share
  // their commits.
  TRY(store_file_with_rows(pool, storage_dir, std::span(data, image.bytes.size()), image.extension,
                           {"开启事务失败", "提交生图失败"}, [&](DbTx& tx, const std::string& storage_key) {
                             return record_image(tx, shot, image_id, storage_key, request.prompt, params);
                           }));
  return with_db(pool, "读取生成图失败", [&](SQLite::Database& db) { return read_back(db, image_id); });
}

Result<models::ShotImage> generate_shot_image(const std::filesystem::path& storage_dir, DbPool& pool,
                                              const models::Shot& shot, const GenerateOptions& options,
                                              const std::optional<std::string>& token) {
  return generate_shot_image(storage_dir, pool, shot, options, token, default_image_generation_settings());
}

Result<models::ShotImageView> run_shot_generation(DbPool& pool, const std::filesystem::path& storage_dir,
                                                  std::string_view shot_id, const models::GenerateIn& body,
                                                  const std::optional<std::string>& token,
                                                  const ImageGenerationSettings& settings) {
  const models::Shot shot = TRY(load_shot(pool, shot_id));
  std::string style_prompt = TRY(load_project_style_prompt(pool, shot.project_id));
  const GenerateOptions options{
      .seed = body.seed,
      .ref_strength = body.ref_strength,
      .aspect_ratio = body.aspect_ratio,
      .style_prompt = std::move(style_prompt),
  };
  const models::ShotImage image = TRY(generate_shot_image(storage_dir, pool, shot, options, token, settings));
  return models::shot_image_view_of(image);
}

}  // namespace drawlark
