// The act rewrite's pure parts: the model answer's strict reading and checks, the instruction and
// the user message, the time of day of a scene and the content-review phrases.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "services/video/video_rewrite.h"
#include "services/video/video_rewrite_answer.h"
#include "services/video/video_rewrite_db.h"

namespace drawlark {
namespace {

// The one message every undecodable answer must produce, always with the LlmProviderError code.
constexpr std::string_view kUndecodable = "改写结果不完整，原脚本和角色选择已保留，请重试";
// The message for a decoded answer whose shot count, numbering order or required texts are wrong.
constexpr std::string_view kWrongShape = "改写结果的镜头数量、顺序或字段不正确，原脚本和角色选择已保留，请重试";

// Hashes with OpenSSL's one-shot EVP_Digest; a return other than 1 fails the calling test, and
// each digest byte becomes two lowercase hex digits, 64 characters for SHA-256.
std::string sha256_hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr), 1);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// A valid shot object with shot_no n, with `extra` spliced in before the closing brace.
std::string shot(int n, const std::string& audio = R"j({"sfx":"脚步声","dialogue":"小明：你好"})j",
                 const std::string& extra = "") {
  // The default shot passes every later check: shot size and camera already hold a Chinese name
  // with an English term in brackets, and the dialogue names its speaker.
  return R"j({"shot_no":)j" + std::to_string(n) +
         R"j(,"scene":"客厅｜夜晚","mood":"平静","shot_size":"中景 (Medium Shot)","camera":"固定镜头 (Static Shot)","visual":"他走进来","audio":)j" +
         audio + extra + "}";
}
// Joins the shots with commas inside {"shots":[...]}; an empty list gives {"shots":[]}.
std::string answer_of(const std::vector<std::string>& shots) {
  std::string out = R"j({"shots":[)j";
  for (std::size_t i = 0; i < shots.size(); ++i) out += (i ? "," : "") + shots[i];
  return out + "]}";
}

// Accepted: surrounding white space (ideographic too), a ```json or bare ``` fence even with no
// closing fence, audio as an object with exactly sfx and dialogue plus at most one bgm or BGM
// whose value is skipped unchecked, audio as an array of two or three, and arrays in place of the
// answer object or of a shot of seven fields; anything else listed is refused.
TEST(RewriteAnswer, AnswersAreUnwrappedAndReadStrictly) {
  const std::string one = answer_of({shot(1)});
  struct Case {
    const char* why;
    std::string answer;
    bool decodes;
  } cases[] = {
      {"plain object", one, true},
      {"surrounded by white space and ideographic spaces", " \n\u3000" + one + "\u3000\n", true},
      {"long fence with closing fence", "```json\n" + one + "\n```", true},
      {"plain fence with closing fence", "```\n" + one + "\n```", true},
      {"opening fence without a closing one", "```json\n" + one, true},
      {"sentence before the fence", "结果如下：\n```json\n" + one + "\n```", false},
      {"text after the closing fence", "```json\n" + one + "\n```\n以上。", false},
      {"JSON in capitals after the fence", "```JSON\n" + one + "\n```", false},
      {"trailing text after the object", one + " x", false},
      {"two values", one + one, false},
      {"not JSON", "好的", false},
      {"an extra top-level key", R"j({"shots":[)j" + shot(1) + R"j(],"note":"x"})j", false},
      {"top-level key repeated", R"j({"shots":[)j" + shot(1) + R"j(],"shots":[)j" + shot(1) + "]}", false},
      {"shots not an array", R"j({"shots":{}})j", false},
      {"an eighth key in a shot", answer_of({shot(1, R"j({"sfx":"","dialogue":""})j", R"j(,"extra":1)j")}), false},
      {"a repeated key in a shot", answer_of({shot(1, R"j({"sfx":"","dialogue":""})j", R"j(,"mood":"x")j")}), false},
      {"shot_no as a string",
       R"j({"shots":[{"shot_no":"1","scene":"a","mood":"b","shot_size":"中景 (M)","camera":"固定 (S)","visual":"v","audio":{"sfx":"","dialogue":""}}]})j",
       false},
      {"shot_no with a fraction",
       R"j({"shots":[{"shot_no":1.0,"scene":"a","mood":"b","shot_size":"中景 (M)","camera":"固定 (S)","visual":"v","audio":{"sfx":"","dialogue":""}}]})j",
       false},
      {"shot_no negative",
       R"j({"shots":[{"shot_no":-1,"scene":"a","mood":"b","shot_size":"中景 (M)","camera":"固定 (S)","visual":"v","audio":{"sfx":"","dialogue":""}}]})j",
       false},
      {"shot_no beyond 64 bits",
       R"j({"shots":[{"shot_no":18446744073709551616,"scene":"a","mood":"b","shot_size":"中景 (M)","camera":"固定 (S)","visual":"v","audio":{"sfx":"","dialogue":""}}]})j",
       false},
      {"a null text",
       R"j({"shots":[{"shot_no":1,"scene":null,"mood":"b","shot_size":"中景 (M)","camera":"固定 (S)","visual":"v","audio":{"sfx":"","dialogue":""}}]})j",
       false},
      {"a missing text",
       R"j({"shots":[{"shot_no":1,"mood":"b","shot_size":"中景 (M)","camera":"固定 (S)","visual":"v","audio":{"sfx":"","dialogue":""}}]})j",
       false},
      {"audio as a text", answer_of({shot(1, R"j("脚步声")j")}), false},
      {"audio with two empty texts", answer_of({shot(1, R"j({"sfx":"","dialogue":""})j")}), true},
      {"audio without dialogue", answer_of({shot(1, R"j({"sfx":""})j")}), false},
      {"audio with an unknown key", answer_of({shot(1, R"j({"sfx":"","dialogue":"","music":""})j")}), false},
      {"audio with bgm holding an object",
       answer_of({shot(1, R"j({"sfx":"","dialogue":"","bgm":{"a":[1,{"b":null}]}})j")}), true},
      {"audio with BGM holding an array", answer_of({shot(1, R"j({"sfx":"","dialogue":"","BGM":[1,2]})j")}), true},
      {"audio with both bgm and BGM", answer_of({shot(1, R"j({"sfx":"","dialogue":"","bgm":"a","BGM":"b"})j")}), false},
      {"audio with bgm twice", answer_of({shot(1, R"j({"sfx":"","dialogue":"","bgm":"a","bgm":"b"})j")}), false},
      {"a repeated key inside a thrown-away bgm value",
       answer_of({shot(1, R"j({"sfx":"","dialogue":"","bgm":{"a":1,"a":2}})j")}), true},
      {"audio as an array of two", answer_of({shot(1, R"j(["脚步声","小明：你好"])j")}), true},
      {"audio as an array of three", answer_of({shot(1, R"j(["", "", {"x":1}])j")}), true},
      {"audio as an array of one", answer_of({shot(1, R"j([""])j")}), false},
      {"audio as an array of four", answer_of({shot(1, R"j(["","","",""])j")}), false},
      {"the answer as an array", R"j([[)j" + shot(1) + "]]", true},
      {"a shot as an array of seven",
       R"j({"shots":[[1,"客厅｜夜晚","平静","中景 (Medium Shot)","固定镜头 (Static Shot)","他走进来",["",""]]]})j",
       true},
      {"a shot as an array of six", R"j({"shots":[[1,"客厅","平静","中景 (M)","固定 (S)","v"]]})j", false},
      {"the answer as an array of two", R"j([[)j" + shot(1) + "],1]", false},
  };
  // Every case expects one shot, so the count check after decoding cannot be what fails here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto decoded = parse_rewrite_result(c.answer, 1);
    if (c.decodes) {
      ASSERT_TRUE(decoded) << decoded.error().message;
      ASSERT_EQ(decoded->size(), 1u);
      // shot_no is read as an unsigned whole number; strings, fractions, negatives and values past
      // 64 bits were refused above.
      EXPECT_EQ((*decoded)[0].shot_no, 1u);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().message, kUndecodable);
      EXPECT_EQ(decoded.error().code, ErrorCode::LlmProviderError);
    }
  }
}

// Key order inside the objects does not matter, and the BGM entry is dropped since the decoded
// audio holds only sound effects and dialogue.
TEST(RewriteAnswer, TheDecodedShotKeepsItsTextsAsWritten) {
  auto decoded = parse_rewrite_result(
      R"j({"shots":[{"audio":{"dialogue":" 旁白：夜深了 ","sfx":" 风声 ","BGM":"钢琴"},"visual":" 窗外 ","camera":"缓慢推近 (Slow Push In)","shot_size":"特写（CU）","mood":" 安静 ","scene":" 客厅｜夜晚 ","shot_no":1}]})j",
      1);
  ASSERT_TRUE(decoded) << decoded.error().message;
  // Fields in order: shot number, scene, mood, shot size, camera, visual, then audio as sound
  // effects and dialogue, with the surrounding spaces kept exactly as written.
  const RewrittenShot expected{1,
                               " 客厅｜夜晚 ",
                               " 安静 ",
                               "特写（CU）",
                               "缓慢推近 (Slow Push In)",
                               " 窗外 ",
                               RewrittenAudio{" 风声 ", " 旁白：夜深了 "}};
  EXPECT_EQ((*decoded)[0], expected);
}

// After decoding, the count must equal the expected number, shot_no must run 1..n in order, and no
// required text may be blank, ideographic spaces included; only then are terms checked shot by
// shot, so a shot with both a bad camera and a bad dialogue reports the term fault under its own
// number.
TEST(RewriteAnswer, ChecksCountOrderAndFieldsBeforeAnyShotOfItsOwn) {
  const std::string shot2_bad =
      R"j({"shot_no":2,"scene":"客厅｜夜晚","mood":"平静","shot_size":"中景 (Medium Shot)","camera":"推近","visual":"他走进来","audio":{"sfx":"","dialogue":"没有说话人"}})j";
  struct Case {
    const char* why;
    std::string answer;
    std::size_t expected;
    std::string message;
  } cases[] = {
      {"three numbered 1, 3, 2", answer_of({shot(1), shot(3), shot(2)}), 3, std::string(kWrongShape)},
      {"two for three", answer_of({shot(1), shot(2)}), 3, std::string(kWrongShape)},
      {"none for none", answer_of({}), 0, ""},
      {"shot_no 0", answer_of({shot(0)}), 1, std::string(kWrongShape)},
      {"a scene of ideographic spaces",
       R"j({"shots":[{"shot_no":1,"scene":"\u3000\u3000","mood":"平静","shot_size":"中景 (Medium Shot)","camera":"固定镜头 (Static Shot)","visual":"v","audio":{"sfx":"","dialogue":""}}]})j",
       1, std::string(kWrongShape)},
      {"a blank visual",
       R"j({"shots":[{"shot_no":1,"scene":"a","mood":"平静","shot_size":"中景 (Medium Shot)","camera":"固定镜头 (Static Shot)","visual":" ","audio":{"sfx":"","dialogue":""}}]})j",
       1, std::string(kWrongShape)},
      {"shot 2 with a bad camera and a bad dialogue: the term message names shot 2", answer_of({shot(1), shot2_bad}), 2,
       "改写结果第 2 镜的景别或运镜缺少中英文专业术语，原脚本和角色选择已保留，请重试"},
      {"a dialogue line without a speaker", answer_of({shot(1, R"j({"sfx":"","dialogue":"小明：好\n没有冒号"})j")}), 1,
       "改写结果第 1 镜的台词未明确标注角色名或旁白，原脚本和角色选择已保留，请重试"},
  };
  // An empty expected message means the answer must pass, as zero shots expected and zero given
  // do.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto result = parse_rewrite_result(c.answer, c.expected);
    if (c.message.empty()) {
      EXPECT_TRUE(result) << result.error().message;
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(result.error().code, ErrorCode::LlmProviderError);
  }
}

// Judging by these cases, after trimming the text needs a Chinese name followed by one bracket
// pair of a single kind, ASCII "()" or full-width "（）", holding Latin letters and closing the
// text; a reversed order, Chinese or digits inside, an empty pair, trailing punctuation or a
// second group after it each fail.
TEST(RewriteAnswer, BilingualTermsNeedAChineseNameAndAnEnglishTermInClosingBrackets) {
  struct Case {
    const char* text;
    bool holds;
  } cases[] = {
      {"全景 (Wide Shot)", true},
      {"特写（CU）", true},
      {"  缓慢推近 (Slow Push In)  ", true},
      {"全景", false},
      {"Wide Shot (全景)", false},
      {"全景 (全景)", false},
      {"全景 (Wide Shot)。", false},
      {"全景 (Wide Shot）", false},
      {"全景（Wide Shot)", false},
      {"全景 (Wide Shot) 后 (", false},
      {"全景 (Wide) 再 (近景)", false},
      {"(Wide Shot)", false},
      {"全景 ()", false},
      {"全景 (1)", false},
  };
  for (const Case& c : cases) EXPECT_EQ(has_bilingual_term(c.text), c.holds) << c.text;
}

// Each non-blank line needs a speaker, an ASCII or full-width colon, and non-blank text after it;
// blank lines are skipped and empty dialogue passes. Only the first colon splits a line, names may
// sit in 【】 or [] but not empty ones, placeholder names such as "对白" and "角色名/旁白" fail, lowercase
// "sfx" passes where "SFX" fails, and music lines pass.
TEST(RewriteAnswer, DialogueLinesNameTheirSpeaker) {
  struct Case {
    const char* dialogue;
    bool passes;
  } cases[] = {
      {"", true},
      {"小明：你好", true},
      {"旁白：夜深了", true},
      {"【小明】：你好", true},
      {"[小明]: 你好", true},
      {"小明：你好\n\n  \n小红：嗯", true},
      {"sfx：砰", true},
      {"小明：他说：好", true},
      {"小明:", false},
      {"小明：  ", false},
      {"没有冒号的一句", false},
      {"对白：你好", false},
      {"SFX：砰", false},
      {"角色名/旁白：你好", false},
      {"【】：你好", false},
      {"：你好", false},
      {"BGM：轻音乐", true},
      {"【背景音乐】：钢琴\n小明：你好", true},
  };
  for (const Case& c : cases) EXPECT_EQ(dialogue_names_speakers(c.dialogue), c.passes) << c.dialogue;
}

// The instruction is fixed bytes: 4273 in UTF-8 and 18 newlines, i.e. 19 lines, while the digest
// pins every byte, so any edit to the text must update all three values here.
TEST(RewriteInstruction, IsTheFixedTextOfNineteenLines) {
  const std::string_view text = rewrite_instruction();
  EXPECT_EQ(text.size(), 4273u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 18);
  EXPECT_EQ(sha256_hex(text), "9e9c8db5e3c1bcabc68998246eb8ee195a8d4155a2d0ddc75dce49fe5c0e61d0");
  EXPECT_TRUE(text.starts_with("你是视频分镜脚本编辑。"));
  EXPECT_TRUE(text.ends_with("返回前逐镜检查中英文景别、运镜和台词归属标注是否齐全。"));
}

// The system message is the fixed instruction; the user message gives the shot count, then one
// block per shot numbered by position (第1镜, 第2镜), not by the stored indexes 7 and 9.
TEST(RewriteInstruction, TheUserMessageWritesEveryShotAsABlock) {
  models::Shot a;
  a.index = 7;
  a.content = "他推门";
  a.act_scene = "客厅｜夜晚";
  a.act_mood = "紧张";
  a.shot_size = "中景";
  a.camera = "固定";
  a.audio = "【音效】：门响\nBGM：钢琴\n小明：谁？";
  models::Shot b;
  b.index = 9;
  b.content = "";
  b.audio = "BGM：钢琴";
  const auto messages = build_rewrite_messages({a, b});
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].role, "system");
  EXPECT_EQ(messages[0].content, rewrite_instruction());
  EXPECT_EQ(messages[1].role, "user");
  // Audio lines beginning "BGM：" are left out: shot a keeps its sound-effect and dialogue lines,
  // and shot b, whose audio is only music, ends up with an empty audio part, just as its unset
  // fields leave bare labels.
  EXPECT_EQ(messages[1].content,
            "请改写以下这一幕，必须返回 2 个镜头，镜号和顺序均保持不变。\n"
            "\n【第1镜】\n场景：客厅｜夜晚\n氛围：紧张\n景别：中景\n运镜：固定\n\n画面：他推门\n\n【音效】：门响\n小明"
            "：谁？\n"
            "\n【第2镜】\n场景：\n氛围：\n景别：\n运镜：\n\n画面：\n\n\n");
}

// Takes the text after the last bar, full-width "｜" or ASCII "|", trims spaces and returns it only
// when it is one of the recognised times; "黎明时分", "室内", "夜", an empty place before the bar, or no
// bar at all give nothing.
TEST(RewriteInstruction, TheTimeOfDayIsWhatFollowsTheLastBar) {
  struct Case {
    const char* scene;
    std::optional<std::string> time;
  } cases[] = {
      {"客厅｜次日黎明", "次日黎明"},
      {"门口|走廊｜黄昏", "黄昏"},
      {"客厅|夜晚", "夜晚"},
      {" 客厅 ｜ 夜晚 ", "夜晚"},
      {"客厅｜黎明时分", std::nullopt},
      {"｜夜晚", std::nullopt},
      {"客厅｜室内", std::nullopt},
      {"客厅｜夜", std::nullopt},
      {"客厅", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(time_of_day_after_bar(c.scene), c.time) << c.scene;
}

// Matching ignores case ("SENSITIVE", "任务id"), yet the single word "sensitive" is not enough, so a
// longer phrase must appear; a timeout message and empty text are not review failures.
TEST(RewriteInstruction, ContentReviewPhrasesAreFoundInAnyCase) {
  struct Case {
    const char* error;
    bool review;
  } cases[] = {
      {"task failed: OutputVideoSensitiveContentDetected", true},
      {"The input may contain SENSITIVE Information.", true},
      {"生成的视频可能包含敏感信息，请修改", true},
      {"任务处理失败，请稍后重试；如持续失败，请联系客服并提供任务ID：abc", true},
      {"任务处理失败，请稍后重试；如持续失败，请联系客服并提供任务id", true},
      {"视频生成超时，请稍后重试", false},
      {"sensitive", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_content_review_failure(c.error), c.review) << c.error;
}

}  // namespace
}  // namespace drawlark
