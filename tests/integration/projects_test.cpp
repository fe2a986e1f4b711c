// The project commands on a real workspace: creating with its normalisations, summaries with their
// derived status and cover, listing, updating, and deleting with the project's files.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "services/projects/image_project_lock.h"
#include "services/replacement/replacement_drafts.h"
#include "support/workspace_fixture.h"

namespace drawlark::testing {
namespace {

namespace fs = std::filesystem;

// Appends `unit` n times, so n counts units rather than bytes: repeat("字", 5000) is 5000
// characters but several times as many bytes in UTF-8. The 5000-character comic case is accepted,
// which shows the script limit counts characters.
std::string repeat(const std::string& unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(CreateProject, NormalisesTypeAndRatioAndChecksLimits) {
  WorkspaceFixture w;
  // One create request and its expected outcome. An empty `error` means the request must succeed
  // with the given stored `type` and `ratio`; otherwise `type` and `ratio` are unused.
  struct Case {
    const char* why;
    Json body;
    std::string type;  // stored type, "" when refused
    std::string ratio;
    std::string error;  // message when refused
  };
  // Type is kept only when it matches a known value exactly ("video", "replacement", "image"). A
  // capital, a leading blank or null all fall back to "comic". The ratio is trimmed, including the
  // ideographic space, and a ratio that is not offered becomes "1:1" instead of being refused. A
  // blank name is refused only for image projects. The script limit is 5000 for comics and 8000
  // for image prompts.
  const std::vector<Case> cases = {
      {"only a name", {{"name", "n"}}, "comic", "1:1", ""},
      {"video exactly", {{"name", "n"}, {"type", "video"}}, "video", "1:1", ""},
      {"Video with a capital", {{"name", "n"}, {"type", "Video"}}, "comic", "1:1", ""},
      {"video with a blank before", {{"name", "n"}, {"type", " video"}}, "comic", "1:1", ""},
      {"replacement", {{"name", "n"}, {"type", "replacement"}}, "replacement", "1:1", ""},
      {"type null", {{"name", "n"}, {"type", nullptr}}, "comic", "1:1", ""},
      {"ratio with blanks", {{"name", "n"}, {"aspect_ratio", " 16:9 "}}, "comic", "16:9", ""},
      {"ratio with an ideographic space",
       {{"name", "n"},
        {"aspect_ratio",
         "\xE3\x80\x80"
         "9:16"}},
       "comic",
       "9:16",
       ""},
      {"ratio 4:5 is not offered", {{"name", "n"}, {"aspect_ratio", "4:5"}}, "comic", "1:1", ""},
      {"ratio 16:10 is not offered", {{"name", "n"}, {"aspect_ratio", "16:10"}}, "comic", "1:1", ""},
      {"array form with a name only", Json::array({"n"}), "comic", "1:1", ""},
      {"comic script of 5000 characters", {{"name", "n"}, {"script", repeat("字", 5000)}}, "comic", "1:1", ""},
      {"comic script of 5001 characters",
       {{"name", "n"}, {"script", repeat("a", 5001)}},
       "",
       "",
       "脚本最多支持 5000 字，当前 5001 字，请精简后再试"},
      {"blank comic name is kept", {{"name", "   "}}, "comic", "1:1", ""},
      {"image prompt of 6000 characters",
       {{"name", "n"}, {"type", "image"}, {"script", repeat("a", 6000)}},
       "image",
       "1:1",
       ""},
      {"image prompt of 8001 characters",
       {{"name", "n"}, {"type", "image"}, {"script", repeat("a", 8001)}},
       "",
       "",
       "生图指令最多支持 8000 字"},
      {"blank image name", {{"name", " \t "}, {"type", "image"}}, "", "", "请填写项目名称"},
  };
  // Counts only accepted cases, so the row count checked after the loop proves that no refusal
  // inserted a row.
  int created = 0;
  for (const auto& c : cases) {
    auto r = w.call("create_project", {{"body", c.body}});
    if (!c.error.empty()) {
      ASSERT_NE(r.app_error(), nullptr) << c.why;
      // Compares the whole error, message and code together, so a refusal with the right text but
      // another code still fails.
      EXPECT_EQ(*r.app_error(), AppError::make(c.error, "error")) << c.why;
      continue;
    }
    ++created;
    OJson v = ok(r);
    EXPECT_EQ(v["type"], c.type) << c.why;
    EXPECT_EQ(v["aspect_ratio"], c.ratio) << c.why;
    // Whatever the type, a fresh project answers as a draft with no shots and null style, voice
    // and cover.
    EXPECT_EQ(v["status"], "draft");
    EXPECT_EQ(v["shot_count"], 0);
    EXPECT_TRUE(v["style_id"].is_null() && v["style_name"].is_null() && v["narrator_voice_id"].is_null() &&
                v["cover_storage_key"].is_null());
  }
  auto db = w.db();
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM projects").getInt(), created) << "refusals inserted nothing";
  // Exactly one stored name is three blanks, so a blank comic name is stored untrimmed, not merely
  // accepted.
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM projects WHERE name = '   '").getInt(), 1);
  // Creating a replacement project writes no draft; the deletion test relies on a null draft
  // meaning nothing is open.
  EXPECT_TRUE(db.execAndGet("SELECT replacement_draft FROM projects WHERE type = 'replacement'").isNull());
}

TEST(CreateProject, AnswersAllThirteenKeysInOrder) {
  WorkspaceFixture w;
  auto r = w.call("create_project", {{"body", {{"name", "漫画"}, {"script", "s"}}}});
  OJson v = ok(r);
  std::vector<std::string> keys;
  // Collects keys in iteration order, so the comparison below checks both the key set and its
  // order.
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected = {"id",
                                             "name",
                                             "script",
                                             "status",
                                             "style_id",
                                             "style_name",
                                             "narrator_voice_id",
                                             "aspect_ratio",
                                             "type",
                                             "shot_count",
                                             "cover_storage_key",
                                             "created_at",
                                             "updated_at"};
  EXPECT_EQ(keys, expected);
  // 36 characters is the hyphenated UUID text form.
  EXPECT_EQ(v["id"].get<std::string>().size(), 36u);
  // 20 characters fits a whole-second timestamp of the form YYYY-MM-DDTHH:MM:SSZ, with no
  // milliseconds part.
  EXPECT_EQ(v["created_at"].get<std::string>().size(), 20u);
  // The body reader refuses before any work.
  auto bad = w.call("create_project", {{"body", "abc"}});
  // A bare string is neither the object nor the array form, so argument decoding refuses it as
  // invalid arguments rather than as an app error.
  ASSERT_NE(bad.invalid_args(), nullptr);
  EXPECT_NE(bad.invalid_args()->text.find("expected struct ProjectCreate"), std::string::npos);
}

// Builds rows with direct SQL so each test controls exactly the state from which get_project
// derives status, shot count and cover.
class Summaries : public ::testing::Test {
 protected:
  // `extra_columns` and `extra_values` are spliced in after the fixed columns, so each must begin
  // with ", " and list matching items.
  std::string project(const std::string& type, const std::string& extra_columns = "",
                      const std::string& extra_values = "") {
    const std::string id = Uuid::random_v4().str();
    auto db = w.db();
    db.exec("INSERT INTO projects (id, name, type" + extra_columns + ") VALUES ('" + id + "', 'p', '" + type + "'" +
            extra_values + ")");
    return id;
  }
  // A shot at `index` with a selected image whose key is `key` (no image when key is null).
  std::string shot(const std::string& project, int index, std::optional<std::string> key,
                   std::optional<int> act = std::nullopt) {
    const std::string id = Uuid::random_v4().str();
    auto db = w.db();
    SQLite::Statement s(db, "INSERT INTO shots (id, project_id, \"index\", act_index) VALUES (?, ?, ?, ?)");
    s.bind(1, id);
    s.bind(2, project);
    s.bind(3, index);
    // bind with no value binds NULL, so act_index stays null unless an act is given.
    if (act)
      s.bind(4, *act);
    else
      s.bind(4);
    s.exec();
    // A selected image takes two writes: the shot_images row marked selected, and the shot's
    // selected_image_id pointing at it. The foreign-image case below shows the summary checks that
    // the selected image actually belongs to the shot.
    if (key) {
      const std::string image = Uuid::random_v4().str();
      SQLite::Statement i(db, "INSERT INTO shot_images (id, shot_id, storage_key, is_selected) VALUES (?, ?, ?, 1)");
      i.bind(1, image);
      i.bind(2, id);
      i.bind(3, *key);
      i.exec();
      SQLite::Statement u(db, "UPDATE shots SET selected_image_id = ?, status = 'generated' WHERE id = ?");
      u.bind(1, image);
      u.bind(2, id);
      u.exec();
    }
    return id;
  }
  // Stores the segment's planned shot ids as a JSON array text; a missing key stores NULL, like a
  // segment with no file.
  void segment(const std::string& project, int group, const std::vector<std::string>& shots, const std::string& status,
               std::optional<std::string> key) {
    auto db = w.db();
    SQLite::Statement s(db,
                        "INSERT INTO video_segments (id, project_id, group_index, shot_ids, status, storage_key) "
                        "VALUES (?, ?, ?, ?, ?, ?)");
    s.bind(1, Uuid::random_v4().str());
    s.bind(2, project);
    s.bind(3, group);
    // For two shots this gives ["<id1>","<id2>"]; the video status compares this list with the
    // plan in order.
    s.bind(4, Json(shots).dump());
    s.bind(5, status);
    if (key)
      s.bind(6, *key);
    else
      s.bind(6);
    s.exec();
  }
  // Fails the test through ok() if get_project answers with an error.
  OJson get(const std::string& id) { return ok(w.call("get_project", {{"projectId", id}})); }

  WorkspaceFixture w;
};

// A comic is completed only when it has shots and every shot has a selected image of its own with
// a non-blank key. No shots at all stays draft.
TEST_F(Summaries, ComicStatusAndCover) {
  auto empty = project("comic");
  EXPECT_EQ(get(empty)["status"], "draft");

  auto done = project("comic");
  // Inserted in reverse index order, so the expected cover "a.png" shows it comes from the lowest
  // index, not the first insertion.
  shot(done, 1, "b.png");
  shot(done, 0, "a.png");
  auto v = get(done);
  EXPECT_EQ(v["status"], "completed");
  EXPECT_EQ(v["shot_count"], 2);
  EXPECT_EQ(v["cover_storage_key"], "a.png") << "the lowest index shot's image";

  auto blank_key = project("comic");
  shot(blank_key, 0, "a.png");
  // A key of only blanks counts as no image, so one such shot keeps the whole project in draft.
  shot(blank_key, 1, "   ");
  EXPECT_EQ(get(blank_key)["status"], "draft");

  auto missing_image = project("comic");
  shot(missing_image, 0, "a.png");
  shot(missing_image, 1, std::nullopt);
  EXPECT_EQ(get(missing_image)["status"], "draft");

  // A selected image that belongs to another shot does not count.
  auto foreign = project("comic");
  auto s1 = shot(foreign, 0, "a.png");
  auto s2 = shot(foreign, 1, std::nullopt);
  {
    // Points s2 at s1's image; s2 then has a selected image id, but not one of its own.
    auto db = w.db();
    db.exec("UPDATE shots SET selected_image_id = (SELECT selected_image_id FROM shots WHERE id = '" + s1 +
            "') WHERE id = '" + s2 + "'");
  }
  EXPECT_EQ(get(foreign)["status"], "draft");

  // "storybook" is no known type, yet with every shot imaged it derives "completed" just as a
  // comic does.
  auto odd = project("storybook");
  shot(odd, 0, "a.png");
  EXPECT_EQ(get(odd)["status"], "completed") << "an unknown type is summarised like a comic";

  // With a stored cover, even an empty one, that value is answered instead of the derived "a.png".
  auto stored_cover = project("comic", ", cover_storage_key", ", ''");
  shot(stored_cover, 0, "a.png");
  EXPECT_EQ(get(stored_cover)["cover_storage_key"], "") << "a stored empty cover is answered as it is";
}

// Image projects take status, shot count and cover from image_project_outputs; replacement
// projects show stored values; style_name comes from the style row.
TEST_F(Summaries, ImageReplacementAndStyleName) {
  auto image = project("image", ", cover_storage_key", ", 'stored.png'");
  auto v = get(image);
  EXPECT_EQ(v["status"], "draft");
  EXPECT_EQ(v["shot_count"], 0);
  // The image project has no outputs yet and its stored 'stored.png' is ignored, so the cover is
  // null.
  EXPECT_TRUE(v["cover_storage_key"].is_null()) << "the stored cover of an image project is not used";
  {
    auto db = w.db();
    // Three outputs, two of them sharing the later created_at. The expected cover "tie.png" is the
    // later-inserted of the tied pair, so ties are broken by insertion, not by key or id.
    db.exec(
        "INSERT INTO image_project_outputs (id, project_id, storage_key, prompt, aspect_ratio, created_at) VALUES "
        "('o1', '" +
        image +
        "', 'old.png', 'p', '1:1', '2026-01-01T00:00:00.000Z'), "
        "('o2', '" +
        image +
        "', 'new.png', 'p', '1:1', '2026-01-02T00:00:00.000Z'), "
        "('o3', '" +
        image + "', 'tie.png', 'p', '1:1', '2026-01-02T00:00:00.000Z')");
  }
  v = get(image);
  EXPECT_EQ(v["status"], "completed");
  // For image projects shot_count is the number of outputs: 3 here.
  EXPECT_EQ(v["shot_count"], 3);
  EXPECT_EQ(v["cover_storage_key"], "tie.png") << "ties go to the later insertion";

  // A replacement project answers its stored status and cover verbatim; the shot added below is
  // not counted, so shot_count stays 0.
  auto replacement = project("replacement", ", status, cover_storage_key", ", '生成中', 'c.jpg'");
  shot(replacement, 0, "a.png");
  v = get(replacement);
  EXPECT_EQ(v["status"], "生成中");
  EXPECT_EQ(v["shot_count"], 0);
  EXPECT_EQ(v["cover_storage_key"], "c.jpg");

  std::string styled;
  {
    auto db = w.db();
    // The style is still generating; the summary must name it anyway, unlike update_project, which
    // refuses such a style.
    db.exec(
        "INSERT INTO styles (id, name, prompt, preview_storage_key, status) VALUES ('gen', '生成中的画风', 'p', '', "
        "'generating')");
  }
  styled = project("comic", ", style_id", ", 'gen'");
  v = get(styled);
  EXPECT_EQ(v["style_id"], "gen");
  EXPECT_EQ(v["style_name"], "生成中的画风") << "the name whatever the style's status";
}

// The expected results assume seven shots are planned as two groups: the first five and the last
// two. Completion needs exactly those segments, each done with a non-blank key.
TEST_F(Summaries, VideoIsCompletedWhenEveryPlannedSegmentIsDone) {
  auto video = project("video");
  std::vector<std::string> shots;
  // Shots have no images, because video completion rests only on segments.
  for (int i = 0; i < 7; ++i) shots.push_back(shot(video, i, std::nullopt));
  const std::vector<std::string> first(shots.begin(), shots.begin() + 5), second(shots.begin() + 5, shots.end());
  EXPECT_EQ(get(video)["status"], "draft");
  segment(video, 0, first, "done", "a.mp4");
  EXPECT_EQ(get(video)["status"], "draft") << "fewer segments than planned";
  // " \t" is blank, so group 1 still counts as unfinished.
  segment(video, 1, second, "done", " \t");
  EXPECT_EQ(get(video)["status"], "draft") << "a blank key is no finished segment";
  {
    auto db = w.db();
    db.exec("UPDATE video_segments SET storage_key = 'b.mp4' WHERE group_index = 1");
  }
  auto v = get(video);
  EXPECT_EQ(v["status"], "completed");
  EXPECT_EQ(v["shot_count"], 7);
  // A segment with a negative group neither counts toward the plan nor blocks completion, even
  // when failed and keyless.
  segment(video, -1, first, "failed", std::nullopt);
  EXPECT_EQ(get(video)["status"], "completed") << "negative groups are ignored";
  // A second row for group 1 makes three stored segments against two planned, which turns the
  // status back to draft.
  segment(video, 1, second, "done", "c.mp4");
  EXPECT_EQ(get(video)["status"], "draft") << "one stored segment more than planned";

  auto reordered = project("video");
  auto a = shot(reordered, 0, std::nullopt);
  auto b = shot(reordered, 1, std::nullopt);
  // Same shots, reversed order: the list must equal the plan in order.
  segment(reordered, 0, {b, a}, "done", "x.mp4");
  EXPECT_EQ(get(reordered)["status"], "draft") << "shot ids must match the plan in order";
}

// As text, "…10:00:00.500Z" sorts before "…10:00:00Z" because '.' is below 'Z'. Expecting "millis"
// first therefore shows the list is sorted by parsed time, newest first, not by string.
TEST(ListProjects, OrderedByTimeValueOfUpdatedAt) {
  WorkspaceFixture w;
  // An empty workspace lists as an empty array, not null.
  EXPECT_EQ(ok(w.call("list_projects", Json::object())), OJson::array());
  {
    auto db = w.db();
    db.exec(
        "INSERT INTO projects (id, name, updated_at) VALUES "
        "('whole', 'a', '2026-01-01T10:00:00Z'), ('millis', 'b', '2026-01-01T10:00:00.500Z'), "
        "('older', 'c', '2025-12-31T23:59:59Z')");
  }
  auto list = ok(w.call("list_projects", Json::object()));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], "millis");
  EXPECT_EQ(list[1]["id"], "whole");
  EXPECT_EQ(list[2]["id"], "older");
  // The answer keeps the stored text, milliseconds included, rather than reformatting it.
  EXPECT_EQ(list[0]["updated_at"], "2026-01-01T10:00:00.500Z") << "answered exactly as stored";
}

TEST(UpdateProject, FieldsAndRefusals) {
  WorkspaceFixture w;
  auto created = ok(w.call("create_project", {{"body", {{"name", "n"}, {"type", "replacement"}}}}));
  const std::string id = created["id"];
  {
    auto db = w.db();
    db.exec(
        "INSERT INTO styles (id, name, prompt, preview_storage_key, status) VALUES "
        "('good', '好', 'ink', '', 'active'), ('gen', 'g', 'p', '', 'generating'), ('blank', 'b', '   ', '', "
        "'active')");
    // An old updated_at lets the next call show that any update refreshes the stamp.
    db.exec("UPDATE projects SET narrator_voice_id = 'v1', updated_at = '2000-01-01T00:00:00Z' WHERE id = '" + id +
            "'");
  }
  // An empty body changes no field but still stamps updated_at.
  auto stamped = ok(w.call("update_project", {{"projectId", id}, {"body", Json::object()}}));
  EXPECT_NE(stamped["updated_at"], "2000-01-01T00:00:00Z");
  EXPECT_EQ(stamped["narrator_voice_id"], "v1") << "absent keeps the voice";

  struct Refusal {
    const char* why;
    Json body;
    AppError error;
  };
  // An explicit null style is refused even beside a valid name. A generating style, a style with a
  // blank prompt and an unknown id are all answered as nonexistent.
  const std::vector<Refusal> refusals = {
      {"style null", {{"name", "x"}, {"style_id", nullptr}}, AppError::make("请选择画风", "invalid_style")},
      {"style generating", {{"style_id", "gen"}}, AppError::make("画风不存在", "invalid_style")},
      {"style with a blank prompt", {{"style_id", "blank"}}, AppError::make("画风不存在", "invalid_style")},
      {"unknown style", {{"style_id", "nope"}}, AppError::make("画风不存在", "invalid_style")},
      {"script of 5001 characters",
       {{"name", "x"}, {"script", repeat("b", 5001)}},
       AppError::make("脚本最多支持 5000 字，当前 5001 字，请精简后再试", "error")},
  };
  for (const auto& r : refusals) {
    auto res = w.call("update_project", {{"projectId", id}, {"body", r.body}});
    ASSERT_NE(res.app_error(), nullptr) << r.why;
    EXPECT_EQ(*res.app_error(), r.error) << r.why;
  }
  auto db = w.db();
  // Two refusals also sent name "x"; the name is still "n", so a refused update writes no field at
  // all.
  EXPECT_EQ(db.execAndGet("SELECT name FROM projects WHERE id = '" + id + "'").getString(), "n")
      << "refusals wrote nothing";

  // Update accepts an empty name and a "4:5" ratio that create would replace with "1:1". An
  // explicit null voice clears the voice.
  auto changed = ok(w.call("update_project", {{"projectId", id},
                                              {"body",
                                               {{"name", ""},
                                                {"status", "进行中"},
                                                {"aspect_ratio", "4:5"},
                                                {"style_id", "good"},
                                                {"narrator_voice_id", nullptr},
                                                {"script", repeat("字", 5000)}}}}));
  EXPECT_EQ(changed["name"], "");
  EXPECT_EQ(changed["status"], "进行中") << "a replacement project shows its stored status";
  EXPECT_EQ(changed["aspect_ratio"], "4:5") << "stored as sent";
  EXPECT_EQ(changed["style_id"], "good");
  EXPECT_EQ(changed["style_name"], "好");
  EXPECT_TRUE(changed["narrator_voice_id"].is_null());

  auto comic = ok(w.call("create_project", {{"body", {{"name", "c"}}}}));
  // The comic's status is derived, so a status sent in the body does not change what is answered.
  auto shown = ok(w.call("update_project", {{"projectId", comic["id"]}, {"body", {{"status", "completed"}}}}));
  EXPECT_EQ(shown["status"], "draft") << "a comic project's status is derived";
  // Array form: the first element is the name.
  auto array_form =
      ok(w.call("update_project", {{"projectId", comic["id"]}, {"body", {"新名字", nullptr, nullptr, nullptr}}}));
  EXPECT_EQ(array_form["name"], "新名字");

  auto image = ok(w.call("create_project", {{"body", {{"name", "i"}, {"type", "image"}}}}));
  // Any update of an image project is refused, even an empty one.
  auto refused = w.call("update_project", {{"projectId", image["id"]}, {"body", Json::object()}});
  EXPECT_EQ(*refused.app_error(), AppError::make("请在「图片创作」中编辑项目", "error"));
  // The over-long script would be refused, yet the answer is not_found, so existence is checked
  // before the body's limits.
  auto missing = w.call("update_project", {{"projectId", "nope"}, {"body", {{"script", repeat("b", 5001)}}}});
  EXPECT_EQ(*missing.app_error(), AppError::make("项目不存在", "not_found"));
}

TEST(DeleteProject, ComicAndVideoRemoveRowsThenFiles) {
  WorkspaceFixture w;
  const std::string comic = ok(w.call("create_project", {{"body", {{"name", "c"}}}}))["id"];
  std::vector<std::string> keys;
  {
    auto db = w.db();
    // A character linked through shot_characters but owned by no project; only the link rows may
    // go.
    db.exec("INSERT INTO characters (id, name, appearance) VALUES ('ch', 'n', 'a')");
    for (int s = 0; s < 3; ++s) {
      const std::string shot = "s" + std::to_string(s);
      db.exec("INSERT INTO shots (id, project_id, \"index\") VALUES ('" + shot + "', '" + comic + "', " +
              std::to_string(s) + ")");
      db.exec("INSERT INTO shot_characters (shot_id, character_id) VALUES ('" + shot + "', 'ch')");
      // Shots 0 and 1 get two image files each and shot 2 none, so four keys must be deleted.
      for (int i = 0; i < (s < 2 ? 2 : 0); ++i) {
        keys.push_back(w.store("img"));
        db.exec("INSERT INTO shot_images (id, shot_id, storage_key) VALUES ('" + shot + "i" + std::to_string(i) +
                "', '" + shot + "', '" + keys.back() + "')");
      }
    }
  }
  // A stored file no row refers to; it must survive every deletion in this test.
  const std::string other_key = w.store("another project's image");
  // A successful delete answers null.
  EXPECT_TRUE(ok(w.call("delete_project", {{"projectId", comic}})).is_null());
  for (const auto& k : keys) EXPECT_FALSE(fs::exists(w.storage() / k)) << k;
  EXPECT_TRUE(fs::exists(w.storage() / other_key));
  {
    auto db = w.db();
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM shots").getInt(), 0);
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM shot_images").getInt(), 0);
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM shot_characters").getInt(), 0);
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM characters").getInt(), 1);
    // Styles are not project rows, so deleting a project leaves them.
    EXPECT_GT(db.execAndGet("SELECT count(*) FROM styles").getInt(), 0);
  }
  // Deleting again finds no project and answers not_found.
  auto again = w.call("delete_project", {{"projectId", comic}});
  EXPECT_EQ(*again.app_error(), AppError::make("项目不存在", "not_found"));

  const std::string video = ok(w.call("create_project", {{"body", {{"name", "v"}, {"type", "video"}}}}))["id"];
  const auto seg = w.store("segment", "mp4"), clip = w.store("clip", "mp4"), cover = w.store("cover", "jpg");
  {
    auto db = w.db();
    db.exec(
        "INSERT INTO video_segments (id, project_id, group_index, shot_ids, status, storage_key) VALUES "
        "('g1', '" +
        video + "', 0, '[]', 'done', '" + seg + "'), ('g2', '" + video + "', 1, '[]', 'failed', NULL)");
    db.exec("INSERT INTO video_clips (id, project_id, storage_key) VALUES ('c1', '" + video + "', '" + clip + "')");
    db.exec("UPDATE projects SET cover_storage_key = '" + cover + "' WHERE id = '" + video + "'");
  }
  fs::remove(w.storage() / clip);  // a file already gone is no failure
  EXPECT_TRUE(ok(w.call("delete_project", {{"projectId", video}})).is_null());
  // The segment file and the stored cover are removed even though the clip file was already
  // missing.
  EXPECT_FALSE(fs::exists(w.storage() / seg));
  EXPECT_FALSE(fs::exists(w.storage() / cover));
  EXPECT_TRUE(fs::exists(w.storage() / other_key));
}

TEST(DeleteProject, ImageProjectsHonourTheImageLock) {
  WorkspaceFixture w;
  const std::string image = ok(w.call("create_project", {{"body", {{"name", "i"}, {"type", "image"}}}}))["id"];
  const auto a = w.store("a"), b = w.store("b");
  // A folder beside storage, reached by the output key "../keep"; deletion must not follow keys
  // outside storage.
  fs::create_directories(w.storage().parent_path() / "keep");
  {
    auto db = w.db();
    db.exec(
        "INSERT INTO image_project_outputs (id, project_id, storage_key, prompt, aspect_ratio) VALUES "
        "('o1', '" +
        image + "', '" + a + "', 'p', '1:1'), ('o2', '" + image + "', '" + b +
        "', 'p', '1:1'), "
        "('o3', '" +
        image + "', '../keep', 'p', '1:1')");
  }
  {
    // Holding the lock until the block ends makes delete_project refuse and leave the files in
    // place.
    auto held = lock_image_project(w.storage(), *Uuid::parse(image));
    ASSERT_TRUE(held);
    auto busy = w.call("delete_project", {{"projectId", image}});
    EXPECT_EQ(*busy.app_error(), AppError::make("项目正在处理图片，请稍后重试", "error"));
    EXPECT_TRUE(fs::exists(w.storage() / a));
  }
  // With the lock released at the end of the block, the same deletion now succeeds.
  EXPECT_TRUE(ok(w.call("delete_project", {{"projectId", image}})).is_null());
  EXPECT_FALSE(fs::exists(w.storage() / a));
  EXPECT_FALSE(fs::exists(w.storage() / b));
  EXPECT_TRUE(fs::exists(w.storage().parent_path() / "keep")) << "a key that is no storage key is skipped";
}

TEST(DeleteProject, ReplacementProjectsRefuseWhileAResultIsOpen) {
  WorkspaceFixture w;
  // Creates a replacement project and, when a draft text is given, stores it verbatim in
  // replacement_draft.
  auto make = [&](const std::optional<std::string>& draft) {
    const std::string id = ok(w.call("create_project", {{"body", {{"name", "r"}, {"type", "replacement"}}}}))["id"];
    if (draft) {
      auto db = w.db();
      SQLite::Statement s(db, "UPDATE projects SET replacement_draft = ? WHERE id = ?");
      s.bind(1, *draft);
      s.bind(2, id);
      s.exec();
    }
    return id;
  };
  // Fixed UUID clip ids, each with its own folder, so the test can see which deletions remove the
  // clip folder.
  const std::string clip_open = "11111111-2222-4333-8444-555555555555";
  const std::string clip_paused = "66666666-7777-4888-9999-aaaaaaaaaaaa";
  const auto folder = w.workspace().video_replacement_dir;
  fs::create_directories(folder / clip_open);
  fs::create_directories(folder / clip_paused);

  // A whole stored document naming `clip_id`, with `extra` members.
  auto document = [](const std::string& clip_id, Json extra) {
    Json d = {
        {"clip",
         {{"id", clip_id}, {"name", "a.mp4"}, {"frames", 120}, {"width", 64}, {"height", 36}, {"cuts", Json::array()}}},
        {"shots", Json::array({{{"end", 120}, {"marks", Json::array()}}})},
        {"duration", 5}};
    // Merges `extra` at the top level, adding "submission" or "batch" beside clip, shots and
    // duration.
    d.update(extra);
    return d.dump();
  };
  const std::string request_id = "0a0b0c0d-0000-4000-8000-000000000000";
  // A batch with no segments; only `paused` differs between the running and paused cases.
  const auto batch = [&](bool paused) {
    return Json{{"id", request_id}, {"segments", Json::array()}, {"paused", paused}};
  };

  // A project with no draft deletes without further checks.
  auto none = make(std::nullopt);
  EXPECT_TRUE(ok(w.call("delete_project", {{"projectId", none}})).is_null());

  // A draft holding a submission counts as an open result, so deletion is refused and the clip
  // folder kept.
  auto submitted = make(document(clip_open, {{"submission", {{"id", request_id}, {"duration", 5}, {"price", 1}}}}));
  auto refused = w.call("delete_project", {{"projectId", submitted}});
  EXPECT_EQ(*refused.app_error(), AppError::make("请先打开项目确认提交结果，再删除项目", "error"));
  EXPECT_TRUE(fs::exists(folder / clip_open));

  // A running batch (paused false) is refused the same way; its clip id has no folder, since the
  // refusal comes first.
  auto running = make(document("aaaaaaaa-2222-4333-8444-555555555555", {{"batch", batch(false)}}));
  EXPECT_EQ(w.call("delete_project", {{"projectId", running}}).app_error()->message,
            "请先打开项目确认提交结果，再删除项目");

  // A paused batch is no open result, so the project is deleted along with its clip folder.
  auto paused = make(document(clip_paused, {{"batch", batch(true)}}));
  EXPECT_TRUE(ok(w.call("delete_project", {{"projectId", paused}})).is_null());
  EXPECT_FALSE(fs::exists(folder / clip_paused));

  auto broken = make(R"({"clip":{"id":7}})");  // valid JSON, but no readable draft
  EXPECT_EQ(*w.call("delete_project", {{"projectId", broken}}).app_error(),
            AppError::make("视频换人项目的数据无法读取", "error"));

  // A replacement deletion waits while another operation holds the file lock; others do not.
  auto waiting = make(std::nullopt);
  const std::string comic = ok(w.call("create_project", {{"body", {{"name", "c"}}}}))["id"];
  // Holds the workspace's replacement file lock on this thread for the remainder of the test.
  std::unique_lock held(replacement_file_lock(w.workspace()));
  // Runs the replacement deletion on another thread so this thread can observe that it blocks.
  auto pending = std::async(std::launch::async, [&] { return w.call("delete_project", {{"projectId", waiting}}); });
  // A comic deletion does not take the replacement lock, so it completes while the lock is held.
  EXPECT_TRUE(ok(w.call("delete_project", {{"projectId", comic}})).is_null());
  // After 200 ms the replacement deletion is still waiting on the lock.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  held.unlock();
  // Once the lock is released, the waiting deletion finishes and succeeds.
  EXPECT_TRUE(ok(pending.get()).is_null());
}

}  // namespace
}  // namespace drawlark::testing
