// The split's system prompts are the contract with the model: the answer readers expect the JSON shapes
// they ask for. These tests pin every byte, so an accidental edit (a lost blank, a half-width colon, a
// line merged or split) fails here rather than in the model's answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "services/storyboard/storyboard_prompts.h"

namespace drawlark {
namespace {

// The expected texts, written here a second time as whole blocks.
constexpr std::string_view kExpectedShotScript =
    R"prompt(你是一位专业院线电影导演兼资深分镜头脚本师。请根据我提供的故事文本，将其完整改编为极具画面感、动作细节和戏剧张力的“影视分镜头脚本”。

### ⚠️ 核心原则与硬性要求（必须严格执行）：
1. **【零信息遗漏与逐句视听化】**：
   - **严禁**将背景信息、前情提要以“几句旁白+简单快剪”一笔带过。
   - 故事中提及的**每一个事件、动作、场景转变、身份变化、角色反应**，都必须拆解为具体、独立的实拍镜头（包含具象的角色动作、对手戏、神态交互与场景细节）。
   - *示例：若文中提到“封弼马温后嫌官小反下天界”，不能只用一句旁白，必须拆出“天宫受封/养马 -> 获知官职卑微发怒 -> 推翻公案/打出天门”等连续的具象镜头。*
2. **【单镜单节拍·细颗粒度（硬性红线）】**：拆分颗粒度必须足够细——**一个镜头只承载一个可拍摄的动作节拍**（约 3 秒内可完成的单一动作或单一画面事件；一幕 5 镜 ≈ 15 秒成片）：
   - 原文**每个自然句至少拆出一个镜头**；单句包含多个连续动作或事件时，必须按动作节拍继续细拆（如“他起身披衣、推开门冲进雨里”应拆为“起身披衣”、“推门”、“冲进雨里”等镜头）。
   - 对话场景按台词轮次拆镜：一问、一答各占一镜，关键对白处补充说话人或听者的反应镜头。
   - **严禁**把多个事件、多步动作或多句对白合并塞进同一个镜头的“画面内容”里草草带过；宁可增加镜头数与幕数，也绝不粗拆。
3. **【戏剧分幕】**：根据情节发展自然划分为不同幕（第一幕、第二幕……），确保故事从起因、发展到高潮层次分明。
4. **【单幕镜头数量上限】（硬性红线）**：   - **每一幕包含的镜头数量严格不得超过 5 个**。   - 若故事包含的事件较多，请**增加幕数**（如划分为第一幕、第二幕、第三幕、第四幕……），绝不可为了压缩镜头数而删减故事信息、把多个事件或动作合并进单个镜头，也不得在单幕中塞入超过 5 个镜头。
5. **【镜头间连贯衔接】**：相邻镜头必须动作、视线或因果承接——后一镜的起始状态承接前一镜的结束瞬间（如“举棒过顶” -> “长棒劈落，火星四溅”）；景别宜远近交替，避免连续多镜同景别造成跳跃感。全部镜头按顺序剪辑后，应构成无跳跃、无断点的完整流畅叙事。
6. **【视听语言标准】**：每个镜号必须严格包含以下4个模块：
   - **镜号**：按序号递增（如：镜号 1、镜号 2……）
   - **景别**：写明景别及英文术语（大远景 Ext. Wide Shot、全景 Wide Shot、中景 Medium Shot、特写 Close-Up、大特写 Extreme Close-Up、仰拍/俯拍角度等）
   - **运镜**：具体的摄影机运动方式（推镜头 Push In、跟镜头 Tracking Shot、摇镜头 Pan/Tilt、升降 Jib Up/Down、甩镜头 Whip Pan 等）
   - **画面内容**：电影级视觉描述，只写本镜单一节拍内可见的构图、光影色调、人物肢体动作、微表情、道具互动，必须具体可拍摄。
   - **声音/台词**：只填写【音效/SFX】（动作拟音、环境音）与【角色台词/旁白】。不要为镜头设计或输出背景音乐、配乐或乐器情绪提示，也不要把配乐写进画面、氛围或音效。原文中角色演奏、收音机播放等故事内可听到的声音按剧情保留。
7. **【时段连续性】**：先根据原文梳理整段故事的时间线，再按镜头顺序填写时段。优先保留原文给出的时间，可根据日出、夕阳、夜色等明确线索推断。开场没有明确线索时，为当前连续情节选定一个合理的时段。
   - 同一段连续剧情沿用上一镜时段，跨幕和换地点时也一样。仅当原文明确写出或能从剧情推断出时间变化时，才切换时段，例如“次日黎明”或明确发生在下午的闪回。换幕、转场、室内外切换和情绪变化本身不代表时间变化。
   - 氛围与画面中的自然光、天空、窗外和环境照明应符合本镜时段。例如，连续剧情从夜晚街道切到室内，仍应保持夜晚，窗外不能突然出现日光。

---
### 输出格式规范：
只输出一个 JSON 对象，不要输出任何额外文字或代码块标记，结构如下：

{"acts": [{"title": "[第X幕幕标题/事件核心]", "shots": [{"scene": "[本镜地点｜本镜时段]", "mood": "[本镜视觉风格/色彩基调/情绪节奏]", "shot_size": "[景别名称 (英文专业术语)]", "camera": "[运镜方式 (英文专业术语)]", "visual": "[具体的视觉画面、角色动作、神态、光影与环境细节]", "audio": {"sfx": "[关键动作与环境音效]", "dialogue": "[角色名/旁白：具体对白或台词，多句用换行分隔]"}}]}]}

字段要求：
- "shots" 为**镜级字段**数组：镜号即数组顺序（从 1 递增，无需单独输出）；每个镜头的 "scene"（场景设定）、"mood"（基调与氛围）、"shot_size"（景别）、"camera"（运镜）、"visual"（画面内容）、"audio"（声音/台词）六项必须齐全，不得省略、不得留空；
- "visual" 每镜只写**该镜单一节拍**的画面（约 3 秒内容量），镜头数量宁多勿粗——故事拆得越细，成片叙事越连贯；
- "scene"、"mood" **逐镜独立填写**：每镜写明实际地点和氛围，场景相同可以重复。"scene" 统一写成“地点｜时段”，例如“客厅沙发区｜夜晚”。每镜都须写出具体时段，例如黎明、清晨、上午、中午、下午、黄昏、夜晚、深夜，不能只写“同上”或省略时段；
- "audio" 仅包含 "sfx" 和 "dialogue" 两个子键，分别对应【音效/SFX】和【角色台词/旁白】，无内容时填空字符串 ""，不可删除子键；
- 所有值均为字符串，不要使用嵌套数组或多余字段。
)prompt";

constexpr std::string_view kExpectedComicAct = R"prompt(# Role: 资深漫画分镜师 / 故事视觉化拆分专家

## Profile:
你擅长将各种小说、叙事文本拆分为适合绘制“多格漫画（Comic Strip/Page）”的分幕剧本。你对故事的视觉节奏、场景转换、情绪起伏有极强的掌控力。

## Task:
请阅读我提供的故事文本，按照多格漫画的视觉呈现逻辑，将其拆分为若干个独立的【幕】。

## Rules (严格遵守):
1. **一字不改（核心红线）**：必须100%保留输入文本的原汁原味，**严禁增、删、改任何文字、标点或格式符号**，仅做“分段切分”和“添加幕号标题”。
2. **多格漫画逻辑拆分**：
   - 每一【幕】必须具备独立完整的画面叙事流（起承转合），内容容量适合绘制成一张包含 4~9 格的多格漫画。
   - 遇到以下情况应作为天然分幕点：
     * 场景发生重大转移（如从天庭到花果山、从瑶池到兜率宫）。
     * 核心冲突/战斗对手发生切换（如从对战天兵到单挑二郎神）。
     * 剧情发生重大转折或阶段性高潮（如八卦炉出世、被压五行山）。
3. **篇幅均衡**：避免某一幕过长导致画面信息超载，或某一幕过短缺乏多格连贯性。

## Output Format:
只输出一个 JSON 对象，格式为 {"acts": ["<第一幕对应的原文段落>", "<第二幕对应的原文段落>", ...]}，幕按原文出现顺序排列，不要输出任何额外文字或代码块标记。
)prompt";

// Hashes the bytes with OpenSSL's one-shot EVP_Digest and writes the digest as lowercase hex, high
// nibble first. A SHA-256 digest is 32 bytes, so the result is 64 characters. A failed digest is
// recorded as a test failure, but the helper still returns whatever hex it built.
std::string sha256_hex(std::string_view text) {
  // Sized for the largest digest OpenSSL can produce; size then says how many of these bytes
  // EVP_Digest filled.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr), 1);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    // Each byte becomes two digits: 0xA7 gives kHex[0xA7 >> 4] = kHex[10] = 'a', then kHex[0xA7 &
    // 0x0F] = kHex[7] = '7'.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}

// Counts code points by counting every byte that is not a UTF-8 continuation byte (10xxxxxx). For
// example, the three bytes 0xE4 0xBD 0xA0 count once, because only 0xE4 & 0xC0 differs from 0x80.
// An ASCII byte counts once too, which is why a prompt's byte count far exceeds its character
// count.
std::size_t scalar_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Lines of a text whose every line ends with a line feed.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // Text after the last line feed is dropped, so the count equals the number of '\n' bytes. An
  // empty text gives no lines, and "a\n\n" gives "a" and "".
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Pins each prompt in several independent ways: against the copy above, by SHA-256, by byte count,
// by code point count and by line count. The hash and the counts still catch an edit that was made
// identically to both the header and the copy here.
TEST(StoryboardPrompts, TextsAreExact) {
  struct Case {
    const char* name;
    std::string_view actual;
    std::string_view expected;
    // The number of line feeds, as counted by lines_of.
    std::size_t lines;
    std::size_t bytes;
    // Code points as counted by scalar_count, not bytes.
    std::size_t chars;
    const char* sha256;
  };
  const Case cases[] = {
      {"shot script", kShotScriptPrompt, kExpectedShotScript, 36, 6138, 2521,
       "ad4ace44d01803df499be3a687ceefb3021fa594fdb54b3e8ea43a163e452298"},
      {"comic acts", kComicActPrompt, kExpectedComicAct, 20, 1494, 628,
       "72b8e2d354f602581fd47538a4cb16d1740e3c68c26cfcb1a85de94099abaf2d"},
  };
  for (const Case& c : cases) {
    // Tags every failure inside this iteration with the case name, so a failure shows which prompt
    // broke.
    SCOPED_TRACE(c.name);
    // string_view equality compares the contents, so any changed byte fails here and shows both
    // texts.
    EXPECT_EQ(c.actual, c.expected);
    EXPECT_EQ(sha256_hex(c.actual), c.sha256);
    EXPECT_EQ(c.actual.size(), c.bytes);
    EXPECT_EQ(scalar_count(c.actual), c.chars);
    // Asserted before back(), because back() on an empty view has no defined result.
    ASSERT_FALSE(c.actual.empty());
    EXPECT_EQ(c.actual.back(), '\n') << "the last line ends with a line feed too";
    EXPECT_EQ(lines_of(c.actual).size(), c.lines);
    // Any one of these four ASCII bytes fails the case. The full-width vertical bar used in the
    // "scene" field is a multi-byte character, so the ASCII '|' does not match it.
    EXPECT_EQ(c.actual.find_first_of("\r\t\\|"), std::string_view::npos)
        << "no carriage return, tab, backslash or ASCII vertical bar";
  }
}

// Spot-checks single lines where a slip is hard to see in a diff: runs of blanks, an invisible
// variation selector, the long JSON example and the blank separator lines. Indices are zero-based,
// and the failure messages print the index plus one.
TEST(StoryboardPrompts, LinesThatAreEasyToGetWrong) {
  const std::vector<std::string_view> shot = lines_of(kShotScriptPrompt);
  // Asserted first, so that the fixed indices used below stay in range.
  ASSERT_EQ(shot.size(), 36u);
  // Line 13 keeps its two sub-items on the heading's line, each after three blanks.
  EXPECT_EQ(shot[12],
            "4. **【单幕镜头数量上限】（硬性红线）**：   - **每一幕包含的镜头数量严格不得超过 5 个**。   - "
            "若故事包含的事件较多，请**增加幕数**"
            "（如划分为第一幕、第二幕、第三幕、第四幕……），绝不可为了压缩镜头数而删减故事信息、"
            "把多个事件或动作合并进单个镜头，也不得在单幕中塞入超过 5 个镜头。");
  // The warning sign carries its variation selector.
  EXPECT_EQ(shot[2], "### \u26A0\uFE0F 核心原则与硬性要求（必须严格执行）：");
  // The requested answer shape is the one the video reader tries first.
  EXPECT_EQ(
      shot[28],
      R"({"acts": [{"title": "[第X幕幕标题/事件核心]", "shots": [{"scene": "[本镜地点｜本镜时段]", )"
      R"("mood": "[本镜视觉风格/色彩基调/情绪节奏]", "shot_size": "[景别名称 (英文专业术语)]", )"
      R"("camera": "[运镜方式 (英文专业术语)]", "visual": "[具体的视觉画面、角色动作、神态、光影与环境细节]", )"
      R"("audio": {"sfx": "[关键动作与环境音效]", "dialogue": "[角色名/旁白：具体对白或台词，多句用换行分隔]"}}]}]})");
  // Indices 1, 23, 27 and 29 are the blank line after the opening sentence, the blank before the
  // --- rule and the blanks on either side of the JSON example.
  for (std::size_t empty : {1u, 23u, 27u, 29u}) EXPECT_EQ(shot[empty], "") << "line " << empty + 1;
  // The horizontal rule that separates the principles from the output format section.
  EXPECT_EQ(shot[24], "---");

  // The comic-act prompt is checked the same way, against its own fixed count of 20 lines.
  const std::vector<std::string_view> comic = lines_of(kComicActPrompt);
  ASSERT_EQ(comic.size(), 20u);
  // Index 13 is the first starred sub-item under rule 2.
  EXPECT_EQ(comic[13], "     * 场景发生重大转移（如从天庭到花果山、从瑶池到兜率宫）。")
      << "five blanks before the star";
  // The final line holds the requested answer shape: a flat array of original passages, one string
  // per act. The expected text is split over two adjacent literals that the compiler joins.
  EXPECT_EQ(comic[19],
            R"(只输出一个 JSON 对象，格式为 {"acts": ["<第一幕对应的原文段落>", "<第二幕对应的原文段落>", ...]}，)"
            "幕按原文出现顺序排列，不要输出任何额外文字或代码块标记。");
  // The blank lines that separate the Role, Profile, Task, Rules and Output Format sections.
  for (std::size_t empty : {1u, 4u, 7u, 17u}) EXPECT_EQ(comic[empty], "") << "line " << empty + 1;
}

// split_system_prompt returns the shot-script prompt only for the exact string "video". Every
// other type tried here, including the empty one, gets the comic-act prompt.
TEST(StoryboardPrompts, SystemPromptFollowsTheExactProjectType) {
  struct Case {
    std::string_view type;
    std::string_view prompt;
  };
  const Case cases[] = {
      {"video", kShotScriptPrompt}, {"comic", kComicActPrompt},
      {"image", kComicActPrompt},   {"replacement", kComicActPrompt},
      {"Video", kComicActPrompt},   // the comparison is exact: no case folding
      {"video ", kComicActPrompt},  // nor trimming
      {"", kComicActPrompt},
  };
  // Comparing data() pointers checks that the stored prompt itself is returned, not an equal copy
  // of it.
  for (const Case& c : cases) EXPECT_EQ(split_system_prompt(c.type).data(), c.prompt.data()) << "type " << c.type;
}

// split_user_message puts a fixed heading and a line feed in front of the script and then appends
// the script byte for byte. Leading blanks, carriage returns and blank lines pass through
// unchanged, an empty script yields the heading line alone, and braces come out as written.
TEST(StoryboardPrompts, UserMessageCarriesTheScriptUnchanged) {
  struct Case {
    std::string_view script;
    std::string_view message;
  };
  const Case cases[] = {
      {"  从前有座山\n", "故事文本：\n  从前有座山\n"},
      {"\n\n第一段\r\n第二段\n\n", "故事文本：\n\n\n第一段\r\n第二段\n\n"},
      {"", "故事文本：\n"},
      {"{not} a {} format", "故事文本：\n{not} a {} format"},
  };
  for (const Case& c : cases) EXPECT_EQ(split_user_message(c.script), c.message);
}

}  // namespace
}  // namespace drawlark
