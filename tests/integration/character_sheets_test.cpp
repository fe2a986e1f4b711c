// Characters and their reference sheets on a real workspace: the rules of create_character in their
// order, the three sheet prompts, the source picture normalisation (real libvips), the background
// runs behind the core's line of sheets (generation ids against deletion, regeneration and failed
// writes), finalize_character and the source lists; the image service paths against the stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "providers/reference_images.h"
#include "services/library/character_create.h"
#include "services/library/character_sheets.h"
#include "services/library/reference_inputs.h"
#include "services/runtime/permit_line.h"
#include "services/runtime/task_pool.h"
#include "support/standin_process.h"
#include "support/workspace_fixture.h"

namespace drawlark::testing {
namespace {

namespace fs = std::filesystem;

// 4 x 4 PNG pictures, one red, one green.
const std::string kRed =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAIAAAAmkwkpAAAAEElEQVR4nGM4IScHRwzEcQCxYxBBO0tjggAAAABJRU5E"
    "rkJggg==";
const std::string kGreen =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAIAAAAmkwkpAAAAEElEQVR4nGOQOyEHRwzEcQCmwxBBaHAjlQAAAABJRU5E"
    "rkJggg==";

// Counts the entries directly inside the folder, without descending into subfolders; a folder that
// does not exist yet counts as zero, so a baseline taken before any file is stored is still valid.
std::size_t file_count(const fs::path& folder) {
  if (!fs::exists(folder)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// Until every sheet run has given its permit back and none waits (the deadline only keeps a broken
// run from hanging the test).
void wait_for_idle_runs(const PermitLine& line) {
  // Polls every 5 ms; a run that never gives its permit back ends the wait after 120 seconds, and
  // the two assertions below then fail instead of the test hanging.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while ((line.held() > 0 || line.waiting() > 0) && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A failed ASSERT here only returns from this helper, so a caller such as TearDown still goes
  // on; both counts are checked because a run can be queued without holding a permit.
  ASSERT_EQ(line.held(), 0u);
  ASSERT_EQ(line.waiting(), 0u);
}

// Takes every permit of the sheet line until open() is called, so later runs queue.
class PermitBlock {
 public:
  // Enters the line once per permit with a run that blocks on the shared gate, then spins until
  // all permits are held and the queue is empty, so the next run entered by a test is sure to
  // wait.
  explicit PermitBlock(PermitLine& line) {
    for (std::size_t i = 0; i < kCharacterSheetPermits; ++i) {
      // Each run captures its own copy of the shared future, so all of them wake together when the
      // single promise is fulfilled.
      line.enter(pool_, [gate = gate_] { gate.wait(); });
    }
    // Every permit's worker is inside its blocked run, none of them still in the line.
    while (line.held() < kCharacterSheetPermits || line.waiting() > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Opening in the destructor releases the blocked runs even when an assertion leaves the scope
  // early, and it happens before any member, the pool included, is destroyed.
  ~PermitBlock() { open(); }
  void open() {
    // A promise can be fulfilled only once, and a second set_value throws, hence the flag that
    // makes an explicit open() followed by the destructor harmless.
    if (!opened_) release_.set_value();
    opened_ = true;
  }

 private:
  TaskPool pool_;
  std::promise<void> release_;
  // Relies on release_ being declared above, since members are initialised in declaration order
  // and get_future needs the promise to exist.
  std::shared_future<void> gate_ = release_.get_future().share();
  bool opened_ = false;
};

// Each test gets a fresh workspace; TearDown waits for every sheet run to leave the line so that
// no background run still touches the workspace while it is being destroyed.
class CharacterSheets : public ::testing::Test {
 protected:
  void TearDown() override { wait_for_idle_runs(); }

  // The core's line of sheet runs.
  PermitLine& sheets() { return w.core().permit_lines().character_sheets; }
  void wait_for_idle_runs() { testing::wait_for_idle_runs(sheets()); }

  // Inserts a style row directly into the database with the given status and prompt and returns
  // its new random id; the default prompt 水彩 is the text that later shows up in the built person
  // prompt.
  std::string style(const std::string& status = "active", const std::string& prompt = "水彩") {
    const std::string id = Uuid::random_v4().str();
    auto db = w.db();
    SQLite::Statement insert(db,
                             "INSERT INTO styles (id, name, prompt, preview_storage_key, type, status) "
                             "VALUES (?, '画风一', ?, '', 'custom', ?)");
    insert.bind(1, id);
    insert.bind(2, prompt);
    insert.bind(3, status);
    insert.exec();
    return id;
  }
  std::string token() const { return token_for(w.workspace().user_id.str()); }
  // Without a token the args carry no "token" key at all, which is how the cases below model a
  // caller who is not logged in.
  CallResult create(const Json& body, std::optional<std::string> tok = std::nullopt) {
    Json args = {{"body", body}};
    if (tok) args["token"] = *tok;
    return w.call("create_character", args);
  }
  std::string status_of(const std::string& id) {
    // The id is pasted into the SQL text; the tests below expect a NULL column to read back as
    // "<null>".
    return w.text("SELECT status FROM characters WHERE id = '" + id + "'");
  }
  std::string column(const std::string& id, const std::string& col) {
    // The column name is pasted in as well, so any column of characters can be read, for example
    // product_generation_id or error.
    return w.text("SELECT " + col + " FROM characters WHERE id = '" + id + "'");
  }
  // Files stored since the workspace opened (it opens with the system styles' previews).
  std::size_t new_files() { return file_count(w.storage()) - preset_files_; }
  int images_of(const std::string& id) {
    // Counts every image row of the character, not only the primary one, so rows left behind by a
    // stray run would show up here.
    return w.count("SELECT count(*) FROM character_images WHERE character_id = '" + id + "'");
  }

  WorkspaceFixture w;
  // Declared after the workspace member, so the baseline is taken once the workspace and its
  // preset previews exist.
  std::size_t preset_files_ = file_count(w.storage());
};

// ---- prompts ------------------------------------------------------------------------------------

const std::string kPersonSheet =
    "将以上的信息作为唯一设定依据，生成一张专业级角色三视图设定参考图。画面采用规范的设计稿排版，整体分为左右两大区域："
    "左侧为角色全身"
    "三视图，按正面、侧面、背面依次完整呈现；右侧为角色细节信息展示，包括多角度面部特写、服装面料与纹理细节、配饰特写，"
    "以及标准化配色"
    "色卡。\n需严格保持角色的五官特征、发型结构、服装款式、配饰与整体气质完全一致，不得擅自改动或再设计。要求细节清晰，"
    "高精度建模参考"
    "风格，纯白背景，画面干净无杂物，构图平衡，信息排版专业规范，适合作为角色设定集与美术参考图。\n负面要求：不要更改角"
    "色设定，不要添"
    "加无关道具或背景，不要夸张动作，不要艺术化滤镜，不要低清、模糊、变形、透视错误、肢体错位、重复五官或多余人物。";
// The product sheet text always ends the product prompt, whether or not pictures are given.
const std::string kProductSheet =
    "生成一张专业级产品三视图设定参考图。画面采用纯白背景和横向设计稿排版，左侧按正面、侧面、背面依次完整呈现同一件产品"
    "，视角端正、"
    "比例统一、底部对齐；右侧展示可辨认的材质纹理、标识、按键、接口或其他关键结构的局部特写，以及主要配色色卡。\n严格保"
    "持产品的轮廓、"
    "长宽比例、部件形状与位置、材质、配色和可辨认的原有标识。采用清晰的柔和中性照明，构图干净、排版专业。看不到的视角按"
    "已知结构保守延"
    "续。看不清的文字或结构保留简洁，不自行补造。\n负面要求：不要保留原照片的背景、人物、手、桌面、无关支架、道具、贴纸"
    "、水印或其他商品"
    "；不要混入不同型号、不同配色或多余产品；不要更改外形、篡改标识、添加虚构文字、增加不存在的部件或接口，不要使用夸张"
    "透视、扭曲产品"
    "轮廓的滤镜、遮挡、裁切、模糊、变形或错位排版。";
// Inserted only when the product has pictures; the description text below replaces it when there
// are none.
const std::string kProductReference =
    "第一张参考图确定唯一目标产品，其余参考图只补充同款视角。补充说明用于定位目标或补足细节，外观以参考图为准。\n";
const std::string kProductDescription =
    "根据产品名称、尺寸和补充说明设计唯一目标产品。未描述的部分采用简洁、合理的结构，不虚构品牌、标识或文字。\n";
const std::string kProductStyle =
    "画风只用于表现手法，保持产品造型与三视图排版要求。尺寸用于保持比例，画面不添加尺寸文字。\n";
// Starts with a newline because the clothing prompt's style line has no trailing newline of its
// own.
const std::string kClothingReference =
    "\n以外貌描述决定人物的五官、发型、体型与气质。让同一个完整人物实际穿着第一张参考图里的服饰，后续参考图仅补充同款服"
    "饰的视角和细节"
    "。服饰的版型、颜色、材质、纹样和可辨认细节以参考图为准，即使文字中的穿着有出入也保留参考服饰。只从图片提取服饰，忽"
    "略模特的长相"
    "、体型、姿势、背景和无关物品。正面、侧面、背面均呈现完整人物和同一套穿搭，局部特写仍须与人物身上的服饰一致。负面要"
    "求：避免只展示"
    "服饰平铺图、衣架、无头人台或服饰脱离人物的三视图。\n";

// Each case pins the full text of one builder's output: trimming, which lines are kept when blank
// and which tail text follows.
TEST(SheetPrompts, GoldenTextsOfTheThreeBuilders) {
  const std::string blank_style = "\t\n\u3000 ";  // passes the database's trim, blank here
  struct Case {
    const char* why;
    std::string built;
    std::string expected;
  };
  const Case cases[] = {
      {"product with supplement and pictures",
       build_product_sheet_prompt(" 保温杯 ", "\u3000高 20 cm\t", " 红色 ", " 水彩\n", true),
       "产品名称：保温杯\n尺寸参考：高 20 cm\n画风：水彩\n补充说明：红色\n" + kProductReference + kProductStyle +
           kProductSheet},
      {"product, a supplement of two spaces gives no line, no pictures",
       build_product_sheet_prompt("保温杯", "高 20 cm", "  ", "水彩", false),
       "产品名称：保温杯\n尺寸参考：高 20 cm\n画风：水彩\n" + kProductDescription + kProductStyle + kProductSheet},
      {"product, a style of tabs and U+3000 is blank", build_product_sheet_prompt("杯", "小", "", blank_style, false),
       "产品名称：杯\n尺寸参考：小\n画风：\n" + kProductDescription + kProductStyle + kProductSheet},
      {"clothing", build_clothing_sheet_prompt(" 短发\n少女 ", "水彩"),
       "人物外貌：短发\n少女\n画风：水彩" + kClothingReference + kPersonSheet},
      {"clothing, blank style", build_clothing_sheet_prompt("短发", blank_style),
       "人物外貌：短发\n画风：" + kClothingReference + kPersonSheet},
      {"person", build_person_sheet_prompt(" 短发 ", std::string_view(" 水彩 ")), "短发, 水彩\n" + kPersonSheet},
      {"person, blank style left out", build_person_sheet_prompt("短发", std::string_view(blank_style)),
       "短发\n" + kPersonSheet},
      {"person, blank appearance", build_person_sheet_prompt("\u3000", std::string_view("水彩")),
       "水彩\n" + kPersonSheet},
      {"person, nothing but the sheet text", build_person_sheet_prompt(" ", std::nullopt), kPersonSheet},
  };
  // The why text is streamed with every failure, so a mismatch names its case.
  for (const auto& c : cases) EXPECT_EQ(c.built, c.expected) << c.why;
  // The three code-point counts catch any edit to the constants, because the constants and the
  // builders must change together.
  EXPECT_EQ(char_count(kPersonSheet), 311u);
  EXPECT_EQ(char_count(kProductSheet), 343u);
  EXPECT_EQ(char_count(kClothingReference), 217u);
}

// 字 takes three UTF-8 bytes, so 8000 of them make 24000 bytes and still pass, which shows the
// limit counts code points: 8000 passes and 8001 fails.
TEST(SheetPrompts, LengthLimitCountsCodePoints) {
  const auto of = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "字";
    return s;
  };
  EXPECT_TRUE(check_sheet_prompt_length(of(8000), true));
  EXPECT_TRUE(check_sheet_prompt_length(of(8000), false));
  // The flag only chooses the message, product or person; both refusals carry InvalidStyle.
  const auto product = check_sheet_prompt_length(of(8001), true);
  ASSERT_FALSE(product);
  EXPECT_EQ(product.error(), AppError("产品设定图提示词过长，请精简画风提示词或补充说明", ErrorCode::InvalidStyle));
  const auto person = check_sheet_prompt_length(of(8001), false);
  ASSERT_FALSE(person);
  EXPECT_EQ(person.error(), AppError("人物设定图提示词过长，请精简画风提示词或外貌描述", ErrorCode::InvalidStyle));
}

// ---- source pictures ------------------------------------------------------------------------------

TEST(ReferenceInputs, NormalisesOnceAndKeepsStoredValues) {
  UploadDecoders decoders;
  const std::vector<std::string> four = {"x", "x", "y", "z"};
  // The limit is three pictures; the junk strings here are never decoded, which shows the count is
  // checked on the list as received.
  auto refused = normalize_reference_images(decoders, four, {}, "产品参考图");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AppError("最多上传 3 张产品参考图", ErrorCode::InvalidImage))
      << "counted as received, before any decoding";

  auto empty = normalize_reference_images(decoders, std::vector<std::string>{}, {}, "服饰参考图");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Three identical inputs collapse to a single entry, and the kept entry is re-encoded as a JPEG
  // data URL even though the input was a PNG.
  auto three_equal = normalize_reference_images(decoders, std::vector<std::string>{kRed, kRed, kRed}, {}, "参考图");
  ASSERT_TRUE(three_equal) << three_equal.error().message;
  ASSERT_EQ(three_equal->size(), 1u);
  EXPECT_TRUE(three_equal->front().starts_with("data:image/jpeg;base64,"));

  // A stored value is not decoded: this one is not even a picture, and it comes back unchanged.
  const std::string stored = "data:image/jpeg;base64,c3RvcmVk";
  // An input that equals a stored value is passed through untouched and deduplicated; the result
  // keeps the order of first appearance, so the stored value comes first and the converted green
  // picture second.
  auto kept = normalize_reference_images(decoders, std::vector<std::string>{stored, kGreen, stored},
                                         std::vector<std::string>{stored}, "服饰参考图");
  ASSERT_TRUE(kept) << kept.error().message;
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_EQ((*kept)[0], stored);
  EXPECT_TRUE((*kept)[1].starts_with("data:image/jpeg;base64,"));
  EXPECT_NE((*kept)[1], kGreen);

  // The refused GIF header comes second in the list, yet the whole call fails; there is no partial
  // result.
  auto second_bad = normalize_reference_images(
      decoders, std::vector<std::string>{kRed, "data:image/gif;base64,R0lGODlh", kGreen}, {}, "服饰参考图");
  ASSERT_FALSE(second_bad);
  EXPECT_EQ(second_bad.error(), AppError("请上传有效的 JPG、PNG 或 WebP 服饰参考图", ErrorCode::InvalidImage));

  // The pictures are decoded side by side, yet the answer is the first failure in list order: an
  // undecodable picture before a refused header is what is reported.
  auto first_of_two = normalize_reference_images(
      decoders, std::vector<std::string>{kRed, "data:image/png;base64,AAAA", "data:image/gif;base64,R0lGODlh"}, {},
      "服饰参考图");
  ASSERT_FALSE(first_of_two);
  // The undecodable PNG gives a message worded differently from the refused-header message above,
  // which is how the test tells the two failures apart.
  EXPECT_EQ(first_of_two.error(), AppError("请提供有效的 JPG、PNG 或 WebP 服饰参考图", ErrorCode::InvalidImage));
}

// ---- create_character -------------------------------------------------------------------------

TEST_F(CharacterSheets, CreationRulesInTheirOrderWriteNothing) {
  const std::string ok_style = style();
  const std::string pending_style = style("pending");
  const std::string tok = token();
  // Four pictures with only two distinct values; the count rule still refuses them, so duplicates
  // are not removed before counting.
  const Json four = Json::array({kRed, kRed, kGreen, kGreen});
  struct Case {
    const char* why;
    Json body;
    std::optional<std::string> token;
    const char* message;
    ErrorCode code;
  };
  // The cases follow the rule order. Kind is matched exactly, so Person and " product" both fail.
  // A field of the other kind fails even when empty. Then come name and appearance, then the
  // style, then the login, but only when clothing pictures are sent, then the picture count and
  // format. Products check the login first, then name (1 to 80), size, style, supplement or
  // pictures, and the count.
  const Case cases[] = {
      {"kind before everything",
       {{"name", ""}, {"appearance", ""}, {"kind", "Person"}},
       std::nullopt,
       "无效的角色库类型",
       ErrorCode::InvalidCharacter},
      {"kind with blanks",
       {{"name", "a"}, {"appearance", "b"}, {"kind", " product"}},
       tok,
       "无效的角色库类型",
       ErrorCode::InvalidCharacter},
      {"person: cross-kind before the person rule",
       {{"name", ""}, {"appearance", ""}, {"product_size", ""}},
       std::nullopt,
       "请在产品分类上传产品参考图",
       ErrorCode::InvalidCharacter},
      {"person: an empty product list is present",
       {{"name", "a"}, {"appearance", "b"}, {"product_sources", Json::array()}},
       std::nullopt,
       "请在产品分类上传产品参考图",
       ErrorCode::InvalidCharacter},
      {"person rule before the style",
       {{"name", "\u3000"}, {"appearance", "b"}},
       std::nullopt,
       "请填写角色姓名与外貌",
       ErrorCode::Error},
      {"style before the login",
       {{"name", "a"}, {"appearance", "b"}, {"clothing_sources", {kRed}}},
       std::nullopt,
       "请选择画风",
       ErrorCode::InvalidStyle},
      {"a pending style is no style",
       {{"name", "a"}, {"appearance", "b"}, {"style_id", pending_style}},
       std::nullopt,
       "画风不存在",
       ErrorCode::InvalidStyle},
      {"clothing needs a login",
       {{"name", "a"}, {"appearance", "b"}, {"style_id", ok_style}, {"clothing_sources", {kRed}}},
       std::nullopt,
       "请先登录后使用服饰参考图生成形象",
       ErrorCode::InvalidToken},
      {"a token of blanks is none",
       {{"name", "a"}, {"appearance", "b"}, {"style_id", ok_style}, {"clothing_sources", {kRed}}},
       "  ",
       "请先登录后使用服饰参考图生成形象",
       ErrorCode::InvalidToken},
      {"login before the count",
       {{"name", "a"}, {"appearance", "b"}, {"style_id", ok_style}, {"clothing_sources", four}},
       std::nullopt,
       "请先登录后使用服饰参考图生成形象",
       ErrorCode::InvalidToken},
      {"four clothing pictures",
       {{"name", "a"}, {"appearance", "b"}, {"style_id", ok_style}, {"clothing_sources", four}},
       tok,
       "最多上传 3 张服饰参考图",
       ErrorCode::InvalidImage},
      {"a picture that is not accepted",
       {{"name", "a"},
        {"appearance", "b"},
        {"style_id", ok_style},
        {"clothing_sources", {kRed, "data:image/gif;base64,R0lG"}}},
       tok,
       "请上传有效的 JPG、PNG 或 WebP 服饰参考图",
       ErrorCode::InvalidImage},
      {"product: cross-kind before the login",
       {{"name", ""}, {"appearance", ""}, {"kind", "product"}, {"clothing_sources", Json::array()}},
       std::nullopt,
       "请在人物分类上传服饰参考图",
       ErrorCode::InvalidCharacter},
      {"product: login before the fields",
       {{"name", ""}, {"appearance", ""}, {"kind", "product"}},
       std::nullopt,
       "请先登录后生成产品设定图",
       ErrorCode::InvalidToken},
      {"product: fields before the style",
       {{"name", std::string(81, 'n')}, {"appearance", ""}, {"kind", "product"}, {"product_size", "小"}},
       tok,
       "请填写 1 到 80 字的产品名称",
       ErrorCode::InvalidCharacter},
      {"product: size",
       {{"name", "杯"}, {"appearance", "红"}, {"kind", "product"}},
       tok,
       "请填写产品尺寸参考",
       ErrorCode::InvalidCharacter},
      {"product: style before the description",
       {{"name", "杯"}, {"appearance", ""}, {"kind", "product"}, {"product_size", "小"}},
       tok,
       "请选择画风",
       ErrorCode::InvalidStyle},
      {"product: description before the pictures",
       {{"name", "杯"}, {"appearance", " "}, {"kind", "product"}, {"product_size", "小"}, {"style_id", ok_style}},
       tok,
       "请填写补充说明或上传产品参考图",
       ErrorCode::InvalidImage},
      {"product: four pictures",
       {{"name", "杯"},
        {"appearance", ""},
        {"kind", "product"},
        {"product_size", "小"},
        {"style_id", ok_style},
        {"product_sources", four}},
       tok,
       "最多上传 3 张产品参考图",
       ErrorCode::InvalidImage},
  };
  // entered() counts runs that ever entered the line; if it is unchanged after all cases, no
  // refused call started a run.
  const std::uint64_t runs_before = sheets().entered();
  for (const auto& c : cases) {
    const CallResult r = create(c.body, c.token);
    ASSERT_NE(r.app_error(), nullptr) << c.why << ": " << describe(r);
    EXPECT_EQ(r.app_error()->message, c.message) << c.why;
    EXPECT_EQ(r.app_error()->code, c.code) << c.why;
    // Checked after every case, not once at the end, so a write left behind by any single refused
    // call is caught.
    EXPECT_EQ(w.count("SELECT count(*) FROM characters"), 0) << c.why;
    EXPECT_EQ(w.count("SELECT count(*) FROM clothing_source_images"), 0) << c.why;
    EXPECT_EQ(w.count("SELECT count(*) FROM product_source_images"), 0) << c.why;
  }
  EXPECT_EQ(sheets().entered(), runs_before) << "no run, so no image service call";
}

TEST_F(CharacterSheets, APersonIsCreatedAndItsOfflineSheetMakesItPending) {
  const std::string s = style();
  // The name is stored and returned untrimmed, as the reply below shows, and an empty clothing
  // list is allowed for a person.
  const CallResult r = create({{"name", " 小明 "},
                               {"appearance", "短发"},
                               {"style_id", s},
                               {"age", "12"},
                               {"clothing_sources", Json::array()}});
  ASSERT_TRUE(r.ok()) << describe(r);
  const OJson& view = *r.reply;
  const std::string id = view["id"];
  EXPECT_EQ(view["name"], " 小明 ");
  EXPECT_EQ(view["kind"], "person");
  EXPECT_EQ(view["style_name"], "画风一");
  // Fifteen fields in the reply; adding or removing a field of the character view breaks this
  // count.
  EXPECT_EQ(view.size(), 15u);
  // The offline run may already have finished; if the character is still generating, its
  // generation id is expected to equal the character id.
  EXPECT_EQ(column(id, "product_generation_id") == id || status_of(id) != "generating", true);
  wait_for_idle_runs();
  EXPECT_EQ(status_of(id), "pending");
  EXPECT_EQ(column(id, "error"), "<null>");
  // A finished run clears its generation id and leaves the error NULL while the character waits
  // for saving.
  EXPECT_EQ(column(id, "product_generation_id"), "<null>");
  ASSERT_EQ(images_of(id), 1);
  const std::string params = w.text("SELECT params FROM character_images WHERE character_id = '" + id + "'");
  EXPECT_EQ(params, Json::parse(params).dump()) << "compact, keys sorted";
  EXPECT_EQ(Json::parse(params)["aspect_ratio"], "16:9");
  EXPECT_EQ(Json::parse(params)["provider"], "mock");
  EXPECT_EQ(w.text("SELECT prompt FROM character_images WHERE character_id = '" + id + "'"),
            "短发, 水彩\n" + kPersonSheet);
  EXPECT_EQ(w.count("SELECT count(*) FROM clothing_source_images"), 0);
  // One new file: the drawn sheet, since an empty clothing list stores no pictures.
  EXPECT_EQ(new_files(), 1u);

  // Saved once; the second save is refused.
  const CallResult saved = w.call("finalize_character", {{"characterId", id}});
  ASSERT_TRUE(saved.ok()) << describe(saved);
  EXPECT_EQ((*saved.reply)["status"], "active");
  const CallResult again = w.call("finalize_character", {{"characterId", id}});
  ASSERT_NE(again.app_error(), nullptr);
  EXPECT_EQ(*again.app_error(), AppError("仅待保存的角色可执行保存", ErrorCode::InvalidCharacter));
}

TEST_F(CharacterSheets, FinalizeNeedsTheMainSheetFile) {
  const std::string id = w.add_character("甲");
  w.exec("UPDATE characters SET status = 'pending' WHERE id = '" + id + "'");
  const std::string key = w.store("png-bytes");
  w.add_character_image(id, key, true, "2024-01-01T00:00:00Z");
  // The primary image row stays but its file is removed, so only the on-disk check can refuse the
  // save.
  fs::remove(w.storage() / key);
  const CallResult r = w.call("finalize_character", {{"characterId", id}});
  ASSERT_NE(r.app_error(), nullptr) << describe(r);
  EXPECT_EQ(*r.app_error(), AppError("形象图文件缺失，请重新生成", ErrorCode::InvalidImage));
  // The refusal leaves the status unchanged, so the user can regenerate and then save.
  EXPECT_EQ(status_of(id), "pending");
}

// ---- races of runs -------------------------------------------------------------------------------

TEST_F(CharacterSheets, APersonDeletedWhileItsRunWaitsLeavesNothing) {
  // With every permit taken, the new run can only queue, as the waiting count of one below shows.
  const std::string s = style();
  PermitBlock block(sheets());
  const CallResult r = create({{"name", "甲"}, {"appearance", "短发"}, {"style_id", s}});
  ASSERT_TRUE(r.ok()) << describe(r);
  EXPECT_EQ(sheets().waiting(), 1u);
  // The row is deleted while its run still waits, so when the run gets a permit it finds no
  // character, and it must write no image row, no pending-file row and no file.
  w.exec("DELETE FROM characters WHERE id = '" + std::string((*r.reply)["id"]) + "'");
  block.open();
  wait_for_idle_runs();
  EXPECT_EQ(w.count("SELECT count(*) FROM character_images"), 0);
  EXPECT_EQ(w.count("SELECT count(*) FROM pending_files"), 0);
  EXPECT_EQ(new_files(), 0u);
}

// The first run stays queued while the character is reset and regenerated, so two runs for one
// character end up in the queue.
TEST_F(CharacterSheets, ARunOvertakenByARegenerationChangesNothing) {
  const std::string s = style();
  PermitBlock block(sheets());
  const CallResult r = create({{"name", "甲"}, {"appearance", "短发"}, {"style_id", s}});
  ASSERT_TRUE(r.ok()) << describe(r);
  const std::string id = (*r.reply)["id"];
  // As a restart leaves it; then a regeneration under a new id, queued behind the first run.
  w.exec("UPDATE characters SET status = 'failed', product_generation_id = NULL WHERE id = '" + id + "'");
  const CallResult again = w.call("regenerate_character_image", {{"characterId", id}});
  ASSERT_TRUE(again.ok()) << describe(again);
  EXPECT_EQ((*again.reply)["status"], "generating");
  EXPECT_EQ(sheets().waiting(), 2u);
  block.open();
  wait_for_idle_runs();
  EXPECT_EQ(status_of(id), "pending");
  // Both runs get a permit, but only the one whose generation id is current writes; the older one
  // drops its result, leaving one image and one file.
  EXPECT_EQ(images_of(id), 1) << "only the current run drew a sheet";
  EXPECT_EQ(new_files(), 1u);
}

// Both calls are released by one shared future so they race for the same character; five rounds
// repeat the race to give different interleavings a chance.
TEST_F(CharacterSheets, TwoRegenerationsAtOnceStartOneRun) {
  const std::string s = style();
  const std::string id = w.add_character("甲", "短发");
  w.exec("UPDATE characters SET status = 'failed', style_id = '" + s + "' WHERE id = '" + id + "'");
  for (int round = 0; round < 5; ++round) {
    PermitBlock block(sheets());
    const std::uint64_t before = sheets().entered();
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    auto call = [&] {
      start.wait();
      return w.call("regenerate_character_image", {{"characterId", id}});
    };
    auto a = std::async(std::launch::async, call);
    auto b = std::async(std::launch::async, call);
    go.set_value();
    const CallResult ra = a.get();
    const CallResult rb = b.get();
    EXPECT_EQ(int(ra.ok()) + int(rb.ok()), 1) << describe(ra) << " / " << describe(rb);
    const CallResult& refused = ra.ok() ? rb : ra;
    ASSERT_NE(refused.app_error(), nullptr);
    // Which refusal appears depends on the interleaving: the status may already have moved or the
    // character may already be generating.
    EXPECT_TRUE(refused.app_error()->message == "该条目的状态已变化，请刷新后重试" ||
                refused.app_error()->message == "该角色正在生成中")
        << refused.app_error()->message;
    // Exactly one run entered the line, so the refused call started nothing.
    EXPECT_EQ(sheets().entered(), before + 1);
    block.open();
    wait_for_idle_runs();
    EXPECT_EQ(images_of(id), round + 1);
    // Resetting to failed lets the next round regenerate; earlier images stay, so the count grows
    // by one each round.
    w.exec("UPDATE characters SET status = 'failed' WHERE id = '" + id + "'");
  }
}

TEST_F(CharacterSheets, FailedWritesRemoveTheFile) {
  const std::string s = style();
  struct Case {
    const char* why;
    const char* trigger;
    std::string status;
    std::string error;
  };
  // The first trigger aborts the image insert, so the run records the failure with its message
  // prefix. The second trigger moves every character to another generation right after the
  // pending-file row is written, so the run no longer owns the character, leaves the status and
  // error untouched, and still removes its file.
  const Case cases[] = {
      {"the image row is refused",
       "CREATE TRIGGER refuse BEFORE INSERT ON character_images BEGIN SELECT RAISE(ABORT, '写入被拒'); END", "failed",
       "写入角色图失败: 写入被拒"},
      {"the row moved to another generation while the file was written",
       "CREATE TRIGGER refuse AFTER INSERT ON pending_files BEGIN "
       "UPDATE characters SET product_generation_id = 'another'; END",
       "generating", "<null>"},
  };
  for (const auto& c : cases) {
    w.exec(c.trigger);
    const CallResult r = create({{"name", "甲"}, {"appearance", "短发"}, {"style_id", s}});
    ASSERT_TRUE(r.ok()) << describe(r);
    const std::string id = (*r.reply)["id"];
    wait_for_idle_runs();
    EXPECT_EQ(status_of(id), c.status) << c.why;
    EXPECT_EQ(column(id, "error"), c.error) << c.why;
    EXPECT_EQ(images_of(id), 0) << c.why;
    // An empty pending_files table shows the record of the written file is removed along with the
    // file.
    EXPECT_EQ(w.count("SELECT count(*) FROM pending_files"), 0) << c.why;
    EXPECT_EQ(new_files(), 0u) << c.why;
    // Dropping the trigger and deleting the characters reset the table for the next case; the file
    // baseline stays as it was, so each case must leave no file of its own.
    w.exec("DROP TRIGGER refuse");
    w.exec("DELETE FROM characters");
  }
}

// Regenerating an active character must not lose it: on failure it returns to active and keeps its
// old primary image.
TEST_F(CharacterSheets, AFailedRegenerationOfAnActiveCharacterKeepsItActive) {
  const std::string s = style();
  const std::string id = w.add_character("甲", "短发");
  w.exec("UPDATE characters SET status = 'active', style_id = '" + s + "' WHERE id = '" + id + "'");
  const std::string key = w.store("old");
  w.add_character_image(id, key, true, "2024-01-01T00:00:00Z");
  {
    PermitBlock block(sheets());
    const CallResult r = w.call("regenerate_character_image", {{"characterId", id}});
    ASSERT_TRUE(r.ok()) << describe(r);
    // The flag is set while the run is queued and records that a failure should restore the active
    // status.
    EXPECT_EQ(column(id, "product_restore_active"), "1");
    // The style leaves the active status before the block ends and the run starts, so the run
    // finds no usable style and fails.
    w.exec("UPDATE styles SET status = 'generating' WHERE id = '" + s + "'");
  }
  wait_for_idle_runs();
  EXPECT_EQ(status_of(id), "active");
  EXPECT_EQ(column(id, "error"), "请先选择可用画风");
  EXPECT_EQ(column(id, "product_restore_active"), "0");
  EXPECT_EQ(column(id, "product_generation_id"), "<null>");
  // The old key is still primary, so the failed run replaced nothing.
  EXPECT_EQ(w.text("SELECT storage_key FROM character_images WHERE is_primary = 1"), key);
}

// ---- against the stand-in ------------------------------------------------------------------------

class CharacterSheetsCloud : public CharacterSheets {
 protected:
  SheetStarter starter() {
    ImageGenerationSettings settings = default_image_generation_settings();
    settings.base = cloud_.base_url();
    settings.retry_waits = {};
    return SheetStarter{w.core().tasks(), sheets(), settings, w.core().decoders()};
  }
  Result<models::CharacterView> create_direct(const Json& body) {
    auto read = models::read_character_create(body);
    EXPECT_TRUE(read) << read.error();
    return create_character_body(starter(), w.workspace(), *read, token_);
  }
  // The recorded request body may arrive as a JSON string or as an object; both are turned into an
  // object here.
  static Json body_of(const Json& request) {
    const Json& b = request["body"];
    return b.is_string() ? Json::parse(b.get<std::string>()) : b;
  }

  StandinProcess cloud_;
  std::string token_ = cloud_.issue_tokens(StandinProcess::kDefaultUserId).access_token;
};

TEST_F(CharacterSheetsCloud, ThePathFollowsTheKindAndTheStoredPicturesGoAlong) {
  const std::string s = style();
  struct Case {
    const char* why;
    Json body;
    const char* path;
    std::size_t references;
  };
  // A person goes to the plain path without clothing pictures and to the character path with them;
  // a product always goes to the product path.
  const Case cases[] = {
      {"person without clothing", {{"name", "甲"}, {"appearance", "短发"}, {"style_id", s}}, "/images/generate", 0},
      {"person with clothing, a duplicate dropped",
       {{"name", "甲"}, {"appearance", "短发"}, {"style_id", s}, {"clothing_sources", {kRed, kRed}}},
       "/images/generate-character",
       1},
      {"product with pictures",
       {{"name", "杯"},
        {"appearance", ""},
        {"kind", "product"},
        {"product_size", "小"},
        {"style_id", s},
        {"product_sources", {kRed, kGreen}}},
       "/images/generate-product",
       2},
      {"product without pictures",
       {{"name", "杯"}, {"appearance", "红色"}, {"kind", "product"}, {"product_size", "小"}, {"style_id", s}},
       "/images/generate-product",
       0},
  };
  for (const auto& c : cases) {
    cloud_.clear_requests();
    auto view = create_direct(c.body);
    ASSERT_TRUE(view) << c.why << ": " << view.error().message;
    wait_for_idle_runs();
    EXPECT_EQ(status_of(view->id), "pending") << c.why << ": " << column(view->id, "error");
    const Json requests = cloud_.requests();
    ASSERT_EQ(requests.size(), 1u) << c.why;
    EXPECT_EQ(requests[0]["path"], c.path) << c.why;
    const Json sent = body_of(requests[0]);
    EXPECT_EQ(sent["aspect_ratio"], "16:9") << c.why;
    // Chooses between product_source_images and clothing_source_images, so the stored list is read
    // from the table that matches the kind.
    const std::string kind = std::string(view->kind == "product" ? "product" : "clothing");
    std::vector<std::string> stored;
    auto db = w.db();
    // Ordered by position, so the comparison below also checks the order in which pictures are
    // sent.
    SQLite::Statement q(db, "SELECT data_url FROM " + kind + "_source_images WHERE character_id = ? ORDER BY position");
    q.bind(1, view->id);
    while (q.executeStep()) stored.push_back(q.getColumn(0).getString());
    EXPECT_EQ(stored.size(), c.references) << c.why;
    // The request carries the stored data URLs themselves, in stored order, so a person without
    // clothing sends an empty list.
    EXPECT_EQ(sent["reference_images"], Json(stored)) << c.why << ": sent as stored";
    if (view->kind == "product") {
      // text_only is true exactly when a product has no pictures.
      EXPECT_EQ(sent["text_only"], c.references == 0) << c.why;
    }

    // The list command answers exactly what is stored.
    const CallResult listed =
        w.call(view->kind == "product" ? "list_product_sources" : "list_clothing_sources", {{"characterId", view->id}});
    ASSERT_TRUE(listed.ok()) << describe(listed);
    // Compared as serialised text, so both the order and the exact strings must match.
    EXPECT_EQ(listed.reply->dump(), OJson(stored).dump()) << c.why;
    const CallResult wrong =
        w.call(view->kind == "product" ? "list_clothing_sources" : "list_product_sources", {{"characterId", view->id}});
    ASSERT_NE(wrong.app_error(), nullptr);
    // Asking for the other kind's list is refused with a message naming the expected kind.
    EXPECT_EQ(wrong.app_error()->message, view->kind == "product" ? "该条目不是人物" : "该条目不是产品");
  }
}

TEST_F(CharacterSheetsCloud, ElevenSheetsTenInFlight) {
  const std::string s = style();
  cloud_.add_fault({{"path", "/images/generate-product"}, {"delay_ms", 1500}});
  std::vector<std::string> ids;
  for (int i = 0; i < 11; ++i) {
    auto view = create_direct({{"name", "杯" + std::to_string(i)},
                               {"appearance", "红色"},
                               {"kind", "product"},
                               {"product_size", "小"},
                               {"style_id", s}});
    ASSERT_TRUE(view) << view.error().message;
    ids.push_back(view->id);
  }
  long most = 0;
  bool saw_full_with_one_waiting = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (w.count("SELECT count(*) FROM characters WHERE status = 'generating'") > 0 &&
         std::chrono::steady_clock::now() < give_up) {
    // Requests seen minus characters no longer generating gives the number of requests in flight
    // at this moment; the maximum across samples is kept.
    const long seen = static_cast<long>(cloud_.requests().size());
    const long finished = w.count("SELECT count(*) FROM characters WHERE status <> 'generating'");
    most = std::max(most, seen - finished);
    // The saturated moment the test expects: ten requests out, none finished, and the eleventh run
    // queued in the line.
    if (seen == 10 && finished == 0 && sheets().waiting() == 1) saw_full_with_one_waiting = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  wait_for_idle_runs();
  EXPECT_LE(most, 10);
  EXPECT_TRUE(saw_full_with_one_waiting) << "most in flight: " << most;
  // Each of the eleven sheets made exactly one request, so the queued run was not dropped.
  EXPECT_EQ(cloud_.requests().size(), 11u);
  EXPECT_EQ(w.count("SELECT count(*) FROM characters WHERE status = 'pending'"), 11);
}

}  // namespace
}  // namespace drawlark::testing
