// Reference sheets (设定图) of characters: the prompt that asks for one, and the background run
// that draws it, stores it as the character's only main sheet and sets the character's status.
//
// A run is tied to one generation id (characters.product_generation_id): every read and write of
// the run requires the row to be generating under that id, so a run whose character was deleted,
// reset or started anew changes nothing and leaves no file.
//
// At most ten runs work at the same moment, in the core's line of character sheets. A run that
// finds every permit taken waits in the line without a thread or a connection; a worker takes it up
// when a running one ends.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.h"
#include "providers/image_generation.h"

namespace drawlark {

class DbPool;
class PermitLine;
class TaskPool;

// ---- prompts ------------------------------------------------------------------------------------

inline constexpr std::string_view kProductReferenceText =
    "第一张参考图确定唯一目标产品，其余参考图只补充同款视角。补充说明用于定位目标或补足细节，外观以参考图为准。\n";
inline constexpr std::string_view kProductDescriptionText =
    "根据产品名称、尺寸和补充说明设计唯一目标产品。未描述的部分采用简洁、合理的结构，不虚构品牌、标识或文字。\n";
inline constexpr std::string_view kProductStyleText =
    "画风只用于表现手法，保持产品造型与三视图排版要求。尺寸用于保持比例，画面不添加尺寸文字。\n";
inline constexpr std::string_view kProductSheetText =
    "生成一张专业级产品三视图设定参考图。画面采用纯白背景和横向设计稿排版，左侧按正面、侧面、背面依次完整呈现同一件产品"
    "，视角端正、比例统一、底部对齐；右侧展示可辨认的材质纹理、标识、按键、接口或其他关键结构的局部特写，以及主要配色色"
    "卡。\n"
    "严格保持产品的轮廓、长宽比例、部件形状与位置、材质、配色和可辨认的原有标识。采用清晰的柔和中性照明，构图干净、排版"
    "专业。看不到的视角按已知结构保守延续。看不清的文字或结构保留简洁，不自行补造。\n"
    "负面要求：不要保留原照片的背景、人物、手、桌面、无关支架、道具、贴纸、水印或其他商品；不要混入不同型号、不同配色或"
    "多余产品；不要更改外形、篡改标识、添加虚构文字、增加不存在的部件或接口，不要使用夸张透视、扭曲产品轮廓的滤镜、遮挡"
    "、裁切、模糊、变形或错位排版。";
inline constexpr std::string_view kPersonSheetText =
    "将以上的信息作为唯一设定依据，生成一张专业级角色三视图设定参考图。画面采用规范的设计稿排版，整体分为左右两大区域："
    "左侧为角色全身三视图，按正面、侧面、背面依次完整呈现；右侧为角色细节信息展示，包括多角度面部特写、服装面料与纹理细"
    "节、配饰特写，以及标准化配色色卡。\n"
    "需严格保持角色的五官特征、发型结构、服装款式、配饰与整体气质完全一致，不得擅自改动或再设计。要求细节清晰，高精度建"
    "模参考风格，纯白背景，画面干净无杂物，构图平衡，信息排版专业规范，适合作为角色设定集与美术参考图。\n"
    "负面要求：不要更改角色设定，不要添加无关道具或背景，不要夸张动作，不要艺术化滤镜，不要低清、模糊、变形、透视错误、"
    "肢体错位、重复五官或多余人物。";
inline constexpr std::string_view kClothingReferenceText =
    "\n"
    "以外貌描述决定人物的五官、发型、体型与气质。让同一个完整人物实际穿着第一张参考图里的服饰，后续参考图仅补充同款服饰"
    "的视角和细节。服饰的版型、颜色、材质、纹样和可辨认细节以参考图为准，即使文字中的穿着有出入也保留参考服饰。只从图片"
    "提取服饰，忽略模特的长相、体型、姿势、背景和无关物品。正面、侧面、背面均呈现完整人物和同一套穿搭，局部特写仍须与人"
    "物身上的服饰一致。负面要求：避免只展示服饰平铺图、衣架、无头人台或服饰脱离人物的三视图。\n";

// The longest prompt that is sent, in code points.
inline constexpr std::size_t kSheetPromptMaxChars = 8000;

// Pure builders; every input is trimmed of Unicode white space at both ends.
std::string build_product_sheet_prompt(std::string_view name, std::string_view size, std::string_view supplement,
                                       std::string_view style_prompt, bool has_reference_images);
std::string build_clothing_sheet_prompt(std::string_view appearance, std::string_view style_prompt);
// An absent style prompt counts as a blank one.
std::string build_person_sheet_prompt(std::string_view appearance, std::optional<std::string_view> style_prompt);

// More than kSheetPromptMaxChars code points: the product's or the person's message (invalid_style).
Result<void> check_sheet_prompt_length(std::string_view prompt, bool product);

// ---- the limit of runs at one moment --------------------------------------------------------------

// Sheet runs working at the same moment: the permits of the core's line of character sheets.
inline constexpr std::size_t kCharacterSheetPermits = 10;

// ---- one run --------------------------------------------------------------------------------------

// What a run owns: it may outlive the command that started it and the session.
struct SheetRunInput {
  std::shared_ptr<DbPool> pool;
  std::filesystem::path storage_dir;
  std::string character_id;
  std::string success_status;                // "pending", or "active" for an active character regenerated
  std::optional<std::string> token;          // as the command received it
  std::optional<std::string> generation_id;  // the id written with status generating
  ImageGenerationSettings image_settings = default_image_generation_settings();
};

// One attempt: reads the row under its generation id, builds the prompt, asks for one 16:9
// picture with the stored source pictures as references, stores it and, in one transaction, sets
// the success status and makes the picture the only main sheet. A picture whose rows did not
// commit is removed.
Result<void> generate_character_sheet(const SheetRunInput& input);

// The whole run on the calling thread (its permit already held): the attempt, then on a failure
// the failure update under the generation id (a failure of that update is logged).
void run_character_sheet_task(const SheetRunInput& input);

// Queues the run in `line` (the core's line of character sheets), served on `tasks`; answers at
// once.
void start_character_sheet(TaskPool& tasks, PermitLine& line, SheetRunInput input);

}  // namespace drawlark
