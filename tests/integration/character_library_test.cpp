// The character library's own commands on a real workspace: the character view, listing, editing
// by kind, deleting with the sheets' files, and the sheet commands (list, main sheet, delete).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <vips/vips8>

#include "db/sql.h"
#include "providers/image_codec.h"
#include "services/library/characters.h"
#include "support/test_pictures.h"
#include "support/workspace_fixture.h"

namespace drawlark::testing {
namespace {

namespace fs = std::filesystem;

// Timestamp given to every seeded row's created_at and updated_at unless a helper is told
// otherwise; successful updates must move updated_at away from it, while sheet commands must leave
// it as it is.
const std::string kOld = "2020-01-01T00:00:00Z";
// A value in the stored form of a source picture: sent back, it is kept without decoding.
const std::string kStoredPicture = "data:image/jpeg;base64,c3RvcmVkIGZvcm0=";

// The library with one usable style and a failed one, and characters written as rows.
struct Library {
  // Declared before the two style fields so that it exists when they are initialised: members are
  // initialised in declaration order, and both fields query its database.
  WorkspaceFixture w;
  // The first active system style by name; person() and product() give every seeded row this
  // style.
  std::string style = w.text("SELECT id FROM styles WHERE status = 'active' AND type = 'system' ORDER BY name LIMIT 1");
  // The second active system style by name, used by the update cases as a usable style that
  // differs from the one the rows start with.
  std::string other_style =
      w.text("SELECT id FROM styles WHERE status = 'active' AND type = 'system' ORDER BY name LIMIT 1 OFFSET 1");

  // Adds a style with the given status and an empty preview key, so a 'failed' style can be
  // offered to update_character or shown by the view.
  std::string add_style(const std::string& name, const std::string& status) {
    const std::string id = Uuid::random_v4().str();
    auto db = w.db();
    exec_bound(db, "INSERT INTO styles (id, name, prompt, preview_storage_key, status) VALUES (?, ?, 'p', '', ?)", id,
               name, status);
    return id;
  }

  // Inserts a person with fixed name, age, gender, appearance and voice; updated_at is set equal
  // to created_at, so a row only sorts apart from its creation time once a test rewrites
  // updated_at.
  std::string person(const std::string& status = "active", const std::string& created_at = kOld) {
    const std::string id = Uuid::random_v4().str();
    auto db = w.db();
    exec_bound(db,
               "INSERT INTO characters (id, name, age, gender, appearance, kind, style_id, voice_id, status, "
               "created_at, updated_at) VALUES (?, '甲', '20', '女', '外貌', 'person', ?, 'v1', ?, ?, ?)",
               id, style, status, created_at, created_at);
    return id;
  }

  // Inserts a product, leaving age, gender and voice unset; its size '10cm' and supplement '补充'
  // are the values the update cases expect to be kept.
  std::string product(const std::string& status = "active", const std::string& created_at = kOld) {
    const std::string id = Uuid::random_v4().str();
    auto db = w.db();
    exec_bound(db,
               "INSERT INTO characters (id, name, appearance, kind, product_size, style_id, status, created_at, "
               "updated_at) VALUES (?, '杯子', '补充', 'product', '10cm', ?, ?, ?, ?)",
               id, style, status, created_at, created_at);
    return id;
  }

  // The table name is spliced into the SQL, so callers pass only clothing_source_images or
  // product_source_images; position sets the order the pictures are read back in.
  void source(const std::string& character, const std::string& table, int position, const std::string& value) {
    auto db = w.db();
    exec_bound(db, "INSERT INTO " + table + " (character_id, position, data_url) VALUES (?, ?, ?)", character, position,
               value);
  }

  // A sheet with a file in the storage folder; answers its image id.
  std::string sheet(const std::string& character, bool primary, const std::string& created_at,
                    std::string* key_out = nullptr) {
    // w.store gives the key of a new file in the storage folder; the deletion tests check that
    // same path under storage() to see whether the file survived.
    const std::string key = w.store("sheet", "png");
    if (key_out) *key_out = key;
    return sheet_named(character, key, primary, created_at);
  }
  // Inserts a sheet row without writing any file, so a test can make two rows share one key or
  // store a value that names no stored file.
  std::string sheet_named(const std::string& character, const std::string& key, bool primary,
                          const std::string& created_at) {
    const std::string id = Uuid::random_v4().str();
    auto db = w.db();
    exec_bound(db,
               "INSERT INTO character_images (id, character_id, storage_key, prompt, params, is_primary, created_at) "
               "VALUES (?, ?, ?, 'prompt', '{\"provider\":\"mock\"}', ?, ?)",
               id, character, key, primary ? 1 : 0, created_at);
    return id;
  }

  // Everything update_character may change, as one text.
  std::string snapshot(const std::string& id) {
    // Returns "<gone>" when the row no longer exists, so a comparison with an earlier snapshot
    // also notices a deleted character.
    auto db = w.db();
    // Besides the row's own columns, it joins each kind's source pictures in position order and
    // every sheet id with its main flag; a refused update that changed a picture, a sheet flag or
    // updated_at yields a different text.
    SQLite::Statement q(db,
                        "SELECT name, age, gender, appearance, kind, product_size, style_id, voice_id, status, error, "
                        "updated_at, (SELECT group_concat(data_url, '|') FROM (SELECT data_url FROM "
                        "clothing_source_images WHERE character_id = c.id ORDER BY position)), (SELECT "
                        "group_concat(data_url, '|') FROM (SELECT data_url FROM product_source_images WHERE "
                        "character_id = c.id ORDER BY position)), (SELECT group_concat(id || is_primary) FROM "
                        "character_images WHERE character_id = c.id) FROM characters c WHERE id = ?");
    q.bind(1, id);
    if (!q.executeStep()) return "<gone>";
    std::string out;
    // Each column ends with a 0x1f separator and NULL is written as "<null>", so a NULL and an
    // empty text differ, and adjacent values cannot run together into the same string.
    for (int i = 0; i < q.getColumnCount(); ++i)
      out += (q.getColumn(i).isNull() ? "<null>" : q.getColumn(i).getString()) + "\x1f";
    return out;
  }

  // The expression is spliced in with the row aliased as c, so a case can pass a subquery
  // correlated on c.id; it uses the same "<gone>" and "<null>" markers as snapshot.
  std::string column(const std::string& id, const std::string& expression) {
    auto db = w.db();
    SQLite::Statement q(db, "SELECT " + expression + " FROM characters c WHERE id = ?");
    q.bind(1, id);
    if (!q.executeStep()) return "<gone>";
    return q.getColumn(0).isNull() ? "<null>" : q.getColumn(0).getString();
  }

  // Counts the character's sheets flagged as main; the sheet tests expect 1 while any sheet
  // remains, and 0 when none was main or none is left.
  int primaries(const std::string& character) {
    auto db = w.db();
    SQLite::Statement q(db, "SELECT count(*) FROM character_images WHERE character_id = ? AND is_primary = 1");
    q.bind(1, character);
    q.executeStep();
    return q.getColumn(0).getInt();
  }
  // Counts every sheet row of the character, main or not.
  int sheets(const std::string& character) {
    auto db = w.db();
    SQLite::Statement q(db, "SELECT count(*) FROM character_images WHERE character_id = ?");
    q.bind(1, character);
    q.executeStep();
    return q.getColumn(0).getInt();
  }
};

// Keys in the object's iteration order; the tests compare that list with an ordered list, so both
// the names and their order are checked.
std::vector<std::string> keys_of(const OJson& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// ---- the view ------------------------------------------------------------------------------------

TEST(CharacterView, AllFifteenKeysInOrderAndTheRepresentingImage) {
  // Builds four characters, each covering one way of choosing primary_image, image_count or
  // style_name.
  Library lib;
  const std::string failed_style = lib.add_style("失败的画风", "failed");
  const std::string bare = lib.person();
  // Clears the optional person fields and the style, so the view must show nulls and a null
  // style_name for this row.
  lib.w.exec("UPDATE characters SET age = NULL, gender = NULL, voice_id = NULL, style_id = NULL WHERE id = '" + bare +
             "'");
  const std::string all_plain = lib.person();
  // Three plain sheets made at :00, :09 and :05; the one at :09 is inserted second but must still
  // be the representing image, because it is the newest by created_at.
  lib.sheet(all_plain, false, "2024-01-01T10:00:00Z");
  const std::string newest_plain = lib.sheet(all_plain, false, "2024-01-01T10:00:09Z");
  lib.sheet(all_plain, false, "2024-01-01T10:00:05Z");
  const std::string twins = lib.product();
  // Two main sheets with the same created_at; the one inserted later must be the representing
  // image.
  lib.sheet(twins, true, "2024-01-01T10:00:00Z");
  const std::string later_twin = lib.sheet(twins, true, "2024-01-01T10:00:00Z");
  lib.sheet(twins, false, "2024-01-01T11:00:00Z");  // newer, but not a main sheet
  const std::string failed = lib.person();
  // Gives the character a failed style and an error text; the view still names that style, even
  // though update_character refuses it.
  lib.w.exec("UPDATE characters SET style_id = '" + failed_style +
             "', status = 'failed', error = '生成失败' WHERE id = '" + failed + "'");

  struct Case {
    const char* why;
    std::string id;
    std::optional<std::string> image;  // the primary_image's id
    bool image_is_primary;
    int count;
    OJson style_name;
  };
  // Name of the style every seeded row uses, expected as style_name for the rows that kept it.
  const std::string style_name = lib.w.text("SELECT name FROM styles WHERE id = '" + lib.style + "'");
  const std::vector<Case> cases = {
      {"no images, no style", bare, std::nullopt, false, 0, nullptr},
      {"only plain sheets: the newest", all_plain, newest_plain, false, 3, style_name},
      {"two main sheets of one second: the later inserted", twins, later_twin, true, 3, style_name},
      {"a failed style still names itself", failed, std::nullopt, false, 0, "失败的画风"},
  };
  // The fifteen keys in the order the view must list them; product_size and error appear even for
  // a person with nothing set.
  const std::vector<std::string> expected_keys = {
      "id",         "name",     "age",           "gender",      "appearance", "kind",  "product_size", "style_id",
      "style_name", "voice_id", "primary_image", "image_count", "status",     "error", "created_at"};
  for (const auto& c : cases) {
    // ok() unwraps the command's result; a failed call would not reach the key checks.
    OJson v = ok(lib.w.call("get_character", {{"characterId", c.id}}));
    EXPECT_EQ(keys_of(v), expected_keys) << c.why;
    EXPECT_EQ(v["id"], c.id) << c.why;
    EXPECT_EQ(v["image_count"], c.count) << c.why;
    EXPECT_EQ(v["style_name"], c.style_name) << c.why;
    // Cases without an expected image require primary_image to be JSON null, not an absent key.
    if (!c.image) {
      EXPECT_TRUE(v["primary_image"].is_null()) << c.why;
      continue;
    }
    // ASSERT stops this case before the lines below read fields of a non-object.
    ASSERT_TRUE(v["primary_image"].is_object()) << c.why;
    EXPECT_EQ(keys_of(v["primary_image"]),
              (std::vector<std::string>{"id", "storage_key", "prompt", "is_primary", "created_at"}))
        << c.why;
    EXPECT_EQ(v["primary_image"]["id"], *c.image) << c.why;
    EXPECT_EQ(v["primary_image"]["is_primary"], c.image_is_primary) << c.why;
    EXPECT_EQ(v["primary_image"]["prompt"], "prompt") << c.why;
  }
  OJson b = ok(lib.w.call("get_character", {{"characterId", bare}}));
  // For the bare person every optional field is null, product_size included, because a person
  // never has one.
  EXPECT_TRUE(b["age"].is_null() && b["gender"].is_null() && b["voice_id"].is_null() && b["product_size"].is_null() &&
              b["style_id"].is_null() && b["error"].is_null());
  OJson f = ok(lib.w.call("get_character", {{"characterId", failed}}));
  EXPECT_EQ(f["status"], "failed");
  EXPECT_EQ(f["error"], "生成失败");
  EXPECT_EQ(f["created_at"], kOld);

  // Deleting the style sets the character's style to none, and with it the name.
  lib.w.exec("DELETE FROM styles WHERE id = '" + failed_style + "'");
  // Deleting the style leaves the character row in place; only its style link and style_name
  // become null.
  OJson gone = ok(lib.w.call("get_character", {{"characterId", failed}}));
  EXPECT_TRUE(gone["style_id"].is_null() && gone["style_name"].is_null());

  // An unknown id fails with the not_found code and the character message, not with an empty view.
  EXPECT_EQ(error_of(lib.w.call("get_character", {{"characterId", "no-such-id"}})),
            AppError::make("角色不存在", "not_found"));
}

// Order by updated_at descending, then created_at descending, then insertion order.
TEST(ListCharacters, NewestUpdateFirstThenNewestCreationThenInsertion) {
  Library lib;
  // With no characters the result is an empty array.
  EXPECT_EQ(ok(lib.w.call("list_characters", Json::object())), OJson::array());
  const std::string a = lib.person("active", "2024-01-01T10:00:00Z");
  // Same created_at and, through person/product, the same updated_at as a; only insertion order
  // puts it after a.
  const std::string b = lib.product("generating", "2024-01-01T10:00:00Z");  // same second as a: after it
  const std::string c = lib.person("failed", "2024-01-02T10:00:00Z");
  const std::string d = lib.person("pending", "2023-01-01T10:00:00Z");
  // d has the oldest creation time but the newest update, so it must come first.
  lib.w.exec("UPDATE characters SET updated_at = '2024-03-01T00:00:00Z' WHERE id = '" + d + "'");
  const std::string e = lib.person("active", "2023-06-01T10:00:00Z");
  // e shares a's and b's updated_at but was created earlier, so the created_at tie-break puts it
  // last.
  lib.w.exec("UPDATE characters SET updated_at = '2024-01-01T10:00:00Z' WHERE id = '" + e + "'");  // ties a and b
  // Adding a sheet leaves a's updated_at alone; the sheet only shows up as image_count 1.
  lib.sheet(a, true, "2024-01-01T10:00:01Z");

  OJson list = ok(lib.w.call("list_characters", Json::object()));
  std::vector<std::string> order;
  for (const auto& v : list) order.push_back(v["id"]);
  // d (updated 03-01), c (01-02), then a and b (01-01 10:00, same creation, a inserted first),
  // then e (same update, created 2023).
  EXPECT_EQ(order, (std::vector<std::string>{d, c, a, b, e}));
  EXPECT_EQ(list[2]["image_count"], 1);
  // A list entry must equal get_character's view of the same row, field for field.
  EXPECT_EQ(list[2], ok(lib.w.call("get_character", {{"characterId", a}}))) << "the same view as get_character";
  EXPECT_EQ(keys_of(list[0]).size(), 15u);
}

// ---- update_character ---------------------------------------------------------------------------

TEST(UpdateCharacter, AbsentNullAndValueByKind) {
  Library lib;
  // A picture in a new upload form, which the update must re-encode as JPEG before storing, unlike
  // kStoredPicture.
  const std::string picture = png_data_url();
  const std::string failed_style = lib.add_style("失败", "failed");
  struct Case {
    const char* why;
    std::string kind;    // "person" or "product"
    std::string status;  // the stored status
    Json body;
    std::string error;       // message when refused
    std::string code;        // its code
    std::string expression;  // checked on the row after success
    std::string expected;    // its value ("<null>" for NULL)
  };
  // The second style, used to show that a usable style can replace the one rows start with.
  const std::string s2 = lib.other_style;
  // Absent keeps a field, null clears it where allowed, a value sets it; refusals come from a
  // field of the wrong kind, a bad value or a generating row. Cases of note: a limit of three
  // counted before duplicates collapse, duplicates stored once, person names kept with blanks,
  // product names and sizes trimmed, and the kind check winning over the generating check.
  const std::vector<Case> cases = {
      // person: three-state fields
      {"person, empty body", "person", "active", Json::object(), "", "", "age || gender || voice_id", "20女v1"},
      {"person, age absent", "person", "active", {{"gender", "男"}}, "", "", "age", "20"},
      {"person, age null", "person", "active", {{"age", nullptr}}, "", "", "age", "<null>"},
      {"person, age value", "person", "active", {{"age", "30"}}, "", "", "age", "30"},
      {"person, gender null", "person", "active", {{"gender", nullptr}}, "", "", "gender", "<null>"},
      {"person, voice null", "person", "failed", {{"voice_id", nullptr}}, "", "", "voice_id", "<null>"},
      {"person, voice value", "person", "pending", {{"voice_id", "v2"}}, "", "", "voice_id", "v2"},
      {"person, style null", "person", "active", {{"style_id", nullptr}}, "请选择画风", "invalid_style", "", ""},
      {"person, style value", "person", "active", {{"style_id", s2}}, "", "", "style_id", s2},
      {"person, style not usable",
       "person",
       "active",
       {{"style_id", failed_style}},
       "画风不存在",
       "invalid_style",
       "",
       ""},
      {"person, style blank text", "person", "active", {{"style_id", ""}}, "画风不存在", "invalid_style", "", ""},
      {"person, name null keeps it", "person", "active", {{"name", nullptr}}, "", "", "name", "甲"},
      {"person, name kept with its blanks", "person", "active", {{"name", " 乙 "}}, "", "", "name", " 乙 "},
      {"person, blank appearance is stored", "person", "active", {{"appearance", ""}}, "", "", "appearance", ""},
      {"person, size null",
       "person",
       "active",
       {{"product_size", nullptr}},
       "仅产品支持尺寸和原始参考图设置",
       "invalid_character",
       "",
       ""},
      {"person, size value",
       "person",
       "active",
       {{"product_size", "1m"}},
       "仅产品支持尺寸和原始参考图设置",
       "invalid_character",
       "",
       ""},
      {"person, product list null", "person", "active", {{"product_sources", nullptr}}, "", "", "name", "甲"},
      {"person, product list empty",
       "person",
       "active",
       {{"product_sources", Json::array()}},
       "仅产品支持尺寸和原始参考图设置",
       "invalid_character",
       "",
       ""},
      {"person, clothing null keeps it",
       "person",
       "active",
       {{"clothing_sources", nullptr}},
       "",
       "",
       "(SELECT count(*) FROM clothing_source_images WHERE character_id = c.id)",
       "1"},
      {"person, clothing empty clears it",
       "person",
       "active",
       {{"clothing_sources", Json::array()}},
       "",
       "",
       "(SELECT count(*) FROM clothing_source_images WHERE character_id = c.id)",
       "0"},
      {"person, stored clothing sent back byte for byte",
       "person",
       "active",
       {{"clothing_sources", {kStoredPicture, kStoredPicture}}},
       "",
       "",
       "(SELECT group_concat(data_url, '|') FROM clothing_source_images WHERE character_id = c.id)",
       kStoredPicture},
      {"person, a new picture is stored as JPEG",
       "person",
       "active",
       {{"clothing_sources", {picture, kStoredPicture}}},
       "",
       "",
       "(SELECT substr(data_url, 1, 23) || '/' || position FROM clothing_source_images WHERE character_id = c.id "
       "ORDER BY position LIMIT 1)",
       "data:image/jpeg;base64,/0"},
      {"person, four clothing pictures",
       "person",
       "active",
       {{"clothing_sources", {kStoredPicture, kStoredPicture, kStoredPicture, kStoredPicture}}},
       "最多上传 3 张服饰参考图",
       "invalid_image",
       "",
       ""},
      {"person, an unreadable clothing picture",
       "person",
       "active",
       {{"clothing_sources", {"data:text/plain;base64,AAAA"}}},
       "请上传有效的 JPG、PNG 或 WebP 服饰参考图",
       "invalid_image",
       "",
       ""},
      {"person, generating",
       "person",
       "generating",
       {{"age", "30"}},
       "人物形象图生成中，请完成后再编辑",
       "invalid_character",
       "",
       ""},
      {"person, size is refused before generating",
       "person",
       "generating",
       {{"product_size", nullptr}},
       "仅产品支持尺寸和原始参考图设置",
       "invalid_character",
       "",
       ""},
      // product
      {"product, empty body", "product", "active", Json::object(), "", "", "name || product_size", "杯子10cm"},
      {"product, age null",
       "product",
       "active",
       {{"age", nullptr}},
       "产品只支持名称、参考图、补充说明、尺寸和画风",
       "invalid_character",
       "",
       ""},
      {"product, gender value",
       "product",
       "active",
       {{"gender", "女"}},
       "产品只支持名称、参考图、补充说明、尺寸和画风",
       "invalid_character",
       "",
       ""},
      {"product, voice null",
       "product",
       "active",
       {{"voice_id", nullptr}},
       "产品只支持名称、参考图、补充说明、尺寸和画风",
       "invalid_character",
       "",
       ""},
      {"product, clothing empty",
       "product",
       "active",
       {{"clothing_sources", Json::array()}},
       "请在人物分类上传服饰参考图",
       "invalid_character",
       "",
       ""},
      {"product, clothing null", "product", "active", {{"clothing_sources", nullptr}}, "", "", "name", "杯子"},
      {"product, size absent keeps it", "product", "active", {{"name", "杯"}}, "", "", "product_size", "10cm"},
      {"product, size null",
       "product",
       "active",
       {{"product_size", nullptr}},
       "请填写产品尺寸参考",
       "invalid_character",
       "",
       ""},
      {"product, size trimmed", "product", "active", {{"product_size", " 20cm "}}, "", "", "product_size", "20cm"},
      {"product, size on two lines",
       "product",
       "active",
       {{"product_size", "20\ncm"}},
       "尺寸参考最多 120 字，请在一行内填写",
       "invalid_character",
       "",
       ""},
      {"product, name trimmed", "product", "pending", {{"name", "  新杯  "}}, "", "", "name", "新杯"},
      {"product, name of a line break",
       "product",
       "active",
       {{"name", "杯\n"}},
       "请填写 1 到 80 字的产品名称",
       "invalid_character",
       "",
       ""},
      {"product, style null", "product", "active", {{"style_id", nullptr}}, "请选择画风", "invalid_style", "", ""},
      {"product, style value", "product", "active", {{"style_id", s2}}, "", "", "style_id", s2},
      {"product, blank supplement with a picture",
       "product",
       "active",
       {{"appearance", "  "}},
       "",
       "",
       "appearance",
       ""},
      {"product, blank supplement and no pictures",
       "product",
       "active",
       {{"appearance", ""}, {"product_sources", Json::array()}},
       "请填写补充说明或上传产品参考图",
       "invalid_image",
       "",
       ""},
      {"product, no pictures but a supplement",
       "product",
       "active",
       {{"product_sources", Json::array()}},
       "",
       "",
       "(SELECT count(*) FROM product_source_images WHERE character_id = c.id)",
       "0"},
      {"product, pictures replaced in order",
       "product",
       "failed",
       {{"product_sources", {kStoredPicture, picture, picture}}},
       "",
       "",
       "(SELECT group_concat(position || substr(data_url, 1, 27), '|') FROM (SELECT * FROM product_source_images "
       "WHERE character_id = c.id ORDER BY position))",
       "0" + kStoredPicture.substr(0, 27) + "|1data:image/jpeg;base64,/9j/"},
      {"product, generating",
       "product",
       "generating",
       {{"name", "杯"}},
       "产品设定图生成中，请完成后再编辑",
       "invalid_character",
       "",
       ""},
      {"product, clothing refused before generating",
       "product",
       "generating",
       {{"clothing_sources", Json::array()}},
       "请在人物分类上传服饰参考图",
       "invalid_character",
       "",
       ""},
  };
  // Each case gets its own fresh row, so no case sees what an earlier one changed.
  for (const auto& c : cases) {
    const std::string id = c.kind == "person" ? lib.person(c.status) : lib.product(c.status);
    // A source picture of the row's kind plus one main sheet, so the keep and clear cases have
    // something to count and image_count is expected to be 1.
    if (c.kind == "person")
      lib.source(id, "clothing_source_images", 0, kStoredPicture);
    else
      lib.source(id, "product_source_images", 0, kStoredPicture);
    lib.sheet(id, true, kOld);
    // Taken before the call so that a refusal can be checked for leaving every snapshotted value
    // as it was.
    const std::string before = lib.snapshot(id);
    auto r = lib.w.call("update_character", {{"characterId", id}, {"body", c.body}});
    if (!c.error.empty()) {
      // The code text is mapped to its enum, falling back to ErrorCode::Error for a text that
      // names no known code.
      EXPECT_EQ(error_of(r), AppError::make(c.error, error_code_of(c.code).value_or(ErrorCode::Error))) << c.why;
      EXPECT_EQ(lib.snapshot(id), before) << c.why << ": nothing changed, not even updated_at";
      continue;
    }
    OJson v = ok(r);
    EXPECT_EQ(v["id"], id) << c.why;
    // A successful edit never changes status, even for failed or pending rows.
    EXPECT_EQ(v["status"], c.status) << c.why << ": the status stays";
    EXPECT_EQ(v["image_count"], 1) << c.why;
    EXPECT_EQ(lib.column(id, c.expression), c.expected) << c.why;
    // Rows start at kOld, so any newly written timestamp differs from it.
    EXPECT_NE(lib.column(id, "updated_at"), kOld) << c.why << ": updated_at moves";
    EXPECT_EQ(lib.column(id, "kind"), c.kind) << c.why;
  }
  // An unknown id fails as not_found before the body is looked at.
  EXPECT_EQ(error_of(lib.w.call("update_character", {{"characterId", "nobody"}, {"body", Json::object()}})),
            AppError::make("角色不存在", "not_found"));
}

// A person's stored style is only checked when the body carries style_id; a product's stored style
// is checked on every update.
TEST(UpdateCharacter, AStoredStyleNoLongerUsableIsNotNoticedWithoutTheKey) {
  Library lib;
  const std::string id = lib.person();
  const std::string failed = lib.add_style("失败", "failed");
  lib.w.exec("UPDATE characters SET style_id = '" + failed + "' WHERE id = '" + id + "'");
  // Renaming works although the stored style is failed, and the failed style id comes back
  // unchanged.
  OJson v = ok(lib.w.call("update_character", {{"characterId", id}, {"body", {{"name", "丙"}}}}));
  EXPECT_EQ(v["name"], "丙");
  EXPECT_EQ(v["style_id"], failed);
  // A product must name a usable style with every update.
  const std::string product = lib.product();
  lib.w.exec("UPDATE characters SET style_id = '" + failed + "' WHERE id = '" + product + "'");
  // The same failed style makes a product's plain rename fail with invalid_style.
  EXPECT_EQ(error_of(lib.w.call("update_character", {{"characterId", product}, {"body", {{"name", "杯"}}}})),
            AppError::make("画风不存在", "invalid_style"));
}

// ---- delete_character ---------------------------------------------------------------------------

TEST(DeleteCharacter, ByKindStatusAndClothing) {
  // Deletion is refused only for a generating product or a generating person with clothing
  // pictures; a generating person without clothing may be deleted.
  Library lib;
  struct Case {
    std::string kind;
    std::string status;
    bool clothing;
    bool deleted;
  };
  const std::vector<Case> cases = {
      {"person", "active", true, true},        {"person", "pending", false, true},
      {"person", "failed", true, true},        {"person", "generating", false, true},
      {"person", "generating", true, false},   {"product", "active", false, true},
      {"product", "pending", false, true},     {"product", "failed", false, true},
      {"product", "generating", false, false},
  };
  const std::string project = Uuid::random_v4().str();
  const std::string shot = Uuid::random_v4().str();
  // A project and a shot give the character a shot_characters link to remove; "index" is quoted
  // because it is an SQL keyword.
  lib.w.exec("INSERT INTO projects (id, name) VALUES ('" + project + "', 'p')");
  lib.w.exec("INSERT INTO shots (id, project_id, \"index\") VALUES ('" + shot + "', '" + project + "', 0)");
  // Linked to the same shot as every deleted character, so the final check shows only the deleted
  // character's links go.
  const std::string bystander = lib.person();
  lib.w.bind_character(shot, bystander);
  for (const auto& c : cases) {
    const std::string why = c.kind + " " + c.status + (c.clothing ? " with clothing" : "");
    const std::string id = c.kind == "person" ? lib.person(c.status) : lib.product(c.status);
    if (c.clothing) lib.source(id, "clothing_source_images", 0, kStoredPicture);
    if (c.kind == "product") lib.source(id, "product_source_images", 0, kStoredPicture);
    std::string k1, k2;
    // A main sheet and a plain sheet, each with its own file, whose keys are kept to check the
    // files afterwards.
    lib.sheet(id, true, kOld, &k1);
    lib.sheet(id, false, kOld, &k2);
    lib.w.bind_character(shot, id);
    auto r = lib.w.call("delete_character", {{"characterId", id}});
    // Remaining rows for this id across the character, its sheets, both picture tables and its
    // shot links, summed into one number.
    const int left = lib.w.count("SELECT (SELECT count(*) FROM characters WHERE id = '" + id +
                                 "') + (SELECT count(*) FROM character_images WHERE character_id = '" + id +
                                 "') + (SELECT count(*) FROM clothing_source_images WHERE character_id = '" + id +
                                 "') + (SELECT count(*) FROM product_source_images WHERE character_id = '" + id +
                                 "') + (SELECT count(*) FROM shot_characters WHERE character_id = '" + id + "')");
    if (c.deleted) {
      // A successful deletion answers JSON null.
      EXPECT_EQ(ok(r), OJson(nullptr)) << why;
      EXPECT_EQ(left, 0) << why;
      EXPECT_FALSE(fs::exists(lib.w.storage() / k1) || fs::exists(lib.w.storage() / k2)) << why;
      // The second delete of the same id is not_found, so deletion is not silently repeatable.
      EXPECT_EQ(error_of(lib.w.call("delete_character", {{"characterId", id}})),
                AppError::make("角色不存在", "not_found"))
          << why << ": the second time";
    } else {
      EXPECT_EQ(error_of(r), AppError::make("设定图生成中，请完成后再删除", "invalid_character")) << why;
      // 4 counts the character row, two sheets and one shot link; clothing adds 1 and a product's
      // source picture adds 1, so a generating product expects 5.
      EXPECT_EQ(left, 4 + (c.clothing ? 1 : 0) + (c.kind == "product" ? 1 : 0)) << why << ": nothing changed";
      EXPECT_TRUE(fs::exists(lib.w.storage() / k1) && fs::exists(lib.w.storage() / k2)) << why;
    }
  }
  EXPECT_EQ(lib.w.count("SELECT count(*) FROM shot_characters WHERE character_id = '" + bystander + "'"), 1)
      << "the shot keeps its other characters";
}

// A file is removed only if no other sheet or style preview still names its key, and a stored
// value that is no storage key is left alone.
TEST(DeleteCharacter, AFileGoesOnlyWhenNoRowNamesIt) {
  Library lib;
  const std::string doomed = lib.person();
  const std::string other = lib.person();
  std::string own, shared, preview;
  lib.sheet(doomed, true, kOld, &own);
  lib.sheet(doomed, false, kOld, &shared);
  // Another character's sheet names the same key, so that file must outlive the doomed character.
  lib.sheet_named(other, shared, true, kOld);  // another character names the same file
  lib.sheet(doomed, false, kOld, &preview);
  // A style preview now names this sheet's key, which also keeps the file.
  lib.w.exec("UPDATE styles SET preview_storage_key = '" + preview + "' WHERE id = '" + lib.style + "'");
  // A stored value that is no stored key is never taken for a file name.
  fs::create_directories(lib.w.storage());
  { std::ofstream(lib.w.storage() / "notes.txt") << "kept"; }
  // Names a file that exists in the storage folder but was not made by w.store; it must still be
  // there afterwards.
  lib.sheet_named(doomed, "notes.txt", false, kOld);
  // A value pointing outside the storage folder, stored as a sheet key.
  lib.sheet_named(doomed, "../outside.png", false, kOld);

  EXPECT_EQ(ok(lib.w.call("delete_character", {{"characterId", doomed}})), OJson(nullptr));
  EXPECT_FALSE(fs::exists(lib.w.storage() / own));
  EXPECT_TRUE(fs::exists(lib.w.storage() / shared)) << "still named by another character's sheet";
  EXPECT_TRUE(fs::exists(lib.w.storage() / preview)) << "still named by a style's preview";
  EXPECT_TRUE(fs::exists(lib.w.storage() / "notes.txt"));
  // The other character's main sheet still carries the shared key after the deletion.
  EXPECT_EQ(ok(lib.w.call("get_character", {{"characterId", other}}))["primary_image"]["storage_key"], shared);
}

// Calls the transaction step directly, after deleting the row, to mimic another call removing it
// between the command's first read and its transaction.
TEST(DeleteCharacter, OneDeletedMeanwhileIsNotFound) {
  Library lib;
  const std::string id = lib.person();
  std::string key;
  lib.sheet(id, true, kOld, &key);
  // Between the command's first read and its transaction another call deletes the character.
  lib.w.exec("DELETE FROM characters WHERE id = '" + id + "'");
  // With the row already gone, the step reports not_found instead of succeeding on zero rows.
  auto rows = delete_character_rows(*lib.w.workspace().pool, id);
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error(), AppError::make("角色不存在", "not_found"));
  // A generating product still there is the generating refusal.
  const std::string busy = lib.product("generating");
  // The generating refusal is checked again inside the step, not only before it.
  auto refused = delete_character_rows(*lib.w.workspace().pool, busy);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), AppError::make("设定图生成中，请完成后再删除", "invalid_character"));
}

// ---- the sheet commands --------------------------------------------------------------------------

TEST(CharacterImages, ListChooseAndRefuseOtherCharactersImages) {
  // Sheets are listed main first, then plain sheets by created_at ascending; choosing a sheet
  // moves it to the front.
  Library lib;
  const std::string id = lib.person();
  const std::string other = lib.person();
  // A character with no sheets lists as an empty array.
  EXPECT_EQ(ok(lib.w.call("list_character_images", {{"characterId", id}})), OJson::array());
  const std::string a = lib.sheet(id, false, "2024-01-01T10:00:05Z");
  const std::string b = lib.sheet(id, true, "2024-01-01T10:00:09Z");
  const std::string c = lib.sheet(id, false, "2024-01-01T10:00:00Z");
  // A main sheet of another character, used to show that neither sheet command accepts it for id.
  const std::string foreign = lib.sheet(other, true, kOld);

  auto order = [&] {
    std::vector<std::string> ids;
    for (const auto& v : ok(lib.w.call("list_character_images", {{"characterId", id}}))) ids.push_back(v["id"]);
    return ids;
  };
  // b is main; then c (:00) before a (:05), oldest first.
  EXPECT_EQ(order(), (std::vector<std::string>{b, c, a}));
  // The answer is the chosen image's view with five keys, not the character's view.
  OJson chosen = ok(lib.w.call("set_primary_character_image", {{"characterId", id}, {"imageId", a}}));
  EXPECT_EQ(keys_of(chosen), (std::vector<std::string>{"id", "storage_key", "prompt", "is_primary", "created_at"}));
  EXPECT_EQ(chosen["id"], a);
  EXPECT_EQ(chosen["is_primary"], true);
  EXPECT_EQ(lib.primaries(id), 1);
  // a is now main and first, then c (:00) and b (:09); b lost its flag, so exactly one main
  // remains.
  EXPECT_EQ(order(), (std::vector<std::string>{a, c, b}));
  const std::string updated = lib.column(id, "updated_at");
  EXPECT_EQ(ok(lib.w.call("set_primary_character_image", {{"characterId", id}, {"imageId", a}}))["id"], a)
      << "choosing the main sheet again changes nothing";
  // Choosing the sheet that is already main leaves the character's updated_at unchanged.
  EXPECT_EQ(lib.column(id, "updated_at"), updated) << "the character row is untouched";

  for (const char* command : {"set_primary_character_image", "delete_character_image"}) {
    // An image of another character is reported as a missing image, not a missing character.
    EXPECT_EQ(error_of(lib.w.call(command, {{"characterId", id}, {"imageId", foreign}})),
              AppError::make("图片不存在", "not_found"))
        << command;
    EXPECT_EQ(error_of(lib.w.call(command, {{"characterId", "nobody"}, {"imageId", a}})),
              AppError::make("角色不存在", "not_found"))
        << command;
  }
  EXPECT_EQ(error_of(lib.w.call("list_character_images", {{"characterId", "nobody"}})),
            AppError::make("角色不存在", "not_found"));
  // The refused calls left both characters' main sheets as they were.
  EXPECT_EQ(lib.primaries(other), 1);
  EXPECT_EQ(lib.primaries(id), 1);
}

// Calls the flag step directly after deleting the image, to mimic the image vanishing between the
// command's check and its transaction.
TEST(CharacterImages, AMainSheetIsChosenOnlyWhileTheImageIsStillThere) {
  Library lib;
  const std::string id = lib.person();
  const std::string kept = lib.sheet(id, true, kOld);
  const std::string doomed = lib.sheet(id, false, kOld);
  // The image is deleted between the command's check and its transaction.
  lib.w.exec("DELETE FROM character_images WHERE id = '" + doomed + "'");
  auto flagged = set_main_sheet_flag(*lib.w.workspace().pool, id, doomed);
  ASSERT_FALSE(flagged.has_value());
  // The step fails as not_found instead of clearing the current main flag and setting none.
  EXPECT_EQ(flagged.error(), AppError::make("图片不存在", "not_found"));
  EXPECT_EQ(lib.primaries(id), 1) << "the character keeps its main sheet";
  EXPECT_EQ(lib.w.text("SELECT id FROM character_images WHERE is_primary = 1 AND character_id = '" + id + "'"), kept);
}

// Which deletions are allowed, and which sheet is main afterwards.
TEST(CharacterImages, DeletionByKindAndStatusAndThePromotedSheet) {
  Library lib;
  struct Case {
    const char* why;
    std::string kind;
    std::string status;
    int sheets;         // made at 10:00:00, 10:00:05, 10:00:09, ...
    int primary;        // index of the main sheet, -1 for none
    int deleted;        // index of the sheet to delete
    std::string error;  // "" when allowed
    int promoted;       // index of the main sheet afterwards, -1 for none
  };
  // Deleting the main sheet promotes the oldest remaining one; an active product must keep at
  // least one sheet; a generating product keeps all. promoted indexes the ids list as it was
  // before the deletion.
  const std::vector<Case> cases = {
      {"person: the main sheet, the oldest takes over", "person", "active", 3, 1, 1, "", 0},
      {"person: a plain sheet leaves the main one", "person", "active", 3, 1, 2, "", 1},
      {"person generating: its last sheet", "person", "generating", 1, 0, 0, "", -1},
      {"person without a main sheet", "person", "failed", 2, -1, 0, "", -1},
      {"active product: its only sheet", "product", "active", 1, 0, 0, "已保存的产品至少需要保留一张设定图", 0},
      {"active product: one of two", "product", "active", 2, 0, 0, "", 1},
      {"generating product", "product", "generating", 2, 0, 1, "产品设定图生成中，请完成后再删除", 0},
      {"pending product: its last sheet", "product", "pending", 1, 0, 0, "", -1},
      {"failed product: its last sheet", "product", "failed", 1, 0, 0, "", -1},
  };
  // Creation times by index, so index 0 is the oldest sheet.
  const char* times[] = {"2024-01-01T10:00:00Z", "2024-01-01T10:00:05Z", "2024-01-01T10:00:09Z"};
  for (const auto& c : cases) {
    const std::string id = c.kind == "person" ? lib.person(c.status) : lib.product(c.status);
    std::vector<std::string> ids, keys;
    for (int i = 0; i < c.sheets; ++i) {
      std::string key;
      ids.push_back(lib.sheet(id, i == c.primary, times[i], &key));
      keys.push_back(key);
    }
    auto r = lib.w.call("delete_character_image", {{"characterId", id}, {"imageId", ids[c.deleted]}});
    if (c.error.empty()) {
      EXPECT_EQ(ok(r), OJson(nullptr)) << c.why;
      EXPECT_EQ(lib.sheets(id), c.sheets - 1) << c.why;
      EXPECT_FALSE(fs::exists(lib.w.storage() / keys[c.deleted])) << c.why;
    } else {
      // Every refusal here uses the invalid_image code.
      EXPECT_EQ(error_of(r), AppError::make(c.error, "invalid_image")) << c.why;
      EXPECT_EQ(lib.sheets(id), c.sheets) << c.why;
      EXPECT_TRUE(fs::exists(lib.w.storage() / keys[c.deleted])) << c.why;
    }
    if (c.promoted < 0) {
      EXPECT_EQ(lib.primaries(id), 0) << c.why;
    } else {
      EXPECT_EQ(lib.primaries(id), 1) << c.why;
      EXPECT_EQ(lib.w.text("SELECT id FROM character_images WHERE is_primary = 1 AND character_id = '" + id + "'"),
                ids[c.promoted])
          << c.why;
    }
    // Deleting or refusing never changes the character's status or updated_at.
    EXPECT_EQ(lib.column(id, "status"), c.status) << c.why;
    EXPECT_EQ(lib.column(id, "updated_at"), kOld) << c.why;
  }
  // A sheet whose file is already gone is still deleted.
  const std::string id = lib.person();
  std::string key;
  const std::string image = lib.sheet(id, true, kOld, &key);
  fs::remove(lib.w.storage() / key);
  // The missing file does not stop the row from being deleted.
  EXPECT_EQ(ok(lib.w.call("delete_character_image", {{"characterId", id}, {"imageId", image}})), OJson(nullptr));
  // A file that another row still names stays.
  const std::string twin = lib.person();
  std::string shared;
  // Two sheets of one character share one key; the first is main.
  const std::string first = lib.sheet(twin, true, kOld, &shared);
  lib.sheet_named(twin, shared, false, kOld);
  EXPECT_EQ(ok(lib.w.call("delete_character_image", {{"characterId", twin}, {"imageId", first}})), OJson(nullptr));
  // The file stays because the second sheet still names it.
  EXPECT_TRUE(fs::exists(lib.w.storage() / shared));
  // Deleting the main sheet promoted the other one, so one main remains.
  EXPECT_EQ(lib.primaries(twin), 1);
}

// Choices and deletions racing on one character: whatever the interleaving, a character with
// sheets ends with exactly one main sheet, never two and never none.
TEST(CharacterImages, RacingChoicesAndDeletionsKeepOneMainSheet) {
  Library lib;
  for (int round = 0; round < 3; ++round) {
    const std::string id = lib.person();
    std::vector<std::string> ids;
    // Twelve sheets at seconds 00 to 11, the first one main.
    for (int i = 0; i < 12; ++i)
      ids.push_back(
          lib.sheet(id, i == 0, "2024-01-01T10:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "Z"));
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    // Thread t handles i = t and t + 6, so each of the twelve sheets is deleted by exactly one
    // call, and each deletion is preceded by choosing sheet (i + 5) % 12.
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        for (int i = t; i < 12; i += 6) {
          auto chosen =
              lib.w.call("set_primary_character_image", {{"characterId", id}, {"imageId", ids[(i + 5) % 12]}});
          auto removed = lib.w.call("delete_character_image", {{"characterId", id}, {"imageId", ids[i]}});
          // A deletion can never legitimately fail, since no other thread deletes the same sheet.
          if (!removed.ok()) ++failures;
          // A choice may fail only as "图片不存在", when its image was already deleted; any other
          // failure counts.
          if (!chosen.ok() && (!chosen.app_error() || chosen.app_error()->message != "图片不存在")) ++failures;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // Every sheet was deleted exactly once, so none remain.
    EXPECT_EQ(lib.sheets(id), 0);
    // Now with survivors: delete half, choose among the rest.
    const std::string id2 = lib.person();
    std::vector<std::string> ids2;
    // Ten sheets at seconds 0 to 9, with index 3 main.
    for (int i = 0; i < 10; ++i) ids2.push_back(lib.sheet(id2, i == 3, "2024-01-01T10:00:0" + std::to_string(i) + "Z"));
    threads.clear();
    for (int t = 0; t < 5; ++t) {
      threads.emplace_back([&, t] {
        // Thread t deletes sheet 2t + (round % 2): even indexes in rounds 0 and 2, odd ones in
        // round 1, five distinct sheets in all; results are not checked because a choice may
        // target a deleted sheet.
        lib.w.call("delete_character_image", {{"characterId", id2}, {"imageId", ids2[t * 2 + (round % 2)]}});
        lib.w.call("set_primary_character_image", {{"characterId", id2}, {"imageId", ids2[(t * 3 + round) % 10]}});
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(lib.sheets(id2), 5);
    // Five sheets survive whatever the interleaving, and exactly one of them is main.
    EXPECT_EQ(lib.primaries(id2), 1) << "round " << round;
  }
}

}  // namespace
}  // namespace drawlark::testing
