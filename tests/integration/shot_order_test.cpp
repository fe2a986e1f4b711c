// reorder_shots on a real workspace: the list form's checks and positions, and the placement form
// (moving a shot, possibly into another act) with its position rule, act limits, job guard and the
// remapping of finished video segments.
#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <functional>

#include "db/pool.h"
#include "services/runtime/jobs.h"
#include "services/shots/shot_lookups.h"
#include "services/shots/shot_lookups_db.h"
#include "services/shots/shot_order.h"
#include "services/storyboard/storyboard.h"
#include "services/storyboard/storyboard_db.h"
#include "support/workspace_fixture.h"

namespace drawlark::testing {
namespace {

// Drives the reorder_shots command through the workspace fixture against a real database, then
// checks the stored shots, the reply views and the video segment rows. Board seeds projects,
// shots, characters and bindings with raw SQL. It reads back the order, the indexes, single
// columns or a whole-row snapshot, so a test can prove either an exact new state or that nothing
// was written. ReorderShots covers the list form and MoveShot the placement form. MoveShotSegments
// adds video_segments rows built from plan_video_segments, to see which finished segments are
// kept, regrouped or marked stale. Every seeded row gets kOld as its updated_at, so any row the
// command rewrites shows a different stamp.
constexpr const char* kOld = "2001-01-01T00:00:00Z";

// Fixture shared by all three test groups: seeding helpers, read-back helpers and thin wrappers
// around the command, all on connections from the one workspace.
class Board : public ::testing::Test {
 public:
  // Inserts a project row under a fresh random v4 id and returns that id; the tests pass "comic"
  // or "video" as type, and the placement form behaves differently for the two.
  std::string project(const std::string& type) {
    const std::string id = Uuid::random_v4().str();
    auto db = w.db();
    db.exec("INSERT INTO projects (id, name, type) VALUES ('" + id + "', 'p', '" + type + "')");
    return id;
  }
  // Shots are written with an old updated_at, so a write by the command shows.
  void shot(const std::string& project, const std::string& id, int index, std::optional<int> act = std::nullopt,
            std::optional<std::string> title = std::nullopt) {
    auto db = w.db();
    // act_scene and act_mood are built from the shot id in SQL, for example "scene-a0" and
    // "mood-a0", so a test can check that a move leaves them as the moved shot's own.
    SQLite::Statement s(db,
                        "INSERT INTO shots (id, project_id, \"index\", act_index, act_title, act_scene, act_mood, "
                        "updated_at) VALUES (?, ?, ?, ?, ?, 'scene-' || ?, 'mood-' || ?, ?)");
    s.bind(1, id);
    s.bind(2, project);
    s.bind(3, index);
    // Binding parameter 4 with no value stores NULL, which is how a shot without an act is
    // represented; the same holds for act_title at parameter 5.
    if (act)
      s.bind(4, *act);
    else
      s.bind(4);
    if (title)
      s.bind(5, *title);
    else
      s.bind(5);
    s.bind(6, id);
    s.bind(7, id);
    s.bind(8, kOld);
    s.exec();
  }
  // Act-less shots named prefix0.. at indexes first, first+1, ...
  std::vector<std::string> shots(const std::string& project, const std::string& prefix, int n, int first = 0,
                                 std::optional<int> act = std::nullopt) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      ids.push_back(prefix + std::to_string(i));
      // Example: shots(p, "b", 5, 6, 2) creates b0..b4 at indexes 6..10, all in act 2.
      shot(project, ids.back(), first + i, act);
    }
    return ids;
  }
  // Voiced characters get a non-NULL voice_id and the rest NULL, which lets the limit tests count
  // voiced characters apart from all characters.
  void character(const std::string& id, bool voiced) {
    auto db = w.db();
    db.exec("INSERT INTO characters (id, name, appearance, voice_id) VALUES ('" + id + "', '" + id + "', '', " +
            (voiced ? "'voice'" : "NULL") + ")");
  }
  // Writes one shot_characters row per listed character; the caller has to create those characters
  // first with character().
  void bind(const std::string& shot_id, const std::vector<std::string>& characters) {
    auto db = w.db();
    for (const auto& c : characters)
      db.exec("INSERT INTO shot_characters (shot_id, character_id) VALUES ('" + shot_id + "', '" + c + "')");
  }
  // The project's shot ids by stored "index".
  std::vector<std::string> order(const std::string& project) {
    auto db = w.db();
    // rowid breaks ties among equal stored indexes, so the order is deterministic even when
    // positions repeat; for example {4, 4, 4} reads back in insertion order.
    SQLite::Statement q(db, "SELECT id FROM shots WHERE project_id = ? ORDER BY \"index\", rowid");
    q.bind(1, project);
    std::vector<std::string> ids;
    while (q.executeStep()) ids.push_back(q.getColumn(0).getString());
    return ids;
  }
  std::vector<int> indexes(const std::string& project) {
    auto db = w.db();
    SQLite::Statement q(db, "SELECT \"index\" FROM shots WHERE project_id = ? ORDER BY \"index\", rowid");
    q.bind(1, project);
    std::vector<int> out;
    while (q.executeStep()) out.push_back(q.getColumn(0).getInt());
    return out;
  }
  // Every column of every shot of the project, to tell "nothing changed".
  std::string snapshot(const std::string& project) {
    auto db = w.db();
    // Rows are sorted by id rather than by position and every column is joined with "|", so any
    // written value, including index or updated_at, changes the string; NULL prints as ∅, which
    // keeps it apart from empty text.
    SQLite::Statement q(db, "SELECT * FROM shots WHERE project_id = ? ORDER BY id");
    q.bind(1, project);
    std::string out;
    while (q.executeStep())
      for (int i = 0; i < q.getColumnCount(); ++i)
        out += (q.getColumn(i).isNull() ? "∅" : q.getColumn(i).getString()) + "|";
    return out;
  }
  std::string column(const std::string& shot_id, const std::string& name) {
    auto db = w.db();
    // The column name is pasted into the SQL, so a caller asking for index must pass it quoted, as
    // "\"index\"".
    SQLite::Statement q(db, "SELECT " + name + " FROM shots WHERE id = ?");
    q.bind(1, shot_id);
    q.executeStep();
    return q.getColumn(0).isNull() ? "∅" : q.getColumn(0).getString();
  }
  // Builds the command arguments: the project id at the top level and the request under "body".
  CallResult reorder(const std::string& project, Json body) {
    return w.call("reorder_shots", {{"projectId", project}, {"body", std::move(body)}});
  }
  // after=false puts the shot before the target and true puts it after; all other placement fields
  // are left out.
  CallResult move(const std::string& project, const std::string& shot_id, const std::string& target, bool after) {
    return reorder(project, {{"placement", {{"shot_id", shot_id}, {"target_shot_id", target}, {"after", after}}}});
  }
  static std::vector<std::string> ids_of(const OJson& views) {
    std::vector<std::string> ids;
    for (const auto& v : views) ids.push_back(v["id"].get<std::string>());
    return ids;
  }
  // On failure this records the app error message or the invalid-argument text and returns an
  // empty OJson, so the test keeps running and reports every mismatch.
  static OJson ok(const CallResult& r) {
    EXPECT_TRUE(r.ok()) << (r.app_error() ? r.app_error()->message : r.invalid_args() ? r.invalid_args()->text : "?");
    return r.ok() ? *r.reply : OJson();
  }
  // When the call succeeded, this records a failure and returns a default AppError, so the
  // comparison that follows fails instead of dereferencing null.
  static AppError error_of(const CallResult& r) {
    EXPECT_NE(r.app_error(), nullptr);
    return r.app_error() ? *r.app_error() : AppError{};
  }
  // The storyboard as the listing service serialises it; replies are compared with this to show
  // they are the same view.
  OJson listed(const std::string& project) {
    auto views = list_shot_views(*w.workspace().pool, project);
    EXPECT_TRUE(views);
    return views ? models::write_views(*views) : OJson();
  }

  // Each test gets its own fixture instance and therefore its own workspace and database.
  WorkspaceFixture w;
};

using Ids = std::vector<std::string>;

class ReorderShots : public Board {};
class MoveShot : public Board {};

// ---- the list form ----------------------------------------------------------------------------

TEST_F(ReorderShots, ListRefusesAnythingButTheProjectsShotsEachOnce) {
  // Both projects are comic: the list form does not depend on the project type.
  const auto p = project("comic");
  const auto other = project("comic");
  shots(p, "s", 3);
  shots(other, "o", 1);
  // Taken once; no case writes, so every case is compared with the same state.
  const std::string before = snapshot(p);
  struct Case {
    const char* why;
    std::string project;
    Json body;
    AppError error;
  };
  // A single error stands for every kind of malformed list, including an empty list and a missing
  // key, because p has three shots.
  const AppError mismatch = AppError::make("分镜顺序与当前分镜不一致", "order_mismatch");
  const std::vector<Case> cases = {
      {"one shot missing", p, {{"shot_ids", {"s2", "s0"}}}, mismatch},
      {"a shot of another project in place of one", p, {{"shot_ids", {"s2", "s0", "o0"}}}, mismatch},
      {"a shot of another project in addition", p, {{"shot_ids", {"s2", "s0", "s1", "o0"}}}, mismatch},
      {"one shot twice, another left out", p, {{"shot_ids", {"s2", "s0", "s0"}}}, mismatch},
      {"an id naming no shot", p, {{"shot_ids", {"s2", "s0", "nope"}}}, mismatch},
      {"empty list", p, {{"shot_ids", Json::array()}}, mismatch},
      {"no shot_ids key", p, Json::object(), mismatch},
      {"unknown project, before any shot is read",
       "no-such-project",
       {{"shot_ids", {"s0", "s1", "s2"}}},
       AppError::make("项目不存在", "not_found")},
  };
  // The unknown-project case still checks p's snapshot, which shows that failing before any read
  // leaves other projects alone.
  for (const auto& c : cases) {
    auto r = reorder(c.project, c.body);
    EXPECT_EQ(error_of(r), c.error) << c.why;
    EXPECT_EQ(snapshot(p), before) << c.why << ": nothing is written";
  }
}

// Each case uses a fresh project with shots s0..s2 stored at the given indexes and submits a full
// permutation.
TEST_F(ReorderShots, ListRenumbersFromZeroInTheSubmittedOrder) {
  struct Case {
    const char* why;
    std::vector<int> stored;  // indexes of s0, s1, s2
    Ids submitted;
  };
  const std::vector<Case> cases = {
      {"reversed", {0, 1, 2}, {"s2", "s1", "s0"}},
      {"gaps after a deletion", {0, 1, 3}, {"s1", "s2", "s0"}},
      {"duplicate stored positions", {4, 4, 4}, {"s0", "s2", "s1"}},
      {"the current order: still every shot is written", {0, 1, 2}, {"s0", "s1", "s2"}},
  };
  for (const auto& c : cases) {
    const auto p = project("video");
    // Only s0 gets an act (act 1), so the final check shows that the list form never reads or
    // writes act columns.
    for (int i = 0; i < 3; ++i) shot(p, "s" + std::to_string(i), c.stored[i], i == 0 ? std::optional(1) : std::nullopt);
    OJson views = ok(reorder(p, {{"shot_ids", c.submitted}}));
    EXPECT_EQ(ids_of(views), c.submitted) << c.why;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(views[i]["index"], i) << c.why;
    EXPECT_EQ(order(p), c.submitted) << c.why;
    EXPECT_EQ(indexes(p), (std::vector<int>{0, 1, 2})) << c.why;
    // Every submitted shot gets a new updated_at, even one whose index does not change, as in the
    // "current order" case.
    for (const auto& id : c.submitted) EXPECT_NE(column(id, "updated_at"), kOld) << c.why << " " << id;
    EXPECT_EQ(views, listed(p)) << c.why << ": the answer is the storyboard as listed";
    EXPECT_EQ(column("s0", "act_index"), "1") << "acts are not looked at";
    // Shots are cleared between cases; projects stay, but each case makes a new one.
    w.db().exec("DELETE FROM shots");
  }
}

TEST_F(ReorderShots, ListOfAnEmptyProjectAnswersAnEmptyList) {
  const auto p = project("comic");
  // An empty list matches the empty set of shots, so it is accepted rather than refused as a
  // mismatch.
  OJson views = ok(reorder(p, {{"shot_ids", Json::array()}}));
  EXPECT_EQ(views, OJson::array());
}

TEST_F(ReorderShots, ListTakesTheWriteLockBeforeComparing) {
  // Another writer holds the database and has added a shot it has not committed yet. The list form
  // must not compare against the state it could see without the lock and then write: with no
  // patience for the lock, it fails when it begins, having read nothing, and the order stays.
  const auto p = project("comic");
  shots(p, "s", 2);
  // A second connection opens an IMMEDIATE transaction, which takes the database write lock until
  // commit.
  auto other = w.db();
  SQLite::Transaction writer(other, SQLite::TransactionBehavior::IMMEDIATE);
  other.exec("INSERT INTO shots (id, project_id, \"index\") VALUES ('added', '" + p + "', 1)");

  PoolSettings impatient;
  impatient.busy_timeout = std::chrono::milliseconds(0);
  // A separate pool with a zero busy timeout makes beginning the write transaction fail at once
  // instead of waiting for the other writer.
  auto pool = DbPool::open(w.workspace().pool->path(), impatient);
  const Ids submitted = {"s1", "s0"};
  // Calls the service function directly on that pool, so the failure comes from beginning the
  // transaction and not from the command layer.
  auto r = reorder_shot_list(*pool, p, submitted);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("开启事务失败: ")) << r.error().message;

  // After the commit, 'added' sits at index 1 next to s1, so the stored indexes read 0, 1, 1.
  writer.commit();
  EXPECT_EQ(column("s0", "\"index\""), "0");
  EXPECT_EQ(column("s1", "\"index\""), "1");
  EXPECT_EQ(column("s0", "updated_at"), kOld);
  EXPECT_EQ(column("s1", "updated_at"), kOld);
  // Once the other writer is done, the same list no longer names every shot.
  EXPECT_EQ(error_of(reorder(p, {{"shot_ids", submitted}})),
            AppError::make("分镜顺序与当前分镜不一致", "order_mismatch"));
  // The refused list wrote nothing: the duplicate index 1 left by the other writer is still there.
  EXPECT_EQ(indexes(p), (std::vector<int>{0, 1, 1}));
}

TEST_F(ReorderShots, APlacementWinsOverShotIds) {
  const auto comic = project("comic");
  shots(comic, "s", 2);
  // The comic project fails with the placement form's project-type error, not an order mismatch
  // for "junk"; in the video project the move goes through and the junk list is ignored.
  auto r = reorder(
      comic, {{"shot_ids", {"junk"}}, {"placement", {{"shot_id", "s0"}, {"target_shot_id", "s1"}, {"after", true}}}});
  EXPECT_EQ(error_of(r), AppError::make("仅视频项目可以移动镜头到另一幕", "error"));

  const auto video = project("video");
  shots(video, "v", 2);
  OJson views = ok(reorder(
      video, {{"shot_ids", {"junk"}}, {"placement", {{"shot_id", "v0"}, {"target_shot_id", "v1"}, {"after", true}}}}));
  EXPECT_EQ(ids_of(views), (Ids{"v1", "v0"}));
}

// ---- the placement form: positions --------------------------------------------------------------

TEST_F(MoveShot, PlacesTheShotBeforeOrAfterItsTarget) {
  struct Case {
    const char* why;
    std::string shot, target;
    bool after;
    Ids expected;
  };
  const std::vector<Case> cases = {
      {"B before E: inserted at 4 + 0 - 1", "B", "E", false, {"A", "C", "D", "B", "E"}},
      {"D after A: inserted at 0 + 1 - 0", "D", "A", true, {"A", "D", "B", "C", "E"}},
      {"A after E: to the end", "A", "E", true, {"B", "C", "D", "E", "A"}},
      {"E before A: to the front", "E", "A", false, {"E", "A", "B", "C", "D"}},
      {"B after A: where it was", "B", "A", true, {"A", "B", "C", "D", "E"}},
      {"C before B: one up", "C", "B", false, {"A", "C", "B", "D", "E"}},
  };
  for (const auto& c : cases) {
    const auto p = project("video");
    int i = 0;
    // Five act-less shots A..E at indexes 0..4.
    for (const char* id : {"A", "B", "C", "D", "E"}) shot(p, id, i++);
    OJson views = ok(move(p, c.shot, c.target, c.after));
    EXPECT_EQ(ids_of(views), c.expected) << c.why;
    EXPECT_EQ(order(p), c.expected) << c.why;
    EXPECT_EQ(indexes(p), (std::vector<int>{0, 1, 2, 3, 4})) << c.why;
    // Unlike the list form, a move rewrites positions without stamping updated_at.
    for (const auto& id : c.expected) EXPECT_EQ(column(id, "updated_at"), kOld) << c.why << ": moves keep updated_at";
    w.db().exec("DELETE FROM shots");
  }
}

TEST_F(MoveShot, ChecksInTheirOrder) {
  const auto comic = project("comic");
  // c0 and c1 are in act 1 of a comic project, so the comic cases are within one act and still
  // refused.
  shots(comic, "c", 2, 0, 1);
  const auto video = project("video");
  shot(video, "a0", 0, 1);
  shot(video, "a1", 1, 1);
  // loose has no act; a0 and a1 share act 1.
  shot(video, "loose", 2);
  struct Case {
    const char* why;
    std::string project, shot, target;
    AppError error;
  };
  const AppError not_video = AppError::make("仅视频项目可以移动镜头到另一幕", "error");
  // Cases are ordered by which check fires first: project type before project existence is even
  // reported, then the moved shot, then the target, then the act rule. "comic, ids naming nothing"
  // shows the type check runs before the ids are looked up.
  const std::vector<Case> cases = {
      {"comic, inside one act", comic, "c0", "c1", not_video},
      {"comic, ids naming nothing", comic, "x", "y", not_video},
      {"unknown project", "no-such-project", "a0", "a1", AppError::make("项目不存在", "not_found")},
      {"moved shot not in the project", video, "c0", "a1",
       AppError::make("镜头已变化，请刷新后再移动", "order_mismatch")},
      {"target not in the project", video, "a0", "c1",
       AppError::make("目标镜头已变化，请刷新后再移动", "order_mismatch")},
      {"a shot with an act onto one without", video, "a0", "loose",
       AppError::make("请将镜头拖到有幕号的卡片上", "error")},
  };
  const std::string before = snapshot(video) + snapshot(comic);
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(move(c.project, c.shot, c.target, true)), c.error) << c.why;
    EXPECT_EQ(snapshot(video) + snapshot(comic), before) << c.why;
  }
  // Dropped on itself: nothing written, the storyboard as listed.
  OJson views = ok(move(video, "a1", "a1", false));
  EXPECT_EQ(views, listed(video));
  EXPECT_EQ(snapshot(video) + snapshot(comic), before);
}

TEST_F(MoveShot, NormalisesTheStoryboardToPlanOrder) {
  // Stored: act 2 interleaved with act 1, and gaps. Plan order: act 1 (x0 x1), act 2 (y0 y1), loose.
  const auto p = project("video");
  shot(p, "x0", 0, 1);
  shot(p, "y0", 3, 2);
  shot(p, "x1", 5, 1);
  shot(p, "y1", 7, 2);
  shot(p, "l0", 8);
  shot(p, "l1", 11);
  // Moving l1 before l0 rewrites the whole project in plan order: acts by number, then act-less
  // shots, indexed 0..5 with no gaps.
  OJson views = ok(move(p, "l1", "l0", false));
  EXPECT_EQ(ids_of(views), (Ids{"x0", "x1", "y0", "y1", "l1", "l0"}));
  EXPECT_EQ(indexes(p), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  // Renumbering x0 from its old stored index does not stamp updated_at either.
  EXPECT_EQ(column("x0", "updated_at"), kOld);
}

// ---- the placement form: acts -------------------------------------------------------------------

TEST_F(MoveShot, WithinAnActChangesOnlyPositions) {
  const auto p = project("video");
  shot(p, "a0", 0, 1, "第一幕");
  // a1 carries a title that differs from the act's other shots; a move inside the act must not
  // make it match.
  shot(p, "a1", 1, 1, "旧标题");
  shot(p, "a2", 2, 1, "第一幕");
  for (int i = 0; i < 6; ++i) character("k" + std::to_string(i), false);
  bind("a0", {"k0", "k1", "k2", "k3", "k4", "k5"});  // the act is over its limit already
  OJson views = ok(move(p, "a0", "a2", true));
  EXPECT_EQ(ids_of(views), (Ids{"a1", "a2", "a0"}));
  // Titles stay untouched and no character limit is checked inside one act, even though a0's six
  // characters exceed the limit of five that KeepsActsWithinTheirCharacterLimits enforces.
  EXPECT_EQ(column("a0", "act_title"), "第一幕");
  EXPECT_EQ(column("a1", "act_title"), "旧标题");
  EXPECT_EQ(column("a0", "act_index"), "1");
}

TEST_F(MoveShot, IntoAnotherActJoinsItAndTakesItsTitle) {
  struct Case {
    const char* why;
    std::optional<std::string> first, second;  // act 2's titles in plan order
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a blank first title is passed over; the text is taken untrimmed", "\xE3\x80\x80 ", " 第二幕 ", " 第二幕 "},
      {"the first title when it is set", "开场", "别的", "开场"},
      {"no title in the act", std::nullopt, "  ", "∅"},
  };
  for (const auto& c : cases) {
    const auto p = project("video");
    shot(p, "a0", 0, 1, "第一幕");
    shot(p, "a1", 1, 1, "第一幕");
    shot(p, "b1", 2, 2, c.first);
    shot(p, "b0", 3, 2, c.second);
    OJson views = ok(move(p, "a0", "b0", true));
    // a0 leaves act 1 and lands after b0, the last shot of act 2.
    EXPECT_EQ(ids_of(views), (Ids{"a1", "b1", "b0", "a0"})) << c.why;
    EXPECT_EQ(column("a0", "act_index"), "2") << c.why;
    EXPECT_EQ(column("a0", "act_title"), c.expected) << c.why;
    EXPECT_EQ(column("b1", "act_title"), c.first.value_or("∅")) << c.why << ": the other shots keep theirs";
    // Scene and mood are not copied from the new act; only act_index and act_title change.
    EXPECT_EQ(column("a0", "act_scene"), "scene-a0") << c.why;
    EXPECT_EQ(column("a0", "act_mood"), "mood-a0") << c.why;
    EXPECT_EQ(views[3]["act_index"], 2) << c.why;
    w.db().exec("DELETE FROM shots");
  }
}

TEST_F(MoveShot, FromNoActIntoAnAct) {
  const auto p = project("video");
  shot(p, "a0", 0, 3, "第三幕");
  shot(p, "l0", 1);
  // l0, placed before a0, joins act 3 and takes a0's title; the act-less side needs no title.
  OJson views = ok(move(p, "l0", "a0", false));
  EXPECT_EQ(ids_of(views), (Ids{"l0", "a0"}));
  EXPECT_EQ(column("l0", "act_index"), "3");
  EXPECT_EQ(column("l0", "act_title"), "第三幕");
}

TEST_F(MoveShot, KeepsActsWithinTheirCharacterLimits) {
  // Seven unvoiced characters and three voiced ones, shared by every case because shots are
  // cleared between cases but characters are not.
  for (const char* id : {"k0", "k1", "k2", "k3", "k4", "k5", "k6"}) character(id, false);
  for (const char* id : {"V0", "V1", "V2"}) character(id, true);
  struct Case {
    const char* why;
    // Each case seeds its own shots and bindings through the fixture it is handed, so the lambdas
    // capture nothing.
    std::function<void(Board&, const std::string&)> arrange;
    std::string shot, target;
    const char* refusal;  // nullptr: the move goes through
  };
  const std::vector<Case> cases = {
      {"a sixth character into an act of five",
       [](Board& b, const std::string& p) {
         // Act 2 holds k0..k4 across b0 and b1, which is five characters; a0 brings k5, which
         // would make six.
         b.shot(p, "a0", 0, 1);
         b.shot(p, "b0", 1, 2);
         b.shot(p, "b1", 2, 2);
         b.bind("a0", {"k5"});
         b.bind("b0", {"k0", "k1", "k2"});
         b.bind("b1", {"k3", "k4"});
       },
       "a0", "b1", "本幕最多选择 5 个角色"},
      {"characters the act has already",
       [](Board& b, const std::string& p) {
         b.shot(p, "a0", 0, 1);
         b.shot(p, "b0", 1, 2);
         b.shot(p, "b1", 2, 2);
         // a0's k0 and k4 are already in act 2, so the act still has five distinct characters and
         // the move passes.
         b.bind("a0", {"k0", "k4"});
         b.bind("b0", {"k0", "k1", "k2"});
         b.bind("b1", {"k3", "k4"});
       },
       "a0", "b1", nullptr},
      {"an act-less shot brings a sixth character into an act",
       [](Board& b, const std::string& p) {
         // Joining an act also counts the characters of a shot that had no act: k6 would be the
         // sixth.
         b.shot(p, "b0", 0, 2);
         b.shot(p, "l0", 1);
         b.bind("b0", {"k0", "k1", "k2", "k3", "k4"});
         b.bind("l0", {"k6"});
       },
       "l0", "b0", "本幕最多选择 5 个角色"},
      {"a third voice into a batch of act-less shots",
       // Batches (plan order, after the act): [l0..l4] [l5]. Moving l5 into the first batch pushes l4
       // out: the first batch gains V2 next to V0 and V1.
       [](Board& b, const std::string& p) {
         b.shot(p, "a0", 0, 1);
         for (int i = 0; i < 6; ++i) b.shot(p, "l" + std::to_string(i), i + 1);
         b.bind("l0", {"V0"});
         b.bind("l1", {"V1"});
         b.bind("l5", {"V2"});
       },
       "l5", "l0", "本幕最多选择 2 个已绑定音色的角色"},
      {"a voiced character leaving a batch breaks nothing",
       [](Board& b, const std::string& p) {
         // Batches before the move are [l0..l4] and [l5]; after it they are [l0, l1, l3, l4, l5]
         // and [l2], which leaves two voices in the first batch.
         for (int i = 0; i < 6; ++i) b.shot(p, "l" + std::to_string(i), i);
         b.bind("l0", {"V0"});
         b.bind("l1", {"V1"});
         b.bind("l2", {"V2"});  // the batch already has three voices
       },
       "l2", "l5", nullptr},
  };
  for (const auto& c : cases) {
    const auto p = project("video");
    c.arrange(*this, p);
    const std::string before = snapshot(p);
    auto r = move(p, c.shot, c.target, true);
    if (!c.refusal) {
      ok(r);
    } else {
      // Every refusal uses the invalid_character code, with a message naming the limit that was
      // hit.
      EXPECT_EQ(error_of(r), AppError::make(c.refusal, "invalid_character")) << c.why;
      EXPECT_EQ(snapshot(p), before) << c.why << ": nothing changes";
    }
    w.db().exec("DELETE FROM shots");
  }
}

// ---- the placement form: the job guard ---------------------------------------------------------

TEST_F(MoveShot, HoldsItsJobOnlyWhileItRuns) {
  const auto p = project("video");
  shot(p, "a0", 0, 1);
  shot(p, "b0", 1, 2);
  shot(p, "l0", 2);

  // A running split refuses the move before anything is read.
  auto split = w.core().jobs().begin_split_job(p);
  ASSERT_TRUE(split);
  const std::string before = snapshot(p);
  EXPECT_EQ(error_of(move(p, "a0", "b0", true)),
            AppError::make("本项目正在处理分镜或生成视频，请完成后再移动镜头", "error"));
  EXPECT_EQ(snapshot(p), before);
  // The split job is removed so that the moves below can begin their own jobs.
  w.core().jobs().remove_job(split->id);

  // Every way a move ends leaves no job behind: a split can start after each.
  struct Case {
    const char* why;
    std::string shot, target;
    bool succeeds;
  };
  const std::vector<Case> ends = {
      {"success", "a0", "b0", true},
      {"dropped on itself", "b0", "b0", true},
      {"unknown shot", "nope", "b0", false},
      {"act shot onto an act-less one", "b0", "l0", false},
  };
  // Cases run in sequence on one project; after the first, a0 is in act 2. Success and failure
  // alike must release the move's job, which a new split job beginning at once demonstrates.
  for (const auto& c : ends) {
    EXPECT_EQ(move(p, c.shot, c.target, true).ok(), c.succeeds) << c.why;
    auto next = w.core().jobs().begin_split_job(p);
    EXPECT_TRUE(next) << c.why << ": the move's job is gone";
    if (next) w.core().jobs().remove_job(next->id);
  }
  EXPECT_TRUE(w.core().jobs().active_jobs(p).empty());
}

// ---- the placement form: video segments ---------------------------------------------------------

class MoveShotSegments : public Board {
 protected:
  // Seeds a segment whose storage key and task id come from its id, whose error reads "old error"
  // and whose updated_at is kOld. shot_ids are stored as a JSON array text, and a missing hash
  // stores NULL.
  void segment(const std::string& id, const std::string& project, std::int64_t group, const Ids& shot_ids,
               const std::string& status, std::optional<std::string> hash) {
    auto db = w.db();
    SQLite::Statement s(db,
                        "INSERT INTO video_segments (id, project_id, group_index, shot_ids, status, storage_key, "
                        "cloud_task_id, error, prompt_hash, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    s.bind(1, id);
    s.bind(2, project);
    s.bind(3, group);
    s.bind(4, Json(shot_ids).dump());
    s.bind(5, status);
    s.bind(6, "video/" + id + ".mp4");
    s.bind(7, "task-" + id);
    s.bind(8, "old error");
    if (hash)
      s.bind(9, *hash);
    else
      s.bind(9);
    s.bind(10, kOld);
    s.exec();
  }
  // Compared as a whole with the defaulted ==, so one expectation covers every column the command
  // might write.
  struct Row {
    std::int64_t group;
    std::string status, storage_key, task, error, hash, updated_at;
    bool operator==(const Row&) const = default;
  };
  Row row(const std::string& id) {
    auto db = w.db();
    SQLite::Statement q(db,
                        "SELECT group_index, status, storage_key, cloud_task_id, error, prompt_hash, updated_at "
                        "FROM video_segments WHERE id = ?");
    q.bind(1, id);
    EXPECT_TRUE(q.executeStep()) << id;
    // NULL reads as ∅, so a cleared error column or a missing hash can be told apart from text.
    auto text = [&](int i) { return q.getColumn(i).isNull() ? std::string("∅") : q.getColumn(i).getString(); };
    return {q.getColumn(0).getInt64(), text(1), text(2), text(3), text(4), text(5), text(6)};
  }
  // Plans segments from the stored storyboard, the same way the command does, with no second
  // argument.
  std::vector<SegmentPlan> plan(const std::string& project) {
    auto shots = load_storyboard(*w.workspace().pool, project);
    EXPECT_TRUE(shots);
    return plan_video_segments(*shots, std::nullopt);
  }
  // What an untouched done segment looks like, given its group and hash.
  static Row done(std::int64_t group, const std::string& id, const std::string& hash) {
    return {group, "done", "video/" + id + ".mp4", "task-" + id, "old error", hash, kOld};
  }
  // What a segment marked stale looks like: key and task id kept, error cleared to NULL,
  // updated_at still kOld.
  static Row stale(std::int64_t group, const std::string& id, const std::string& hash) {
    return {group, "stale", "video/" + id + ".mp4", "task-" + id, "∅", hash, kOld};
  }
};

TEST_F(MoveShotSegments, MovingAShotKeepsReindexesOrMarksStaleTheFinishedSegments) {
  // Act 1: a0..a5 (segment 0: a0..a4, segment 1: a5). Act 2: b0..b4 (segment 2). All done.
  const auto p = project("video");
  // a0..a5 at 0..5 in act 1; b0..b4 at 6..10 in act 2.
  const Ids a = shots(p, "a", 6, 0, 1);
  const Ids b = shots(p, "b", 5, 6, 2);
  const auto old_plan = plan(p);
  ASSERT_EQ(old_plan.size(), 3u);
  const Ids a_first(a.begin(), a.begin() + 5);
  segment("seg0b", p, 0, a_first, "done", "own-hash");  // its hash is not the plan's: kept as it is
  // Read first (ids order equal groups) and matching group 0 too, but stale rows are never kept.
  segment("seg0a", p, 0, a_first, "stale", old_plan[0].prompt_hash);
  segment("seg1", p, 1, {a[5]}, "done", old_plan[1].prompt_hash);
  segment("seg2", p, 2, b, "done", old_plan[2].prompt_hash);
  segment("segx", p, -1, {a[0]}, "stale", std::nullopt);  // lost its place earlier: not read

  // a5 goes after b4 and joins act 2, so act 2 becomes [b0..b4] and [a5] while act 1 shrinks to
  // a0..a4.
  ok(move(p, a[5], b[4], true));
  const auto new_plan = plan(p);
  ASSERT_EQ(new_plan.size(), 3u);
  EXPECT_EQ(new_plan[0].shot_ids, a_first);
  EXPECT_EQ(new_plan[1].shot_ids, b);
  EXPECT_EQ(new_plan[2].shot_ids, Ids{a[5]});

  EXPECT_EQ(row("seg0b"), done(0, "seg0b", "own-hash")) << "act 1's segment is not written";
  // seg2's shots still form a group, now group 1, so it keeps status, key, task and error, and
  // takes the new group index and hash.
  EXPECT_EQ(row("seg2"), done(1, "seg2", new_plan[1].prompt_hash)) << "act 2's segment moves to group 1";
  EXPECT_EQ(row("seg1"), stale(-1, "seg1", old_plan[1].prompt_hash)) << "held the moved shot; group 1 is taken";
  EXPECT_EQ(row("seg0a"), stale(-1, "seg0a", old_plan[0].prompt_hash)) << "group 0 is taken by seg0b";
  EXPECT_EQ(row("segx"), (Row{-1, "stale", "video/segx.mp4", "task-segx", "old error", "∅", kOld}))
      << "a row without a group is not touched";
}

TEST_F(MoveShotSegments, AKeptSegmentTakesTheNewHashWhenItsOwnWasThePlans) {
  // Act 1: a0 alone (segment 0). Act 2: b0..b4 (segment 1). Moving a0 behind b4 removes act 1, so
  // act 2's segment becomes group 0 and its act line (and hash) changes.
  const auto p = project("video");
  const Ids a = shots(p, "a", 1, 0, 1);
  const Ids b = shots(p, "b", 5, 1, 2);
  const auto old_plan = plan(p);
  segment("sa", p, 0, a, "done", old_plan[0].prompt_hash);
  segment("sb", p, 1, b, "done", old_plan[1].prompt_hash);
  ok(move(p, a[0], b[4], true));
  const auto new_plan = plan(p);
  ASSERT_EQ(new_plan.size(), 2u);
  ASSERT_EQ(new_plan[0].shot_ids, b);
  // Act 1 vanished, so sb moves from group 1 to group 0 and takes the new plan's hash.
  EXPECT_EQ(row("sb"), done(0, "sb", new_plan[0].prompt_hash));
  EXPECT_EQ(row("sa"), stale(-1, "sa", old_plan[0].prompt_hash));
}

TEST_F(MoveShotSegments, UnmatchedSegmentsKeepAFreeGroupIndexWithinTheNewPlan) {
  // Act-less s0..s5: segments [s0..s4] and [s5]. Moving s5 to the front changes both groups; no
  // segment is kept, so each keeps its own index as a stale row.
  const auto p = project("video");
  const Ids s = shots(p, "s", 6);
  const auto old_plan = plan(p);
  segment("g0", p, 0, Ids(s.begin(), s.begin() + 5), "done", old_plan[0].prompt_hash);
  // A failed segment whose group changes becomes stale like a done one, with its error cleared.
  segment("g1", p, 1, {s[5]}, "failed", old_plan[1].prompt_hash);
  segment("g5", p, 5, {s[0]}, "done", std::nullopt);  // matches nothing, beyond the new plan
  ok(move(p, s[5], s[0], false));
  // The new plan has two groups and neither is kept, so g0 and g1 keep indexes 0 and 1 as stale
  // rows.
  EXPECT_EQ(row("g0"), stale(0, "g0", old_plan[0].prompt_hash));
  EXPECT_EQ(row("g1"), stale(1, "g1", old_plan[1].prompt_hash));
  // Index 5 lies beyond the new plan's two groups, so g5 loses it and drops to -1; its hash stays
  // NULL.
  EXPECT_EQ(row("g5"), stale(-1, "g5", "∅"));
}

TEST_F(MoveShotSegments, ARefusedMoveLeavesSegmentsAsTheyWere) {
  const auto p = project("video");
  const Ids a = shots(p, "a", 1, 0, 1);
  const Ids b = shots(p, "b", 1, 1, 2);
  for (const char* id : {"k0", "k1", "k2", "k3", "k4", "k5"}) character(id, false);
  bind(a[0], {"k5"});
  bind(b[0], {"k0", "k1", "k2", "k3", "k4"});
  const auto old_plan = plan(p);
  segment("sa", p, 0, a, "done", old_plan[0].prompt_hash);
  segment("sb", p, 1, b, "done", old_plan[1].prompt_hash);
  // The sixth character refuses the move, and both segments stay exactly as seeded.
  EXPECT_EQ(error_of(move(p, a[0], b[0], true)), AppError::make("本幕最多选择 5 个角色", "invalid_character"));
  EXPECT_EQ(row("sa"), done(0, "sa", old_plan[0].prompt_hash));
  EXPECT_EQ(row("sb"), done(1, "sb", old_plan[1].prompt_hash));
}

}  // namespace
}  // namespace drawlark::testing
