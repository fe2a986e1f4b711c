// Each row reader's column list against the migrated schema: the list prepares, its plain columns
// come in the table's order, and the reader reads a real row through it (a list that lost a
// column the reader reads, or names one the table no longer has, fails here).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db/sql.h"
#include "models/character.h"
#include "models/image_project.h"
#include "models/project.h"
#include "models/rows.h"
#include "models/shot.h"
#include "models/style.h"
#include "models/video.h"
#include "support/migrated_db.h"

namespace drawlark::models {
namespace {

using testing::MigratedDb;

// One row in every table a reader reads, every read column set to a value of its own.
constexpr const char* kRows =
    "INSERT INTO styles (id, name, prompt, preview_storage_key, type, created_at, updated_at, status, error) "
    "VALUES ('st', '水彩', 'wc', 'st.webp', 'system', '2024-01-01T00:00:00Z', '2024-01-02T00:00:00Z', 'failed', "
    "'e1');"
    "INSERT INTO projects (id, name, script, status, style_id, aspect_ratio, created_at, updated_at, type, "
    "tts_speaker, cover_storage_key, narrator_voice_id, replacement_draft) VALUES ('p', '项目', '脚本', 'ready', "
    "'st', '16:9', '2024-02-01T00:00:00Z', '2024-02-02T00:00:00Z', 'video', 'x', 'cover.png', 'nv', '{}');"
    "INSERT INTO shots (id, project_id, \"index\", content, prompt, style_hint, style_id, status, created_at, "
    "updated_at, start_ms, end_ms, act_index, act_title, act_scene, act_mood, shot_size, camera, audio) VALUES "
    "('s', 'p', 3, '内容', 'pr', 'hint', 'st', 'generated', '2024-03-01T00:00:00Z', '2024-03-02T00:00:00Z', 10, 20, "
    "1, '第一幕', '街道', '紧张', '近景', '推', '台词');"
    "INSERT INTO shot_images (id, shot_id, storage_key, prompt, params, is_selected, created_at) VALUES "
    "('si', 's', 'si.png', 'ip', '{\"seed\":7}', 1, '2024-03-03T00:00:00Z');"
    "UPDATE shots SET selected_image_id = 'si' WHERE id = 's';"
    "INSERT INTO characters (id, name, age, gender, appearance, style_id, created_at, updated_at, status, error, "
    "voice_id, kind, product_size, product_restore_active, product_generation_id) VALUES ('c', '小明', '12', '男', "
    "'短发', 'st', '2024-04-01T00:00:00Z', '2024-04-02T00:00:00Z', 'pending', 'e2', 'v1', 'person', '1m', 0, "
    "NULL);"
    "INSERT INTO character_images (id, character_id, storage_key, prompt, params, is_primary, created_at) VALUES "
    "('ci', 'c', 'ci.png', 'cp', '[1]', 1, '2024-04-03T00:00:00Z');"
    "INSERT INTO shot_characters (shot_id, character_id) VALUES ('s', 'c');"
    "INSERT INTO video_segments (id, project_id, group_index, shot_ids, cloud_task_id, status, storage_key, error, "
    "created_at, updated_at, prompt_hash) VALUES ('vs', 'p', 2, '[\"s\"]', 't1', 'done', 'vs.mp4', 'e3', "
    "'2024-05-01T00:00:00Z', '2024-05-02T00:00:00Z', 'h1');"
    "INSERT INTO video_clips (id, project_id, storage_key, duration, format, params, created_at) VALUES "
    "('vc', 'p', 'vc.mp4', 12.5, 'webm', '{\"fps\":24}', '2024-05-03T00:00:00Z');"
    "INSERT INTO image_project_outputs (id, project_id, storage_key, prompt, aspect_ratio, created_at) VALUES "
    "('io', 'p', 'io.png', 'op', '3:4', '2024-06-01T00:00:00.123Z');";

// The table's column names in their order (repaired schemas included: this is the migrated one).
std::vector<std::string> table_columns(SQLite::Database& db, const std::string& table) {
  return query_rows(
      db, "SELECT name FROM pragma_table_info(?)", [](SQLite::Statement& q) { return q.getColumn(0).getString(); },
      table);
}

// Whether `names` appear in `order` in the same relative order (and all of them at all).
bool in_order(const std::vector<std::string>& names, const std::vector<std::string>& order) {
  // The search position carries over between names, so each name must appear at or after the
  // previous match: with order {id, name, prompt}, {id, prompt} passes while {name, id} fails
  // because id is looked for only from name's place on.
  auto at = order.begin();
  for (const std::string& name : names) {
    at = std::find(at, order.end(), name);
    if (at == order.end()) return false;
  }
  return true;
}

struct Case {
  const char* record;
  std::string_view columns;
  // Either a bare table name or an aliased one such as "shots s" for lists that join or compute
  // columns.
  std::string from;   // what follows FROM, bound to `bound` when it has a placeholder
  // Empty for the joined lists, whose computed or aliased names cannot follow any table's order,
  // so the order check is skipped for them.
  std::string table;  // for a list of plain columns: the table whose order they follow
  // Reads the one row through the list and compares it with the row inserted above.
  std::function<void(SQLite::Statement&)> check;
};

// Wraps a row reader and its expected record into a Case check; the record type needs operator==
// for EXPECT_EQ.
template <class Record>
std::function<void(SQLite::Statement&)> reads(Record (*read)(SQLite::Statement&), Record expected) {
  return [read, expected](SQLite::Statement& q) { EXPECT_EQ(read(q), expected); };
}

TEST(ColumnLists, EachReaderReadsARealRowThroughItsList) {
  MigratedDb m;
  // All rows go in through one exec of the statements in kRows before any reader runs.
  ASSERT_TRUE(with_db(m.pool(), "写入", [](SQLite::Database& db) { db.exec(kRows); }));

  // Expected records follow each struct's field order, not the table's: the shot expects selected
  // image "si", set by the UPDATE after its image was inserted, and the image output keeps its
  // millisecond timestamp as stored.
  const Case cases[] = {
      {"Project", kProjectColumns, "projects", "projects",
       reads(&read_project, Project{"p", "项目", "脚本", "ready", "st", "nv", "16:9", "video", "cover.png",
                                    "2024-02-01T00:00:00Z", "2024-02-02T00:00:00Z"})},
      {"Style", kStyleColumns, "styles", "styles",
       reads(&read_style, Style{"st", "水彩", "wc", "st.webp", "system", "failed", "e1", "2024-01-01T00:00:00Z",
                                "2024-01-02T00:00:00Z"})},
      {"Shot", kShotColumns, "shots", "shots",
       reads(&read_shot, Shot{"s",
                              "p",
                              3,
                              "内容",
                              "pr",
                              "hint",
                              "st",
                              "generated",
                              "si",
                              1,
                              "第一幕",
                              "街道",
                              "紧张",
                              "近景",
                              "推",
                              "台词",
                              10,
                              20,
                              "2024-03-01T00:00:00Z",
                              "2024-03-02T00:00:00Z"})},
      {"ShotImage", kShotImageColumns, "shot_images", "shot_images",
       reads(&read_shot_image, ShotImage{"si", "s", "si.png", "ip", Json{{"seed", 7}}, true, "2024-03-03T00:00:00Z"})},
      {"ActShot", kActShotColumns, "shots s", "",
       reads(&read_act_shot, ActShot{"s", 3, 1, "第一幕", "街道", "紧张", "内容", "近景", "推", "台词"})},
      {"Character", kCharacterColumns, "characters", "characters",
       reads(&read_character, Character{"c", "小明", "12", "男", "短发", "person", "1m", "st", "v1", "pending", "e2",
                                        "2024-04-01T00:00:00Z", "2024-04-02T00:00:00Z"})},
      {"CharacterImage", kCharacterImageColumns, "character_images", "character_images",
       reads(&read_character_image,
             CharacterImage{"ci", "c", "ci.png", "cp", Json::array({1}), true, "2024-04-03T00:00:00Z"})},
      {"ShotCharacterRef", kShotCharacterRefColumns, "characters c", "",
       reads(&read_shot_character_ref, ShotCharacterRef{"c", "小明", "ci.png", "v1", false, "1m"})},
      {"VideoSegment", kVideoSegmentColumns, "video_segments", "video_segments",
       reads(&read_video_segment, VideoSegment{"vs", "p", 2, "[\"s\"]", "t1", "done", "vs.mp4", "e3", "h1",
                                               "2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z"})},
      {"VideoClip", kVideoClipColumns, "video_clips", "video_clips",
       reads(&read_video_clip, VideoClip{"vc", "p", "vc.mp4", 12.5, "webm", "{\"fps\":24}", "2024-05-03T00:00:00Z"})},
      {"ImageProjectOutput", kImageProjectOutputColumns, "image_project_outputs", "image_project_outputs",
       reads(&read_image_project_output, ImageProjectOutput{"io", "io.png", "op", "3:4", "2024-06-01T00:00:00.123Z"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    auto checked = with_db(m.pool(), "读取失败", [&](SQLite::Database& db) {
      // Preparing the statement already fails on a column the table no longer has, and that
      // failure reaches the error checked after with_db.
      SQLite::Statement q(db, select_from(c.columns, c.from));
      if (!c.table.empty()) {
        std::vector<std::string> names;
        // The statement's result column names, in select order, are what gets compared with the
        // table's declared order.
        for (int i = 0; i < q.getColumnCount(); ++i) names.emplace_back(q.getColumnName(i));
        EXPECT_TRUE(in_order(names, table_columns(db, c.table))) << c.columns << " against table " << c.table;
      }
      // ASSERT here returns only from this lambda, so a missing row ends this case while later
      // cases still run.
      ASSERT_TRUE(q.executeStep()) << "no row";
      c.check(q);
      // Each table holds exactly one inserted row, so a second step must find nothing.
      EXPECT_FALSE(q.executeStep()) << "one row expected";
    });
    // with_db turns a throwing step into an error whose message names the failing SQL, shown here
    // per case.
    EXPECT_TRUE(checked) << checked.error().message;
  }
}

// The check above fails a list that lost a column its reader reads: the reader names the column.
TEST(ColumnLists, AListWithoutAReadColumnFailsTheRead) {
  MigratedDb m;
  ASSERT_TRUE(with_db(m.pool(), "写入", [](SQLite::Database& db) { db.exec(kRows); }));
  // Cuts the shot list from its last ", audio" to the end, leaving a list that still prepares but
  // lacks a column read_shot reads.
  std::string shortened(kShotColumns);
  shortened.erase(shortened.rfind(", audio"));
  auto read = with_db(m.pool(), "读取失败",
                      [&](SQLite::Database& db) { return query_row(db, select_from(shortened, "shots"), read_shot); });
  ASSERT_FALSE(read);
  // The failure must name the missing column, which is how a maintainer sees which column a list
  // lost.
  EXPECT_NE(read.error().message.find("audio"), std::string::npos) << read.error().message;
}

}  // namespace
}  // namespace drawlark::models
