// Generating a new image for one shot: the prompt from the shot, its project and its characters,
// the characters' reference pictures, one picture from image generation, the stored file, and the
// new shot_images row selected in one transaction. Used by generate_shot and regenerate_shot (one
// call) and by the batch image job (one call per shot).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/app_error.h"
#include "models/shot.h"
#include "providers/image_generation.h"

namespace drawlark {

class DbPool;

struct GenerateOptions {
  std::optional<std::int64_t> seed;         // recorded in params, never sent
  std::optional<double> ref_strength;       // likewise
  std::optional<std::string> aspect_ratio;  // absent or empty: the project's ratio, else "1:1"
  std::optional<std::string> style_prompt;  // absent: the project's style is read here
};

// The clause a video project's prompt ends with (it begins with one ASCII space).
inline constexpr std::string_view kNoTextClause = " 画面为纯视觉内容，不包含任何文字、字幕、对话框、标题或水印。";
inline constexpr std::string_view kShotPromptTail = "comic panel, clean composition, high detail, cinematic lighting";
inline constexpr std::string_view kComicPageRequest = "将以上信息生成一个不规则的多格漫画";

// Style, then the prompt (or else the content), then the appearance texts, then the fixed tail,
// each trimmed, blank ones left out, joined with ", ".
std::string build_shot_prompt(const std::optional<std::string>& prompt, std::string_view content,
                              std::span<const std::string> appearances, const std::optional<std::string>& style);
// Style and text, trimmed and joined with ", ", a line feed when anything came before, then the
// request for an irregular multi-panel comic page.
std::string build_comic_page_prompt(std::string_view text, const std::optional<std::string>& style);

// One new image for the shot (the row as the caller read it), stored, recorded and selected.
// Failures of image generation come back unchanged; every other failure has code error. When the
// transaction that records the image fails and rolls back, the stored file is removed again; a
// failure to read the row back after the commit keeps it, since the image is then recorded.
Result<models::ShotImage> generate_shot_image(const std::filesystem::path& storage_dir, DbPool& pool,
                                              const models::Shot& shot, const GenerateOptions& options,
                                              const std::optional<std::string>& token,
                                              const ImageGenerationSettings& settings);
// With default_image_generation_settings().
Result<models::ShotImage> generate_shot_image(const std::filesystem::path& storage_dir, DbPool& pool,
                                              const models::Shot& shot, const GenerateOptions& options,
                                              const std::optional<std::string>& token);

// The body of generate_shot and regenerate_shot: the shot, the project's usable style (required
// even when the shot has its own), then one generation with the body's values unchanged.
Result<models::ShotImageView> run_shot_generation(DbPool& pool, const std::filesystem::path& storage_dir,
                                                  std::string_view shot_id, const models::GenerateIn& body,
                                                  const std::optional<std::string>& token,
                                                  const ImageGenerationSettings& settings);

}  // namespace drawlark
