// The shot commands on a real workspace: the storyboard list and its views, adding with the next
// index and the copied act fields, deleting with the image files, uploading, selecting and listing
// shot images, and the lookups' refusals.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "db/pool.h"
#include "services/shots/shot_lookups.h"
#include "services/shots/shot_lookups_db.h"
#include "services/shots/shots.h"
#include "support/workspace_fixture.h"

namespace drawlark::testing {
namespace {

namespace fs = std::filesystem;

// The first bytes by which an upload is known as a picture.
const std::string kPngBytes = std::string("\x89PNG\r\n\x1a\n", 8);
// Built with an explicit length because the header holds zero bytes, which would end a plain C
// string early.
const std::string kWebpBytes = std::string("RIFF\0\0\0\0WEBPVP8 ", 16);

// Each byte becomes an int from 0 to 255; reading it as unsigned char keeps bytes from 0x80 up
// from turning negative. This list of ints is the form the upload command takes.
Json bytes_of(const std::string& text) {
  Json list = Json::array();
  for (unsigned char c : text) list.push_back(static_cast<int>(c));
  return list;
}

// Read in binary mode so the stored file can be compared byte for byte with what was sent.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Looks only at the top level of the folder, by file name. An absent folder gives an empty set, so
// a before-and-after comparison still works.
std::set<std::string> stored_files(const fs::path& folder) {
  std::set<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Each test gets a fresh workspace. The helpers write rows directly, so tests can set up states
// the commands would not make.
class ShotCommands : public ::testing::Test {
 protected:
  // The fixed old updated_at lets tests check that shot commands leave the project's timestamp
  // alone.
  std::string project(const std::string& type = "comic") {
    const std::string id = Uuid::random_v4().str();
    auto db = w.db();
    SQLite::Statement s(db,
                        "INSERT INTO projects (id, name, type, updated_at) VALUES (?, 'p', ?, '2001-01-01T00:00:00Z')");
    s.bind(1, id);
    s.bind(2, type);
    s.exec();
    return id;
  }
  // A shot with the given columns set by SQL text (`columns` starting with a comma).
  std::string shot(const std::string& project, int index, const std::string& columns = "",
                   const std::string& values = "") {
    const std::string id = Uuid::random_v4().str();
    auto db = w.db();
    db.exec("PRAGMA foreign_keys = OFF");  // lets a row name a style or image that does not exist
    // Values are pasted in as SQL, so text values need their own quotes, for example columns ",
    // style_id" with values ", 'x'".
    db.exec("INSERT INTO shots (id, project_id, \"index\", updated_at" + columns + ") VALUES ('" + id + "', '" +
            project + "', " + std::to_string(index) + ", '2001-01-01T00:00:00Z'" + values + ")");
    return id;
  }
  // When selected, the shot's selected_image_id is pointed at the new row too. Other marks are not
  // cleared, so a test can leave two selected images on purpose.
  std::string image(const std::string& shot, const std::string& key, bool selected = false,
                    const std::string& created_at = "2020-01-01T00:00:00Z") {
    const std::string id = Uuid::random_v4().str();
    auto db = w.db();
    SQLite::Statement s(
        db, "INSERT INTO shot_images (id, shot_id, storage_key, is_selected, created_at) VALUES (?, ?, ?, ?, ?)");
    s.bind(1, id);
    s.bind(2, shot);
    s.bind(3, key);
    s.bind(4, selected ? 1 : 0);
    s.bind(5, created_at);
    s.exec();
    if (selected) w.exec("UPDATE shots SET selected_image_id = '" + id + "' WHERE id = '" + shot + "'");
    return id;
  }
  OJson list(const std::string& project) { return ok(w.call("list_shots", {{"projectId", project}})); }

  WorkspaceFixture w;
};

// ---- lookups ----------------------------------------------------------------------------------

TEST_F(ShotCommands, ShotLookupsRefuseWhatIsNotThere) {
  const std::string p = project();
  const std::string s = shot(p, 0);
  const std::string other = shot(project(), 0);
  const std::string other_image = image(other, w.store("x"), true);
  // A shot that existed and was then deleted, so the refusals come from the current rows rather
  // than from an id never seen.
  const std::string gone = shot(p, 1);
  w.exec("DELETE FROM shots WHERE id = '" + gone + "'");
  const auto files_before = stored_files(w.storage());

  struct Case {
    const char* why;
    std::string command;
    Json args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"listing a project that is not there", "list_shots", {{"projectId", Uuid::random_v4().str()}}, "项目不存在"},
      {"adding to a project that is not there",
       "add_shot",
       {{"projectId", "nope"}, {"body", Json::object()}},
       "项目不存在"},
      {"deleting a deleted shot", "delete_shot", {{"shotId", gone}}, "分镜不存在"},
      {"uploading good bytes to a deleted shot",
       "upload_shot_image",
       {{"shotId", gone}, {"bytes", bytes_of("png bytes")}, {"filename", "a.png"}},
       "分镜不存在"},
      {"a missing shot is found out before the bad extension",
       "upload_shot_image",
       {{"shotId", gone}, {"bytes", Json::array()}, {"filename", "a.gif"}},
       "分镜不存在"},
      {"selecting on a missing shot, before the image is looked at",
       "select_shot_image",
       {{"shotId", gone}, {"imageId", other_image}},
       "分镜不存在"},
      {"selecting an image of another shot",
       "select_shot_image",
       {{"shotId", s}, {"imageId", other_image}},
       "图片不存在"},
      {"selecting an image id that names nothing",
       "select_shot_image",
       {{"shotId", s}, {"imageId", "x"}},
       "图片不存在"},
      {"listing the images of a deleted shot", "list_shot_images", {{"shotId", gone}}, "分镜不存在"},
  };
  // Each call must come back as not_found with its own message. The cases also fix the order of
  // checks: the shot is looked up before the file extension or the image.
  for (const auto& c : cases) {
    auto r = w.call(c.command, c.args);
    ASSERT_NE(r.app_error(), nullptr) << c.why << ": " << describe(r);
    EXPECT_EQ(*r.app_error(), AppError::make(c.message, "not_found")) << c.why;
  }
  // Only s and other remain after gone was deleted, and other_image is the only image row.
  EXPECT_EQ(w.count("SELECT count(*) FROM shots"), 2) << "nothing was added";
  EXPECT_EQ(w.count("SELECT count(*) FROM shot_images"), 1) << "nothing was uploaded";
  // The failed selection left the other shot's choice and s's timestamp untouched.
  EXPECT_EQ(w.text("SELECT selected_image_id FROM shots WHERE id = '" + other + "'"), other_image);
  EXPECT_EQ(w.text("SELECT updated_at FROM shots WHERE id = '" + s + "'"), "2001-01-01T00:00:00Z");
  EXPECT_EQ(stored_files(w.storage()), files_before) << "no file was written";
}

// Renaming the table makes the queries fail with SQLite's "no such table" text, which follows the
// lookup's own prefix under the code "error".
TEST_F(ShotCommands, ShotLookupsReportDatabaseFailuresWithTheirOwnMessages) {
  const std::string p = project();
  const std::string s = shot(p, 0);
  DbPool& pool = *w.workspace().pool;
  w.exec("ALTER TABLE shots RENAME TO shots_elsewhere");
  auto shot_read = load_shot(pool, s);
  ASSERT_FALSE(shot_read);
  EXPECT_EQ(shot_read.error().code, "error");
  EXPECT_TRUE(shot_read.error().message.starts_with("查询分镜失败: ")) << shot_read.error().message;
  EXPECT_NE(shot_read.error().message.find("no such table"), std::string::npos) << "the database's text follows";

  auto listed = list_shot_views(pool, p);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().message.starts_with("查询分镜列表失败: ")) << listed.error().message;

  // With the table back, an unknown project gives not_found before any shot is read.
  w.exec("ALTER TABLE shots_elsewhere RENAME TO shots");
  auto missing = list_shot_views(pool, "no project");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AppError::make("项目不存在", "not_found")) << "the project is checked before the shots";
}

// ---- views ------------------------------------------------------------------------------------

TEST_F(ShotCommands, ShotViewsFillEveryDerivedField) {
  const std::string p = project();
  auto db = w.db();
  // Takes the first style already present in the workspace database, so style_name has a real name
  // to answer.
  const std::string style_id = db.execAndGet("SELECT id FROM styles ORDER BY id LIMIT 1").getString();
  const std::string style_name = db.execAndGet("SELECT name FROM styles ORDER BY id LIMIT 1").getString();

  // Characters sort by the bytes of their names: upper case before lower case, ASCII before CJK.
  const std::string zed = w.add_character("Zed");
  const std::string adam = w.add_character("adam");
  const std::string li = w.add_character("李");
  const std::string none = w.add_character("Bare");
  // The expected primary-image rules are these. A primary image wins over a newer plain one, and
  // the newest primary wins among several. Without a primary, the newest image is taken, and of
  // two with the same created_at the one added later is expected. A character without images
  // answers null.
  w.add_character_image(zed, "z-old-primary.png", true, "2020-01-01T00:00:00Z");
  w.add_character_image(zed, "z-new-primary.png", true, "2020-01-02T00:00:00Z");
  w.add_character_image(zed, "z-newest-plain.png", false, "2020-01-03T00:00:00Z");
  w.add_character_image(adam, "a-first.png", false, "2020-01-02T00:00:00Z");
  w.add_character_image(adam, "a-second-same-second.png", false, "2020-01-02T00:00:00Z");
  w.add_character_image(adam, "a-older.png", false, "2020-01-01T00:00:00Z");
  w.add_character_image(li, "li-primary-old.png", true, "2019-01-01T00:00:00Z");
  w.add_character_image(li, "li-plain-new.png", false, "2021-01-01T00:00:00Z");

  const std::string full =
      shot(p, 3, ", style_id, act_index, act_title, shot_size, prompt", ", '" + style_id + "', 2, 'T', 'close', 'pr'");
  // Bound in an order unlike the expected one, so the answer's order must come from sorting by
  // name.
  for (const auto& c : {li, none, adam, zed}) w.bind_character(full, c);
  image(full, "old.png", false, "2020-01-01T00:00:00Z");
  image(full, "chosen.png", true, "2020-01-02T00:00:00Z");

  const std::string unselected = shot(p, 0, ", style_id", ", 'no-such-style'");
  image(unselected, "u1.png");
  image(unselected, "u2.png");
  const std::string dangling = shot(p, 7, ", selected_image_id", ", 'no-such-image'");

  const OJson v = list(p);
  ASSERT_EQ(v.size(), 3u);
  // Listed by index, and gaps such as 0, 3, 7 are kept.
  EXPECT_EQ(v[0]["id"], unselected);
  EXPECT_EQ(v[1]["id"], full);
  EXPECT_EQ(v[2]["id"], dangling);
  EXPECT_EQ(v[0]["index"], 0);
  EXPECT_EQ(v[1]["index"], 3) << "stored indexes are answered with their gaps";
  EXPECT_EQ(v[2]["index"], 7);

  const OJson& f = v[1];
  // By byte order of the names, "Bare" < "Zed" < "adam" < "李".
  EXPECT_EQ(f["character_ids"], OJson({none, zed, adam, li}));
  const OJson expected_characters = {
      {{"id", none}, {"name", "Bare"}, {"primary_image_storage_key", nullptr}},
      {{"id", zed}, {"name", "Zed"}, {"primary_image_storage_key", "z-new-primary.png"}},
      {{"id", adam}, {"name", "adam"}, {"primary_image_storage_key", "a-second-same-second.png"}},
      {{"id", li}, {"name", "李"}, {"primary_image_storage_key", "li-primary-old.png"}},
  };
  EXPECT_EQ(f["characters"], expected_characters);
  EXPECT_EQ(f["selected_image_storage_key"], "chosen.png");
  EXPECT_EQ(f["image_count"], 2);
  EXPECT_EQ(f["style_name"], style_name);
  EXPECT_EQ(f["act_index"], 2);
  EXPECT_EQ(f["act_title"], "T");
  EXPECT_EQ(f["shot_size"], "close");
  EXPECT_EQ(f["prompt"], "pr");
  EXPECT_TRUE(f["act_scene"].is_null() && f["camera"].is_null() && f["style_hint"].is_null());

  const OJson& u = v[0];
  EXPECT_TRUE(u["selected_image_storage_key"].is_null());
  EXPECT_EQ(u["image_count"], 2) << "every image counts, selected or not";
  // Compare with the dangling shot below: an unknown style id answers an empty name, while no
  // style id at all answers null.
  EXPECT_EQ(u["style_name"], "") << "a style id naming no style gives an empty name";
  EXPECT_EQ(u["character_ids"], OJson::array());
  EXPECT_EQ(u["characters"], OJson::array());

  const OJson& d = v[2];
  EXPECT_TRUE(d["selected_image_storage_key"].is_null()) << "a selected id naming no image";
  EXPECT_TRUE(d["style_name"].is_null()) << "no style id, no name";
  EXPECT_EQ(d["image_count"], 0);

  EXPECT_EQ(list(project()), OJson::array()) << "a project without shots";

  // One shot's view is the same as its entry in the list.
  for (const auto& listed : v) {
    auto row = load_shot(*w.workspace().pool, listed["id"].get<std::string>());
    ASSERT_TRUE(row);
    auto one = load_shot_view(*w.workspace().pool, *row);
    ASSERT_TRUE(one);
    EXPECT_EQ(models::write_view(*one), listed);
  }
}

// Each case renames one table away, lists a project and restores the table. A failing lookup fails
// the whole view with the shot query prefix instead of answering partial data.
TEST_F(ShotCommands, ShotViewFailsWhenOneOfItsLookupsFails) {
  const std::string p = project();
  const std::string plain = shot(p, 0);
  const std::string with_character = shot(project(), 0);
  const std::string c = w.add_character("c");
  w.bind_character(with_character, c);
  const std::string styled = shot(project(), 0, ", style_id", ", 'some-style'");

  struct Case {
    const char* why;
    std::string table;    // renamed away before the call
    std::string project;  // listed
    bool fails;
  };
  const std::vector<Case> cases = {
      {"character images cannot be read", "character_images", "", true},
      {"the shot's characters cannot be read", "shot_characters", "", true},
      {"images cannot be counted", "shot_images", "", true},
      {"a shot without characters never reads character images", "character_images", p, false},
  };
  auto project_of = [&](const std::string& shot_id) {
    return w.text("SELECT project_id FROM shots WHERE id = '" + shot_id + "'");
  };
  for (const auto& k : cases) {
    // An empty project field means the project of the shot bound to a character.
    const std::string listed = k.project.empty() ? project_of(with_character) : k.project;
    w.exec("ALTER TABLE " + k.table + " RENAME TO gone_for_now");
    auto r = w.call("list_shots", {{"projectId", listed}});
    // Restored before any assertion, so a failed check cannot leave the next case without the
    // table.
    w.exec("ALTER TABLE gone_for_now RENAME TO " + k.table);
    if (!k.fails) {
      EXPECT_TRUE(r.ok()) << k.why << ": " << describe(r);
      continue;
    }
    ASSERT_NE(r.app_error(), nullptr) << k.why;
    EXPECT_EQ(r.app_error()->code, "error") << k.why;
    EXPECT_TRUE(r.app_error()->message.starts_with("查询分镜失败: ")) << k.why << ": " << r.app_error()->message;
  }
  // A style name that cannot be read fails the view too, instead of answering an empty name.
  w.exec("ALTER TABLE styles RENAME TO gone_for_now");
  auto r = w.call("list_shots", {{"projectId", project_of(styled)}});
  w.exec("ALTER TABLE gone_for_now RENAME TO styles");
  ASSERT_NE(r.app_error(), nullptr);
  EXPECT_TRUE(r.app_error()->message.starts_with("查询分镜失败: ")) << r.app_error()->message;
}

// ---- adding -----------------------------------------------------------------------------------

TEST_F(ShotCommands, ShotAddTakesTheNextIndexAndTheLastShotsAct) {
  // A new shot takes the highest existing index plus one. It copies act_index, act_title,
  // act_scene, act_mood, shot_size, camera and audio from the shot with that highest index, and
  // copies nothing else.
  struct Case {
    const char* why;
    std::vector<int> indexes;  // shots already there; the last of them carries the act when `act`
    bool act;
    Json body;
    int index;
    OJson content;
    OJson prompt;
  };
  // In "after a gap", indexes 0, 1, 3 give 4, not the count 3. In the last case, the shots at 5
  // and 0 give 6, and the act comes from index 5 even though 0 was inserted after it.
  const std::vector<Case> cases = {
      {"the first shot", {}, false, Json::object(), 0, "", nullptr},
      {"after a gap", {0, 1, 3}, false, {{"content", "c"}}, 4, "c", nullptr},
      {"nulls", {0}, true, {{"content", nullptr}, {"prompt", nullptr}}, 1, "", nullptr},
      {"empty texts stay empty", {2}, true, {{"content", ""}, {"prompt", ""}}, 3, "", ""},
      {"texts are not trimmed", {5, 0}, true, {{"content", " 分镜 "}, {"prompt", " p "}}, 6, " 分镜 ", " p "},
  };
  for (const auto& c : cases) {
    const std::string p = project();
    std::string last;
    // The shot with the highest index, whatever the order of insertion, is the one given the act
    // fields.
    int highest = -1;
    for (int i : c.indexes) {
      std::string id = shot(p, i, ", style_hint", ", 'hint'");
      if (i > highest) {
        highest = i;
        last = id;
      }
    }
    if (c.act) {
      w.exec(
          "UPDATE shots SET act_index = 2, act_title = 't', act_scene = 's', act_mood = 'm', shot_size = 'wide', "
          "camera = 'pan', audio = 'rain', style_id = (SELECT id FROM styles LIMIT 1) WHERE id = '" +
          last + "'");
      // Binds a character to the source shot, to show that bindings are not copied.
      w.bind_character(last, w.add_character("someone"));
    }
    const OJson v = ok(w.call("add_shot", {{"projectId", p}, {"body", c.body}}));
    EXPECT_EQ(v["index"], c.index) << c.why;
    EXPECT_EQ(v["content"], c.content) << c.why;
    EXPECT_EQ(v["prompt"], c.prompt) << c.why;
    EXPECT_EQ(v["status"], "pending") << c.why;
    // style_hint, set to 'hint' on every earlier shot, and style_id are not copied either.
    EXPECT_EQ(v["character_ids"], OJson::array()) << c.why << ": characters are not copied";
    EXPECT_TRUE(v["style_hint"].is_null() && v["style_id"].is_null() && v["style_name"].is_null()) << c.why;
    EXPECT_TRUE(v["selected_image_storage_key"].is_null()) << c.why;
    EXPECT_EQ(v["image_count"], 0) << c.why;
    const OJson copied = {v["act_index"], v["act_title"], v["act_scene"], v["act_mood"],
                          v["shot_size"], v["camera"],    v["audio"]};
    const OJson expected = c.act ? OJson{2, "t", "s", "m", "wide", "pan", "rain"}
                                 : OJson{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(copied, expected) << c.why;
    EXPECT_EQ(v["project_id"], p);
    EXPECT_EQ(w.text("SELECT updated_at FROM projects WHERE id = '" + p + "'"), "2001-01-01T00:00:00Z") << c.why;
    // quote() tells a stored NULL ("NULL") from an empty text ("''"), which the view alone would
    // not show for prompt.
    EXPECT_EQ(w.text("SELECT quote(prompt) FROM shots WHERE id = '" + v["id"].get<std::string>() + "'"),
              c.prompt.is_null() ? "NULL" : "'" + c.prompt.get<std::string>() + "'")
        << c.why;
  }
}

// Shots 0, 1, 2 with 1 deleted keep 0 and 2 without renumbering, and the next add takes 3.
// Deleting that 3 makes 3 free again. Deleting 2 does not, since 3 is then the highest.
TEST_F(ShotCommands, ShotAddAfterDeletingTheLastShotGivesItsIndexAgain) {
  const std::string p = project();
  shot(p, 0);
  const std::string middle = shot(p, 1);
  const std::string end = shot(p, 2);
  ok(w.call("delete_shot", {{"shotId", middle}}));
  OJson v = list(p);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0]["index"], 0);
  EXPECT_EQ(v[1]["index"], 2);
  const OJson added = ok(w.call("add_shot", {{"projectId", p}, {"body", Json::object()}}));
  EXPECT_EQ(added["index"], 3);
  ok(w.call("delete_shot", {{"shotId", added["id"]}}));
  EXPECT_EQ(ok(w.call("add_shot", {{"projectId", p}, {"body", Json::object()}}))["index"], 3)
      << "the highest index is given again";
  ok(w.call("delete_shot", {{"shotId", end}}));
  EXPECT_EQ(ok(w.call("add_shot", {{"projectId", p}, {"body", Json::object()}}))["index"], 4) << "3 is still taken";
  // A project whose only shot was deleted starts again at 0.
  const std::string only = shot(project(), 0);
  const std::string q = w.text("SELECT project_id FROM shots WHERE id = '" + only + "'");
  ok(w.call("delete_shot", {{"shotId", only}}));
  EXPECT_EQ(ok(w.call("add_shot", {{"projectId", q}, {"body", Json::object()}}))["index"], 0);
}

// 24 additions run together must still get every index from 0 to 23 exactly once, so no addition
// may slip in between another's choosing and writing of its index.
TEST_F(ShotCommands, ShotAddsAtTheSameMomentNeverShareAnIndex) {
  const std::string p = project();
  constexpr int kAdds = 24;
  std::vector<std::promise<Reply>> done(kAdds);
  std::vector<std::future<Reply>> replies;
  for (auto& d : done) replies.push_back(d.get_future());
  // All calls are handed to the core before any answer is awaited, so they run side by side.
  for (int i = 0; i < kAdds; ++i) {
    // The call goes to core().invoke directly, so the workspace session is put into the arguments
    // here; the reply arrives through the promise in the call's own slot.
    Json args = {{"projectId", p}, {"body", {{"content", std::to_string(i)}}}, {"workspaceSession", w.session()}};
    ASSERT_TRUE(w.core().invoke("add_shot", std::move(args), [&done, i](Reply r) { done[i].set_value(std::move(r)); }));
  }
  std::set<int> answered;
  for (auto& f : replies) {
    Reply r = f.get();
    ASSERT_TRUE(r.has_value());
    answered.insert((*r)["index"].get<int>());
  }
  // The indexes must be distinct and span exactly 0 to 23.
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kAdds)) << "two additions shared an index";
  EXPECT_EQ(*answered.begin(), 0);
  EXPECT_EQ(*answered.rbegin(), kAdds - 1);
  EXPECT_EQ(w.count("SELECT count(DISTINCT \"index\") FROM shots WHERE project_id = '" + p + "'"), kAdds);
}

// ---- deleting ---------------------------------------------------------------------------------

TEST_F(ShotCommands, ShotDeleteRemovesRowsFirstThenFiles) {
  // Deletion removes the shot's database rows first and its files afterwards, skipping missing
  // files and keys outside the storage folder. Other shots, characters and video segments are left
  // as they were.
  const std::string p = project("video");
  const std::string keep = shot(p, 0);
  const std::string doomed = shot(p, 1);
  const std::string k1 = w.store("one");
  const std::string k2 = w.store("two", "jpg");
  const std::string k3 = w.store("three");
  image(doomed, k1);
  image(doomed, k2);
  image(doomed, k3, true);
  fs::remove(w.storage() / k2);  // a file already missing is skipped
  const std::string kept_key = w.store("kept");
  image(keep, kept_key, true);
  // A row naming something outside the storage folder never becomes a path.
  std::ofstream(w.storage().parent_path() / "outside.png") << "x";
  image(doomed, "../outside.png");
  const std::string c = w.add_character("c");
  const std::string character_key = w.store("face");
  w.add_character_image(c, character_key, true, "2020-01-01T00:00:00Z");
  w.bind_character(doomed, c);
  w.bind_character(keep, c);
  // A segment naming the shot in its JSON list; the deletion leaves that list unchanged.
  w.exec("INSERT INTO video_segments (id, project_id, group_index, shot_ids, status) VALUES ('seg', '" + p +
         "', 0, '[\"" + doomed + "\"]', 'done')");

  // A deletion the database refuses leaves rows and files as they were.
  w.exec("CREATE TRIGGER refuse BEFORE DELETE ON shots BEGIN SELECT RAISE(ABORT, 'refused here'); END");
  auto refused = w.call("delete_shot", {{"shotId", doomed}});
  ASSERT_NE(refused.app_error(), nullptr);
  EXPECT_EQ(*refused.app_error(), AppError::make("删除分镜失败: refused here", "error"));
  // Four image rows: three stored keys and the one pointing outside the folder.
  EXPECT_EQ(w.count("SELECT count(*) FROM shot_images WHERE shot_id = '" + doomed + "'"), 4);
  EXPECT_TRUE(fs::exists(w.storage() / k1) && fs::exists(w.storage() / k3)) << "no file goes before its row";
  w.exec("DROP TRIGGER refuse");

  // A successful deletion answers null.
  EXPECT_TRUE(ok(w.call("delete_shot", {{"shotId", doomed}})).is_null());
  EXPECT_EQ(w.count("SELECT count(*) FROM shots WHERE id = '" + doomed + "'"), 0);
  EXPECT_EQ(w.count("SELECT count(*) FROM shot_images WHERE shot_id = '" + doomed + "'"), 0);
  EXPECT_EQ(w.count("SELECT count(*) FROM shot_characters WHERE shot_id = '" + doomed + "'"), 0);
  EXPECT_FALSE(fs::exists(w.storage() / k1));
  EXPECT_FALSE(fs::exists(w.storage() / k3));
  // The key "../outside.png" was never turned into a path, so the file outside the folder
  // survives.
  EXPECT_TRUE(fs::exists(w.storage().parent_path() / "outside.png"));
  EXPECT_TRUE(fs::exists(w.storage() / kept_key)) << "another shot's image";
  EXPECT_TRUE(fs::exists(w.storage() / character_key)) << "the character's own image";
  EXPECT_EQ(w.count("SELECT count(*) FROM characters"), 1);
  EXPECT_EQ(w.count("SELECT count(*) FROM shot_characters WHERE shot_id = '" + keep + "'"), 1);
  EXPECT_EQ(w.text("SELECT shot_ids FROM video_segments WHERE id = 'seg'"), "[\"" + doomed + "\"]");
  // The project's timestamp and the other shot's timestamp also stay at their seeded value.
  EXPECT_EQ(w.text("SELECT updated_at FROM projects WHERE id = '" + p + "'"), "2001-01-01T00:00:00Z");
  EXPECT_EQ(w.text("SELECT updated_at FROM shots WHERE id = '" + keep + "'"), "2001-01-01T00:00:00Z");

  // Deleting again finds no shot.
  auto again = w.call("delete_shot", {{"shotId", doomed}});
  ASSERT_NE(again.app_error(), nullptr);
  EXPECT_EQ(*again.app_error(), AppError::make("分镜不存在", "not_found"));
}

// ---- uploading --------------------------------------------------------------------------------

TEST_F(ShotCommands, ShotUploadChecksNameThenBytesAndStoresUnderTheFormatFound) {
  // The file name's extension must be png, jpg, jpeg or webp, in any letter case, taken after the
  // last dot with nothing trailing. Then the bytes must start like one of those formats, and the
  // stored key takes the extension of the format found, with jpeg bytes giving "jpg". Empty bytes
  // with an accepted name get their own message, but with a refused name the extension message
  // comes first.
  const std::string s = shot(project(), 0);
  const std::string refused = "仅支持 png, jpg, jpeg, webp 图片";
  const std::string png = kPngBytes + "rest";
  const std::string jpeg = "\xff\xd8\xff\xe0rest";
  const std::string& webp = kWebpBytes;
  struct Case {
    std::string filename;
    std::string bytes;
    std::string ext;    // of the key; "" when refused
    std::string error;  // invalid_image message when refused
  };
  const std::vector<Case> cases = {
      {"Photo.PNG", png, "png", ""},
      {"scan.final.JPEG", jpeg, "jpg", ""},
      {"a.jpg", jpeg, "jpg", ""},
      {".webp", webp, "webp", ""},
      {"jpeg-bytes.png", jpeg, "jpg", ""},  // the bytes decide the stored extension
      {"webp-bytes.jpg", webp, "webp", ""},
      {"a.png", "just some text, not an image", "", refused},
      {"gif-bytes.png", "GIF89a", "", refused},
      {"short.png", "\x89PN", "", refused},
      {"riff-not-webp.webp", std::string("RIFF\0\0\0\0WAVE", 12), "", refused},
      {"png-bytes.gif", png, "", refused},
      {"png", png, "", refused},
      {"picture.", png, "", refused},
      {"a.bmp", "BM", "", refused},
      {"a.svg", "<svg/>", "", refused},
      {"a.png ", png, "", refused},
      {"a.png", "", "", "图片为空"},
      {"a.gif", "", "", refused},
  };
  for (const auto& c : cases) {
    const auto before = stored_files(w.storage());
    const int rows = w.count("SELECT count(*) FROM shot_images");
    auto r = w.call("upload_shot_image", {{"shotId", s}, {"bytes", bytes_of(c.bytes)}, {"filename", c.filename}});
    // A refusal writes neither a file nor a row.
    if (!c.error.empty()) {
      ASSERT_NE(r.app_error(), nullptr) << c.filename;
      EXPECT_EQ(*r.app_error(), AppError::make(c.error, "invalid_image")) << c.filename;
      EXPECT_EQ(stored_files(w.storage()), before) << c.filename;
      EXPECT_EQ(w.count("SELECT count(*) FROM shot_images"), rows) << c.filename;
      continue;
    }
    const OJson v = ok(r);
    const std::string key = v["storage_key"];
    EXPECT_TRUE(key.ends_with("." + c.ext)) << c.filename << " -> " << key;
    // The key's length is fixed apart from its extension.
    EXPECT_EQ(key.size(), 33 + c.ext.size()) << key;
    EXPECT_EQ(read_file(w.storage() / key), c.bytes) << c.filename << ": stored unchanged";
    EXPECT_EQ(v["params"], (OJson{{"filename", c.filename}, {"source", "upload"}}));
    // Stored as compact JSON with filename before source.
    EXPECT_EQ(w.text("SELECT params FROM shot_images WHERE id = '" + v["id"].get<std::string>() + "'"),
              "{\"filename\":\"" + c.filename + "\",\"source\":\"upload\"}")
        << "compact, filename first";
    EXPECT_EQ(v["is_selected"], true);
    EXPECT_TRUE(v["prompt"].is_null());
    auto after = stored_files(w.storage());
    // Exactly one new file appears, so any temporary file used while writing is gone.
    EXPECT_EQ(after.size(), before.size() + 1) << "one file, no leftover temporary";
  }
}

// The limit is 10 × 1024 × 1024 = 10,485,760 bytes, and one byte over is refused even with a PNG
// start. Plain text of that size gets the size message too, so size is checked before format.
// These calls go through store_uploaded_shot_image directly, without the command's argument
// handling.
TEST_F(ShotCommands, ShotUploadOverTenMebibytesIsRefusedBeforeItsBytesAreLookedAt) {
  const std::string s = shot(project(), 0);
  constexpr std::size_t kLimit = 10'485'760;
  std::vector<std::uint8_t> bytes(kLimit + 1, 0);
  std::copy(kPngBytes.begin(), kPngBytes.end(), bytes.begin());
  const auto before = stored_files(w.storage());

  auto over = store_uploaded_shot_image(w.workspace(), s, bytes, "big.png");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), AppError::invalid_image("单张分镜图不能超过 10 MB"));
  auto over_text = store_uploaded_shot_image(w.workspace(), s, std::vector<std::uint8_t>(kLimit + 1, 'x'), "a.png");
  ASSERT_FALSE(over_text.has_value());
  EXPECT_EQ(over_text.error(), AppError::invalid_image("单张分镜图不能超过 10 MB")) << "size before format";
  EXPECT_EQ(stored_files(w.storage()), before);

  // A PNG header followed by zeros, exactly at the limit, is accepted and stored at full size.
  bytes.pop_back();  // exactly the limit
  auto at_limit = store_uploaded_shot_image(w.workspace(), s, bytes, "big.png");
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message;
  EXPECT_EQ(fs::file_size(w.storage() / at_limit->storage_key), kLimit);
}

// Whatever the starting status, an upload marks the shot "replaced", makes the new image its only
// selected one and sets its updated_at; the project is not touched.
TEST_F(ShotCommands, ShotUploadSelectsTheNewImageAndReplacesTheShot) {
  const std::string p = project();
  for (const std::string status : {"pending", "generated", "replaced"}) {
    const std::string s = shot(p, 0, ", status", ", '" + status + "'");
    const std::string earlier = image(s, w.store("old"), true);
    const OJson first =
        ok(w.call("upload_shot_image", {{"shotId", s}, {"bytes", bytes_of(kPngBytes + "1")}, {"filename", "1.png"}}));
    const OJson second =
        ok(w.call("upload_shot_image", {{"shotId", s}, {"bytes", bytes_of(kPngBytes + "2")}, {"filename", "2.png"}}));
    EXPECT_EQ(w.text("SELECT status FROM shots WHERE id = '" + s + "'"), "replaced") << status;
    EXPECT_EQ(w.text("SELECT selected_image_id FROM shots WHERE id = '" + s + "'"), second["id"]) << status;
    EXPECT_NE(w.text("SELECT updated_at FROM shots WHERE id = '" + s + "'"), "2001-01-01T00:00:00Z") << status;
    EXPECT_EQ(w.count("SELECT count(*) FROM shot_images WHERE shot_id = '" + s + "' AND is_selected = 1"), 1) << status;
    const OJson listed = ok(w.call("list_shot_images", {{"shotId", s}}));
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0]["id"], second["id"]);
    // The listing puts the selected image first and the rest newest first.
    EXPECT_EQ(listed[1]["id"], first["id"]) << "the newer unselected image first";
    EXPECT_EQ(listed[1]["is_selected"], false);
    EXPECT_EQ(listed[2]["id"], earlier);
  }
  EXPECT_EQ(w.text("SELECT updated_at FROM projects WHERE id = '" + p + "'"), "2001-01-01T00:00:00Z");
}

// A trigger aborts the image insert. The mark already cleared on the earlier image is rolled back
// with it, and the file written for the upload is removed.
TEST_F(ShotCommands, ShotUploadThatTheDatabaseRefusesKeepsTheEarlierSelection) {
  const std::string s = shot(project(), 0, ", status", ", 'generated'");
  const std::string earlier = image(s, w.store("old"), true);
  w.exec("CREATE TRIGGER refuse BEFORE INSERT ON shot_images BEGIN SELECT RAISE(ABORT, 'no room'); END");
  auto r = w.call("upload_shot_image", {{"shotId", s}, {"bytes", bytes_of(kWebpBytes)}, {"filename", "n.webp"}});
  ASSERT_NE(r.app_error(), nullptr);
  EXPECT_EQ(*r.app_error(), AppError::make("写入上传图失败: no room", "error"));
  EXPECT_EQ(w.text("SELECT is_selected FROM shot_images WHERE id = '" + earlier + "'"), "1")
      << "the clearing rolled back";
  EXPECT_EQ(w.text("SELECT selected_image_id || ' ' || status FROM shots WHERE id = '" + s + "'"),
            earlier + " generated");
  // The file stored for the refused upload is gone: no row names it.
  std::size_t files = 0;
  // Counts webp files of the upload's exact size, which only the refused upload could have made.
  for (const auto& e : std::filesystem::directory_iterator(w.storage()))
    if (e.path().extension() == ".webp" && std::filesystem::file_size(e.path()) == kWebpBytes.size()) ++files;
  EXPECT_EQ(files, 0u);
}

// ---- selecting and listing --------------------------------------------------------------------

TEST_F(ShotCommands, ShotImageSelectionMovesTheMarkAndTheStatus) {
  // Selecting turns "pending" into "generated" and keeps any other status as it is, even one the
  // code does not know.
  struct Case {
    std::string status;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"pending", "generated"}, {"generated", "generated"}, {"replaced", "replaced"}, {"odd", "odd"}};
  const std::string p = project();
  for (const auto& c : cases) {
    const std::string s = shot(p, 0, ", status", ", '" + c.status + "'");
    const std::string a = image(s, "a.png", true, "2020-01-01T00:00:00Z");
    const std::string b = image(s, "b.png", false, "2020-01-02T00:00:00Z");
    const std::string other = shot(p, 1);
    const std::string foreign = image(other, "f.png", true);
    // Gives the shot two marks; selecting a must clear every other mark of this shot, leaving "10"
    // in created_at order.
    w.exec("UPDATE shot_images SET is_selected = 1 WHERE id = '" + b + "'");  // another writer left two marks

    const OJson v = ok(w.call("select_shot_image", {{"shotId", s}, {"imageId", a}}));
    EXPECT_EQ(v["id"], a);
    EXPECT_EQ(v["is_selected"], true);
    EXPECT_EQ(w.text("SELECT status FROM shots WHERE id = '" + s + "'"), c.after) << c.status;
    EXPECT_EQ(w.text("SELECT selected_image_id FROM shots WHERE id = '" + s + "'"), a);
    EXPECT_EQ(
        w.text("SELECT group_concat(is_selected, '') FROM (SELECT is_selected FROM shot_images WHERE shot_id = '" + s +
               "' ORDER BY created_at)"),
        "10")
        << "one mark left";
    EXPECT_NE(w.text("SELECT updated_at FROM shots WHERE id = '" + s + "'"), "2001-01-01T00:00:00Z");
    EXPECT_EQ(w.text("SELECT is_selected FROM shot_images WHERE id = '" + foreign + "'"), "1")
        << "the other shot is untouched";
    EXPECT_EQ(w.text("SELECT updated_at FROM shots WHERE id = '" + other + "'"), "2001-01-01T00:00:00Z");
  }
}

// Selected images come first, then the newest; with two marks both lead, and the newer of them
// comes first.
TEST_F(ShotCommands, ShotImageListPutsSelectedFirstThenNewest) {
  const std::string p = project();
  const std::string empty = shot(p, 0);
  EXPECT_EQ(ok(w.call("list_shot_images", {{"shotId", empty}})), OJson::array());

  const std::string s = shot(p, 1);
  const std::string oldest = image(s, "o.png", true, "2019-01-01T00:00:00Z");
  const std::string middle = image(s, "m.png", false, "2020-01-01T00:00:00Z");
  const std::string newest = image(s, "n.png", false, "2021-01-01T00:00:00Z");
  // params is answered as parsed JSON and prompt as text.
  w.exec("UPDATE shot_images SET params = '{\"seed\":7}', prompt = 'pp' WHERE id = '" + middle + "'");
  OJson v = ok(w.call("list_shot_images", {{"shotId", s}}));
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0]["id"], oldest) << "the selected image leads even when it is the oldest";
  EXPECT_EQ(v[1]["id"], newest);
  EXPECT_EQ(v[2]["id"], middle);
  EXPECT_EQ(v[2]["params"], (OJson{{"seed", 7}}));
  EXPECT_EQ(v[2]["prompt"], "pp");

  w.exec("UPDATE shot_images SET is_selected = 1 WHERE id = '" + middle + "'");
  v = ok(w.call("list_shot_images", {{"shotId", s}}));
  EXPECT_EQ(v[0]["id"], middle) << "two marks: both first, newest first";
  EXPECT_EQ(v[1]["id"], oldest);
  EXPECT_EQ(v[2]["id"], newest);
  EXPECT_EQ(w.text("SELECT updated_at FROM shots WHERE id = '" + s + "'"), "2001-01-01T00:00:00Z")
      << "listing changes nothing";
}

}  // namespace
}  // namespace drawlark::testing
