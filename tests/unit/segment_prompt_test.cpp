// The text prompt of one video segment: product reference block, style and act lines, one paragraph
// per shot with its notes and dialogue, character reference list, closing sentence and the length
// cut; and the bound shots of a product.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "services/storyboard/storyboard.h"
#include "services/storyboard/storyboard_db.h"

namespace drawlark {
namespace {

using models::ShotCharacterRef;

// Closing sentence used when no product is bound in the chunk; with its leading line feed it
// counts as 49 characters, the figure the length-cut test relies on.
const std::string kClosing =
    "\n以上画面按顺序连贯呈现，镜头间过渡自然，节奏流畅，画面为纯视觉内容，不包含任何文字、字幕或水印。";
// Replaces kClosing whenever any shot of the chunk binds a product, as the product cases expect.
const std::string kProductClosing =
    "\n以上画面按顺序连贯呈现，镜头间过渡自然，节奏流畅。保留产品原有标识，不添加额外文字、字幕或水印。";
// First line of the product reference block, which opens the prompt ahead of the style and act
// lines and appears only when a product is bound.
const std::string kProductHead = "人物与产品参考图（编号对应提交图片的顺序）：\n";
// Last line of the product block; it ends in a line feed, so the style, act or first shot line
// follows it directly.
const std::string kProductTail =
    "产品以参考图为造型依据，保持各镜头中的轮廓、配色和原有标识一致；人物与产品同框时按尺寸参考保持自然比例。\n";
// Heading of the character list; its leading line feed puts it after the last shot line, and it is
// used only when persons are bound and no product is.
const std::string kCharacterHead = "\n角色参考图（按图片顺序保持角色形象一致）：\n";

using Text = std::optional<std::string>;

// A shot of a chunk: content and the optional direction fields.
struct Shot {
  std::string content;
  // The cases fill these fields by position (content, shot size, camera, scene, mood, audio,
  // characters), so reordering them silently changes what every case tests.
  Text shot_size = std::nullopt;
  Text camera = std::nullopt;
  Text scene = std::nullopt;
  Text mood = std::nullopt;
  Text audio = std::nullopt;
  std::vector<ShotCharacterRef> characters = {};
};

// A non-product reference with an optional picture key; voice and product size stay empty.
ShotCharacterRef person(std::string id, std::string name, Text key = std::nullopt) {
  return ShotCharacterRef{std::move(id), std::move(name), std::move(key), std::nullopt, false, std::nullopt};
}

// A product reference; its key binds shots by picture, and its size, when present, is printed
// after the product's bound shots.
ShotCharacterRef product(std::string id, std::string name, Text key, Text size) {
  return ShotCharacterRef{std::move(id), std::move(name), std::move(key), std::nullopt, true, std::move(size)};
}

// Turns the test shots into storyboard shots with ids s0, s1, … and idx equal to the list
// position; scene and mood go to the act fields.
std::vector<StoryboardShot> make_shots(const std::vector<Shot>& list) {
  std::vector<StoryboardShot> shots;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Shot& s = list[i];
    StoryboardShot shot;
    shot.shot_id = "s" + std::to_string(i);
    shot.idx = static_cast<std::int32_t>(i);
    shot.content = s.content;
    shot.shot_size = s.shot_size;
    shot.camera = s.camera;
    shot.act_scene = s.scene;
    shot.act_mood = s.mood;
    shot.audio = s.audio;
    shot.characters = s.characters;
    shots.push_back(std::move(shot));
  }
  return shots;
}

// The chunk holds pointers into the local shots vector, which lives until build_segment_prompt
// returns, and passes them in list order.
std::string prompt_of(const std::vector<Shot>& list, const Text& style = std::nullopt,
                      const std::optional<SegmentHeader>& header = std::nullopt) {
  const auto shots = make_shots(list);
  std::vector<const StoryboardShot*> chunk;
  // Pointers are taken only after make_shots has filled the vector, so no later growth can move
  // the shots under them.
  for (const auto& shot : shots) chunk.push_back(&shot);
  return build_segment_prompt(chunk, style, header);
}

// Concatenates n copies of a piece; the cut tests use it to reach exact character counts with
// one-, three- and four-byte UTF-8 characters.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Each case pins the whole prompt text, so any change in wording, order or line feeds must be made
// here too.
TEST(SegmentPrompt, ExactTexts) {
  struct Case {
    const char* why;
    std::vector<Shot> shots;
    Text style;
    std::optional<SegmentHeader> header;
    // Each shot line is followed by a single line feed, and a shot's dialogue line sits right
    // after its own shot line.
    std::string expected;
  };
  // Order of the pieces: product block, style line, act line, shot lines, character list, closing.
  // Style and act title are trimmed, ideographic space included, while shot content and reference
  // names keep their blanks. Persons are numbered by first appearance over the chunk and listed
  // once per id; 王 has no picture key and is still listed. A product with the same key under
  // another id (瓶（新）) joins 瓶's entry and adds shot 三 to it, while the keyless 盒 gets its own
  // number.
  const std::vector<Case> cases = {
      {"content only: the shot line and the closing, nothing before",
       {{"少年推开门"}},
       std::nullopt,
       std::nullopt,
       "镜头一：少年推开门" + kClosing},
      {"style and act title are trimmed; content is kept as stored",
       {{" 门开了 "}},
       "\u3000水墨 淡彩 ",
       SegmentHeader{2, " 相遇 "},
       "整体画风：水墨 淡彩\n【第2幕】相遇\n镜头一： 门开了 " + kClosing},
      {"a blank style writes no line; a blank title leaves the act line bare",
       {{"走"}},
       "  \t",
       SegmentHeader{3, "   "},
       "【第3幕】\n镜头一：走" + kClosing},
      {"an absent title leaves the act line bare",
       {{"走"}},
       std::nullopt,
       SegmentHeader{12, std::nullopt},
       "【第12幕】\n镜头一：走" + kClosing},
      {"a continuation title is trimmed as a whole",
       {{"走"}},
       "",
       SegmentHeader{1, " 开端 （续）"},
       "【第1幕】开端 （续）\n镜头一：走" + kClosing},
      {"camera and mood only: camera first, joined by ；",
       {{"奔跑", std::nullopt, "跟拍", std::nullopt, "紧张"}},
       std::nullopt,
       std::nullopt,
       "镜头一（运镜：跟拍；氛围：紧张）：奔跑" + kClosing},
      {"all four notes in fixed order, each trimmed",
       {{"对视", " 近景 ", "推\u3000", " 街道", "温暖 "}},
       std::nullopt,
       std::nullopt,
       "镜头一（景别：近景；运镜：推；场景：街道；氛围：温暖）：对视" + kClosing},
      {"blank and empty notes are skipped",
       {{"对视", "", "  ", "\u3000", ""}},
       std::nullopt,
       std::nullopt,
       "镜头一：对视" + kClosing},
      {"audio is trimmed; blank or empty audio writes nothing",
       {{"甲", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "  【台词】林：你好 \n"},
        {"乙", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "   "},
        {"丙", std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""}},
       std::nullopt,
       std::nullopt,
       "镜头一：甲\n台词/声音：【台词】林：你好\n镜头二：乙\n镜头三：丙" + kClosing},
      {"five shots: 一 to 五, one line feed between shots, dialogue inside its shot",
       {{"a"}, {"b", "远景"}, {"c", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "风声"}, {"d"}, {"e"}},
       std::nullopt,
       std::nullopt,
       "镜头一：a\n镜头二（景别：远景）：b\n镜头三：c\n台词/声音：风声\n镜头四：d\n镜头五：e" + kClosing},
      {"persons only: character list after the last shot, an empty line before the closing",
       {{"a",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {person("c2", " 周 ", "k2"), person("c1", "林", "k1")}},
        {"b",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {person("c1", "林", "k1"), person("c3", "王")}}},
       std::nullopt,
       SegmentHeader{1, "开端"},
       "【第1幕】开端\n镜头一：a\n镜头二：b" + kCharacterHead + "参考图1： 周 \n参考图2：林\n参考图3：王\n" + kClosing},
      {"person and product: product block first, then style and act, no character list",
       {{"林进门", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {person("c1", "林", "k1")}},
        {"桌上",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {product("p1", " 杯子", "kp", " 高 10cm ")}},
        {"林举杯",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         "林：干杯",
         {person("c1", "林", "k1"), product("p1", " 杯子", "kp", " 高 10cm ")}}},
       " 水墨 ",
       SegmentHeader{1, "开端"},
       kProductHead + "参考图1：人物「林」\n参考图2：产品「 杯子」，仅出现在绑定镜头（二、三），尺寸参考： 高 10cm \n" +
           kProductTail +
           "整体画风：水墨\n【第1幕】开端\n镜头一：林进门\n镜头二：桌上\n镜头三：林举杯\n台词/声音：林：干杯" +
           kProductClosing},
      {"a product without size ends its line at the bracket; a product bound by its picture only",
       {{"a",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {product("p1", "瓶", "kb", std::nullopt)}},
        {"b"},
        {"c",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {product("p9", "瓶（新）", "kb", std::nullopt), product("p2", "盒", std::nullopt, "小")}}},
       std::nullopt,
       std::nullopt,
       kProductHead +
           "参考图1：产品「瓶」，仅出现在绑定镜头（一、三）\n参考图2：产品「盒」，仅出现在绑定镜头（三），尺寸参考：小"
           "\n" +
           kProductTail + "镜头一：a\n镜头二：b\n镜头三：c" + kProductClosing},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE attaches the case's reason to any failure in this iteration, so a mismatch
    // names its case.
    SCOPED_TRACE(c.why);
    EXPECT_EQ(prompt_of(c.shots, c.style, c.header), c.expected);
  }
}

// The limit counts characters, not bytes: 7847 three-byte characters give exactly 7900 and pass
// whole. Longer text keeps its first 7900 characters and gains …; for 7848 characters that is
// everything but the final 。 of the closing.
TEST(SegmentPrompt, CutsAfter7900Characters) {
  // "镜头一：" is 4 characters and the closing 49, so content of n characters gives 53 + n.
  const std::string closing_but_last = kClosing.substr(0, kClosing.size() - std::string("。").size());
  struct Case {
    const char* why;
    std::string content;
    std::string expected;
  };
  // With 8000 emoji the text is 8053 characters; the kept 7900 are the four-character shot label
  // plus 7896 emoji, so the closing vanishes and no four-byte character is split. 7900 ASCII
  // letters cut at the same count, one byte per character.
  const std::vector<Case> cases = {
      {"exactly 7900 Chinese characters (far more bytes) stay whole", repeat("字", 7847),
       "镜头一：" + repeat("字", 7847) + kClosing},
      {"7901 characters lose the last one to the cut mark", repeat("字", 7848),
       "镜头一：" + repeat("字", 7848) + closing_but_last + "…"},
      {"the cut falls between four-byte characters", repeat("😀", 8000), "镜头一：" + repeat("😀", 7896) + "…"},
      {"ASCII counts one character per byte", repeat("a", 7900), "镜头一：" + repeat("a", 7896) + "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Style and header stay absent, so only the shot line and the closing count toward the limit.
    EXPECT_EQ(prompt_of({{c.content}}), c.expected);
  }
}

// bound_shot_ordinal gives the Chinese numeral of position + 1 when the shot binds the reference,
// by equal id or by an equal picture key, and nothing otherwise; every position beyond the fifth
// gives 五, as position 7 shows.
TEST(SegmentPrompt, BoundShotOrdinal) {
  const ShotCharacterRef cup = product("p1", "杯", "cup.png", std::nullopt);
  // Without a key this reference can bind only by id: an absent key never matches another absent
  // key.
  const ShotCharacterRef keyless = product("p2", "盒", std::nullopt, std::nullopt);
  struct Case {
    const char* why;
    const ShotCharacterRef* reference;
    std::size_t position;
    std::vector<ShotCharacterRef> characters;
    std::optional<std::string_view> expected;
  };
  const std::vector<Case> cases = {
      {"bound by id, first position", &cup, 0, {person("c1", "林"), cup}, "一"},
      {"bound by id, fifth position", &cup, 4, {cup}, "五"},
      {"a position past the fifth takes 五", &cup, 7, {cup}, "五"},
      {"bound by an equal picture under another id", &cup, 2, {product("p9", "杯2", "cup.png", std::nullopt)}, "三"},
      {"another picture and id: not bound", &cup, 1, {product("p9", "杯2", "mug.png", std::nullopt)}, std::nullopt},
      {"a keyless reference does not bind keyless characters", &keyless, 1, {person("c1", "林")}, std::nullopt},
      {"a keyless reference binds by id", &keyless, 3, {keyless}, "四"},
      {"a shot without characters binds nothing", &cup, 0, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Only the characters matter here; the other shot fields stay default.
    StoryboardShot shot;
    shot.characters = c.characters;
    EXPECT_EQ(bound_shot_ordinal(*c.reference, c.position, shot), c.expected);
  }
}

// Runs the full planning path: two shots of one act fit one plan whose prompt carries the act
// title and the person's picture line.
TEST(SegmentPrompt, PlanCarriesPromptAndItsHash) {
  std::vector<StoryboardShot> shots = make_shots({{"林走进咖啡馆",
                                                   "近景",
                                                   std::nullopt,
                                                   std::nullopt,
                                                   std::nullopt,
                                                   std::nullopt,
                                                   {person("c-lin", "林", "lin.png")}},
                                                  {"杯子放在桌上"}});
  for (auto& shot : shots) {
    // Both shots carry act 4, yet the prompt below shows 【第1幕】, so the number printed is not
    // act_index itself.
    shot.act_index = 4;
    shot.act_title = "开端";
  }
  const auto plans = plan_video_segments(shots, std::nullopt);
  // Two short shots make a single plan.
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].prompt, "【第1幕】开端\n镜头一（景别：近景）：林走进咖啡馆\n镜头二：杯子放在桌上" +
                                 kCharacterHead + "参考图1：林\n" + kClosing);
  // Pinned exactly, as a 16-character hex string, alongside the prompt checked above.
  EXPECT_EQ(plans[0].prompt_hash, "556632aca28f3dd5");
}

}  // namespace
}  // namespace drawlark
