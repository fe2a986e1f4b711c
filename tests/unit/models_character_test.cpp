// Character records: the create and update bodies, the characters and character_images rows and
// the characters of a shot on a migrated database, the views, and the shared input checks.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db/migrations.h"
#include "db/pool.h"
#include "db/sql.h"
#include "models/character.h"
#include "models/record.h"
#include "models/rows.h"
#include "support/body_fault.h"
#include "support/core_fixture.h"

namespace drawlark::models {
namespace {

// One row of a table-driven body test: a label streamed on failure, the JSON handed to the reader,
// and the exact error text the reader must give.
struct BodyCase {
  const char* why;
  Json body;
  const char* error;  // nullptr: reads
};

// Builds a JSON array of n nulls. It serves as an update body that gives every position as null,
// and as the starting point for create_array.
Json nulls(std::size_t n) { return Json(std::vector<Json>(n, nullptr)); }
// An array body whose position 0 is a name and position 3 an appearance, the rest null.
Json create_array(std::size_t n) {
  Json a = nulls(n);
  // The guards keep short arrays at length n. For n = 2 only position 0 is filled, so the length
  // rules alone decide the outcome, and no type check on a missing field does.
  if (n > 0) a[0] = "n";
  if (n > 3) a[3] = "a";
  return a;
}

// Checks the exact messages of read_character_create through fault_of. Objects need name and
// appearance, and a null appearance is refused while a null kind reads as not given. The second
// table feeds create_array(n) for n = 0 to 10. Its messages show that the reported length is the
// first required position that is missing, not the array's own size. An array of 1 fills name,
// lets age and gender default, then stops at appearance, so it reports "invalid length 3". An
// array of 5 accepts the null kind at position 4 and stops at position 5.
TEST(ModelsCharacterBodies, CreateForms) {
  std::vector<BodyCase> cases = {
      {"name and appearance", {{"name", "n"}, {"appearance", "a"}}, nullptr},
      {"only name: appearance is required", {{"name", "n"}}, "missing field `appearance`"},
      {"appearance but no name", {{"appearance", "a"}}, "missing field `name`"},
      {"empty object names name", Json::object(), "missing field `name`"},
      {"appearance null", {{"name", "n"}, {"appearance", nullptr}}, "invalid type: null, expected a string"},
      {"kind null", {{"name", "n"}, {"appearance", "a"}, {"kind", nullptr}}, nullptr},
      {"product_sources with a number",
       {{"name", "n"}, {"appearance", "a"}, {"product_sources", {"data:x", 1}}},
       "invalid type: integer `1`, expected a string"},
      {"clothing_sources a string",
       {{"name", "n"}, {"appearance", "a"}, {"clothing_sources", "data:x"}},
       "invalid type: string \"data:x\", expected a sequence"},
      {"a number", 7, "invalid type: integer `7`, expected struct CharacterCreate"},
      {"eleven elements", create_array(11), "invalid length 11, expected fewer elements in array"},
  };
  // Arrays stop at the first position without a default: appearance (3), kind (4), product_size
  // (5), product_sources (6), clothing_sources (7); style_id and voice_id may be left off.
  const char* by_length[] = {
      "invalid length 0, expected struct CharacterCreate with 10 elements",
      "invalid length 3, expected struct CharacterCreate with 10 elements",
      "invalid length 3, expected struct CharacterCreate with 10 elements",
      "invalid length 3, expected struct CharacterCreate with 10 elements",
      "invalid length 4, expected struct CharacterCreate with 10 elements",
      "invalid length 5, expected struct CharacterCreate with 10 elements",
      "invalid length 6, expected struct CharacterCreate with 10 elements",
      "invalid length 7, expected struct CharacterCreate with 10 elements",
      nullptr,
      nullptr,
      nullptr,
  };
  // BodyCase holds only a const char*, so the label strings must outlive the cases.
  std::vector<std::string> names;
  // Every name is pushed before any c_str() is taken. A reallocation during push_back can move
  // short strings and leave earlier pointers dangling.
  for (std::size_t n = 0; n <= 10; ++n) names.push_back("array of " + std::to_string(n));
  for (std::size_t n = 0; n <= 10; ++n) cases.push_back({names[n].c_str(), create_array(n), by_length[n]});
  // The ternary turns a nullptr error into std::nullopt, so a body that reads compares equal to
  // fault_of's empty result.
  for (const auto& c : cases)
    EXPECT_EQ(fault_of<read_character_create>(c.body), c.error ? std::optional<std::string>(c.error) : std::nullopt)
        << c.why;
}

// Text is kept exactly as sent: " 小明 " keeps its spaces and an empty appearance is accepted. An
// empty product_sources list stays an empty vector, while the lists and age that are left out
// become nullopt.
TEST(ModelsCharacterBodies, CreateValues) {
  auto r = read_character_create(
      {{"name", " 小明 "}, {"appearance", ""}, {"kind", nullptr}, {"product_sources", Json::array()}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, " 小明 ");
  EXPECT_EQ(r->appearance, "");
  EXPECT_EQ(r->kind, std::nullopt);
  EXPECT_EQ(r->product_sources, std::vector<std::string>{}) << "an empty list is not none";
  EXPECT_EQ(r->clothing_sources, std::nullopt);
  EXPECT_EQ(r->age, std::nullopt);

  // An eight-element array fills positions in order, so "18", "person" and the list at position 7
  // land in age, kind and clothing_sources. Positions 8 and 9 are left off, so style_id and
  // voice_id stay nullopt.
  auto eight = read_character_create(Json{"n", "18", "女", "a", "person", nullptr, nullptr, Json{"data:x"}});
  ASSERT_TRUE(eight);
  EXPECT_EQ(eight->age, "18");
  EXPECT_EQ(eight->kind, "person");
  EXPECT_EQ(eight->clothing_sources, std::vector<std::string>{"data:x"});
  EXPECT_EQ(eight->style_id, std::nullopt);
  EXPECT_EQ(eight->voice_id, std::nullopt);
}

// Unlike create, every object field is optional, so an empty object reads. Here the arrays are all
// nulls, so a null counts as present at a required position. An array of 4 fills name through
// appearance, lets position 4 default and stops at product_sources, so it reports "invalid length
// 5". An array of 7 reads, and 10 is too many.
TEST(ModelsCharacterBodies, UpdateForms) {
  std::vector<BodyCase> cases = {
      {"empty object", Json::object(), nullptr},
      {"kind only is skipped", {{"kind", "product"}}, nullptr},
      {"age a number", {{"age", 18}}, "invalid type: integer `18`, expected a string"},
      {"ten elements", nulls(10), "invalid length 10, expected fewer elements in array"},
  };
  // name (0), appearance (3), product_sources (5) and clothing_sources (6) must be there.
  const char* by_length[] = {
      "invalid length 0, expected struct CharacterUpdate with 9 elements",
      "invalid length 3, expected struct CharacterUpdate with 9 elements",
      "invalid length 3, expected struct CharacterUpdate with 9 elements",
      "invalid length 3, expected struct CharacterUpdate with 9 elements",
      "invalid length 5, expected struct CharacterUpdate with 9 elements",
      "invalid length 5, expected struct CharacterUpdate with 9 elements",
      "invalid length 6, expected struct CharacterUpdate with 9 elements",
      nullptr,
      nullptr,
      nullptr,
  };
  std::vector<std::string> names;
  for (std::size_t n = 0; n <= 9; ++n) names.push_back("array of " + std::to_string(n));
  // The names were all pushed first, for the same pointer-lifetime reason as in CreateForms.
  for (std::size_t n = 0; n <= 9; ++n) cases.push_back({names[n].c_str(), nulls(n), by_length[n]});
  for (const auto& c : cases)
    EXPECT_EQ(fault_of<read_character_update>(c.body), c.error ? std::optional<std::string>(c.error) : std::nullopt)
        << c.why;
}

// Update fields come in two kinds. name, appearance and the two lists are optionals, where null
// and absent both give nullopt. age, gender, product_size, style_id and voice_id are ThreeState,
// which tells absent, null and a value apart.
TEST(ModelsCharacterBodies, UpdateStates) {
  auto empty = read_character_update(Json::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->name, std::nullopt);
  EXPECT_TRUE(empty->age.is_absent() && empty->gender.is_absent() && empty->product_size.is_absent() &&
              empty->style_id.is_absent() && empty->voice_id.is_absent());

  // Setting one ThreeState field leaves the others absent, so a partial update can change only
  // age.
  auto age_cleared = read_character_update({{"age", nullptr}});
  auto age_set = read_character_update({{"age", "20"}});
  ASSERT_TRUE(age_cleared && age_set);
  EXPECT_TRUE(age_cleared->age.is_null());
  EXPECT_TRUE(age_cleared->gender.is_absent());
  EXPECT_EQ(age_set->age, ThreeState::of("20"));

  // Seven nulls give positions 0 to 6 as null. The ThreeState fields among them read as null, and
  // style_id and voice_id past the end stay absent.
  auto seven = read_character_update(nulls(7));
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->name, std::nullopt);
  EXPECT_EQ(seven->appearance, std::nullopt);
  EXPECT_TRUE(seven->age.is_null() && seven->gender.is_null() && seven->product_size.is_null());
  EXPECT_EQ(seven->product_sources, std::nullopt);
  EXPECT_EQ(seven->clothing_sources, std::nullopt);
  EXPECT_TRUE(seven->style_id.is_absent() && seven->voice_id.is_absent());

  // An empty list is kept as an empty vector, which is distinct from nullopt, and a null voice_id
  // reads as null, not absent.
  auto lists = read_character_update({{"product_sources", Json::array()}, {"voice_id", nullptr}});
  ASSERT_TRUE(lists);
  EXPECT_EQ(lists->product_sources, std::vector<std::string>{});
  EXPECT_TRUE(lists->voice_id.is_null());
}

// ---- rows -------------------------------------------------------------------------------------

class MigratedDb {
 public:
  // pool_ is built from dir_.path(). Members are built in declaration order, so dir_ must stay
  // declared before pool_. A failed migration is only reported with EXPECT. The object is still
  // built, and later queries then fail on their own.
  MigratedDb() : pool_(DbPool::open(dir_.path() / "account.db")) {
    auto migrated = migrate_database(*pool_);
    // error() is only read when the Result failed. On success an empty message is streamed.
    EXPECT_TRUE(migrated) << (migrated ? "" : migrated.error().message);
  }
  DbPool& pool() { return *pool_; }
  template <class T>
  Result<std::vector<T>> query(const std::string& sql, T (*read)(SQLite::Statement&), const char* bind = nullptr) {
    return with_db(*pool_, "查询角色失败", [&](SQLite::Database& db) {
      SQLite::Statement q(db, sql);
      if (bind) q.bind(1, bind);
      std::vector<T> out;
      while (q.executeStep()) out.push_back(read(q));
      return out;
    });
  }
  void exec(const std::string& sql) {
    // A fatal assertion inside a void helper returns only from the helper. The calling test goes
    // on after a failed write.
    ASSERT_TRUE(with_db(*pool_, "写入", [&](SQLite::Database& db) { db.exec(sql); }));
  }

 private:
  testing::TempDir dir_;
  std::shared_ptr<DbPool> pool_;
};

// Builds one project and one shot linked to three characters. c1 is a product with a size, a voice
// and no images. c2 has two primary images plus a newer plain one. c3 has is_primary values 2 and
// 0. These are the cases the shot query's image choice is checked against.
void seed(MigratedDb& m) {
  m.exec(
      "INSERT INTO projects (id, name) VALUES ('p', 'n');"
      "INSERT INTO shots (id, project_id, \"index\") VALUES ('s', 'p', 0);"
      "INSERT INTO characters (id, name, appearance, kind, product_size, voice_id, product_generation_id) VALUES "
      "('c1', '杯子', '陶瓷', 'product', '10cm', 'v9', 'g'),"
      "('c2', '小明', '短发', 'person', NULL, 'v1', NULL),"
      "('c3', '阿花', '长发', 'person', NULL, NULL, NULL);"
      "INSERT INTO character_images (id, character_id, storage_key, prompt, params, is_primary, created_at) VALUES "
      "('i1', 'c2', 'old-primary', NULL, NULL, 1, '2024-05-01T00:00:00Z'),"
      "('i2', 'c2', 'new-primary', 'p', '{\"size\":\"1024x1024\"}', 1, '2024-05-02T00:00:00Z'),"
      "('i3', 'c2', 'newest-plain', NULL, NULL, 0, '2024-05-03T00:00:00Z'),"
      "('i4', 'c3', 'a', NULL, NULL, 2, '2024-05-01T00:00:00Z'),"
      "('i5', 'c3', 'b', NULL, NULL, 0, '2024-05-02T00:00:00Z');"
      "INSERT INTO shot_characters (shot_id, character_id) VALUES ('s', 'c1'), ('s', 'c2'), ('s', 'c3');");
}

// read_character maps a SELECT * row. status comes back "active" from the column default even
// though the insert never set it, and age and error are NULL, so they read as nullopt.
TEST(ModelsCharacterRows, CharactersAndImages) {
  MigratedDb m;
  seed(m);
  auto characters = m.query("SELECT * FROM characters ORDER BY id", &read_character);
  ASSERT_TRUE(characters) << characters.error().message;
  ASSERT_EQ(characters->size(), 3u);
  const Character& product = (*characters)[0];
  EXPECT_EQ(product.kind, "product");
  EXPECT_EQ(product.product_size, "10cm");
  EXPECT_EQ(product.status, "active");
  EXPECT_EQ(product.age, std::nullopt);
  EXPECT_EQ(product.error, std::nullopt);

  auto images = m.query("SELECT * FROM character_images ORDER BY id", &read_character_image);
  ASSERT_TRUE(images) << images.error().message;
  ASSERT_EQ(images->size(), 5u);
  // Images are sorted by id, so indexes 0 to 4 are i1 to i5. is_primary reads any nonzero value as
  // true, and params is parsed from its JSON text, with NULL giving nullopt.
  EXPECT_TRUE((*images)[1].is_primary);
  EXPECT_FALSE((*images)[2].is_primary);
  EXPECT_TRUE((*images)[3].is_primary) << "2 reads as true";
  EXPECT_EQ((*images)[1].params, (Json{{"size", "1024x1024"}}));
  EXPECT_EQ((*images)[0].params, std::nullopt);

  // Corrupting params of one row makes the whole query fail during decoding.
  m.exec("UPDATE character_images SET params = 'not json' WHERE id = 'i4'");
  auto broken = m.query("SELECT * FROM character_images ORDER BY id", &read_character_image);
  ASSERT_FALSE(broken);
  // rfind(prefix, 0) == 0 is a prefix test: the message starts with with_db's action label, then
  // the column decode error.
  EXPECT_EQ(broken.error().message.rfind("查询角色失败: error occurred while decoding column \"params\"", 0), 0u)
      << broken.error().message;
}

TEST(ModelsCharacterRows, CharactersOfAShot) {
  MigratedDb m;
  seed(m);
  // The query is bound to the shot id "s" as parameter 1.
  auto refs = m.query(kShotCharacterRefsSql, &read_shot_character_ref, "s");
  ASSERT_TRUE(refs) << refs.error().message;
  ASSERT_EQ(refs->size(), 3u);
  // Ordered by name (byte order of the UTF-8 text): 小明 (E5 B0..), 杯子 (E6 9D..), 阿花 (E9 98..).
  EXPECT_EQ((*refs)[0], (ShotCharacterRef{"c2", "小明", "new-primary", "v1", false, std::nullopt}));
  // c1 is stored with voice 'v9', yet its ref carries no voice, while the product flag and size
  // come through.
  EXPECT_EQ((*refs)[1], (ShotCharacterRef{"c1", "杯子", std::nullopt, std::nullopt, true, "10cm"}))
      << "a product has no voice";
  EXPECT_EQ((*refs)[2], (ShotCharacterRef{"c3", "阿花", "b", std::nullopt, false, std::nullopt}))
      << "without a primary image (the join asks for is_primary = 1), the newest image";
}

// ---- views ------------------------------------------------------------------------------------

TEST(ModelsCharacterViews, Text) {
  // Designated initializers must follow the declaration order of Character's members.
  Character c{.id = "c",
              .name = "小明",
              .age = std::nullopt,
              .gender = "男",
              .appearance = "短发",
              .kind = "person",
              .product_size = std::nullopt,
              .style_id = std::nullopt,
              .voice_id = "v1",
              .status = "active",
              .error = std::nullopt,
              .created_at = "2024-05-01T08:30:12Z",
              .updated_at = "2024-05-09T08:30:12Z"};
  // The view adds style_name, primary_image and image_count, which are not on Character, and
  // writes them as null, null and 0 by default. updated_at is not written. Keys appear in the
  // order write_view emits them.
  EXPECT_EQ(records::write_json(write_view(character_view_of(c))),
            R"({"id":"c","name":"小明","age":null,"gender":"男","appearance":"短发","kind":"person",)"
            R"("product_size":null,"style_id":null,"style_name":null,"voice_id":"v1","primary_image":null,)"
            R"("image_count":0,"status":"active","error":null,"created_at":"2024-05-01T08:30:12Z"})");

  CharacterView v = character_view_of(c);
  // The image view leaves out character_id and params: the written object holds only id,
  // storage_key, prompt, is_primary and created_at.
  v.primary_image = character_image_view_of(
      CharacterImage{"i", "c", "k", std::nullopt, Json{{"a", 1}}, true, "2024-05-01T08:30:13Z"});
  v.image_count = 3;
  const OJson written = write_view(v);
  EXPECT_EQ(records::write_json(written["primary_image"]),
            R"({"id":"i","storage_key":"k","prompt":null,"is_primary":true,"created_at":"2024-05-01T08:30:13Z"})");
  EXPECT_EQ(written["image_count"], 3);
  // An empty list writes as "[]", not null.
  EXPECT_EQ(records::write_json(write_views(std::vector<CharacterImageView>{})), "[]");
}

// ---- input checks -----------------------------------------------------------------------------

std::string repeat(std::string_view unit, int n) {
  // Concatenates n copies of unit. Any n at or below zero gives an empty string.
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// Trimming removes Unicode White_Space from both ends, here U+3000, the space, tab, U+00A0 and
// U+2028, and keeps the inner space. is_blank is true for the empty string too. char_count counts
// code points, not bytes: "产品" is six UTF-8 bytes but 2, and the four-byte emoji is 1.
// has_control_char covers C0 including tab, DEL and the C1 range, but not U+00A0.
TEST(ModelsCharacterChecks, TextMeasures) {
  EXPECT_EQ(trim_white_space("\u3000 a b \t\u00A0\u2028"), "a b");
  EXPECT_EQ(trim_white_space("\u200Bx"), "\u200Bx") << "zero width space is not White_Space";
  EXPECT_TRUE(is_blank("\u3000"));
  EXPECT_TRUE(is_blank(""));
  EXPECT_FALSE(is_blank("\u3000x"));
  EXPECT_EQ(char_count("产品"), 2u);
  EXPECT_EQ(char_count("\U0001F600"), 1u);
  EXPECT_TRUE(has_control_char("a\tb"));
  EXPECT_TRUE(has_control_char("a\u0085"));
  EXPECT_TRUE(has_control_char("\u009F"));
  EXPECT_TRUE(has_control_char("\x7F"));
  EXPECT_FALSE(has_control_char("产品 \u00A0"));
}

// The name must be 1 to 80 characters after trimming, counted as code points, and must hold no
// control character, line feed included. The supplement allows up to 1200 characters, with line
// breaks and tabs but not NUL. The size is required, must not be blank, is limited to 120
// characters and must be one line. Every failure carries the code "invalid_character".
TEST(ModelsCharacterChecks, ProductFields) {
  const std::string name_error = "请填写 1 到 80 字的产品名称";
  const std::string supplement_error = "产品补充说明最多 1200 字，请检查内容";
  const std::string size_missing = "请填写产品尺寸参考";
  const std::string size_error = "尺寸参考最多 120 字，请在一行内填写";
  struct Case {
    const char* why;
    std::string name;
    std::string supplement;
    std::optional<std::string> size;
    std::string error;  // empty: passes
  };
  const Case cases[] = {
      {"80 characters", repeat("a", 80), "", "10cm", ""},
      {"81 characters", repeat("a", 81), "", "10cm", name_error},
      {"80 characters between blanks", "  " + repeat("a", 80) + "  ", "", "10cm", ""},
      {"80 Chinese characters", repeat("杯", 80), "", "10cm", ""},
      {"blank name", "\u3000", "", "10cm", name_error},
      {"name ending in a line feed", "杯子\n", "", "10cm", name_error},
      {"name with U+0085", "杯\u0085子", "", "10cm", name_error},
      {"name with U+009F", "杯子\u009F", "", "10cm", name_error},
      {"name checked before the size", "", "", std::nullopt, name_error},
      {"1200-character supplement", "杯子", repeat("说", 1200), "10cm", ""},
      {"1201-character supplement", "杯子", repeat("说", 1201), "10cm", supplement_error},
      {"supplement with line breaks and tabs", "杯子", "a\nb\tc\r\n", "10cm", ""},
      {"supplement with NUL", "杯子", std::string("a\0b", 3), "10cm", supplement_error},
      {"size none", "杯子", "", std::nullopt, size_missing},
      {"size blank", "杯子", "", " \u3000 ", size_missing},
      {"size with a line break", "杯子", "", "高 10cm\n宽 5cm", size_error},
      {"120-character size", "杯子", "", repeat("寸", 120), ""},
      {"121-character size", "杯子", "", repeat("寸", 121), size_error},
  };
  for (const auto& c : cases) {
    auto r = validate_product_fields(c.name, c.supplement, c.size);
    if (c.error.empty()) {
      // gtest evaluates the streamed message only when the assertion fails, so r.error() is read
      // only when r holds an error.
      EXPECT_TRUE(r) << c.why << ": " << r.error().message;
    } else {
      // ASSERT stops at a case that passed unexpectedly, so the next line never calls error() on a
      // success.
      ASSERT_FALSE(r) << c.why;
      EXPECT_EQ(r.error(), AppError::make(c.error, "invalid_character")) << c.why;
    }
  }
}

TEST(ModelsCharacterChecks, DescriptionAndLogin) {
  EXPECT_TRUE(check_product_description("  ", true));
  EXPECT_TRUE(check_product_description("陶瓷", false));
  auto bare = check_product_description("\u3000", false);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), AppError::make("请填写补充说明或上传产品参考图", "invalid_image"));

  // No token, a token of only spaces and an empty token are all refused by both login checks, each
  // with its own message and the code "invalid_token". " tok " passes, so only blankness is
  // checked, and surrounding spaces are allowed.
  const std::optional<std::string> tokens[] = {std::nullopt, std::string("   "), std::string("")};
  for (const auto& t : tokens) {
    auto product = require_login_for_product(t);
    auto clothing = require_login_for_clothing(t);
    ASSERT_FALSE(product);
    ASSERT_FALSE(clothing);
    EXPECT_EQ(product.error(), AppError::make("请先登录后生成产品设定图", "invalid_token"));
    EXPECT_EQ(clothing.error(), AppError::make("请先登录后使用服饰参考图生成形象", "invalid_token"));
  }
  EXPECT_TRUE(require_login_for_product(std::string("tok")));
  EXPECT_TRUE(require_login_for_clothing(std::string(" tok ")));
}

}  // namespace
}  // namespace drawlark::models
