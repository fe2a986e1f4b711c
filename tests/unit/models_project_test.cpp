// Project records: the create and update bodies, the projects row read with SELECT *, and the
// summary as the page receives it.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db/migrations.h"
#include "db/pool.h"
#include "db/sql.h"
#include "models/project.h"
#include "models/record.h"
#include "models/rows.h"
#include "support/body_fault.h"
#include "support/core_fixture.h"
#include "support/migrated_db.h"

namespace drawlark::models {
namespace {

// One row of a body test: a label, the JSON handed to the reader, and the exact error text
// expected.
struct BodyCase {
  const char* why;
  Json body;
  const char* error;  // nullptr: reads
};

// Only name is required: unknown keys like cover are skipped, and the optional texts accept null.
// Arrays take 1 to 4 elements. An empty array reports "with 4 elements", and five is too many.
TEST(ModelsProjectCreate, BodyForms) {
  const std::vector<BodyCase> cases = {
      {"a string is refused", "p", "invalid type: string \"p\", expected struct ProjectCreate"},
      {"empty object names name", Json::object(), "missing field `name`"},
      {"name null", {{"name", nullptr}}, "invalid type: null, expected a string"},
      {"name only", {{"name", "n"}}, nullptr},
      {"extra key skipped", {{"name", "n"}, {"cover", 5}}, nullptr},
      {"optional texts null",
       {{"name", "n"}, {"script", nullptr}, {"type", nullptr}, {"aspect_ratio", nullptr}},
       nullptr},
      {"script of the wrong type", {{"name", "n"}, {"script", 3}}, "invalid type: integer `3`, expected a string"},
      {"array with just a name", {"n"}, nullptr},
      {"empty array", Json::array(), "invalid length 0, expected struct ProjectCreate with 4 elements"},
      {"array of four", {"n", "s", "video", "16:9"}, nullptr},
      {"array of five", {"n", "s", "video", "16:9", "x"}, "invalid length 5, expected fewer elements in array"},
  };
  // Each case is checked twice: the message through fault_of, and that a direct read succeeds
  // exactly when no error is expected.
  for (const auto& c : cases) {
    auto r = read_project_create(c.body);
    EXPECT_EQ(fault_of<read_project_create>(c.body), c.error ? std::optional<std::string>(c.error) : std::nullopt)
        << c.why;
    EXPECT_EQ(r.has_value(), c.error == nullptr) << c.why;
  }
}

TEST(ModelsProjectCreate, Values) {
  auto only_name = read_project_create({{"name", "漫画"}});
  ASSERT_TRUE(only_name);
  EXPECT_EQ(only_name->name, "漫画");
  EXPECT_EQ(only_name->script, std::nullopt);
  EXPECT_EQ(only_name->type, std::nullopt);
  EXPECT_EQ(only_name->aspect_ratio, std::nullopt);

  // Array positions map to name, script, type and aspect_ratio. A null at position 1 reads as not
  // given, and a short array leaves aspect_ratio nullopt.
  auto array = read_project_create(Json{"n", nullptr, "video"});
  ASSERT_TRUE(array);
  EXPECT_EQ(array->script, std::nullopt);
  EXPECT_EQ(array->type, "video");
  EXPECT_EQ(array->aspect_ratio, std::nullopt);
}

// Update arrays need 4 to 6 elements. Three report "invalid length 3", seven are too many, and an
// empty object reads. Types are still checked, so a numeric style_id is refused.
TEST(ModelsProjectUpdate, BodyForms) {
  const std::vector<BodyCase> cases = {
      {"empty object", Json::object(), nullptr},
      {"a number is refused", 1, "invalid type: integer `1`, expected struct ProjectUpdate"},
      {"four nulls", {nullptr, nullptr, nullptr, nullptr}, nullptr},
      {"three elements",
       {nullptr, nullptr, nullptr},
       "invalid length 3, expected struct ProjectUpdate with 6 elements"},
      {"empty array", Json::array(), "invalid length 0, expected struct ProjectUpdate with 6 elements"},
      {"six elements", {"n", "s", "draft", "1:1", "st", "v"}, nullptr},
      {"seven elements",
       {"n", "s", "draft", "1:1", "st", "v", 1},
       "invalid length 7, expected fewer elements in array"},
      {"style_id a number", {{"style_id", 5}}, "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fault_of<read_project_update>(c.body), c.error ? std::optional<std::string>(c.error) : std::nullopt)
        << c.why;
    EXPECT_EQ(read_project_update(c.body).has_value(), c.error == nullptr) << c.why;
  }
}

// style_id and narrator_voice_id are ThreeState, so null clears and absent leaves unchanged. name
// is an optional, so a null name reads the same as an absent one. In arrays, positions 4 and 5
// carry style_id and narrator_voice_id. Four elements leave both absent, and a fifth null sets
// style_id to null.
TEST(ModelsProjectUpdate, ThreeStatesAndNotGiven) {
  struct Case {
    const char* why;
    Json body;
    ThreeState style_id;
    ThreeState narrator_voice_id;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"empty object: all absent", Json::object(), ThreeState::absent(), ThreeState::absent(), std::nullopt},
      {"voice null clears", {{"narrator_voice_id", nullptr}}, ThreeState::absent(), ThreeState::null(), std::nullopt},
      {"style null is told apart from absent",
       {{"style_id", nullptr}},
       ThreeState::null(),
       ThreeState::absent(),
       std::nullopt},
      {"name null is not given",
       {{"name", nullptr}, {"style_id", "s1"}},
       ThreeState::of("s1"),
       ThreeState::absent(),
       std::nullopt},
      {"four-element array leaves both absent",
       {"n", nullptr, nullptr, nullptr},
       ThreeState::absent(),
       ThreeState::absent(),
       "n"},
      {"five-element array with null style",
       {nullptr, nullptr, nullptr, nullptr, nullptr},
       ThreeState::null(),
       ThreeState::absent(),
       std::nullopt},
      {"six-element array sets both",
       {nullptr, nullptr, nullptr, nullptr, "s", "v"},
       ThreeState::of("s"),
       ThreeState::of("v"),
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read_project_update(c.body);
    // The streamed r.error() is evaluated only when the assertion fails, that is, when r holds an
    // error.
    ASSERT_TRUE(r) << c.why << ": " << r.error();
    EXPECT_EQ(r->style_id, c.style_id) << c.why;
    EXPECT_EQ(r->narrator_voice_id, c.narrator_voice_id) << c.why;
    EXPECT_EQ(r->name, c.name) << c.why;
  }
}

using testing::MigratedDb;

// Reads every projects row with SELECT * in id order through read_project. A decode failure in any
// row fails the whole Result, prefixed with "查询项目失败".
Result<std::vector<Project>> list_projects(DbPool& pool) {
  return with_db(pool, "查询项目失败", [](SQLite::Database& db) {
    SQLite::Statement q(db, "SELECT * FROM projects ORDER BY id");
    std::vector<Project> out;
    while (q.executeStep()) out.push_back(read_project(q));
    return out;
  });
}

TEST(ModelsProjectRow, ReadsByNameWithStoredTimestamps) {
  MigratedDb m;
  // Project 'a' sets its timestamps explicitly, one without and one with milliseconds. Project 'b'
  // gives only id and name, so every other column takes its default.
  ASSERT_TRUE(with_db(m.pool(), "写入", [](SQLite::Database& db) {
    db.exec("INSERT INTO styles (id, name, prompt, preview_storage_key) VALUES ('s1', '水彩', 'wc', '')");
    db.exec(
        "INSERT INTO projects (id, name, style_id, narrator_voice_id, type, tts_speaker, replacement_draft, "
        "created_at, updated_at) VALUES ('a', '一', 's1', 'v1', 'video', 'x', '{}', '2024-05-01T08:30:12Z', "
        "'2024-05-01T08:30:12.345Z')");
    db.exec("INSERT INTO projects (id, name) VALUES ('b', 'two')");
  }));
  auto rows = list_projects(m.pool());
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  const Project& a = (*rows)[0];
  EXPECT_EQ(a.style_id, "s1");
  EXPECT_EQ(a.narrator_voice_id, "v1");
  EXPECT_EQ(a.type, "video");
  // Both timestamps come back as the stored text, unchanged.
  EXPECT_EQ(a.created_at, "2024-05-01T08:30:12Z");
  EXPECT_EQ(a.updated_at, "2024-05-01T08:30:12.345Z");
  const Project& b = (*rows)[1];
  // The defaults read back are an empty script, "draft", "1:1" and "comic", and the nullable
  // columns read as nullopt.
  EXPECT_EQ(b.script, "");
  EXPECT_EQ(b.status, "draft");
  EXPECT_EQ(b.aspect_ratio, "1:1");
  EXPECT_EQ(b.type, "comic");
  EXPECT_EQ(b.style_id, std::nullopt);
  EXPECT_EQ(b.cover_storage_key, std::nullopt);
}

TEST(ModelsProjectRow, UndecodableRowFailsTheQueryWithItsAction) {
  MigratedDb m;
  ASSERT_TRUE(with_db(m.pool(), "写入", [](SQLite::Database& db) {
    // The X'…' literal stores a BLOB in aspect_ratio, which read_project expects as TEXT.
    db.exec("INSERT INTO projects (id, name, aspect_ratio) VALUES ('a', 'n', X'31')");
  }));
  auto rows = list_projects(m.pool());
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().code, "error");
  // The message is the action text, then the column name, then the SQLite type mismatch.
  EXPECT_EQ(rows.error().message,
            "查询项目失败: error occurred while decoding column \"aspect_ratio\": mismatched types; expected TEXT, "
            "found BLOB");
}

// summary_of copies the Project fields. status and shot_count are then set on the summary, and the
// text shows the changed status. style_name is null until set, and every unset optional is written
// as null, in the fixed key order below.
TEST(ModelsProjectSummary, KeyOrderAndNulls) {
  Project p{.id = "a",
            .name = "漫画 一",
            .script = "",
            .status = "draft",
            .style_id = std::nullopt,
            .narrator_voice_id = std::nullopt,
            .aspect_ratio = "1:1",
            .type = "comic",
            .cover_storage_key = std::nullopt,
            .created_at = "2024-05-01T08:30:12Z",
            .updated_at = "2024-05-01T08:30:12.345Z"};
  ProjectSummary s = summary_of(p);
  s.status = "completed";
  s.shot_count = 3;
  EXPECT_EQ(records::write_json(write_view(s)),
            R"({"id":"a","name":"漫画 一","script":"","status":"completed","style_id":null,"style_name":null,)"
            R"("narrator_voice_id":null,"aspect_ratio":"1:1","type":"comic","shot_count":3,"cover_storage_key":null,)"
            R"("created_at":"2024-05-01T08:30:12Z","updated_at":"2024-05-01T08:30:12.345Z"})");

  p.style_id = "s";
  p.cover_storage_key = "covers/a.png";
  // Once style_id and cover_storage_key are set, the summary carries them. style_name is filled in
  // separately.
  ProjectSummary styled = summary_of(p);
  styled.style_name = "水彩";
  const OJson list = write_views({styled});
  ASSERT_TRUE(list.is_array());
  EXPECT_EQ(list[0]["style_id"], "s");
  EXPECT_EQ(list[0]["style_name"], "水彩");
  EXPECT_EQ(list[0]["cover_storage_key"], "covers/a.png");
  // An empty list writes as "[]".
  EXPECT_EQ(records::write_json(write_views({})), "[]");
}

}  // namespace
}  // namespace drawlark::models
