// list_video_segments and list_video_clips through the dispatcher on a real workspace: stored rows
// written with SQL, completed by the plan of the current storyboard (placeholders, stale rows,
// rows beyond the plan), the project types, unreadable rows, and the finished videos' order.
#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include <optional>
#include <string>
#include <vector>

#include "base/uuid_text.h"
#include "support/workspace_fixture.h"

namespace drawlark::testing {
namespace {

using Ids = std::vector<std::string>;

// Every row written by segment() carries these two times, and stored_view() expects them back, so
// an expected view matches a stored row's times exactly.
constexpr const char* kCreated = "2024-03-01T08:00:00Z";
constexpr const char* kUpdated = "2024-03-02T09:30:00Z";

// One video_segments row as the test writes it; a missing key or error is bound as SQL NULL.
struct StoredSegment {
  std::string id;
  std::int64_t group = 0;
  // It may hold text that is not a JSON list of strings, such as "not json" or "[1,2]", to
  // exercise unreadable lists.
  std::string shot_ids;  // the column's text as stored
  std::string status;
  std::optional<std::string> key;
  std::optional<std::string> error;
};

// The JSON text of a list of shot ids.
std::string ids_json(const Ids& ids) { return OJson(ids).dump(); }

// The view expected for a planned group that has no row: empty id and times, status idle, no key
// or error, and the plan's shots.
OJson placeholder(std::int64_t group, const Ids& shots) {
  OJson v = OJson::object();
  v["id"] = "";
  v["group_index"] = group;
  v["shot_ids"] = shots;
  v["status"] = "idle";
  v["storage_key"] = nullptr;
  v["error"] = nullptr;
  v["created_at"] = "";
  v["updated_at"] = "";
  return v;
}

// The view expected for a stored row. The shots are passed apart from the row because the listing
// can show the plan's shots (stale rows) or an empty list (unreadable text) instead of the stored
// column.
OJson stored_view(const StoredSegment& s, const Ids& shots) {
  OJson v = OJson::object();
  v["id"] = s.id;
  v["group_index"] = s.group;
  v["shot_ids"] = shots;
  v["status"] = s.status;
  v["storage_key"] = s.key ? OJson(*s.key) : OJson(nullptr);
  v["error"] = s.error ? OJson(*s.error) : OJson(nullptr);
  v["created_at"] = kCreated;
  v["updated_at"] = kUpdated;
  return v;
}

class VideoLists : public ::testing::Test {
 protected:
  WorkspaceFixture w;

  // The type is stored exactly as given, so variants like "Video" or "video " can be tested as
  // types of their own.
  std::string project(const std::string& type, const std::string& name = "片子") {
    const std::string id = Uuid::random_v4().str();
    auto db = w.db();
    SQLite::Statement s(db, "INSERT INTO projects (id, name, type) VALUES (?, ?, ?)");
    s.bind(1, id);
    s.bind(2, name);
    s.bind(3, type);
    s.exec();
    return id;
  }

  // Shots prefix0, prefix1, ... at indexes first, first+1, ..., in the act when one is given.
  Ids shots(const std::string& project, const std::string& prefix, int n, int first = 0,
            std::optional<int> act = std::nullopt) {
    Ids ids;
    auto db = w.db();
    for (int i = 0; i < n; ++i) {
      ids.push_back(prefix + std::to_string(i));
      SQLite::Statement s(db, "INSERT INTO shots (id, project_id, \"index\", act_index) VALUES (?, ?, ?, ?)");
      s.bind(1, ids.back());
      s.bind(2, project);
      s.bind(3, first + i);
      // Without an act the column is NULL, and such shots fall into the plan's act-less run.
      if (act)
        s.bind(4, *act);
      else
        s.bind(4);
      s.exec();
    }
    return ids;
  }

  // cloud_task_id and prompt_hash are fixed constants; no expected view includes them.
  void segment(const std::string& project, const StoredSegment& s) {
    auto db = w.db();
    SQLite::Statement q(db,
                        "INSERT INTO video_segments (id, project_id, group_index, shot_ids, cloud_task_id, status, "
                        "storage_key, error, prompt_hash, created_at, updated_at) "
                        "VALUES (?, ?, ?, ?, 'task-1', ?, ?, ?, 'abcdef0123456789', ?, ?)");
    q.bind(1, s.id);
    q.bind(2, project);
    q.bind(3, s.group);
    q.bind(4, s.shot_ids);
    q.bind(5, s.status);
    if (s.key)
      q.bind(6, *s.key);
    else
      q.bind(6);
    if (s.error)
      q.bind(7, *s.error);
    else
      q.bind(7);
    q.bind(8, kCreated);
    q.bind(9, kUpdated);
    q.exec();
  }

  // format and params are fixed; created_at is given so the newest-first order can be checked.
  void clip(const std::string& project, const std::string& id, const std::string& key, double duration,
            const std::string& created_at) {
    auto db = w.db();
    SQLite::Statement q(db,
                        "INSERT INTO video_clips (id, project_id, storage_key, duration, format, params, created_at) "
                        "VALUES (?, ?, ?, ?, 'mp4', '{\"mode\":\"copy\"}', ?)");
    q.bind(1, id);
    q.bind(2, project);
    q.bind(3, key);
    q.bind(4, duration);
    q.bind(5, created_at);
    q.exec();
  }

  // Both lists go through the dispatcher with projectId as the only argument.
  OJson segments(const std::string& project) { return ok(w.call("list_video_segments", {{"projectId", project}})); }
  OJson clips(const std::string& project) { return ok(w.call("list_video_clips", {{"projectId", project}})); }
};

// ---------------------------------------------------------------------------------------------
// Segments of a video project against its plan

TEST_F(VideoLists, EveryPlannedGroupWithoutARowIsAnIdlePlaceholder) {
  const std::string p = project("video");
  // Seven act-less shots plan into runs of at most five: group 0 holds s0 to s4, and group 1 holds
  // s5 and s6.
  const Ids s = shots(p, "s", 7);
  const OJson list = segments(p);
  // Keys and their order, as the page reads them.
  EXPECT_EQ(list.dump(),
            R"([{"id":"","group_index":0,"shot_ids":["s0","s1","s2","s3","s4"],"status":"idle","storage_key":null,)"
            R"("error":null,"created_at":"","updated_at":""},{"id":"","group_index":1,"shot_ids":["s5","s6"],)"
            R"("status":"idle","storage_key":null,"error":null,"created_at":"","updated_at":""}])");
}

TEST_F(VideoLists, PlaceholdersFollowTheActsOfThePlan) {
  // Two acts of three and two shots, then two shots without an act: three groups, not a run of five.
  const std::string p = project("video");
  // Act 1 covers indexes 0 to 2, act 2 covers 3 and 4, and the act-less shots sit at 5 and 6.
  const Ids a = shots(p, "a", 3, 0, 1);
  const Ids b = shots(p, "b", 2, 3, 2);
  const Ids loose = shots(p, "x", 2, 5);
  EXPECT_EQ(segments(p), OJson::array({placeholder(0, a), placeholder(1, b), placeholder(2, loose)}));
}

TEST_F(VideoLists, StoredRowsMeetThePlan) {
  struct Case {
    const char* why;
    std::vector<StoredSegment> rows;  // shot ids "PLAN0"/"PLAN1" stand for the planned groups
    std::vector<OJson> expected;      // built below from the plan
  };
  const std::string p = project("video");
  const Ids s = shots(p, "s", 7);
  // These are the two planned groups of seven act-less shots: the first five shots, then the last
  // two.
  const Ids g0(s.begin(), s.begin() + 5);
  const Ids g1(s.begin() + 5, s.end());

  const StoredSegment done0{"seg-done", 0, ids_json(g0), "done", "a.mp4", std::nullopt};
  // A stale row at group 1 whose stored shots are no longer planned.
  const StoredSegment stale1{"seg-stale", 1, ids_json({"old1", "old2"}), "stale", "b.mp4", "上次失败"};
  // A done row keeps its stored shots even when they differ from the plan's group 0.
  const StoredSegment moved_done{"seg-moved", 0, ids_json({"s4", "s3"}), "done", "c.mp4", std::nullopt};
  // Group 5 lies beyond the two planned groups.
  const StoredSegment beyond{"seg-beyond", 5, ids_json({"gone"}), "failed", std::nullopt, "超时"};
  const StoredSegment broken_done{"seg-broken", 1, "not json", "done", "d.mp4", std::nullopt};
  // This is valid JSON, but its items are numbers, not shot ids.
  const StoredSegment broken_stale{"seg-broken-stale", 1, "[1,2]", "stale", "e.mp4", std::nullopt};
  const StoredSegment negative{"seg-negative", -1, ids_json(g1), "stale", std::nullopt, std::nullopt};
  const StoredSegment processing{"seg-processing", 1, ids_json(g1), "processing", std::nullopt, std::nullopt};

  // A stale row is shown idle with the planned shots and no key, but it keeps its id, times and
  // error.
  OJson stale_as_idle = stored_view(stale1, g1);
  stale_as_idle["status"] = "idle";
  stale_as_idle["storage_key"] = nullptr;  // the error and the row's id and times stay
  OJson broken_stale_as_idle = stored_view(broken_stale, g1);
  broken_stale_as_idle["status"] = "idle";
  broken_stale_as_idle["storage_key"] = nullptr;

  const Case cases[] = {
      {"a done group 0 and no row for group 1", {done0}, {stored_view(done0, g0), placeholder(1, g1)}},
      {"a stale row takes the planned shots", {done0, stale1}, {stored_view(done0, g0), stale_as_idle}},
      {"a done row whose shots moved is shown as stored",
       {moved_done},
       {stored_view(moved_done, {"s4", "s3"}), placeholder(1, g1)}},
      {"a row beyond the plan comes after the planned groups",
       {beyond, processing},
       {placeholder(0, g0), stored_view(processing, g1), stored_view(beyond, {"gone"})}},
      {"an unreadable shot list is empty", {broken_done}, {placeholder(0, g0), stored_view(broken_done, {})}},
      {"a stale row with an unreadable list takes the planned shots",
       {broken_stale},
       {placeholder(0, g0), broken_stale_as_idle}},
      {"a negative group index is never listed", {negative}, {placeholder(0, g0), placeholder(1, g1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // All cases share one project and its shots, so the previous case's rows are cleared first.
    w.exec("DELETE FROM video_segments");
    for (const auto& row : c.rows) segment(p, row);
    EXPECT_EQ(segments(p), OJson(c.expected));
  }
}

TEST_F(VideoLists, OfTwoRowsAtOnePlannedGroupOnlyTheFirstMeetsThePlan) {
  const std::string p = project("video");
  const Ids s = shots(p, "s", 2);
  segment(p, {"seg-a", 0, ids_json({"x"}), "stale", "a.mp4", std::nullopt});
  segment(p, {"seg-b", 0, ids_json({"y"}), "stale", "b.mp4", std::nullopt});
  const OJson list = segments(p);
  // Two shots make one planned group, so a size of two means both rows are listed and there is no
  // placeholder.
  ASSERT_EQ(list.size(), 2u);
  // The test does not fix which of the two rows meets the plan, so it counts the idle view instead
  // of comparing the list.
  int idle = 0;
  for (const OJson& v : list) {
    if (v["status"] == "idle") {
      ++idle;
      EXPECT_EQ(v["shot_ids"], OJson(s));
      EXPECT_TRUE(v["storage_key"].is_null());
    } else {
      EXPECT_EQ(v["status"], "stale");
      EXPECT_FALSE(v["storage_key"].is_null());
    }
  }
  EXPECT_EQ(idle, 1);
}

// Without shots there is no plan, so a stale row is listed as stored, with its key and status, not
// as idle.
TEST_F(VideoLists, AVideoProjectWithoutShotsListsItsStoredRowsOnly) {
  const std::string p = project("video");
  EXPECT_EQ(segments(p), OJson::array());
  const StoredSegment row{"seg-0", 0, ids_json({"gone"}), "stale", "a.mp4", std::nullopt};
  segment(p, row);
  EXPECT_EQ(segments(p), OJson::array({stored_view(row, {"gone"})}));
}

TEST_F(VideoLists, OtherProjectTypesListStoredRowsWithoutAPlan) {
  // Only the exact text "video" is a video project; case and trailing-space variants are other
  // types.
  for (const char* type : {"comic", "image", "replacement", "Video", "video "}) {
    SCOPED_TRACE(type);
    const std::string p = project(type);
    shots(p, std::string(type) + "-s", 6);
    EXPECT_EQ(segments(p), OJson::array());
    // At group 3 with no plan, this row stays stale. The row at group -2 is left out even though
    // it is done.
    const StoredSegment stale{"stale-" + std::string(type), 3, ids_json({"q"}), "stale", "k.mp4", std::nullopt};
    const StoredSegment hidden{"neg-" + std::string(type), -2, ids_json({"q"}), "done", "k.mp4", std::nullopt};
    segment(p, stale);
    segment(p, hidden);
    EXPECT_EQ(segments(p), OJson::array({stored_view(stale, {"q"})}));
  }
}

// The other project's row at group 0 does not fill this project's placeholder.
TEST_F(VideoLists, AnotherProjectsRowsStayOut) {
  const std::string p = project("video");
  const std::string other = project("video");
  const Ids s = shots(p, "s", 3);
  segment(other, {"seg-other", 0, ids_json({"o"}), "done", "o.mp4", std::nullopt});
  EXPECT_EQ(segments(p), OJson::array({placeholder(0, s)}));
}

// ---------------------------------------------------------------------------------------------
// Refusals

TEST_F(VideoLists, AnUnknownProjectIsNotFoundInBothLists) {
  for (const char* command : {"list_video_segments", "list_video_clips"}) {
    SCOPED_TRACE(command);
    // A well-formed but unknown id, a malformed id and an empty id all give the same not_found.
    for (const char* id : {"00000000-0000-4000-8000-000000000000", "not-a-uuid", ""}) {
      EXPECT_EQ(error_of(w.call(command, {{"projectId", id}})), AppError::make("项目不存在", "not_found"));
    }
  }
}

TEST_F(VideoLists, ArgumentsAreReadBeforeTheSessionGuard) {
  for (const char* command : {"list_video_segments", "list_video_clips"}) {
    SCOPED_TRACE(command);
    // The lambda calls the core directly with a reply callback, and waits for the reply only when
    // invoke reports the command as handled.
    auto call = [&](Json args) {
      CallResult out;
      std::promise<Reply> promise;
      auto future = promise.get_future();
      out.handled = w.core().invoke(command, std::move(args), [&](Reply r) { promise.set_value(std::move(r)); });
      if (out.handled) out.reply = future.get();
      return out;
    };
    const std::string p = project("video");
    // A session id that does not match the open workspace is refused as cancelled once projectId
    // has been read.
    const CallResult closed = call({{"projectId", p}, {"workspaceSession", Uuid::random_v4().str()}});
    EXPECT_EQ(error_of(closed), AppError::make("本地工作区已关闭", "cancelled"));
    // A missing or non-text projectId is the dispatcher's refusal, whatever the session.
    for (const Json& bad : {Json::object({{"workspaceSession", Uuid::random_v4().str()}}),
                            Json::object({{"projectId", 7}, {"workspaceSession", Uuid::random_v4().str()}})}) {
      const CallResult r = call(bad);
      ASSERT_TRUE(r.handled);
      EXPECT_NE(r.invalid_args(), nullptr) << describe(r);
    }
  }
}

TEST_F(VideoLists, UnreadableRowsFailTheWholeList) {
  // A shot whose act is no number: the storyboard's own error, for video projects only.
  const std::string video = project("video");
  const std::string comic = project("comic");
  // Both projects get the same unreadable shot, an act_index held as text.
  for (const std::string& p : {video, comic}) {
    auto db = w.db();
    SQLite::Statement s(db, "INSERT INTO shots (id, project_id, \"index\", act_index) VALUES (?, ?, 0, 'act one')");
    s.bind(1, "bad-" + p);
    s.bind(2, p);
    s.exec();
  }
  // Only the video project reads its storyboard, so only it fails; the comic project still lists
  // nothing.
  const AppError storyboard = error_of(w.call("list_video_segments", {{"projectId", video}}));
  EXPECT_EQ(storyboard.code, ErrorCode::Error);
  EXPECT_TRUE(storyboard.message.starts_with("查询分镜失败: ")) << storyboard.message;
  EXPECT_EQ(segments(comic), OJson::array());

  // A segment row whose group index is text.
  w.exec("INSERT INTO video_segments (id, project_id, group_index, shot_ids) VALUES ('seg-x', '" + comic +
         "', 'first', '[]')");
  const AppError row = error_of(w.call("list_video_segments", {{"projectId", comic}}));
  EXPECT_EQ(row.code, ErrorCode::Error);
  EXPECT_TRUE(row.message.starts_with("查询视频分段失败: ")) << row.message;

  // A clip row whose duration is text.
  w.exec("INSERT INTO video_clips (id, project_id, storage_key, duration) VALUES ('c-x', '" + comic +
         "', 'k.mp4', 'long')");
  const AppError clip = error_of(w.call("list_video_clips", {{"projectId", comic}}));
  EXPECT_EQ(clip.code, ErrorCode::Error);
  EXPECT_TRUE(clip.message.starts_with("查询成片失败: ")) << clip.message;
}

// ---------------------------------------------------------------------------------------------
// Finished videos

TEST_F(VideoLists, ClipsNewestFirstWithTheirFiveKeys) {
  const std::string p = project("comic");  // the type is not looked at
  EXPECT_EQ(clips(p), OJson::array());
  // The clips are inserted out of order; the list must sort them by created_at, newest first. The
  // other project's clip is newer still, but it must stay out.
  clip(p, "c-old", "old.mp4", 30.0, "2024-01-01T00:00:00Z");
  clip(p, "c-new", "new.mp4", 45.5, "2024-06-01T00:00:00Z");
  clip(p, "c-mid", "mid.mp4", 15.0, "2024-03-01T00:00:00Z");
  clip(project("video"), "c-other", "other.mp4", 1.0, "2025-01-01T00:00:00Z");
  // The dump fixes both the order and the five keys; params is stored but not returned, and a
  // duration of 15 prints as 15.0.
  EXPECT_EQ(
      clips(p).dump(),
      R"([{"id":"c-new","storage_key":"new.mp4","duration":45.5,"format":"mp4","created_at":"2024-06-01T00:00:00Z"},)"
      R"({"id":"c-mid","storage_key":"mid.mp4","duration":15.0,"format":"mp4","created_at":"2024-03-01T00:00:00Z"},)"
      R"({"id":"c-old","storage_key":"old.mp4","duration":30.0,"format":"mp4","created_at":"2024-01-01T00:00:00Z"}])");
}

}  // namespace
}  // namespace drawlark::testing
