// Video records: the video_segments and video_clips rows, their views, and the voice binding of a
// cloud video request.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db/migrations.h"
#include "db/pool.h"
#include "db/sql.h"
#include "models/record.h"
#include "models/rows.h"
#include "models/video.h"
#include "support/core_fixture.h"

namespace drawlark::models {
namespace {

// Each test builds its own MigratedDb, so every test starts from a freshly migrated database in
// its own temporary directory. It is seeded with one project, three segments and two clips. Tests
// that change rows cannot affect one another.
class MigratedDb {
 public:
  // The pool's initializer reads dir_.path(). That works only because dir_ is declared before
  // pool_, so it is constructed first.
  MigratedDb() : pool_(DbPool::open(dir_.path() / "account.db")) {
    auto migrated = migrate_database(*pool_);
    // The streamed message reads error() only when migration failed, so a successful result is
    // never asked for an error.
    EXPECT_TRUE(migrated) << (migrated ? "" : migrated.error().message);
    // Seed rows: g0 is done, with a task id and a hash. g1 is pending, with every optional column
    // NULL. gx has group_index -1. c1 has a REAL duration and NULL params; c2 has an integer
    // duration and JSON params. created_at and updated_at are not given here, so later checks
    // compare against whatever the rows read back.
    auto seeded = with_db(*pool_, "写入", [](SQLite::Database& db) {
      db.exec(
          "INSERT INTO projects (id, name, type) VALUES ('p', 'n', 'video');"
          "INSERT INTO video_segments (id, project_id, group_index, shot_ids, cloud_task_id, status, storage_key, "
          "error, prompt_hash) VALUES "
          "('g0', 'p', 0, '[\"s1\",\"s2\"]', 't', 'done', 'k0', NULL, 'h'),"
          "('g1', 'p', 1, '[\"s3\"]', NULL, 'pending', NULL, NULL, NULL),"
          "('gx', 'p', -1, '[]', NULL, 'stale', NULL, NULL, NULL);"
          "INSERT INTO video_clips (id, project_id, storage_key, duration, params) VALUES "
          "('c1', 'p', 'k1', 12.5, NULL), ('c2', 'p', 'k2', 15, '{\"a\":1}');");
    });
    EXPECT_TRUE(seeded);
  }
  DbPool& pool() { return *pool_; }
  // Runs one SELECT through with_db and maps each row with read. with_db puts the label in front
  // of any error message, as the wrong-class test below expects.
  template <class T>
  Result<std::vector<T>> query(const std::string& sql, T (*read)(SQLite::Statement&)) {
    return with_db(*pool_, "查询视频失败", [&](SQLite::Database& db) {
      SQLite::Statement q(db, sql);
      std::vector<T> out;
      while (q.executeStep()) out.push_back(read(q));
      return out;
    });
  }

 private:
  // Must stay declared above pool_: members are built in declaration order, and pool_ opens its
  // file inside this directory.
  testing::TempDir dir_;
  std::shared_ptr<DbPool> pool_;
};

TEST(ModelsVideoRows, SegmentsAndViews) {
  MigratedDb m;
  // Ordering by group_index puts gx (-1) first, g0 second and g1 (the pending one) third.
  auto segments = m.query("SELECT * FROM video_segments ORDER BY group_index", &read_video_segment);
  ASSERT_TRUE(segments) << segments.error().message;
  ASSERT_EQ(segments->size(), 3u);
  EXPECT_EQ((*segments)[0].group_index, -1);
  const VideoSegment& pending = (*segments)[2];
  EXPECT_EQ(pending.prompt_hash, std::nullopt);
  EXPECT_EQ(pending.cloud_task_id, std::nullopt);
  // The row keeps shot_ids as raw JSON text. Only the view turns it into an array.
  EXPECT_EQ(pending.shot_ids, "[\"s3\"]") << "kept as text";
  EXPECT_EQ((*segments)[1].prompt_hash, "h");

  std::vector<VideoSegmentView> views;
  for (const auto& s : *segments) views.push_back(segment_view_of(s));
  // None of the internal fields may appear anywhere in the serialized views.
  const std::string text = records::write_json(write_views(views));
  EXPECT_EQ(text.find("project_id"), std::string::npos);
  EXPECT_EQ(text.find("cloud_task_id"), std::string::npos);
  EXPECT_EQ(text.find("prompt_hash"), std::string::npos);
  const std::string created = (*segments)[1].created_at;
  // The view of g0 has a fixed key order and a NULL error written as null. Its shot_ids text
  // becomes a real JSON array.
  EXPECT_EQ(records::write_json(write_view(views[1])),
            R"({"id":"g0","group_index":0,"shot_ids":["s1","s2"],"status":"done","storage_key":"k0","error":null,)"
            R"("created_at":")" +
                created + R"(","updated_at":")" + (*segments)[1].updated_at + R"("})");
  EXPECT_EQ(records::write_json(write_view(views[2]).at("storage_key")), "null");
}

TEST(ModelsVideoRows, ClipsAndViews) {
  MigratedDb m;
  // Ordering by id gives c1 then c2.
  auto clips = m.query("SELECT * FROM video_clips ORDER BY id", &read_video_clip);
  ASSERT_TRUE(clips) << clips.error().message;
  ASSERT_EQ(clips->size(), 2u);
  EXPECT_EQ((*clips)[0].params, std::nullopt);
  // c1 was inserted without a format, yet it reads back as mp4.
  EXPECT_EQ((*clips)[0].format, "mp4");
  EXPECT_EQ((*clips)[1].params, "{\"a\":1}");
  EXPECT_EQ(records::write_json(write_view(clip_view_of((*clips)[0]))),
            R"({"id":"c1","storage_key":"k1","duration":12.5,"format":"mp4","created_at":")" + (*clips)[0].created_at +
                R"("})");
  // c2 was stored as the integer 15 but is written as 15.0, so the duration always comes out as a
  // floating value.
  EXPECT_EQ(records::write_json(write_view(clip_view_of((*clips)[1])).at("duration")), "15.0");
  // NaN has no JSON number form, so the view writes null. 0.1 comes out in its shortest form, not
  // as a long expansion.
  EXPECT_EQ(records::write_json(write_view(VideoClipView{"c", "k", std::nan(""), "mp4", "t"}).at("duration")), "null");
  EXPECT_EQ(records::write_json(write_view(VideoClipView{"c", "k", 0.1, "mp4", "t"}).at("duration")), "0.1");
}

TEST(ModelsVideoRows, GroupIndexOfTheWrongClassFails) {
  MigratedDb m;
  ASSERT_TRUE(with_db(m.pool(), "写入", [](SQLite::Database& db) {
    // Stores a REAL where an INTEGER is expected. read_video_segment must refuse it rather than
    // truncate 1.5 to 1.
    db.exec("UPDATE video_segments SET group_index = 1.5 WHERE id = 'g1'");
  }));
  auto segments = m.query("SELECT * FROM video_segments", &read_video_segment);
  ASSERT_FALSE(segments);
  EXPECT_EQ(segments.error().message,
            "查询视频失败: error occurred while decoding column \"group_index\": mismatched types; expected INTEGER, "
            "found REAL");
}

// Only a JSON array of strings parses. An array of numbers, broken text and a lone string all give
// nullopt. Non-ASCII ids survive a round trip through shot_ids_text.
TEST(ModelsVideo, ShotIdsText) {
  EXPECT_EQ(parse_shot_ids("[\"a\",\"b\"]"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(parse_shot_ids("[]"), std::vector<std::string>{});
  EXPECT_EQ(parse_shot_ids("[1]"), std::nullopt);
  EXPECT_EQ(parse_shot_ids("{oops"), std::nullopt);
  EXPECT_EQ(parse_shot_ids("\"a\""), std::nullopt);
  const std::vector<std::string> ids{"s1", "分镜"};
  EXPECT_EQ(parse_shot_ids(shot_ids_text(ids)), ids);
}

// Keys come in the order speaker, voice_id, shot. image_index is left out entirely when it is
// nullopt, rather than written as null.
TEST(ModelsVideo, VoiceRefKeys) {
  EXPECT_EQ(records::write_json(voice_ref_value(VoiceRef{"旁白", "v1", 2, std::nullopt})),
            R"({"speaker":"旁白","voice_id":"v1","shot":2})");
  EXPECT_EQ(records::write_json(voice_ref_value(VoiceRef{"小明", "v2", 1, 3})),
            R"({"speaker":"小明","voice_id":"v2","shot":1,"image_index":3})");
}

// read_each applies the reader to each element in turn and returns the first error. For {"a", 1,
// "c"}, "c" is never read. An empty array gives an empty vector, not an error.
TEST(ModelsVideo, ReadEachStopsAtTheFirstBadElement) {
  const auto read_text = [](const Json& e) -> std::expected<std::string, std::string> {
    if (!e.is_string()) return std::unexpected(std::string("not a string"));
    return e.get<std::string>();
  };
  auto empty = read_each<std::string>(Json::array(), read_text);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto bad = read_each<std::string>(Json{"a", 1, "c"}, read_text);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "not a string");
  auto good = read_each<std::string>(Json{"a", "b"}, read_text);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace drawlark::models
