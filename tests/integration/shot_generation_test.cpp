// Shot image generation on a real workspace: generate_shot and regenerate_shot through the command
// path with the offline provider, the prompt, aspect ratio, params and references of one
// generation, the failures that must leave nothing behind (the file of a rolled-back record
// included), and one generation against the cloud stand-in on loopback.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>

#include "db/pool.h"
#include "providers/reference_images.h"
#include "services/runtime/storage.h"
#include "services/shots/shot_generation.h"
#include "services/shots/shot_lookups.h"
#include "services/shots/shot_lookups_db.h"
#include "support/standin_process.h"
#include "support/test_files.h"
#include "support/workspace_fixture.h"

namespace drawlark::testing {
namespace {

namespace fs = std::filesystem;

// The request text that ends every comic-path prompt in the cases below: after a line feed when
// style or content come first, and alone with no line feed when both are empty.
constexpr std::string_view kPage = "将以上信息生成一个不规则的多格漫画";
// Video-path prompts end with this tail after the parts joined by ", ", and kClause follows it
// directly with no separator.
constexpr std::string_view kTail = "comic panel, clean composition, high detail, cinematic lighting";
constexpr std::string_view kClause = " 画面为纯视觉内容，不包含任何文字、字幕、对话框、标题或水印。";

// Returns the names of the entries directly inside the folder, or an empty set when the folder
// does not exist yet. Tests compare a snapshot taken before a call with one taken after, to prove
// exactly one new file or none.
std::set<std::string> stored_files(const fs::path& folder) {
  std::set<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Reads the whole file in binary mode, so the SVG prefix and the PNG signature compare byte for
// byte.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Copies a string_view constant into a std::string so that it can be joined with + to build
// expected prompts.
std::string str(std::string_view s) { return std::string(s); }

// Each test gets a fresh WorkspaceFixture. The helpers insert rows with plain SQL and return the
// new random id, so cases can build projects, styles and shots freely.
class ShotGeneration : public ::testing::Test {
 protected:
  // The status defaults to active. The refusal cases pass "generating" and "failed" to show that a
  // style in those states counts as no style.
  std::string style(const std::string& prompt, const std::string& status = "active") {
    const std::string id = Uuid::random_v4().str();
    auto db = w.db();
    SQLite::Statement s(db,
                        "INSERT INTO styles (id, name, prompt, preview_storage_key, status) VALUES (?, ?, ?, '', ?)");
    s.bind(1, id);
    // The first eight characters of the id keep the style names in one test distinct.
    s.bind(2, "style " + id.substr(0, 8));
    s.bind(3, prompt);
    s.bind(4, status);
    s.exec();
    return id;
  }
  // With no style_id the column gets SQL NULL. An empty aspect_ratio is stored as given, and
  // generation then reports 1:1 (see "project without a ratio gives 1:1").
  std::string project(const std::string& type, const std::optional<std::string>& style_id,
                      const std::string& aspect_ratio = "1:1") {
    const std::string id = Uuid::random_v4().str();
    auto db = w.db();
    SQLite::Statement s(db, "INSERT INTO projects (id, name, type, style_id, aspect_ratio) VALUES (?, 'p', ?, ?, ?)");
    s.bind(1, id);
    s.bind(2, type);
    // bind(3) with no value binds NULL to the style_id placeholder.
    if (style_id)
      s.bind(3, *style_id);
    else
      s.bind(3);
    s.bind(4, aspect_ratio);
    s.exec();
    return id;
  }
  // A shot with the given columns set by SQL text (`columns` starting with a comma).
  std::string shot(const std::string& project, const std::string& columns = "", const std::string& values = "") {
    const std::string id = Uuid::random_v4().str();
    auto db = w.db();
    db.exec("PRAGMA foreign_keys = OFF");  // lets a row name a style that does not exist
    db.exec("INSERT INTO shots (id, project_id, \"index\"" + columns + ") VALUES ('" + id + "', '" + project + "', " +
            std::to_string(next_index_++) + values + ")");
    return id;
  }
  // Loads the shot the way the service reads it. On failure it records a non-fatal failure and
  // returns an empty Shot, so the test keeps running and reports later checks too.
  models::Shot row(const std::string& id) {
    auto found = load_shot(*w.workspace().pool, id);
    EXPECT_TRUE(found) << (found ? "" : found.error().message);
    return found ? *found : models::Shot{};
  }
  // Calls the service directly, not through a command. With no token the offline provider draws
  // the image.
  Result<models::ShotImage> generate(const std::string& shot_id, const GenerateOptions& options = {},
                                     const std::optional<std::string>& token = std::nullopt) {
    return generate_shot_image(w.storage(), *w.workspace().pool, row(shot_id), options, token);
  }

  WorkspaceFixture w;
  int next_index_ = 0;
};

// An uploaded image is made the selection first. Each command must then clear that selection, add
// one new selected image and move the shot's selected_image_id to it.
TEST_F(ShotGeneration, GenerateAndRegenerateEachAddOneSelectedImage) {
  const std::string p = project("comic", style("水墨风"), "16:9");
  // The content has spaces at both ends and the status is 'replaced'. The expected prompt shows
  // the trimmed content, and the status check expects "generated" afterwards.
  const std::string s = shot(p, ", content, status", ", ' 雨夜的街角 ', 'replaced'");
  const std::string uploaded_key = w.store("uploaded", "png");
  const std::string uploaded = Uuid::random_v4().str();
  w.exec("INSERT INTO shot_images (id, shot_id, storage_key, is_selected) VALUES ('" + uploaded + "', '" + s + "', '" +
         uploaded_key + "', 1)");
  w.exec("UPDATE shots SET selected_image_id = '" + uploaded + "' WHERE id = '" + s + "'");

  std::set<std::string> files = stored_files(w.storage());
  for (const char* command : {"generate_shot", "regenerate_shot"}) {
    // Both commands take the same arguments. The loop checks each one adds exactly one file and
    // one selected row on top of what the previous pass left.
    OJson answer = ok(w.call(command, {{"shotId", s}, {"body", Json::object()}}));
    ASSERT_TRUE(answer.is_object()) << command;
    std::vector<std::string> keys;
    for (const auto& [key, value] : answer.items()) keys.push_back(key);
    // The keys are compared as an ordered list, so the order of the answer's fields is checked
    // along with the absence of shot_id.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "storage_key", "prompt", "params", "is_selected", "created_at"}))
        << command << ": the answer carries no shot_id";
    EXPECT_EQ(answer["is_selected"], true) << command;
    // Traced: the style prompt "水墨风", then ", ", then the content with its spaces trimmed, then
    // "\n", then kPage.
    EXPECT_EQ(answer["prompt"], "水墨风, 雨夜的街角\n" + str(kPage)) << command;
    EXPECT_EQ(answer["params"]["aspect_ratio"], "16:9") << command << ": the project's ratio";
    EXPECT_EQ(answer["params"]["reference_images"], OJson::array()) << command;
    EXPECT_EQ(answer["params"]["provider"], "mock") << command << ": no token draws offline";

    const std::string id = answer["id"];
    const std::string key = answer["storage_key"];
    // rfind at position 0 is a starts-with test: the offline provider stores an SVG picture.
    EXPECT_EQ(read_file(w.storage() / key).rfind("<svg", 0), 0u) << command << ": the drawn picture is stored";
    files.insert(key);
    // files keeps every earlier key, so the second pass expects the starting files plus both
    // generated ones.
    EXPECT_EQ(stored_files(w.storage()), files) << command << ": exactly one new file";
    EXPECT_EQ(w.text("SELECT selected_image_id FROM shots WHERE id = '" + s + "'"), id) << command;
    EXPECT_EQ(w.text("SELECT status FROM shots WHERE id = '" + s + "'"), "generated") << command;
    EXPECT_EQ(w.count("SELECT count(*) FROM shot_images WHERE shot_id = '" + s + "' AND is_selected = 1"), 1)
        << command;
    EXPECT_EQ(w.text("SELECT is_selected FROM shot_images WHERE id = '" + id + "'"), "1") << command;
  }
  // Three rows: the uploaded image and the two generated ones. Regenerating deletes no earlier
  // image or file.
  EXPECT_EQ(w.count("SELECT count(*) FROM shot_images WHERE shot_id = '" + s + "'"), 3) << "earlier images stay";
  EXPECT_TRUE(fs::exists(w.storage() / uploaded_key));
}

TEST_F(ShotGeneration, RefusalsComeBeforeAnyImageIsMade) {
  const std::string own_style = style("自带画风");
  const std::set<std::string> files = stored_files(w.storage());
  struct Case {
    const char* why;
    std::optional<std::string> project_style;  // none: the project has no style
    std::string shot_columns, shot_values;
    AppError error;
  };
  // Every case expects this same error, the shot that names its own style included.
  const AppError no_style = AppError::make("请先到「脚本分镜」选择项目画风", "invalid_style");
  // "style prompt of spaces only" is active but blank, and still refused. The last case sets the
  // shot's style_id and style_hint on a project without a style, showing the check reads only the
  // project's style.
  const Case cases[] = {
      {"project without a style", std::nullopt, "", "", no_style},
      {"style still generating", style("prompt", "generating"), "", "", no_style},
      {"style that failed", style("prompt", "failed"), "", "", no_style},
      {"style prompt of spaces only", style("   "), "", "", no_style},
      {"shot's own style does not excuse the project", std::nullopt, ", style_id, style_hint",
       ", '" + own_style + "', 'hint'", no_style},
  };
  for (const auto& c : cases) {
    const std::string s = shot(project("comic", c.project_style), c.shot_columns, c.shot_values);
    const CallResult r = w.call("generate_shot", {{"shotId", s}, {"body", Json::object()}});
    ASSERT_TRUE(r.app_error()) << c.why;
    EXPECT_EQ(*r.app_error(), c.error) << c.why;
  }
  // A random id names no shot, so regenerate_shot answers not_found.
  const CallResult missing = w.call("regenerate_shot", {{"shotId", Uuid::random_v4().str()}, {"body", Json::object()}});
  ASSERT_TRUE(missing.app_error());
  EXPECT_EQ(*missing.app_error(), AppError::make("分镜不存在", "not_found"));
  // No rows and no files after all the refusals: each check runs before anything is drawn or
  // stored.
  EXPECT_EQ(w.count("SELECT count(*) FROM shot_images"), 0);
  EXPECT_EQ(stored_files(w.storage()), files);
}

TEST_F(ShotGeneration, PromptFollowsProjectTypeAndStyleOrder) {
  // A failed style still supplies the prompt when the shot names it. The project style is
  // "generating", yet the last case reads it, because this direct service call does not repeat the
  // command's style-status refusal.
  const std::string inactive = style("自有画风", "failed");
  const std::string blank = style("  ");
  const std::string project_style = style("项目画风", "generating");
  struct Case {
    const char* why;
    std::string type;
    bool project_has_style;
    std::string shot_columns, shot_values;
    std::vector<std::pair<std::string, std::string>> characters;  // name, appearance
    std::optional<std::string> style_prompt;
    std::string expected;
  };
  // The cases trace this precedence: the shot's style_id when it names an existing style (any
  // status; a blank one adds nothing), else a non-empty style_hint (a blank hint adds nothing),
  // else the caller's style_prompt, else the project's style. In the video case, " 选定 " trims to
  // "选定". The prompt beats the content, and appearances come by character name (a's "红衣" before
  // b's "蓝帽"), with c's blank appearance dropped.
  const Case cases[] = {
      {"comic page from style and trimmed content; prompt and appearances unused",
       "comic",
       false,
       ", content, prompt",
       ", ' 街角 ', '不用的提示'",
       {{"甲", "红衣"}},
       "选定画风",
       "选定画风, 街角\n" + str(kPage)},
      {"comic with nothing gets the request alone, no line feed",
       "comic",
       false,
       ", content",
       ", ' \u3000 '",
       {},
       std::nullopt,
       str(kPage)},
      {"an unknown type takes the comic path",
       "image",
       false,
       ", content",
       ", '内容'",
       {},
       "S",
       "S, 内容\n" + str(kPage)},
      {"video: prompt over content, appearances by name, blank ones left out",
       "video",
       false,
       ", content, prompt",
       ", '不用的内容', '  提示  '",
       {{"b", " 蓝帽 "}, {"c", "  "}, {"a", "红衣"}},
       " 选定 ",
       "选定, 提示, 红衣, 蓝帽, " + str(kTail) + str(kClause)},
      {"video: blank prompt falls back to content",
       "video",
       false,
       ", content, prompt",
       ", '内容', '   '",
       {},
       std::nullopt,
       "内容, " + str(kTail) + str(kClause)},
      {"video with nothing at all", "video", false, ", content", ", ''", {}, std::nullopt, str(kTail) + str(kClause)},
      {"shot's style wins over hint and caller, whatever its status",
       "comic",
       true,
       ", content, style_id, style_hint",
       ", 'c', '" + inactive + "', '提示画风'",
       {},
       "选定画风",
       "自有画风, c\n" + str(kPage)},
      {"shot's blank style gives no style text and no fallback",
       "comic",
       true,
       ", content, style_id, style_hint",
       ", 'c', '" + blank + "', '提示画风'",
       {},
       "选定画风",
       "c\n" + str(kPage)},
      {"a style id naming no style falls back to the hint",
       "comic",
       true,
       ", content, style_id, style_hint",
       ", 'c', 'no-such-style', '提示画风'",
       {},
       "选定画风",
       "提示画风, c\n" + str(kPage)},
      {"a blank hint wins and contributes nothing",
       "comic",
       true,
       ", content, style_hint",
       ", 'c', '  '",
       {},
       "选定画风",
       "c\n" + str(kPage)},
      {"an empty hint does not count",
       "comic",
       true,
       ", content, style_hint",
       ", 'c', ''",
       {},
       "选定画风",
       "选定画风, c\n" + str(kPage)},
      {"without hint and caller prompt the project's style is read",
       "comic",
       true,
       ", content",
       ", 'c'",
       {},
       std::nullopt,
       "项目画风, c\n" + str(kPage)},
  };
  for (const auto& c : cases) {
    // The project is given the generating project style only in the cases that ask for it.
    const std::string p = project(c.type, c.project_has_style ? std::optional(project_style) : std::nullopt);
    const std::string s = shot(p, c.shot_columns, c.shot_values);
    // Characters are bound before generation, so their appearances can enter video prompts.
    for (const auto& [name, appearance] : c.characters) w.bind_character(s, w.add_character(name, appearance));
    auto image = generate(s, {.style_prompt = c.style_prompt});
    ASSERT_TRUE(image) << c.why << ": " << image.error().message;
    EXPECT_EQ(image->prompt, c.expected) << c.why;
    // The prompt stored in shot_images must match the returned one exactly.
    EXPECT_EQ(w.text("SELECT prompt FROM shot_images WHERE id = '" + image->id + "'"), c.expected) << c.why;
  }
}

TEST_F(ShotGeneration, AspectRatioSeedAndRefStrengthInParams) {
  struct Case {
    const char* why;
    std::string project_ratio;
    GenerateOptions options;
    std::string expected_ratio;
  };
  // Traced: an empty option falls back to the project's ratio, spaces are not trimmed, and a ratio
  // unknown to the code is passed through unchanged.
  const Case cases[] = {
      {"absent: the project's ratio", "3:4", {}, "3:4"},
      {"empty counts as absent", "3:4", {.aspect_ratio = ""}, "3:4"},
      {"project without a ratio gives 1:1", "", {}, "1:1"},
      {"spaces are kept", "3:4", {.aspect_ratio = " 16:9 "}, " 16:9 "},
      {"an unknown ratio is passed on", "3:4", {.seed = 42, .ref_strength = 0.25, .aspect_ratio = "7:5"}, "7:5"},
      {"seed zero and negative strength are still recorded", "1:1", {.seed = 0, .ref_strength = -1.5}, "1:1"},
  };
  for (const auto& c : cases) {
    const std::string s = shot(project("comic", std::nullopt, c.project_ratio), ", content", ", 'x'");
    auto image = generate(s, c.options);
    ASSERT_TRUE(image) << c.why << ": " << image.error().message;
    const std::string stored = w.text("SELECT params FROM shot_images WHERE id = '" + image->id + "'");
    const OJson params = OJson::parse(stored);
    EXPECT_EQ(params["aspect_ratio"], c.expected_ratio) << c.why;
    // seed and ref_strength appear exactly when the options set them, including seed 0 and a
    // negative strength.
    EXPECT_EQ(params.contains("seed"), c.options.seed.has_value()) << c.why;
    EXPECT_EQ(params.contains("ref_strength"), c.options.ref_strength.has_value()) << c.why;
    if (c.options.seed) {
      // The seed must stay an integer in the JSON, not become a floating-point number.
      EXPECT_TRUE(params["seed"].is_number_integer()) << c.why;
      EXPECT_EQ(params["seed"], *c.options.seed) << c.why;
    }
    if (c.options.ref_strength) {
      EXPECT_EQ(params["ref_strength"], *c.options.ref_strength) << c.why;
    }
    EXPECT_EQ(params["provider"], "mock") << c.why << ": the provider's params are merged in";
    std::vector<std::string> keys;
    for (const auto& [key, value] : params.items()) keys.push_back(key);
    // OJson keeps keys in text order (the answer's keys above are checked in a non-alphabetical
    // order), so this checks that the stored params text lists its keys sorted.
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << c.why << ": " << stored;
    EXPECT_EQ(params.size(), keys.size());
  }
}

TEST_F(ShotGeneration, ReferencesOnePerCharacterInNameOrder) {
  const std::string s = shot(project("video", std::nullopt), ", content", ", '场景'");
  // Bound in an order other than the names', to show the names decide.
  const std::string d = w.add_character("d-no-image", "d");
  const std::string b = w.add_character("b-person", "b");
  const std::string c = w.add_character("c-file-gone", "c");
  // a is a product whose only image is not primary, yet it is sent. b has a primary image and a
  // newer non-primary one, and the primary wins. c's file is deleted below, and d has no image, so
  // both are left out.
  const std::string a = w.add_character("a-product", "a", "product");
  for (const auto& id : {d, b, c, a}) w.bind_character(s, id);

  const std::string a_key = w.store("product picture", "png");
  w.add_character_image(a, a_key, false, "2024-01-01T00:00:00Z");
  const std::string b_primary = w.store("primary picture", "jpg");
  const std::string b_newer = w.store("newer, not primary", "png");
  w.add_character_image(b, b_primary, true, "2024-01-01T00:00:00Z");
  w.add_character_image(b, b_newer, false, "2024-06-01T00:00:00Z");
  const std::string c_key = w.store("will vanish", "png");
  w.add_character_image(c, c_key, true, "2024-01-01T00:00:00Z");
  // The image row stays but its file is gone, so c must be skipped rather than fail the
  // generation.
  fs::remove(w.storage() / c_key);

  auto image = generate(s);
  ASSERT_TRUE(image) << image.error().message;
  // The expected list holds a then b, one data URL each, built from the key and the stored bytes.
  const Json expected = {reference_image_data_url(a_key, "product picture"),
                         reference_image_data_url(b_primary, "primary picture")};
  ASSERT_TRUE(image->params);
  EXPECT_EQ((*image->params)["reference_images"], expected);

  // A shot with no characters still records reference_images, as an empty array.
  const std::string lone = shot(project("comic", std::nullopt), ", content", ", '无角色'");
  auto without = generate(lone);
  ASSERT_TRUE(without) << without.error().message;
  EXPECT_EQ((*without->params)["reference_images"], Json::array());
}

TEST_F(ShotGeneration, AReferenceThatIsNoStoredFileIsLeftOutAtOnce) {
  // At a character picture's key: a FIFO (a blind open waits for a writer), a link to /dev/zero (a
  // blind read never ends) or a link to a picture outside the data folder (its bytes would be sent).
  testing::TempDir outside;
  testing::write_file(outside.path() / "secret.png", "outside picture bytes");
  struct Case {
    const char* why;
    std::function<void(const fs::path&)> plant;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"a link out of the data folder",
       [&](const fs::path& p) { fs::create_symlink(outside.path() / "secret.png", p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string s = shot(project("video", std::nullopt), ", content", ", '场景'");
    const std::string person = w.add_character("planted", "p");
    w.bind_character(s, person);
    const std::string key = new_storage_key("png");
    // The special entry is planted at the storage path of a fresh key before the character image
    // row names that key.
    c.plant(w.storage() / key);
    w.add_character_image(person, key, true, "2024-01-01T00:00:00Z");
    // The 10-second limit shows generation neither waits on the FIFO nor reads /dev/zero without
    // end.
    const auto start = std::chrono::steady_clock::now();
    auto image = generate(s);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10.0);
    ASSERT_TRUE(image) << image.error().message;
    ASSERT_TRUE(image->params);
    // In each case the planted key is left out, and generation still succeeds.
    EXPECT_EQ((*image->params)["reference_images"], Json::array());
  }
}

TEST_F(ShotGeneration, RolledBackRecordLeavesNoRowAndNoFile) {
  struct Case {
    const char* why;
    std::string arrange;  // SQL run after the shot row was read
    std::string message_start;
  };
  // "{shot}" is replaced with the shot id. The two triggers make the update steps abort, and each
  // case expects its own message prefix.
  const Case cases[] = {
      {"shot deleted while its image was drawn", "DELETE FROM shots WHERE id = '{shot}'", "写入生成图失败: "},
      {"clearing the earlier selection fails",
       "CREATE TRIGGER t_refuse BEFORE UPDATE ON shot_images BEGIN SELECT RAISE(ABORT, 'refused'); END",
       "取消旧选用失败: "},
      {"pointing the shot at the image fails",
       "CREATE TRIGGER t_refuse BEFORE UPDATE OF selected_image_id ON shots BEGIN SELECT RAISE(ABORT, 'refused'); END",
       "更新分镜选用失败: "},
  };
  for (const auto& c : cases) {
    const std::string s = shot(project("comic", std::nullopt), ", content", ", 'x'");
    // The first image gives the shot a selected row, so clearing the earlier selection has a row
    // to update and the shot_images trigger fires.
    auto first = generate(s);
    ASSERT_TRUE(first) << c.why;
    // The row is read before the arrange SQL runs, so the second call works from a stale shot, as
    // in the deleted-shot case.
    const models::Shot read_before = row(s);
    std::string sql = c.arrange;
    // 6 is the length of "{shot}".
    if (auto at = sql.find("{shot}"); at != std::string::npos) sql.replace(at, 6, s);
    w.exec(sql);
    const std::set<std::string> files = stored_files(w.storage());

    auto second = generate_shot_image(w.storage(), *w.workspace().pool, read_before, {}, std::nullopt);
    // The trigger is dropped right after the call, so the next case can create t_refuse again and
    // the checks below are not blocked by it.
    w.exec("DROP TRIGGER IF EXISTS t_refuse");
    ASSERT_FALSE(second) << c.why;
    // rfind at 0 checks the message prefix. The database's own text follows the prefix.
    EXPECT_EQ(second.error().message.rfind(c.message_start, 0), 0u) << c.why << ": " << second.error().message;
    EXPECT_EQ(second.error().code, "error") << c.why;
    EXPECT_EQ(stored_files(w.storage()), files) << c.why << ": the stored file is removed again";
    EXPECT_EQ(w.count("SELECT count(*) FROM shot_images WHERE shot_id = '" + s + "' AND id <> '" + first->id + "'"), 0)
        << c.why;
    // Skipped when the shot was deleted. Otherwise the first image must still be selected, which
    // shows the clearing step was rolled back too.
    if (w.count("SELECT count(*) FROM shots WHERE id = '" + s + "'") == 1) {
      EXPECT_EQ(w.text("SELECT selected_image_id FROM shots WHERE id = '" + s + "'"), first->id) << c.why;
      EXPECT_EQ(w.text("SELECT is_selected FROM shot_images WHERE id = '" + first->id + "'"), "1") << c.why;
    }
  }
}

TEST_F(ShotGeneration, CloudPictureIsStoredAndCloudFailuresLeaveNothing) {
  StandinProcess cloud;
  const std::string token = cloud.issue_tokens(StandinProcess::kDefaultUserId).access_token;
  ImageGenerationSettings settings = default_image_generation_settings();
  settings.base = cloud.base_url();
  // The single 503 below ends the call with an error, so these settings make no retry.
  settings.retry_waits = {};

  const std::string s = shot(project("video", std::nullopt, "16:9"), ", content", ", '云端'");
  const std::string a = w.add_character("a", "红衣");
  w.bind_character(s, a);
  // The character image holds no real picture, but it is a stored file, so it is still sent as the
  // one reference.
  const std::string a_key = w.store("not a picture", "png");
  w.add_character_image(a, a_key, true, "2024-01-01T00:00:00Z");

  auto image = generate_shot_image(w.storage(), *w.workspace().pool, row(s), {.seed = 7}, token, settings);
  ASSERT_TRUE(image) << image.error().message;
  // The first eight bytes are the PNG signature: the stored file is the cloud's picture.
  EXPECT_EQ(read_file(w.storage() / image->storage_key).substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ((*image->params)["provider"], "cloud");
  EXPECT_EQ((*image->params)["seed"], 7);
  const Json log = cloud.requests();
  // Exactly one request reached the cloud for one generation.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], "/images/generate");
  const Json sent = Json::parse(log[0]["body"].get<std::string>());
  EXPECT_EQ(sent["prompt"], image->prompt) << "the stored prompt is the one sent";
  EXPECT_EQ(sent["aspect_ratio"], "16:9");
  EXPECT_EQ(sent["reference_images"], (*image->params)["reference_images"]);
  EXPECT_EQ(sent["reference_images"].size(), 1u);
  // The seed is recorded in params but not included in the request body.
  EXPECT_FALSE(sent.contains("seed"));

  const std::set<std::string> files = stored_files(w.storage());
  // The fault answers the next /images/generate request once, with status 503 and a JSON message.
  cloud.add_fault({{"path", "/images/generate"},
                   {"status", 503},
                   {"body", R"({"message":"生图队列已满"})"},
                   {"content_type", "application/json"},
                   {"times", 1}});
  auto refused = generate_shot_image(w.storage(), *w.workspace().pool, row(s), {}, token, settings);
  ASSERT_FALSE(refused);
  // The error's message is taken from the response body's "message" field, with the code
  // image_provider_error.
  EXPECT_EQ(refused.error(), AppError::make("生图队列已满", "image_provider_error"));
  EXPECT_EQ(stored_files(w.storage()), files);
  // After the failure the shot still has one image and the same selection, and no file was added.
  EXPECT_EQ(w.count("SELECT count(*) FROM shot_images WHERE shot_id = '" + s + "'"), 1);
  EXPECT_EQ(w.text("SELECT selected_image_id FROM shots WHERE id = '" + s + "'"), image->id);
}

}  // namespace
}  // namespace drawlark::testing
