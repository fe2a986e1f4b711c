// Shot records: the four bodies of the shot commands, the shots and shot_images rows and the
// storyboard row on a migrated database, the views, and the snapshot comparisons of the act rewrite.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db/migrations.h"
#include "db/pool.h"
#include "db/sql.h"
#include "models/record.h"
#include "models/rows.h"
#include "models/shot.h"
#include "support/body_fault.h"
#include "support/core_fixture.h"

namespace drawlark::models {
namespace {

// error holds the exact fault message the body must produce; a nullptr error means the body must
// read without a fault.
struct BodyCase {
  const char* why;
  Json body;
  const char* error;  // nullptr: reads
};

// check is a fault_of instantiation: it returns nullopt when the reader accepts the body and the
// fault text otherwise, so one comparison covers both outcomes.
void expect_cases(const std::vector<BodyCase>& cases, std::optional<std::string> (*check)(const Json&)) {
  for (const auto& c : cases)
    EXPECT_EQ(check(c.body), c.error ? std::optional<std::string>(c.error) : std::nullopt) << c.why;
}

TEST(ModelsShotBodies, ShotAdd) {
  // ShotAdd reads from an object or from an array of at most two positions, content then prompt; a
  // bare string fails and the message names the struct.
  expect_cases({{"empty object", Json::object(), nullptr},
                {"empty array", Json::array(), nullptr},
                {"two elements", {"c", "p"}, nullptr},
                {"three elements", {"c", "p", "x"}, "invalid length 3, expected fewer elements in array"},
                {"content a number", {{"content", 1}}, "invalid type: integer `1`, expected a string"},
                {"a string", "c", "invalid type: string \"c\", expected struct ShotAdd"}},
               fault_of<read_shot_add>);
  // An empty object and explicit nulls both leave content and prompt as nullopt, and text is kept
  // as given, spaces included.
  auto empty = read_shot_add(Json::object());
  auto nulls = read_shot_add({{"content", nullptr}, {"prompt", nullptr}});
  auto spaced = read_shot_add({{"content", "  画面  "}});
  ASSERT_TRUE(empty && nulls && spaced);
  EXPECT_EQ(empty->content, std::nullopt);
  EXPECT_EQ(nulls->content, std::nullopt);
  EXPECT_EQ(nulls->prompt, std::nullopt);
  EXPECT_EQ(spaced->content, "  画面  ") << "texts are kept untrimmed";
}

TEST(ModelsShotBodies, ShotUpdateForms) {
  // The array form of ShotUpdate takes between one and eleven positions but not zero. Object keys
  // match only in exact case, so "Prompt" and "CONTENT" are skipped as unknown. In the last case
  // the body lists camera first, yet the audio fault is the one reported: faults come in the order
  // the reader visits the keys, not the order written here.
  expect_cases(
      {{"empty object", Json::object(), nullptr},
       {"empty array", Json::array(), "invalid length 0, expected struct ShotUpdate with 11 elements"},
       {"one element", {"c"}, nullptr},
       {"one null element", {nullptr}, nullptr},
       {"eleven elements", {"c", "p", "h", "s", {"x"}, "a", "b", "c", "d", "e", "f"}, nullptr},
       {"twelve elements",
        {"c", "p", "h", "s", {"x"}, "a", "b", "c", "d", "e", "f", "g"},
        "invalid length 12, expected fewer elements in array"},
       {"character_ids holds a number", {{"character_ids", {"a", 1}}}, "invalid type: integer `1`, expected a string"},
       {"character_ids a string", {{"character_ids", "a"}}, "invalid type: string \"a\", expected a sequence"},
       {"a key in other case is skipped", {{"Prompt", 5}, {"CONTENT", false}}, nullptr},
       {"faults in key order: audio before camera",
        {{"camera", 1}, {"audio", true}},
        "invalid type: boolean `true`, expected a string"}},
      fault_of<read_shot_update>);
}

// prompt, style_hint and style_id are three-state fields (absent, null or a value), while content
// and character_ids are plain optionals.
TEST(ModelsShotBodies, ShotUpdateStates) {
  auto empty = read_shot_update(Json::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->content, std::nullopt);
  EXPECT_TRUE(empty->prompt.is_absent() && empty->style_hint.is_absent() && empty->style_id.is_absent());
  EXPECT_EQ(empty->character_ids, std::nullopt);

  // Null clears a three-state field, but null character_ids is read as nullopt and so leaves the
  // bindings untouched; whitespace-only text passes through unchanged.
  auto cleared = read_shot_update({{"prompt", nullptr},
                                   {"style_id", nullptr},
                                   {"character_ids", nullptr},
                                   {"style_hint", "   "},
                                   {"shot_size", "   "}});
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->prompt.is_null());
  EXPECT_TRUE(cleared->style_id.is_null());
  EXPECT_EQ(cleared->character_ids, std::nullopt) << "null leaves the bindings";
  EXPECT_EQ(cleared->style_hint, ThreeState::of("   "));
  EXPECT_EQ(cleared->shot_size, "   ") << "the command trims, not the reader";

  // An empty list differs from nullopt: it replaces the bindings with none.
  auto replaced = read_shot_update({{"character_ids", Json::array()}});
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->character_ids, std::vector<std::string>{}) << "an empty list replaces";

  // One position fills content only; every later field stays absent.
  auto one = read_shot_update(Json{"新内容"});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->content, "新内容");
  EXPECT_TRUE(one->prompt.is_absent());
  EXPECT_EQ(one->act_mood, std::nullopt);

  // Positions run content, prompt, style_hint, style_id; a null written in a position sets an
  // explicit null, unlike a position left off the end.
  auto four = read_shot_update(Json{nullptr, nullptr, "h", nullptr});
  ASSERT_TRUE(four);
  EXPECT_TRUE(four->prompt.is_null());
  EXPECT_EQ(four->style_hint, ThreeState::of("h"));
  EXPECT_TRUE(four->style_id.is_null());
}

TEST(ModelsShotBodies, OrderIn) {
  const Json placement{{"shot_id", "a"}, {"target_shot_id", "b"}, {"after", true}};
  // OrderIn has two positions, shot_ids then placement. A placement can be an object or an array
  // of exactly three (shot_id, target_shot_id, after). shot_ids may be omitted but not null. When
  // several fields are missing, the first in declaration order is named, so shot_id is reported
  // before after.
  expect_cases(
      {{"empty object", Json::object(), nullptr},
       {"shot_ids null", {{"shot_ids", nullptr}}, "invalid type: null, expected a sequence"},
       {"only the id list in array form", Json::array({Json{"a", "b"}}),
        "invalid length 1, expected struct OrderIn with 2 elements"},
       {"empty array", Json::array(), "invalid length 1, expected struct OrderIn with 2 elements"},
       {"list and null placement", {Json{"a"}, nullptr}, nullptr},
       {"three elements", {Json{"a"}, nullptr, 1}, "invalid length 3, expected fewer elements in array"},
       {"placement as object", {{"placement", placement}}, nullptr},
       {"placement as array", {{"placement", {"a", "b", false}}}, nullptr},
       {"placement lacks after", {{"placement", {{"shot_id", "a"}, {"target_shot_id", "b"}}}}, "missing field `after`"},
       {"placement lacks shot_id and after", {{"placement", {{"target_shot_id", "b"}}}}, "missing field `shot_id`"},
       {"placement short array",
        {{"placement", {"a", "b"}}},
        "invalid length 2, expected struct ShotPlacement with 3 elements"},
       {"after a string", {{"placement", {"a", "b", "true"}}}, "invalid type: string \"true\", expected a boolean"},
       {"shot_id null", {{"placement", {nullptr, "b", true}}}, "invalid type: null, expected a string"},
       {"placement a number", {{"placement", 3}}, "invalid type: integer `3`, expected struct ShotPlacement"}},
      fault_of<read_order_in>);

  // A null placement reads as nullopt, and an empty object gives an empty id list.
  auto list = read_order_in({Json{"x", "y"}, nullptr});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->shot_ids, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(list->placement, std::nullopt);
  auto empty = read_order_in(Json::object());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->shot_ids.empty());
  // A placement and a list can arrive together, and both are kept.
  auto move = read_order_in({{"placement", {"a", "b", false}}, {"shot_ids", {"z"}}});
  ASSERT_TRUE(move);
  EXPECT_EQ(move->placement, (ShotPlacement{"a", "b", false}));
}

TEST(ModelsShotBodies, GenerateIn) {
  // seed must be an integer that fits i64: any float (even 1.0), a numeric string or 2^63 is
  // rejected; the array form allows at most three positions.
  expect_cases(
      {{"empty object", Json::object(), nullptr},
       {"empty array", Json::array(), nullptr},
       {"seed 4.2", {{"seed", 4.2}}, "invalid type: floating point `4.2`, expected i64"},
       {"seed 1.0", {{"seed", 1.0}}, "invalid type: floating point `1.0`, expected i64"},
       {"seed as a string", {{"seed", "42"}}, "invalid type: string \"42\", expected i64"},
       {"seed above i64",
        {{"seed", 9223372036854775808ULL}},
        "invalid value: integer `9223372036854775808`, expected i64"},
       {"four elements", {nullptr, nullptr, nullptr, nullptr}, "invalid length 4, expected fewer elements in array"}},
      fault_of<read_generate_in>);
  // An integer ref_strength is accepted as the double 1.0, and an empty aspect_ratio stays ""
  // rather than nullopt.
  auto r = read_generate_in({{"seed", 42}, {"ref_strength", 1}, {"aspect_ratio", ""}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->seed, 42);
  ASSERT_TRUE(r->ref_strength);
  EXPECT_DOUBLE_EQ(*r->ref_strength, 1.0);
  EXPECT_EQ(r->aspect_ratio, "");
  // The second position is seed, and the lowest i64 value reads unchanged.
  auto lowest = read_generate_in(Json{nullptr, std::numeric_limits<std::int64_t>::min()});
  ASSERT_TRUE(lowest);
  EXPECT_EQ(lowest->seed, std::numeric_limits<std::int64_t>::min());
}

// ---- rows -------------------------------------------------------------------------------------

class MigratedDb {
 public:
  // Opens a pool on a temporary account.db, migrates it, and seeds one project, a fully filled
  // shot s0, a shot s1 with only its required columns, and two images: i0 with JSON params and
  // is_selected 2, and i1 with NULLs and 0. The migration check is non-fatal so that its message
  // is printed.
  MigratedDb() : pool_(DbPool::open(dir_.path() / "account.db")) {
    auto migrated = migrate_database(*pool_);
    // error() is read only when the migration failed, since the conditional guards it.
    EXPECT_TRUE(migrated) << (migrated ? "" : migrated.error().message);
    exec(
        "INSERT INTO projects (id, name) VALUES ('p', 'n');"
        "INSERT INTO shots (id, project_id, \"index\", content, prompt, act_index, act_title, shot_size, start_ms, "
        "end_ms, video_clip_id, created_at, updated_at) VALUES ('s0', 'p', 0, '开场', 'pr', 0, '第一幕', '近景', 0, "
        "4000, 'vc', '2024-05-01T08:30:12Z', '2024-05-01T08:30:12.345Z');"
        "INSERT INTO shots (id, project_id, \"index\") VALUES ('s1', 'p', 1);"
        "INSERT INTO shot_images (id, shot_id, storage_key, prompt, params, is_selected) VALUES "
        "('i0', 's0', 'k0', 'pr', '{\"seed\":42,\"ref_strength\":0.5}', 2),"
        "('i1', 's0', 'k1', NULL, NULL, 0);");
  }
  DbPool& pool() { return *pool_; }
  void exec(const std::string& sql) {
    // ASSERT_TRUE can only be used in a function returning void, which is why exec returns
    // nothing.
    ASSERT_TRUE(with_db(*pool_, "写入", [&](SQLite::Database& db) { db.exec(sql); }));
  }
  template <class T>
  Result<std::vector<T>> query(const std::string& sql, T (*read)(SQLite::Statement&)) {
    return with_db(*pool_, "查询分镜失败", [&](SQLite::Database& db) {
      SQLite::Statement q(db, sql);
      std::vector<T> out;
      while (q.executeStep()) out.push_back(read(q));
      return out;
    });
  }

 private:
  // dir_ is declared before pool_, so it exists when pool_'s initializer calls dir_.path(), and
  // pool_ is released before dir_ is destroyed.
  testing::TempDir dir_;
  std::shared_ptr<DbPool> pool_;
};

// The aliases shot_id and idx are the names read_act_shot looks up, so a decoding error on the
// index column names "idx", not "index".
constexpr const char* kStoryboard =
    "SELECT id AS shot_id, \"index\" AS idx, act_index, act_title, act_scene, act_mood, content, shot_size, camera, "
    "audio FROM shots WHERE project_id = 'p' ORDER BY \"index\"";

TEST(ModelsShotRows, ShotsImagesAndStoryboard) {
  MigratedDb m;
  auto shots = m.query("SELECT * FROM shots ORDER BY \"index\"", &read_shot);
  ASSERT_TRUE(shots) << shots.error().message;
  ASSERT_EQ(shots->size(), 2u);
  const Shot& s0 = (*shots)[0];
  EXPECT_EQ(s0.content, "开场");
  // A stored 0 must stay Some(0), distinct from a NULL act_index.
  EXPECT_EQ(s0.act_index, 0) << "act 0 is not none";
  EXPECT_EQ(s0.act_title, "第一幕");
  EXPECT_EQ(s0.end_ms, 4000);
  EXPECT_EQ(s0.updated_at, "2024-05-01T08:30:12.345Z");
  const Shot& s1 = (*shots)[1];
  // s1 was inserted without content or status, so these are the values a row holding only required
  // columns reads as.
  EXPECT_EQ(s1.content, "");
  EXPECT_EQ(s1.status, "pending");
  EXPECT_EQ(s1.act_index, std::nullopt);
  EXPECT_EQ(s1.prompt, std::nullopt);

  auto images = m.query("SELECT * FROM shot_images ORDER BY id", &read_shot_image);
  ASSERT_TRUE(images) << images.error().message;
  ASSERT_EQ(images->size(), 2u);
  // Any nonzero is_selected, here 2, reads as true, by the same rule as Row::boolean.
  EXPECT_TRUE((*images)[0].is_selected) << "2 reads as true";
  EXPECT_EQ((*images)[0].params, (Json{{"seed", 42}, {"ref_strength", 0.5}}));
  EXPECT_FALSE((*images)[1].is_selected);
  EXPECT_EQ((*images)[1].params, std::nullopt);

  auto acts = m.query(kStoryboard, &read_act_shot);
  ASSERT_TRUE(acts) << acts.error().message;
  ASSERT_EQ(acts->size(), 2u);
  // ActShot fields follow kStoryboard's column order; columns s0 never set read as nullopt.
  EXPECT_EQ((*acts)[0],
            (ActShot{"s0", 0, 0, "第一幕", std::nullopt, std::nullopt, "开场", "近景", std::nullopt, std::nullopt}));
  EXPECT_EQ((*acts)[1].idx, 1);
}

TEST(ModelsShotRows, UndecodableRowsFailTheStatement) {
  struct Case {
    const char* why;
    const char* damage;
    const char* select;
    bool images;
    const char* column;
  };
  // Each case puts one undecodable value into row s1 or i1 and names the column the error must
  // mention.
  const Case cases[] = {
      {"index above 32 bits, shot", "UPDATE shots SET \"index\" = 2147483648 WHERE id = 's1'", "SELECT * FROM shots",
       false, "index"},
      {"index above 32 bits, storyboard", "UPDATE shots SET \"index\" = 2147483648 WHERE id = 's1'", kStoryboard, false,
       "idx"},
      {"content not UTF-8", "UPDATE shots SET content = CAST(X'FF' AS TEXT) WHERE id = 's1'", "SELECT * FROM shots",
       false, "content"},
      {"params not JSON", "UPDATE shot_images SET params = '{oops' WHERE id = 'i1'", "SELECT * FROM shot_images", true,
       "params"},
      {"is_selected as text", "UPDATE shot_images SET is_selected = 'yes' WHERE id = 'i1'", "SELECT * FROM shot_images",
       true, "is_selected"},
  };
  for (const auto& c : cases) {
    // A fresh database for each case keeps one case's damage from reaching the next.
    MigratedDb m;
    m.exec(c.damage);
    std::string message;
    if (c.images) {
      auto r = m.query(c.select, &read_shot_image);
      ASSERT_FALSE(r) << c.why;
      message = r.error().message;
    } else if (std::string(c.select) == kStoryboard) {
      auto r = m.query(c.select, &read_act_shot);
      ASSERT_FALSE(r) << c.why;
      message = r.error().message;
    } else {
      auto r = m.query(c.select, &read_shot);
      ASSERT_FALSE(r) << c.why;
      message = r.error().message;
    }
    // Starts-with check: the query context, then the decoding wrapper naming the damaged column.
    EXPECT_EQ(message.rfind(std::string("查询分镜失败: error occurred while decoding column \"") + c.column + "\"", 0),
              0u)
        << c.why << ": " << message;
  }
}

// ---- views ------------------------------------------------------------------------------------

Shot sample_shot() {
  // Sets all 20 fields with act_index left none, so tests can copy it and change one field at a
  // time.
  return Shot{.id = "s0",
              .project_id = "p",
              .index = 3,
              .content = "开场",
              .prompt = std::nullopt,
              .style_hint = "水彩",
              .style_id = "st",
              .status = "generated",
              .selected_image_id = "i0",
              .act_index = std::nullopt,
              .act_title = std::nullopt,
              .act_scene = std::nullopt,
              .act_mood = std::nullopt,
              .shot_size = "近景",
              .camera = std::nullopt,
              .audio = std::nullopt,
              .start_ms = 100,
              .end_ms = 200,
              .created_at = "2024-05-01T08:30:12Z",
              .updated_at = "2024-05-01T08:30:12.345Z"};
}

TEST(ModelsShotViews, ShotViewText) {
  ShotView v = shot_view_of(sample_shot());
  // The view writes its keys in this fixed order with nulls spelled out. It leaves out
  // selected_image_id, start_ms and end_ms and adds style_name, characters,
  // selected_image_storage_key and image_count, which shot_view_of fills with null, empty lists
  // and 0.
  EXPECT_EQ(records::write_json(write_view(v)),
            R"({"id":"s0","project_id":"p","index":3,"content":"开场","prompt":null,"style_hint":"水彩",)"
            R"("style_id":"st","style_name":null,"status":"generated","character_ids":[],"characters":[],)"
            R"("selected_image_storage_key":null,"image_count":0,"act_index":null,"act_title":null,"act_scene":null,)"
            R"("act_mood":null,"shot_size":"近景","camera":null,"audio":null,"created_at":"2024-05-01T08:30:12Z",)"
            R"("updated_at":"2024-05-01T08:30:12.345Z"})");

  // After these fields are enriched, act_index 0 must be written as 0, not null.
  v.act_index = 0;
  v.style_name = "水彩画";
  v.character_ids = {"c1", "c2"};
  // Each character is id, name and primary image key, and a missing key is written as null.
  v.characters = {{"c1", "小明", "k1"}, {"c2", "杯子", std::nullopt}};
  v.selected_image_storage_key = "k0";
  v.image_count = 2;
  const OJson written = write_view(v);
  EXPECT_EQ(records::write_json(written["characters"]),
            R"([{"id":"c1","name":"小明","primary_image_storage_key":"k1"},)"
            R"({"id":"c2","name":"杯子","primary_image_storage_key":null}])");
  EXPECT_EQ(written["act_index"], 0);
  EXPECT_EQ(records::write_json(written["character_ids"]), R"(["c1","c2"])");
}

TEST(ModelsShotViews, ShotImageViewText) {
  // ShotImage fields in order: id, shot_id, storage_key, prompt, params, is_selected, created_at.
  ShotImage with_params{"i0", "s0", "k0", "pr", Json{{"seed", 42}}, true, "2024-05-01T08:30:12Z"};
  ShotImage uploaded{"i1", "s0", "k1", std::nullopt, std::nullopt, false, "2024-05-01T08:30:13Z"};
  // The image view leaves out shot_id and writes absent prompt and params as null.
  EXPECT_EQ(records::write_json(write_views({shot_image_view_of(with_params), shot_image_view_of(uploaded)})),
            R"([{"id":"i0","storage_key":"k0","prompt":"pr","params":{"seed":42},"is_selected":true,)"
            R"("created_at":"2024-05-01T08:30:12Z"},)"
            R"({"id":"i1","storage_key":"k1","prompt":null,"params":null,"is_selected":false,)"
            R"("created_at":"2024-05-01T08:30:13Z"}])");
  const Json value = shot_image_value(with_params);
  EXPECT_EQ(value["shot_id"], "s0") << "the value form keeps shot_id";
  EXPECT_EQ(value["params"], (Json{{"seed", 42}}));
}

// ---- JSON value forms and snapshot comparisons --------------------------------------------------

TEST(ModelsShotSnapshots, ValueFormHasEveryColumn) {
  // The value form keeps one key per column (20 for a shot, 7 for an image), including the columns
  // the view leaves out.
  const Json v = shot_value(sample_shot());
  EXPECT_EQ(v.size(), 20u);
  EXPECT_TRUE(v["act_index"].is_null());
  EXPECT_TRUE(v["prompt"].is_null());
  EXPECT_EQ(v["selected_image_id"], "i0");
  EXPECT_EQ(v["start_ms"], 100);
  EXPECT_EQ(shot_values({sample_shot(), sample_shot()}).size(), 2u);
  ShotImage image{"i", "s", "k", std::nullopt, std::nullopt, false, "t"};
  EXPECT_EQ(shot_image_value(image).size(), 7u);
}

TEST(ModelsShotSnapshots, Equalities) {
  const Shot a = sample_shot();
  Shot touched = a;
  touched.updated_at = "2024-05-01T08:30:13Z";
  Shot acted = a;
  acted.act_index = 0;
  Shot moved = a;
  moved.index = 4;
  Shot other = a;
  other.id = "s9";

  struct Case {
    const char* why;
    std::vector<Shot> before;
    std::vector<Shot> after;
    bool same_order_;
    bool same_shots_;
  };
  // same_order compares order entries: a change to updated_at alone keeps the order equal but
  // makes the shots differ, while a change to act_index, index or id changes both. Both lists are
  // compared position by position, so swapping or adding a shot breaks equality, and two empty
  // lists are equal.
  const Case cases[] = {
      {"identical", {a}, {a}, true, true},
      {"only updated_at differs", {a}, {touched}, true, false},
      {"act index none to 0", {a}, {acted}, false, false},
      {"index moved", {a}, {moved}, false, false},
      {"another id", {a}, {other}, false, false},
      {"a shot more", {a}, {a, other}, false, false},
      {"order swapped", {a, other}, {other, a}, false, false},
      {"both empty", {}, {}, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_order(order_entries(c.before), order_entries(c.after)), c.same_order_) << c.why;
    EXPECT_EQ(same_shots(c.before, c.after), c.same_shots_) << c.why;
  }

  ShotImage i{"i", "s", "k", std::nullopt, Json{{"seed", 1}}, false, "t"};
  ShotImage reselected = i;
  reselected.is_selected = true;
  ShotImage reparam = i;
  reparam.params = Json{{"seed", 2}};
  // same_images also compares selection and params, and lists of different lengths differ.
  EXPECT_TRUE(same_images({i}, {i}));
  EXPECT_FALSE(same_images({i}, {reselected}));
  EXPECT_FALSE(same_images({i}, {reparam}));
  EXPECT_FALSE(same_images({i}, {}));

  // Bindings compare in exact case and in list order; same_ids is likewise order-sensitive and
  // needs equal length.
  EXPECT_TRUE(same_bindings({{"s", "c"}}, {{"s", "c"}}));
  EXPECT_FALSE(same_bindings({{"s", "c"}}, {{"s", "C"}}));
  EXPECT_FALSE(same_bindings({{"s", "c"}, {"s", "d"}}, {{"s", "d"}, {"s", "c"}}));
  EXPECT_TRUE(same_ids({"a", "b"}, {"a", "b"}));
  EXPECT_FALSE(same_ids({"a", "b"}, {"b", "a"}));
  EXPECT_FALSE(same_ids({"a"}, {"a", "b"}));
}

}  // namespace
}  // namespace drawlark::models
