// Style records: the create and update bodies, the styles row, and the view with its editable flag.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db/migrations.h"
#include "db/pool.h"
#include "db/sql.h"
#include "models/record.h"
#include "models/rows.h"
#include "models/style.h"
#include "support/body_fault.h"
#include "support/core_fixture.h"

namespace drawlark::models {
namespace {

// error holds the expected fault text; a nullptr error means the body must read without a fault.
struct BodyCase {
  const char* why;
  Json body;
  const char* error;  // nullptr: reads
};

TEST(ModelsStyleBodies, Create) {
  // StyleCreate requires both name and prompt, and names name first when both are missing. An
  // extra "type" key is ignored, so a body cannot set it. The array form takes exactly two
  // positions.
  const BodyCase cases[] = {
      {"only name", {{"name", "n"}}, "missing field `prompt`"},
      {"empty object names name first", Json::object(), "missing field `name`"},
      {"name null", {{"name", nullptr}, {"prompt", "p"}}, "invalid type: null, expected a string"},
      {"extra type ignored", {{"name", "n"}, {"prompt", "p"}, {"type", "system"}}, nullptr},
      {"array of one", {"n"}, "invalid length 1, expected struct StyleCreate with 2 elements"},
      {"array of two", {"n", "p"}, nullptr},
      {"array of three", {"n", "p", "x"}, "invalid length 3, expected fewer elements in array"},
      {"a boolean", true, "invalid type: boolean `true`, expected struct StyleCreate"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fault_of<read_style_create>(c.body), c.error ? std::optional<std::string>(c.error) : std::nullopt)
        << c.why;
  // Only name and prompt are kept; the "type": "system" in the body has no field to land in.
  auto r = read_style_create({{"name", "水彩"}, {"prompt", "watercolor"}, {"type", "system"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "水彩");
  EXPECT_EQ(r->prompt, "watercolor");
}

TEST(ModelsStyleBodies, Update) {
  // Both update fields are optional, and null reads the same as absent. The array form still needs
  // exactly two positions: zero or one fails.
  const BodyCase cases[] = {
      {"empty object", Json::object(), nullptr},
      {"name null", {{"name", nullptr}}, nullptr},
      {"prompt a number", {{"prompt", 1}}, "invalid type: integer `1`, expected a string"},
      {"array of one", {"n"}, "invalid length 1, expected struct StyleUpdate with 2 elements"},
      {"array of null and text", {nullptr, "p"}, nullptr},
      {"empty array", Json::array(), "invalid length 0, expected struct StyleUpdate with 2 elements"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fault_of<read_style_update>(c.body), c.error ? std::optional<std::string>(c.error) : std::nullopt)
        << c.why;
  auto nothing = read_style_update({{"name", nullptr}});
  auto prompt_only = read_style_update(Json{nullptr, "p"});
  ASSERT_TRUE(nothing && prompt_only);
  EXPECT_EQ(nothing->name, std::nullopt);
  EXPECT_EQ(nothing->prompt, std::nullopt);
  EXPECT_EQ(prompt_only->name, std::nullopt);
  EXPECT_EQ(prompt_only->prompt, "p");
}

TEST(ModelsStyleRow, ReadsAndViews) {
  testing::TempDir dir;
  auto pool = DbPool::open(dir.path() / "account.db");
  // The styles table exists only after migration, so migrating must come before the insert.
  ASSERT_TRUE(migrate_database(*pool));
  // Style a is custom with an empty preview key and no error; style b is a system style with both
  // set. Their updated_at values differ so the read can be checked.
  auto styles = with_db(*pool, "查询画风失败", [](SQLite::Database& db) {
    db.exec(
        "INSERT INTO styles (id, name, prompt, preview_storage_key, type, status, error, created_at, updated_at) "
        "VALUES ('a', '自定义', 'p', '', 'custom', 'generating', NULL, '2024-05-01T08:30:12Z', "
        "'2024-05-02T08:30:12Z'), ('b', '系统', 'q', 'k', 'system', 'failed', '失败', '2024-05-01T08:30:12Z', "
        "'2024-05-01T08:30:12Z')");
    SQLite::Statement q(db, "SELECT * FROM styles WHERE id IN ('a', 'b') ORDER BY id");
    std::vector<Style> out;
    while (q.executeStep()) out.push_back(read_style(q));
    return out;
  });
  ASSERT_TRUE(styles) << styles.error().message;
  ASSERT_EQ(styles->size(), 2u);
  EXPECT_EQ((*styles)[0].updated_at, "2024-05-02T08:30:12Z");
  std::vector<StyleView> views;
  for (const auto& s : *styles) views.push_back(make_style_view(s));
  // The view writes an empty preview key as "" and a NULL error as null, adds editable, and leaves
  // out updated_at.
  EXPECT_EQ(records::write_json(write_views(views)),
            R"([{"id":"a","name":"自定义","prompt":"p","preview_storage_key":"","type":"custom","status":"generating",)"
            R"("error":null,"editable":true,"created_at":"2024-05-01T08:30:12Z"},)"
            R"({"id":"b","name":"系统","prompt":"q","preview_storage_key":"k","type":"system","status":"failed",)"
            R"("error":"失败","editable":false,"created_at":"2024-05-01T08:30:12Z"}])");
}

TEST(ModelsStyleView, EditableOnlyForExactlyCustom) {
  // editable is true only when type equals "custom" exactly: any change of case, a leading space
  // or an empty type gives false.
  const std::pair<const char*, bool> cases[] = {{"custom", true},  {"system", false},  {"CUSTOM", false},
                                                {"Custom", false}, {" custom", false}, {"", false}};
  for (const auto& [type, editable] : cases) {
    // Every other Style field is left at its default; only type matters to editable.
    Style s{.id = "a", .type = type};
    EXPECT_EQ(make_style_view(s).editable, editable) << '"' << type << '"';
  }
}

}  // namespace
}  // namespace drawlark::models
