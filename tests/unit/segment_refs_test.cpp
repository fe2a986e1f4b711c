// What a segment's cloud request carries besides its prompt: the act's character limits, the voice
// entries of the dialogue lines and the reference pictures read from real files in a storage folder.
#include <gtest/gtest.h>

#include <vips/vips8>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/text_codec.h"
#include "providers/image_codec.h"
#include "services/runtime/storage.h"
#include "services/video/segment_refs.h"
#include "support/core_fixture.h"
#include "support/test_pictures.h"

namespace drawlark {
namespace {

namespace fs = std::filesystem;
using models::ShotCharacterRef;
using models::VoiceRef;
using testing::png_bytes;

// Mind the parameter order: voice comes before the picture key here, unlike the person helper of
// the prompt tests.
ShotCharacterRef person(std::string id, std::string name, std::optional<std::string> voice = std::nullopt,
                        std::optional<std::string> key = std::nullopt) {
  return ShotCharacterRef{.character_id = std::move(id),
                          .name = std::move(name),
                          .storage_key = std::move(key),
                          .voice_id = std::move(voice),
                          .is_product = false,
                          .product_size = std::nullopt};
}

// A product reference, never voiced, with its size fixed; its key names the stored picture.
ShotCharacterRef product(std::string id, std::string name, std::optional<std::string> key = std::nullopt) {
  return ShotCharacterRef{.character_id = std::move(id),
                          .name = std::move(name),
                          .storage_key = std::move(key),
                          .voice_id = std::nullopt,
                          .is_product = true,
                          .product_size = "中"};
}

// Builds a shot with fixed content; the act may be absent, which narrows the act-limit check to
// the segment's own shots.
StoryboardShot shot(std::string id, std::optional<std::int64_t> act, std::vector<ShotCharacterRef> characters,
                    std::optional<std::string> audio = std::nullopt) {
  StoryboardShot s;
  s.shot_id = std::move(id);
  s.act_index = act;
  s.content = "画面";
  s.audio = std::move(audio);
  s.characters = std::move(characters);
  return s;
}

// Renders entries as speaker/voice/shot/picture; with - when there is no picture index. As the
// cases show, shot numbers start at 1 within the segment and picture indexes at 1 within the
// reference list.
std::string describe(const std::vector<VoiceRef>& refs) {
  std::string out;
  for (const VoiceRef& r : refs)
    out += r.speaker + "/" + r.voice_id + "/" + std::to_string(r.shot) + "/" +
           (r.image_index ? std::to_string(*r.image_index) : "-") + ";";
  return out;
}

// ---- act limits -------------------------------------------------------------------------------

TEST(CheckActLimits, CountTheWholeActOrTheSegmentsOwnShots) {
  // v(i) is a person with its own voice, counted by the voice limit; p(i) below has no voice and
  // counts only toward the picture total.
  const auto v = [](int i) {
    return person("v" + std::to_string(i), "配音" + std::to_string(i), "voice-" + std::to_string(i));
  };
  const auto p = [](int i) { return person("p" + std::to_string(i), "人物" + std::to_string(i)); };
  // Both limits fail with the same VideoProviderError code, and only the message tells them apart:
  // at most 2 voiced characters and at most 5 pictures per act.
  const AppError voices("本幕最多选择 2 个已绑定音色的角色，请调整角色后重试", ErrorCode::VideoProviderError);
  const AppError pictures("本幕最多支持 5 张人物与产品参考图，请调整绑定后重试", ErrorCode::VideoProviderError);
  struct Case {
    const char* why;
    std::vector<StoryboardShot> storyboard;
    std::vector<std::string> plan;
    std::optional<AppError> error;
  };
  // The scope is the act of the first planned shot: every storyboard shot of that act counts, even
  // those planned into another segment, while shots of other acts do not. If the first planned
  // shot has no act, only the planned shots count. Characters are distinct by id, products count
  // toward the five, and voices are checked first. An empty plan, or a first id that names no
  // shot, passes.
  const std::vector<Case> cases = {
      {"three voices over an act's two segments",
       {shot("a1", 1, {v(1)}), shot("a2", 1, {}), shot("a3", 1, {v(2)}), shot("a4", 1, {}), shot("a5", 1, {}),
        shot("a6", 1, {v(3)})},
       {"a1", "a2", "a3", "a4", "a5"},
       voices},
      {"the act's second segment sees the same act",
       {shot("a1", 1, {v(1)}), shot("a2", 1, {v(2)}), shot("a6", 1, {v(3)})},
       {"a6"},
       voices},
      {"two voices and five in all pass",
       {shot("a1", 1, {v(1), p(1), p(2)}), shot("a2", 1, {v(2), p(3), v(1)}), shot("b1", 2, {v(3), p(4)})},
       {"a1", "a2"},
       std::nullopt},
      {"six characters in the act",
       {shot("a1", 1, {p(1), p(2), p(3)}), shot("a2", 1, {p(4), p(5)}), shot("a3", 1, {product("x", "杯子")})},
       {"a1"},
       pictures},
      {"voices are judged before the count", {shot("a1", 1, {v(1), v(2), v(3), p(1), p(2), p(3)})}, {"a1"}, voices},
      {"without an act only the segment's own shots count",
       {shot("s1", std::nullopt, {v(1)}), shot("s2", std::nullopt, {v(2)}), shot("s3", std::nullopt, {v(3)})},
       {"s1", "s2"},
       std::nullopt},
      {"without an act the segment's own three voices fail",
       {shot("s1", std::nullopt, {v(1)}), shot("s2", std::nullopt, {v(2)}), shot("s3", std::nullopt, {v(3)})},
       {"s1", "s2", "s3"},
       voices},
      {"a first shot without an act keeps the scope to the segment",
       {shot("s1", std::nullopt, {}), shot("a1", 1, {v(1)}), shot("a2", 1, {v(2)}), shot("a3", 1, {v(3)})},
       {"s1", "a1"},
       std::nullopt},
      {"a first planned id with no shot", {shot("a1", 1, {v(1), v(2), v(3)})}, {"gone", "x"}, std::nullopt},
      {"no planned ids", {shot("a1", 1, {v(1), v(2), v(3)})}, {}, std::nullopt},
      {"the same character in many shots counts once",
       {shot("a1", 1, {v(1)}), shot("a2", 1, {v(1)}), shot("a3", 1, {v(2)}), shot("a4", 1, {v(2)})},
       {"a1"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto checked = check_act_limits(c.plan, c.storyboard);
    if (c.error) {
      ASSERT_FALSE(checked);
      // Errors are compared whole, message and code.
      EXPECT_EQ(checked.error(), *c.error);
    } else {
      // On an unexpected failure the message is printed to explain it.
      EXPECT_TRUE(checked) << checked.error().message;
    }
  }
}

// ---- voices -----------------------------------------------------------------------------------

TEST(BuildVoiceRefs, DialogueLinesGiveVoiceEntries) {
  // Characters shared by the cases; hong's name carries blanks, and the entries show it trimmed,
  // so speakers match trimmed names.
  const ShotCharacterRef ming = person("c-ming", "小明", "voice-ming", "k1.png");
  const ShotCharacterRef hong = person("c-hong", " 小红 ", "voice-hong", "k2.png");
  const ShotCharacterRef mute = person("c-mute", "哑巴", std::nullopt, "k3.png");
  const ShotCharacterRef cup = product("c-cup", "杯子", "k4.png");
  // The twins share a name and only twin_a has a voice, which is what turns the ambiguity into an
  // error.
  const ShotCharacterRef twin_a = person("c-twin-a", "双胞胎", "voice-twin");
  const ShotCharacterRef twin_b = person("c-twin-b", "双胞胎");
  const ShotCharacterRef twin_quiet = person("c-twin-c", "静静");
  const ShotCharacterRef twin_quiet2 = person("c-twin-d", "静静");
  // Bound to its shot but left out of the reference list in its case, so its line hits the
  // missing-reference error.
  const ShotCharacterRef stranger = person("c-far", "路人", "voice-far", "k9.png");
  // A character that shares its picture with the second reference.
  const ShotCharacterRef same_picture = person("c-copy", "复制人", "voice-copy", "k2.png");

  // refs sets the order in which image indexes are counted.
  struct Case {
    const char* why;
    std::vector<StoryboardShot> shots;
    std::vector<ShotCharacterRef> refs;  // the references, in order
    std::optional<std::string> narrator;
    std::string expected;  // describe() of the entries
    std::optional<AppError> error;
  };
  // A line speaks when it has a speaker, a colon and text. Leading dashes or stars, 【】 or []
  // around the speaker, either colon and blanks including ideographic space are stripped, and only
  // the first colon splits. Label words such as SFX, bgm in any case, 音效, 对白 and 台词 are not
  // speakers. 旁白 uses the narrator voice with no picture, or gives nothing without one. The
  // speaker must be a voiced person bound to that same shot; products and voiceless persons give
  // nothing.
  const std::vector<Case> cases = {
      {"a dashed line with a bracketed speaker in the second shot, the third reference",
       {shot("s1", 1, {cup, mute}), shot("s2", 1, {hong}, "- 【小红】：你好\r\n")},
       {cup, mute, hong},
       std::nullopt,
       "小红/voice-hong/2/3;",
       std::nullopt},
      {"stars, brackets, an ASCII colon and ideographic spaces",
       {shot("s1", 1, {ming}, "\u3000** [小明] : 走吧\u3000")},
       {ming},
       std::nullopt,
       "小明/voice-ming/1/1;",
       std::nullopt},
      {"the narrator with a voice",
       {shot("s1", 1, {ming}, "旁白：很久以前\n小明：嗯")},
       {ming},
       "narrator-1",
       "旁白/narrator-1/1/-;小明/voice-ming/1/1;",
       std::nullopt},
      {"the narrator without a voice", {shot("s1", 1, {}, "旁白：很久以前")}, {}, std::nullopt, "", std::nullopt},
      {"labels speak no line",
       {shot("s1", 1, {ming},
             "SFX：雷声\nbgm: 钢琴\nBgM：x\n音效/SFX：风\n音效：雨\n对白：x\n台词：x\n角色名：x\n角色台词：x")},
       {ming},
       "n",
       "",
       std::nullopt},
      {"no colon, no text, no speaker",
       {shot("s1", 1, {ming}, "小明说话\n小明：   \n：没有人\n【】：空括号\n")},
       {ming},
       std::nullopt,
       "",
       std::nullopt},
      {"a product or a voiceless person gives nothing",
       {shot("s1", 1, {cup, mute}, "杯子：叮\n哑巴：……")},
       {cup, mute},
       std::nullopt,
       "",
       std::nullopt},
      {"a speaker bound to another shot gives nothing",
       {shot("s1", 1, {ming}), shot("s2", 1, {}, "小明：在吗")},
       {ming},
       std::nullopt,
       "",
       std::nullopt},
      {"two persons of one name, one with a voice",
       {shot("s1", 1, {}), shot("s2", 1, {twin_a, twin_b}, "双胞胎：我们")},
       {twin_a, twin_b},
       std::nullopt,
       "",
       AppError("本段第 2 镜绑定了多个名为「双胞胎」的角色，请区分角色库名称并更新台词中的说话人",
                ErrorCode::InvalidCharacter)},
      {"two persons of one name, neither with a voice",
       {shot("s1", 1, {twin_quiet, twin_quiet2}, "静静：嘘")},
       {twin_quiet, twin_quiet2},
       std::nullopt,
       "",
       std::nullopt},
      {"a speaker without a reference",
       {shot("s1", 1, {stranger}, "路人：让一让")},
       {ming},
       std::nullopt,
       "",
       AppError("找不到角色「路人」的参考图", ErrorCode::InvalidCharacter)},
      {"a reference found by its picture",
       {shot("s1", 1, {same_picture}, "复制人：是我")},
       {ming, hong},
       std::nullopt,
       "复制人/voice-copy/1/2;",
       std::nullopt},
      {"one line twice in a shot gives one entry, in two shots two",
       {shot("s1", 1, {ming}, "小明：好\n小明：好\n小明：好的"), shot("s2", 1, {ming}, "小明：好")},
       {ming},
       std::nullopt,
       "小明/voice-ming/1/1;小明/voice-ming/2/1;",
       std::nullopt},
      {"the first colon splits, full-width or not",
       {shot("s1", 1, {ming}, "小明：时间是 10:30")},
       {ming},
       std::nullopt,
       "小明/voice-ming/1/1;",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Pointers into the case's vectors, which outlive the call.
    std::vector<const StoryboardShot*> shots;
    for (const StoryboardShot& s : c.shots) shots.push_back(&s);
    std::vector<const ShotCharacterRef*> refs;
    for (const ShotCharacterRef& r : c.refs) refs.push_back(&r);
    // Within a shot a speaker gives one entry however many lines it has: three lines of 小明 with
    // two different texts yield one entry for shot 1, and shot 2 adds another. Two persons of one
    // name fail only when one has a voice; a voiced speaker missing from the references fails; a
    // reference sharing the speaker's picture key supplies the index.
    auto entries = build_voice_refs(shots, refs, c.narrator);
    if (c.error) {
      ASSERT_FALSE(entries);
      EXPECT_EQ(entries.error(), *c.error);
    } else {
      ASSERT_TRUE(entries) << entries.error().message;
      EXPECT_EQ(describe(*entries), c.expected);
    }
  }
}

// segment_shots follows the planned order, drops ids that name no shot and returns pointers into
// the storyboard itself, not copies.
TEST(SegmentShots, FollowThePlannedIdsAndSkipMissingOnes) {
  const std::vector<StoryboardShot> storyboard = {shot("a", 1, {}), shot("b", 1, {}), shot("c", 1, {})};
  const std::vector<std::string> ids = {"c", "x", "a"};
  const auto shots = segment_shots(ids, storyboard);
  ASSERT_EQ(shots.size(), 2u);
  EXPECT_EQ(shots[0], &storyboard[2]);
  EXPECT_EQ(shots[1], &storyboard[0]);
}

// ---- pictures ---------------------------------------------------------------------------------

// The width and height of a JPEG data URL's picture.
std::pair<int, int> jpeg_size(const std::string& url) {
  // Only a JPEG data URL is accepted; the base64 after the prefix is decoded with padding and the
  // standard alphabet.
  const std::string prefix = "data:image/jpeg;base64,";
  EXPECT_TRUE(url.starts_with(prefix)) << url.substr(0, 40);
  const auto bytes = decode_base64_padded(std::string_view(url).substr(prefix.size()), Base64Alphabet::Standard);
  EXPECT_TRUE(bytes);
  // An empty option string lets libvips detect the format from the bytes.
  const vips::VImage img = vips::VImage::new_from_buffer(bytes->data(), bytes->size(), "");
  return {img.width(), img.height()};
}

class ReferencePictures : public ::testing::Test {
 protected:
  // Writes the bytes under a fresh storage key with the given extension in the temporary folder
  // and returns the key; the extension is what types a raw data URL later.
  std::string store(const std::string& bytes, const std::string& ext = "png") {
    const std::string key = new_storage_key(ext);
    fs::create_directories(dir_.path());
    std::ofstream(dir_.path() / key, std::ios::binary) << bytes;
    return key;
  }
  // Passes pointers into the caller's list, which stays alive for the whole load.
  Result<std::vector<std::string>> load(const std::vector<ShotCharacterRef>& list) {
    std::vector<const ShotCharacterRef*> refs;
    for (const ShotCharacterRef& r : list) refs.push_back(&r);
    return load_reference_images(dir_.path(), refs);
  }

  testing::TempDir dir_;
};

// Wide pictures shrink with their ratio kept: a 2000×1000 person comes out 768×384 and a product
// 1280×640, so the two kinds have different caps, while a 300×200 product keeps its size.
TEST_F(ReferencePictures, PersonsAndProductsBecomeJpegsOfTheirSize) {
  const std::string wide = png_bytes(2000, 1000);
  // The first 60 bytes of a PNG: a truncated file that does not decode as a whole picture.
  const std::string cut = png_bytes(64, 64).substr(0, 60);
  const std::string cut_key = store(cut, "webp");
  auto urls = load({person("a", "小明", "v", store(wide)), product("b", "杯子", store(wide)),
                    person("c", "小红", std::nullopt, cut_key), product("d", "小杯", store(png_bytes(300, 200)))});
  ASSERT_TRUE(urls) << urls.error().message;
  ASSERT_EQ(urls->size(), 4u);
  EXPECT_EQ(jpeg_size((*urls)[0]), std::make_pair(768, 384));
  EXPECT_EQ(jpeg_size((*urls)[1]), std::make_pair(1280, 640));
  // A person picture that cannot be re-encoded goes as its stored bytes, typed by its key.
  EXPECT_EQ((*urls)[2], raw_data_url(cut_key, cut));
  EXPECT_TRUE((*urls)[2].starts_with("data:image/webp;base64,"));
  EXPECT_EQ(jpeg_size((*urls)[3]), std::make_pair(300, 200));
}

TEST_F(ReferencePictures, Failures) {
  // One small valid picture, a text file under a jpg key and a truncated PNG, shared by the cases.
  const std::string good = store(png_bytes(10, 10));
  const std::string text = store("not a picture at all", "jpg");
  const std::string cut = store(png_bytes(64, 64).substr(0, 60));
  // Five voiced persons with the good picture, plus a sixth product whose key the case chooses.
  const auto six = [&](std::optional<std::string> sixth_key) {
    std::vector<ShotCharacterRef> refs;
    for (int i = 0; i < 5; ++i) refs.push_back(person("p" + std::to_string(i), "人" + std::to_string(i), "v", good));
    refs.push_back(product("x", "第六", std::move(sixth_key)));
    return refs;
  };
  struct Case {
    const char* why;
    std::vector<ShotCharacterRef> refs;
    AppError error;
  };
  // Six references fail on the count, but a missing picture is reported first. A blank key counts
  // as no key. A key with ../ and a key with no file both read as a missing file. Text fails to
  // decode for persons and products alike, and a truncated picture fails for a product, unlike the
  // person in the test above.
  const std::vector<Case> cases = {
      {"six references", six(good),
       AppError("本段选择了 6 张人物与产品参考图，最多支持 5 张，请减少绑定后重试", ErrorCode::VideoProviderError)},
      {"six references, one without a picture, which is told first", six(std::nullopt),
       AppError("「第六」尚未设置参考图，请到角色库提供图片后重试", ErrorCode::VideoProviderError)},
      {"a blank picture key",
       {person("a", "小明", "v", good), person("b", "小红", "v", " \t")},
       AppError("「小红」尚未设置参考图，请到角色库提供图片后重试", ErrorCode::VideoProviderError)},
      {"a missing file",
       {person("a", "小明", "v", new_storage_key("png"))},
       AppError("「小明」的参考图文件不存在，请到角色库重新提供图片", ErrorCode::VideoProviderError)},
      {"a key that is not a storage key",
       {person("a", "小明", "v", "../" + good)},
       AppError("「小明」的参考图文件不存在，请到角色库重新提供图片", ErrorCode::VideoProviderError)},
      {"a person's file that is no picture",
       {person("a", "小明", "v", text)},
       AppError("「小明」的参考图无法解码，请到角色库重新提供有效图片", ErrorCode::VideoProviderError)},
      {"a product's file that is no picture",
       {product("b", "杯子", text)},
       AppError("「杯子」的参考图无法解码，请到角色库重新提供有效图片", ErrorCode::VideoProviderError)},
      {"a product's cut picture",
       {product("b", "杯子", cut)},
       AppError("「杯子」的参考图无法解码，请到角色库重新提供有效图片", ErrorCode::VideoProviderError)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto urls = load(c.refs);
    ASSERT_FALSE(urls);
    EXPECT_EQ(urls.error(), c.error);
  }
  // The helper builds the same error the loader returns for an undecodable product.
  EXPECT_EQ(reference_undecodable_error(product("b", "杯子")),
            AppError("「杯子」的参考图无法解码，请到角色库重新提供有效图片", ErrorCode::VideoProviderError));
  // An empty reference list loads fine and yields no URLs.
  auto none = load({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace drawlark
