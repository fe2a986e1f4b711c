// Reading the model's storyboard answers: the shapes the answers really arrive in (bare, fenced,
// wrapped in prose, cut off, Markdown), the key aliases where the first present key decides, the
// background-music filter, and the rows the split job stores.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "services/storyboard/storyboard_markdown.h"
#include "services/storyboard/storyboard_parse.h"

namespace drawlark {

// gtest finds PrintTo by argument-dependent lookup in ParsedShot's own namespace, which is why
// these two sit in drawlark and not in the unnamed namespace. Failed comparisons then show each
// field, with unset optionals printed as none.
void PrintTo(const ParsedShot& s, std::ostream* os) {
  auto opt = [](const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : std::string("none"); };
  *os << "{scene " << opt(s.scene) << ", mood " << opt(s.mood) << ", size \"" << s.shot_size << "\", camera \""
      << s.camera << "\", visual \"" << s.visual << "\", audio " << opt(s.audio) << "}";
}

// Each shot goes on its own indented line through the shot overload, so a mismatch in a long act
// list is easy to spot.
void PrintTo(const ParsedAct& a, std::ostream* os) {
  auto opt = [](const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : std::string("none"); };
  *os << "\n  act {title " << opt(a.title) << ", scene " << opt(a.scene) << ", mood " << opt(a.mood) << ", shots";
  for (const ParsedShot& s : a.shots) {
    *os << "\n    ";
    PrintTo(s, os);
  }
  *os << "}";
}

namespace {

using Acts = std::vector<ParsedAct>;
using Opt = std::optional<std::string>;

// Joins the parts with '\n' and adds no trailing newline. A leading empty part adds nothing, since
// no newline is pushed while the text is still empty. An empty part later on yields a blank line,
// as the Markdown cases need.
std::string lines(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (std::string_view part : parts) {
    if (!text.empty()) text.push_back('\n');
    text.append(part);
  }
  return text;
}

// The answer in the shape the shot-script prompt asks for, reused by the wrapping cases.
const std::string kRequestedShape =
    R"({"acts": [{"title": "第一幕：雨夜", "shots": [)"
    R"({"scene": "街道｜夜晚", "mood": "冷色", "shot_size": "中景 Medium Shot", "camera": "推镜头 Push In", )"
    R"("visual": "他推开门", "audio": {"sfx": "雨声", "dialogue": "小李：走吧"}}, )"
    R"({"shot_size": "特写 Close-Up", "camera": "", "visual": " 雨水滴落 ", "audio": {"sfx": "", "dialogue": ""}}]}, )"
    R"({"title": "第二幕", "scene": "屋内｜夜晚", "mood": "暖色", "shots": [{"visual": "灯亮了", "audio": {"dialogue": "旁白：夜深了"}}]}]})";

// The shape's second shot has a blank camera, empty sfx and dialogue, and a padded visual, so
// these acts also check trimming and the dropping of empty fields. The first act's scene and mood,
// given on its shot, stay on the shot. The second act's own scene and mood sit on the act.
const Acts kRequestedActs = {
    ParsedAct{.title = "第一幕：雨夜",
              .shots = {ParsedShot{.scene = "街道｜夜晚",
                                   .mood = "冷色",
                                   .shot_size = "中景 Medium Shot",
                                   .camera = "推镜头 Push In",
                                   .visual = "他推开门",
                                   .audio = "【音效】：雨声\n小李：走吧"},
                        ParsedShot{.shot_size = "特写 Close-Up", .visual = "雨水滴落"}}},
    ParsedAct{.title = "第二幕",
              .scene = "屋内｜夜晚",
              .mood = "暖色",
              .shots = {ParsedShot{.visual = "灯亮了", .audio = "旁白：夜深了"}}},
};

// Every case must parse, and the expected acts are compared whole, so a stray empty field or an
// extra act also fails.
TEST(StoryboardParse, VideoAnswersAreRead) {
  struct Case {
    const char* why;
    std::string answer;
    Acts acts;
  };
  // Going by the case names, the parser tries an object candidate from the first "{" to the last
  // "}" and an array candidate from the first "[" to the last "]". It rescues a cut-off answer
  // back to its last whole shot or act, and reads Markdown as a fallback. For aliases the first
  // present key decides, even when null or of the wrong type. Shots without a visual and acts
  // without shots are dropped.
  const std::vector<Case> cases = {
      {"bare JSON in the requested shape", kRequestedShape, kRequestedActs},
      {"fenced with ```json", "```json\n" + kRequestedShape + "\n```", kRequestedActs},
      {"fence and surrounding blank lines", "\n\u3000```json   \n\n" + kRequestedShape + "\n\n```  \n", kRequestedActs},
      {"```JSON is not taken for the fence, the object candidate still reads", "```JSON\n" + kRequestedShape + "\n```",
       kRequestedActs},
      {"prose before and after", "好的，以下是分镜脚本：\n" + kRequestedShape + "\n希望对你有帮助！", kRequestedActs},
      {"a \"}\" in the closing prose spoils the object candidate; the array candidate is the acts list",
       "好的，以下是分镜脚本：\n" + kRequestedShape + "\n希望对你有帮助！{完}", kRequestedActs},
      {"two JSON values: the object candidate spans both, the array candidate reads",
       R"(说明 {"note": 1} 然后 [{"visual": "A"}, {"visual": "B"}])",
       {ParsedAct{.shots = {ParsedShot{.visual = "A"}, ParsedShot{.visual = "B"}}}}},
      {"object followed by a second object: the array candidate is the first object's acts",
       R"({"acts": [{"title": "一", "shots": [{"visual": "A"}]}]} 另附 {"x": 1})",
       {ParsedAct{.title = "一", .shots = {ParsedShot{.visual = "A"}}}}},
      {"cut off inside the second shot keeps the first whole shot",
       R"({"acts": [{"title": "第一幕", "shots": [{"visual": "A", "audio": {"sfx": "雨", "dialogue": ""}}, {"visual": "B", "sce)",
       {ParsedAct{.title = "第一幕", .shots = {ParsedShot{.visual = "A", .audio = "【音效】：雨"}}}}},
      {"cut off inside the second act keeps the first act",
       R"({"acts": [{"title": "一", "shots": [{"visual": "A"}]}, {"title": "二", "shots": [{"visual": "B"}, {"vi)",
       {ParsedAct{.title = "一", .shots = {ParsedShot{.visual = "A"}}},
        ParsedAct{.title = "二", .shots = {ParsedShot{.visual = "B"}}}}},
      {"cut off after an act and its comma",
       R"(```json
{"acts": [{"title": "一", "shots": [{"visual": "A"}]}, {"title": "二", "sh)",
       {ParsedAct{.title = "一", .shots = {ParsedShot{.visual = "A"}}}}},
      {"root array of shots: one act without a title",
       R"([{"visual": "A", "scene": "街"}, {"画面": "B"}])",
       {ParsedAct{.shots = {ParsedShot{.scene = "街", .visual = "A"}, ParsedShot{.visual = "B"}}}}},
      {"root object with a title and shots: one act",
       R"({"title": "序幕", "mood": "紧张", "shots": [{"visual": "A"}]})",
       {ParsedAct{.title = "序幕", .mood = "紧张", .shots = {ParsedShot{.visual = "A"}}}}},
      {"\"acts\" that is not an array falls back to root shots",
       R"({"acts": "见下", "shots": [{"visual": "A"}]})",
       {ParsedAct{.shots = {ParsedShot{.visual = "A"}}}}},
      {"Chinese keys throughout",
       R"({"acts": [{"幕标题": "开端", "场景设定": "山顶｜黎明", "基调与氛围": "壮阔", "镜头": [)"
       R"({"画面内容": "日出", "景别": "大远景", "运镜": "升降", "声音/台词": "风声"}]}]})",
       {ParsedAct{.title = "开端",
                  .scene = "山顶｜黎明",
                  .mood = "壮阔",
                  .shots = {ParsedShot{.shot_size = "大远景", .camera = "升降", .visual = "日出", .audio = "风声"}}}}},
      {"the other visual, camera and audio aliases",
       R"([{"视觉描述": "A", "摄像机运动": "摇", "音频": {"音效": "钟声", "对白": "甲：早"}}, {"画面呈现": "B", "镜头运动": "跟", "声音台词": "乙：好"}])",
       {ParsedAct{.shots = {ParsedShot{.camera = "摇", .visual = "A", .audio = "【音效】：钟声\n甲：早"},
                            ParsedShot{.camera = "跟", .visual = "B", .audio = "乙：好"}}}}},
      {"a null visual decides even with 画面内容 present; a blank visual is dropped",
       R"({"acts": [{"title": "一", "shots": [{"visual": null, "画面内容": "X"}, {"visual": "  \n "}, {"visual": "C"}]}]})",
       {ParsedAct{.title = "一", .shots = {ParsedShot{.visual = "C"}}}}},
      {"an act left without shots is dropped",
       R"({"acts": [{"title": "空", "shots": [{"visual": ""}]}, {"title": "二", "shots": [{"visual": "B"}]}]})",
       {ParsedAct{.title = "二", .shots = {ParsedShot{.visual = "B"}}}}},
      {"the first present title key decides, even when null",
       R"({"acts": [{"title": null, "幕标题": "X", "shots": [{"visual": "A"}]}, {"title": "  ", "标题": "Y", "shots": [{"visual": "B"}]}]})",
       {ParsedAct{.shots = {ParsedShot{.visual = "A"}}}, ParsedAct{.shots = {ParsedShot{.visual = "B"}}}}},
      {"the first present scene and mood keys decide; wrong types give nothing",
       R"([{"visual": "A", "scene": 3, "场景": "夜", "mood": "", "氛围": "冷", "shot_size": 5, "景别": "中景", "camera": null, "运镜": "推"}])",
       {ParsedAct{.shots = {ParsedShot{.visual = "A"}}}}},
      {"an element with neither title nor shots is a shot of the act before it",
       R"({"acts": [{"title": "一", "shots": [{"visual": "A"}]}, {"visual": "B", "scene": "巷口"}, {"title": "二", "shots": [{"visual": "C"}]}]})",
       {ParsedAct{.title = "一", .shots = {ParsedShot{.visual = "A"}, ParsedShot{.scene = "巷口", .visual = "B"}}},
        ParsedAct{.title = "二", .shots = {ParsedShot{.visual = "C"}}}}},
      {"such an element coming first opens an untitled act; its scene stays the shot's",
       R"({"acts": [{"visual": "A", "scene": "巷口"}, {"visual": "B"}]})",
       {ParsedAct{.shots = {ParsedShot{.scene = "巷口", .visual = "A"}, ParsedShot{.visual = "B"}}}}},
      {"a loose shot joins the last act even when that act had no shots (and rescues it)",
       R"({"acts": [{"title": "一", "shots": []}, {"visual": "B"}]})",
       {ParsedAct{.title = "一", .shots = {ParsedShot{.visual = "B"}}}}},
      {"an act with a title but no shot list is its own only shot",
       R"({"acts": [{"title": "一", "shots": null, "visual": "整体", "scene": "城"}]})",
       {ParsedAct{.title = "一", .scene = "城", .shots = {ParsedShot{.scene = "城", .visual = "整体"}}}}},
      {"\"shots\" decides before \"镜头\", even when it is not an array",
       R"({"acts": [{"title": "一", "visual": "整体", "shots": {"visual": "X"}, "镜头": [{"visual": "Y"}]}]})",
       {ParsedAct{.title = "一", .shots = {ParsedShot{.visual = "整体"}}}}},
      {"non-object candidates and shot elements are skipped",
       R"({"acts": ["文本", 3, {"title": "一", "shots": ["A", {"visual": "B"}, null]}]})",
       {ParsedAct{.title = "一", .shots = {ParsedShot{.visual = "B"}}}}},
      {"audio: empty sfx and dialogue give none, a number gives none, a string loses its music lines",
       R"([{"visual": "A", "audio": {"sfx": " ", "dialogue": ""}}, {"visual": "B", "audio": 7}, )"
       R"({"visual": "C", "audio": "BGM：钢琴\n小李：走吧"}, {"visual": "D", "audio": {"sfx": "背景音乐：弦乐", "dialogue": "甲：嗯"}, "bgm": "x"}])",
       {ParsedAct{.shots = {ParsedShot{.visual = "A"}, ParsedShot{.visual = "B"},
                            ParsedShot{.visual = "C", .audio = "小李：走吧"},
                            ParsedShot{.visual = "D", .audio = "甲：嗯"}}}}},
      {"the first present sfx key decides",
       R"([{"visual": "A", "audio": {"sfx": null, "SFX": "雷", "台词": "乙：来"}}])",
       {ParsedAct{.shots = {ParsedShot{.visual = "A", .audio = "乙：来"}}}}},
      {"a Markdown shot script goes through the fallback",
       lines({"### 第一幕：雨夜", "#### 镜号 1", "- **景别**：中景", "- **画面内容**：他推开门", "雨水顺着伞滴下"}),
       {ParsedAct{.title = "雨夜", .shots = {ParsedShot{.shot_size = "中景", .visual = "他推开门\n雨水顺着伞滴下"}}}}},
  };
  // The streamed message is only evaluated when the assertion fails, so r.error() is read only
  // when r holds an error. ASSERT stops at the first failing case.
  for (const Case& c : cases) {
    auto r = parse_video_answer(c.answer);
    ASSERT_TRUE(r) << c.why << ": " << r.error().message;
    EXPECT_EQ(*r, c.acts) << c.why;
  }
}

TEST(StoryboardParse, VideoAnswersThatFail) {
  // Both failures share the llm_provider_error code and differ only in message: one is for a blank
  // answer, the other for an answer that yields no usable shots.
  const AppError empty = AppError::make("文本服务返回了空内容，请稍后重试", "llm_provider_error");
  const AppError none = AppError::make("未生成有效分镜，请修改脚本或重试", "llm_provider_error");
  struct Case {
    const char* why;
    std::string answer;
    AppError error;
  };
  // White space here includes U+3000 and U+00A0, so the blank check goes beyond ASCII. An answer
  // cut off right after a complete act is not rescued, because a complete point at the very end is
  // never repaired, and it does not read as Markdown either.
  const std::vector<Case> cases = {
      {"empty answer", "", empty},
      {"blank answer with Unicode white space", " \n\t\u3000\u00A0", empty},
      {"prose only", "抱歉，我无法完成这个请求。", none},
      {"a bare fence", "```json\n```", none},
      {"cut off right after a complete act: not rescued, and no Markdown",
       R"({"acts": [{"title": "一", "shots": [{"visual": "A"}]})", none},
      {"cut off inside the first shot", R"({"acts": [{"title": "一", "shots": [{"visual": "A", "sc)", none},
      {"JSON without any visual", R"({"acts": [{"title": "一", "shots": [{"scene": "街"}]}]})", none},
      {"an empty acts list", R"({"acts": []})", none},
      {"a root that is a string", R"("镜头一：他推开门")", none},
      {"a pipe table is not read", lines({"| 镜号 | 画面 |", "|---|---|", "| 1 | 他推开门 |"}), none},
      {"Markdown labels without a shot marker", lines({"**画面**：他推开门", "**景别**：中景"}), none},
  };
  for (const Case& c : cases) {
    auto r = parse_video_answer(c.answer);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error(), c.error) << c.why;
  }
}

// The info records name how the answer was read and how much came out of it.
TEST(StoryboardParse, PipelinesLogWhatTheyRead) {
  // The ring buffer keeps the last 16 formatted messages, and "%v" keeps only the message text, so
  // the expected lines need no time stamps. The default logger is swapped in for the calls and put
  // back before the check.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  sink->set_pattern("%v");
  auto previous = spdlog::default_logger();
  auto capture = std::make_shared<spdlog::logger>("storyboard_parse_test", sink);
  capture->set_level(spdlog::level::info);
  spdlog::set_default_logger(capture);

  ASSERT_TRUE(parse_video_answer(kRequestedShape));
  // This answer has no JSON and reaches the Markdown reader. Two shot markers, each with a picture
  // label, give one untitled act of two shots.
  ASSERT_TRUE(parse_video_answer(lines({"#### 镜号 1", "**画面**：A", "#### 镜号 2", "**画面**：B"})));
  // Four calls but only three info records are expected, so the failing comic call logs nothing at
  // info level.
  ASSERT_TRUE(parse_comic_answer(R"({"acts": ["一", "二", "三"]})"));
  ASSERT_FALSE(parse_comic_answer(""));

  spdlog::set_default_logger(previous);
  EXPECT_EQ(sink->last_formatted(), (std::vector<std::string>{
                                        "[services.storyboard_parse] 视频分镜解析成功(JSON):2 幕 / 3 镜\n",
                                        "[services.storyboard_parse] 视频分镜解析成功(Markdown兜底):1 幕 / 2 镜\n",
                                        "[services.storyboard_parse] 漫画拆幕解析成功:3 幕\n",
                                    }));
}

// Going by these cases, rescue_truncated_json tracks open brackets outside strings, cuts after the
// last closer that ends an act or shot level, and closes what is still open in reverse order. In
// the first case the cut falls after {"visual": "A"}, leaving [ { [ { open, so "]}]}" is appended.
// Each closer pops one entry, whatever its kind.
TEST(StoryboardParse, RescueOfCutOffAnswers) {
  struct Case {
    const char* why;
    std::string cleaned;
    Opt rescued;
  };
  // Text before the cut is kept as it is. In the empty-stack case the leading "]}" pop nothing and
  // stay in place, while text without brackets, or empty text, gives nullopt.
  const std::vector<Case> cases = {
      {"inside the second shot: up to the first shot, then the four open brackets",
       R"({"acts": [{"title": "一", "shots": [{"visual": "A"}, {"visual": "B)",
       R"({"acts": [{"title": "一", "shots": [{"visual": "A"}]}]})"},
      {"brackets and escaped quotes inside strings are text",
       R"({"acts": [{"title": "a}b]", "shots": [{"visual": "x\"}]"}, {"visual": "y)",
       R"({"acts": [{"title": "a}b]", "shots": [{"visual": "x\"}]"}]}]})"},
      {"an escaped backslash ends the escape", R"({"acts": [{"shots": [{"visual": "x\\"}, {"visual": "y)",
       R"({"acts": [{"shots": [{"visual": "x\\"}]}]})"},
      {"inside the first shot: no complete point", R"({"acts": [{"title": "一", "shots": [{"visual": "A)",
       std::nullopt},
      {"a closer at depth 6 (the audio object) is no complete point",
       R"({"acts": [{"shots": [{"audio": {"sfx": "a"}, "visual": "B)", std::nullopt},
      {"the last complete point at the very end is not repaired",
       R"({"acts": [{"title": "一", "shots": [{"visual": "A"}]})", std::nullopt},
      {"closers on an empty stack are ignored", R"(]}{"a": [{"b": 1}, {"c)", R"(]}{"a": [{"b": 1}]})"},
      {"bracket kinds are not compared", R"({"a": [{"b": 1}}, {"c)", R"({"a": [{"b": 1}}})"},
      {"the whole acts list done, root open", R"({"acts": [{"shots": [{"visual": "A"}]}], "ex)",
       R"({"acts": [{"shots": [{"visual": "A"}]}]})"},
      {"no brackets at all", "只是文字", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(rescue_truncated_json(c.cleaned), c.rescued) << c.why;
}

// A comic answer is an "acts" array of strings or a bare array of strings. Non-strings and blank
// strings are dropped and the rest trimmed, full-width spaces included. When an object candidate
// exists but fails, the array candidate is not tried, and a cut-off answer is not rescued.
TEST(StoryboardParse, ComicAnswers) {
  const AppError none = AppError::make("未生成有效分镜，请修改脚本或重试", "llm_provider_error");
  struct Case {
    const char* why;
    std::string answer;
    std::vector<std::string> acts;  // empty: the answer fails
  };
  const std::vector<Case> cases = {
      {"blank, non-string and padded elements",
       R"({"acts": ["第一页……", "", 3, "  第二页  ", null, "\u3000"]})",
       {"第一页……", "第二页"}},
      {"fenced", "```json\n{\"acts\": [\"一\", \"二\"]}\n```", {"一", "二"}},
      {"wrapped in prose", "拆分如下：{\"acts\": [\"一\"]} 以上。", {"一"}},
      {"a bare array of strings", R"(["甲", "乙"])", {"甲", "乙"}},
      {"prose around a bare array", R"(结果：["甲", "乙"]。)", {"甲", "乙"}},
      {"act texts keep their inner line breaks", R"({"acts": ["第一段\n第二段"]})", {"第一段\n第二段"}},
      {"\"acts\" that is a string", R"({"acts": "一、二"})", {}},
      {"a root object without acts", R"({"pages": ["一"]})", {}},
      {"a root that is a string", R"("一")", {}},
      {"the object candidate fails and the array candidate is not tried", R"(前言 {坏的} 然后 ["一"])", {}},
      {"no rescue of a cut-off comic answer", R"({"acts": ["一", "二", "三)", {}},
      {"blank: no blank-answer check, it ends without acts", " \n ", {}},
      {"only blank elements", R"({"acts": ["", "  "]})", {}},
  };
  // An empty expected list marks a failing case. This relies on every passing case here having at
  // least one act.
  for (const Case& c : cases) {
    auto r = parse_comic_answer(c.answer);
    if (c.acts.empty()) {
      ASSERT_FALSE(r) << c.why;
      EXPECT_EQ(r.error(), none) << c.why;
    } else {
      ASSERT_TRUE(r) << c.why << ": " << r.error().message;
      EXPECT_EQ(*r, c.acts) << c.why;
    }
  }
}

// Two acts, the second untitled, cover both the act-to-shot fallback and the shot's own overrides.
TEST(StoryboardParse, RowsOfActs) {
  const Acts acts = {
      ParsedAct{
          .title = "一",
          .scene = "街",
          .mood = "冷",
          .shots = {ParsedShot{.visual = "A"},
                    ParsedShot{.scene = "巷", .shot_size = "中景", .camera = "推", .visual = "B", .audio = "雨"}}},
      ParsedAct{.shots = {ParsedShot{.mood = "暖", .visual = "C"}}},
  };
  // Each shot gives one row, and act_index is the act's position. A field set on the shot wins
  // over the act's (scene 巷 over 街), and a field missing on the shot takes the act's (mood 冷). In
  // the untitled second act, the shot's mood 暖 fills act_mood.
  const std::vector<SplitShotRow> expected = {
      SplitShotRow{.act_index = 0, .content = "A", .act_title = "一", .act_scene = "街", .act_mood = "冷"},
      SplitShotRow{.act_index = 0,
                   .content = "B",
                   .act_title = "一",
                   .act_scene = "巷",
                   .act_mood = "冷",
                   .shot_size = "中景",
                   .camera = "推",
                   .audio = "雨"},
      SplitShotRow{.act_index = 1, .content = "C", .act_mood = "暖"},
  };
  EXPECT_EQ(flatten_acts(acts), expected);
  EXPECT_TRUE(flatten_acts(Acts{}).empty());

  const std::vector<std::string> texts = {"第一页", "第二页"};
  // Comic rows carry only their text, and act_index stays at its default for every row rather than
  // counting the pages.
  EXPECT_EQ(comic_acts_to_rows(texts),
            (std::vector<SplitShotRow>{SplitShotRow{.content = "第一页"}, SplitShotRow{.content = "第二页"}}));
}

TEST(StoryboardParse, MusicLabels) {
  struct Case {
    std::string line;
    Opt rest;
  };
  // is_bgm_line gives the text after a music label, "" for a bare label, or nullopt. The label may
  // follow a list marker and a blank, sit inside bold or brackets, be in any case, follow Unicode
  // blanks, or be followed by repeated half- or full-width colons. A label glued to its text, a
  // speaker before it, or a sound-effect label is not a music line.
  const std::vector<Case> cases = {
      {"- **BGM**：轻快钢琴", "轻快钢琴"},
      {"[bgm] 钢琴", "钢琴"},
      {"配乐师：老王", std::nullopt},
      {"BGM：", ""},
      {"【背景音乐】", ""},
      {"**配乐**：无", "无"},
      {"  * 背景配乐: 弦乐 **", "弦乐"},
      {"+ [BGM]", ""},
      {"Bgm ：：* 鼓点 *", "鼓点"},
      {"【 BGM 】：**", ""},
      {"\u3000\u00A0BGM：钢琴", "钢琴"},
      {"**BGM：钢琴**", "钢琴"},
      {"bgm钢琴", std::nullopt},
      {"背景音乐很好听", std::nullopt},
      {"小李：BGM：钢琴", std::nullopt},
      {"-BGM：钢琴", std::nullopt},  // a list marker needs white space after it
      {"【音效】：雨声", std::nullopt},
      {"", std::nullopt},
  };
  // Each line is checked on its own, and the rest is returned with the decoration stripped: "  *
  // 背景配乐: 弦乐 **" gives 弦乐.
  for (const Case& c : cases) EXPECT_EQ(is_bgm_line(c.line), c.rest) << c.line;
}

TEST(StoryboardParse, MusicLinesAreStripped) {
  struct Case {
    const char* why;
    std::string text;
    Opt result;
  };
  // A bare music label opens a block that swallows the following lines until an empty line, a
  // labelled line or a bracketed line ends it. A label with text removes only its own line. Kept
  // lines keep their inner blanks, the whole result is trimmed, and nothing left gives nullopt.
  const std::vector<Case> cases = {
      {"a bare label opens a block, the empty line closes it", "【背景音乐】\n舒缓的弦乐\n\n【对白】：走吧",
       "【对白】：走吧"},
      {"a labelled line goes alone", "BGM：钢琴\n小李：走吧", "小李：走吧"},
      {"list items of a block go, a labelled line closes it", "[BGM]\n- 钢琴\n* 弦乐\n**对白**：走\n远处的雷声",
       "**对白**：走\n远处的雷声"},
      {"a bracketed line closes the block", "配乐：\n鼓点\n【音效】雷声\n回声", "【音效】雷声\n回声"},
      {"a label with a rest opens no block", "BGM：钢琴\n远处的雷声", "远处的雷声"},
      {"carriage returns before line feeds", "BGM：钢琴\r\n小李：走吧\r\n", "小李：走吧"},
      {"kept lines stand as they were; the whole is trimmed", "  小李：走吧  \n  旁白：夜  \n",
       "小李：走吧  \n  旁白：夜"},
      {"only music", "BGM：钢琴\n【配乐】\n弦乐", std::nullopt},
      {"empty", "", std::nullopt},
      {"blank", " \n\u3000", std::nullopt},
      {"no music", "雨声", "雨声"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_bgm_lines(c.text), c.result) << c.why;
}

TEST(StoryboardParse, ShotAudio) {
  struct Case {
    std::string sfx;
    std::string dialogue;
    Opt audio;
  };
  // Music lines are removed from both parts first. The sfx then gains the 【音效】： label on its own
  // line before the dialogue, and trailing line breaks are trimmed. For example, sfx "雷声\nBGM：鼓"
  // with dialogue "BGM：钢琴" keeps only 【音效】：雷声, and two empty parts give nullopt.
  const std::vector<Case> cases = {
      {"雨声", "小李：走吧", "【音效】：雨声\n小李：走吧"},
      {"", "旁白：夜深了", "旁白：夜深了"},
      {"脚步声", "", "【音效】：脚步声"},
      {"", "", std::nullopt},
      {"BGM：钢琴", "甲：嗯", "甲：嗯"},
      {"雷声\nBGM：鼓", "BGM：钢琴", "【音效】：雷声"},
      {"风声\n", "甲：走\n乙：好\n", "【音效】：风声\n甲：走\n乙：好"},
  };
  for (const Case& c : cases) EXPECT_EQ(compose_shot_audio(c.sfx, c.dialogue), c.audio) << c.sfx << " | " << c.dialogue;
}

TEST(StoryboardMarkdown, ShotScripts) {
  struct Case {
    const char* why;
    std::string text;
    Acts acts;
  };
  // A shot starts at a heading or bold line naming 镜号, or at 镜头 followed by a numeric digit
  // (ASCII, full-width or circled, but not 一). An act opens at ## with 幕, at any ###, or at a bold
  // line spanning the whole line that names no shot; its title is the text after 幕 and its colons.
  // Four or more # always open a shot. A shot without a picture, and labels before the first shot
  // marker, are dropped.
  const std::vector<Case> cases = {
      {"a full shot with multi-line picture and dialogue",
       lines({"### 第一幕：雨夜", "#### 镜号 1", "- **景别**：中景", "- **运镜**：推镜头", "- **画面内容**：他推开门",
              "雨水顺着伞滴下", "- **声音/台词**：【音效】雨声", "小李：走吧"}),
       {ParsedAct{.title = "雨夜",
                  .shots = {ParsedShot{.shot_size = "中景",
                                       .camera = "推镜头",
                                       .visual = "他推开门\n雨水顺着伞滴下",
                                       .audio = "【音效】雨声\n小李：走吧"}}}}},
      {"a bold line naming 镜号 starts a shot",
       lines({"**镜号 2**", "**画面**：她回头"}),
       {ParsedAct{.shots = {ParsedShot{.visual = "她回头"}}}}},
      {"镜头 followed by a digit starts a shot",
       lines({"## 镜头3", "**画面**：A"}),
       {ParsedAct{.shots = {ParsedShot{.visual = "A"}}}}},
      {"full-width and circled digits are numeric",
       lines({"## 镜头 ３", "**画面**：A", "**镜头②**", "**画面**:B"}),
       {ParsedAct{.shots = {ParsedShot{.visual = "A"}, ParsedShot{.visual = "B"}}}}},
      {"镜头一 is no shot marker (一 is not numeric)", lines({"## 镜头一", "**画面**：A"}), Acts{}},
      {"## with 幕 is an act heading; text after 幕 is the title",
       lines({"## 第二幕 重逢", "#### 镜号 1", "**画面**：A"}),
       {ParsedAct{.title = "重逢", .shots = {ParsedShot{.visual = "A"}}}}},
      {"### is an act heading by default; ## without 幕 is ignored",
       lines({"### 结尾", "#### 镜号 1", "**画面**：A", "## 结尾", "#### 镜号 2", "**画面**：B"}),
       {ParsedAct{.title = "结尾", .shots = {ParsedShot{.visual = "A"}, ParsedShot{.visual = "B"}}}}},
      {"four or more # start a shot, never an act",
       lines({"### 第一幕：甲", "#### 镜号 1", "**画面**：A", "##### 第二幕", "**画面**：B"}),
       {ParsedAct{.title = "甲", .shots = {ParsedShot{.visual = "A"}, ParsedShot{.visual = "B"}}}}},
      {"a bold act line",
       lines({"**第三幕：告别**", "#### 镜号 1", "**画面**：A"}),
       {ParsedAct{.title = "告别", .shots = {ParsedShot{.visual = "A"}}}}},
      {"a line bold from end to end that names no shot is an act heading",
       lines({"**景别：中景**", "#### 镜号 1", "**画面**：A"}),
       {ParsedAct{.title = "景别：中景", .shots = {ParsedShot{.visual = "A"}}}}},
      {"a colon inside the bold text is no label: a plain line that continues the picture",
       lines({"#### 镜号 1", "**画面**：A", "**景别：**中景"}),
       {ParsedAct{.shots = {ParsedShot{.visual = "A\n景别：**中景"}}}}},
      {"the rule ends the continuation",
       lines({"#### 镜号 1", "- **画面**：他笑了", "---", "补充说明"}),
       {ParsedAct{.shots = {ParsedShot{.visual = "他笑了"}}}}},
      {"a bold music line inside the audio is neither an act nor kept",
       lines({"#### 镜号 1", "**画面**：夜色", "- **台词**：小李：走吧", "**BGM：钢琴**"}),
       {ParsedAct{.shots = {ParsedShot{.visual = "夜色", .audio = "小李：走吧"}}}}},
      {"the dialogue goes on after a bold music line, and the next shot stays in the same act",
       lines({"#### 镜号 1", "**画面**：夜色", "- **台词**：小李：走吧", "**BGM：钢琴**", "小王：好", "#### 镜号 2",
              "**画面**：B"}),
       {ParsedAct{
           .shots = {ParsedShot{.visual = "夜色", .audio = "小李：走吧\n小王：好"}, ParsedShot{.visual = "B"}}}}},
      {"outside the audio a bold music line is an act heading",
       lines({"#### 镜号 1", "**画面**：夜色", "**BGM：钢琴**", "#### 镜号 2", "**画面**：B"}),
       {ParsedAct{.shots = {ParsedShot{.visual = "夜色"}}},
        ParsedAct{.title = "BGM：钢琴", .shots = {ParsedShot{.visual = "B"}}}}},
      {"labels before the first shot marker of an act are dropped",
       lines({"### 第一幕", "**场景设定**：街道｜夜晚", "#### 镜号 1", "**画面**：门开了"}),
       {ParsedAct{.shots = {ParsedShot{.visual = "门开了"}}}}},
      {"the act's scene and mood come from its first drafts that have them, dropped drafts included",
       lines({"### 第一幕：甲", "#### 镜号 1", "**场景**：  ", "**基调**：冷", "#### 镜号 2", "**场景**：巷口",
              "**画面**：B", "#### 镜号 3", "**场景设定**：屋内", "**氛围**：暖", "**画面**：C", "### 第二幕：乙",
              "#### 镜号 4", "**画面**：D"}),
       {ParsedAct{.title = "甲",
                  .scene = "巷口",
                  .mood = "冷",
                  .shots = {ParsedShot{.scene = "巷口", .visual = "B"},
                            ParsedShot{.scene = "屋内", .mood = "暖", .visual = "C"}}},
        ParsedAct{.title = "乙", .shots = {ParsedShot{.visual = "D"}}}}},
      {"an empty line ends the dialogue; a later label replaces the field",
       lines({"#### 镜号 1", "**画面**：A", "**台词**：甲：走", "乙：好", "", "丙：不", "**对白/旁白**：丁：嗯",
              "**画面描述**:Z"}),
       {ParsedAct{.shots = {ParsedShot{.visual = "Z", .audio = "丁：嗯"}}}}},
      {"a non-visual label ends the continuation; 对白 alone is no label",
       lines({"#### 镜号 1", "* **画面呈现**：A", "- 续写", "**对白**：甲：走", "**景别**：全景", "不再续写"}),
       {ParsedAct{.shots = {ParsedShot{.shot_size = "全景", .visual = "A\n续写\n对白**：甲：走"}}}}},
      {"carriage returns and a closing act without shots",
       "### 第一幕：甲\r\n#### 镜号 1\r\n**画面**：A\r\n### 第二幕：乙\r\n",
       {ParsedAct{.title = "甲", .shots = {ParsedShot{.visual = "A"}}}}},
      {"a title made only of colons is no title",
       lines({"**第一幕：：**", "#### 镜号 1", "**画面**：A"}),
       {ParsedAct{.shots = {ParsedShot{.visual = "A"}}}}},
      {"a shot without a picture gives no act", lines({"#### 镜号 1", "**景别**：近景"}), Acts{}},
      {"labels without any shot marker give nothing", lines({"**画面**：A", "**景别**：中景"}), Acts{}},
      {"plain prose gives nothing", "从前有座山，山里有座庙。", Acts{}},
  };
  // parse_shot_table returns plain acts with no error, so an empty list is its result when nothing
  // usable is found.
  for (const Case& c : cases) EXPECT_EQ(parse_shot_table(c.text), c.acts) << c.why;
}

TEST(StoryboardMarkdown, AppendLine) {
  struct Case {
    std::string buffer;
    std::string addition;
    std::string result;
  };
  // A newline is added only when both the buffer and the addition are non-empty, so an empty
  // addition leaves the buffer as it was.
  const std::vector<Case> cases = {
      {"", "A", "A"},
      {"A", "", "A"},
      {"A", "B", "A\nB"},
      {"", "", ""},
  };
  // Each Case is taken by value so append_line can change its buffer in place.
  for (Case c : cases) {
    append_line(c.buffer, c.addition);
    EXPECT_EQ(c.buffer, c.result);
  }
}

}  // namespace
}  // namespace drawlark
