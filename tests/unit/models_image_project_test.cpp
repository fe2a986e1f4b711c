// Image project records: the draft body, the outputs row with its milliseconds, and the detail
// answer of get_image_project.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db/migrations.h"
#include "db/pool.h"
#include "db/sql.h"
#include "models/image_project.h"
#include "models/record.h"
#include "models/rows.h"
#include "support/body_fault.h"
#include "support/core_fixture.h"

namespace drawlark::models {
namespace {

// All three draft fields are required with no defaults. A missing aspect_ratio fails and a null
// prompt is refused, though an empty prompt reads. Arrays must have exactly three elements: two
// report their own length, and four are too many.
TEST(ModelsImageProjectDraft, BodyForms) {
  struct Case {
    const char* why;
    Json body;
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {"all three", {{"name", "n"}, {"prompt", "p"}, {"aspect_ratio", "1:1"}}, nullptr},
      {"no aspect_ratio", {{"name", "n"}, {"prompt", "p"}}, "missing field `aspect_ratio`"},
      {"empty object", Json::object(), "missing field `name`"},
      {"prompt null",
       {{"name", "n"}, {"prompt", nullptr}, {"aspect_ratio", "1:1"}},
       "invalid type: null, expected a string"},
      {"empty prompt reads", {{"name", "n"}, {"prompt", ""}, {"aspect_ratio", "1:1"}}, nullptr},
      {"array of two", {"n", "p"}, "invalid length 2, expected struct ImageProjectDraft with 3 elements"},
      {"array of three", {"n", "p", "16:9"}, nullptr},
      {"array of four", {"n", "p", "16:9", "x"}, "invalid length 4, expected fewer elements in array"},
      {"a string", "n", "invalid type: string \"n\", expected struct ImageProjectDraft"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fault_of<read_image_project_draft>(c.body), c.error ? std::optional<std::string>(c.error) : std::nullopt)
        << c.why;
  // Array positions map in order to name, prompt and aspect_ratio.
  auto r = read_image_project_draft(Json{"海报", "", "16:9"});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (ImageProjectDraft{"海报", "", "16:9"}));
}

TEST(ModelsImageProjectOutput, RowsKeepMilliseconds) {
  testing::TempDir dir;
  auto pool = DbPool::open(dir.path() / "account.db");
  ASSERT_TRUE(migrate_database(*pool));
  // The lambda runs on a pooled connection. Any SQLite error becomes a failed Result carrying the
  // action text, and the returned vector becomes the value.
  auto outputs = with_db(*pool, "查询图片失败", [](SQLite::Database& db) {
    db.exec("INSERT INTO projects (id, name, type) VALUES ('p', 'n', 'image')");
    db.exec(
        "INSERT INTO image_project_outputs (id, project_id, storage_key, prompt, aspect_ratio, created_at) VALUES "
        "('o1', 'p', 'k1', 'p1', '1:1', '2024-05-01T08:30:12.345Z')");
    // The column default stamps milliseconds; RETURNING hands back what the database set.
    SQLite::Statement insert(db,
                             "INSERT INTO image_project_outputs (id, project_id, storage_key, prompt, aspect_ratio) "
                             "VALUES ('o2', 'p', 'k2', 'p2', '16:9') "
                             "RETURNING id, storage_key, prompt, aspect_ratio, created_at");
    // Element 0 is the RETURNING row of o2. The SELECT then appends every output of the project.
    std::vector<ImageProjectOutput> out;
    while (insert.executeStep()) out.push_back(read_image_project_output(insert));
    // rowid DESC breaks ties between equal created_at texts, so the order is fixed.
    SQLite::Statement list(db,
                           "SELECT id, storage_key, prompt, aspect_ratio, created_at FROM image_project_outputs "
                           "WHERE project_id = 'p' ORDER BY created_at DESC, rowid DESC");
    while (list.executeStep()) out.push_back(read_image_project_output(list));
    return out;
  });
  ASSERT_TRUE(outputs) << outputs.error().message;
  ASSERT_EQ(outputs->size(), 3u);
  const std::string stamped = (*outputs)[0].created_at;
  // A stamp with milliseconds such as "2024-05-01T08:30:12.345Z" is 19 characters up to the
  // seconds, plus ".345Z", which gives 24. The '.' sits at index 19.
  ASSERT_EQ(stamped.size(), 24u) << stamped;
  EXPECT_EQ(stamped[19], '.');
  EXPECT_EQ(stamped.back(), 'Z');
  // o2 is expected first because its default stamp sorts after o1's fixed value, so the RETURNING
  // row and the first listed row match.
  EXPECT_EQ((*outputs)[1], (*outputs)[0]) << "newest first";
  EXPECT_EQ((*outputs)[2], (ImageProjectOutput{"o1", "k1", "p1", "1:1", "2024-05-01T08:30:12.345Z"}));
}

TEST(ModelsImageProjectDetail, Text) {
  // The aggregate holds the draft, the references as sources plus a version, the outputs and busy.
  // They are written in that key order, and empty lists come out as [].
  ImageProjectDetail empty{{"海报", "", "1:1"}, {{}, "v0"}, {}, false};
  EXPECT_EQ(records::write_json(write_view(empty)),
            R"({"draft":{"name":"海报","prompt":"","aspect_ratio":"1:1"},"references":{"sources":[],"version":"v0"},)"
            R"("outputs":[],"busy":false})");

  ImageProjectDetail full{
      {"海报", "猫", "16:9"},
      {{"data:image/png;base64,AA", "data:image/png;base64,BB"}, "v2"},
      {{"o2", "k2", "猫", "16:9", "2024-05-01T08:30:13.000Z"}, {"o1", "k1", "狗", "1:1", "2024-05-01T08:30:12.345Z"}},
      true};
  EXPECT_EQ(records::write_json(write_view(full)),
            R"({"draft":{"name":"海报","prompt":"猫","aspect_ratio":"16:9"},)"
            R"("references":{"sources":["data:image/png;base64,AA","data:image/png;base64,BB"],"version":"v2"},)"
            R"("outputs":[{"id":"o2","storage_key":"k2","prompt":"猫","aspect_ratio":"16:9",)"
            R"("created_at":"2024-05-01T08:30:13.000Z"},{"id":"o1","storage_key":"k1","prompt":"狗",)"
            R"("aspect_ratio":"1:1","created_at":"2024-05-01T08:30:12.345Z"}],"busy":true})");
}

}  // namespace
}  // namespace drawlark::models
