// The storyboard as the video side reads it and its plan of video segments: grouping by acts and in
// fives, act lines, references and prompt hashes, and how stored segments and requests are tied to
// planned groups.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <set>

#include "db/migrations.h"
#include "db/pool.h"
#include "models/video.h"
#include "services/storyboard/storyboard.h"
#include "services/storyboard/storyboard_db.h"
#include "support/core_fixture.h"

namespace drawlark {
namespace {

namespace fs = std::filesystem;
using models::ShotCharacterRef;

// A shot of the storyboard list: id, idx, act, act title.
struct S {
  std::string id;
  std::int32_t idx;
  // The act and title default to absent, so a two-element initializer such as {"x0", 0} makes an
  // act-less shot, and a third element sets the act.
  std::optional<std::int64_t> act = std::nullopt;
  std::optional<std::string> title = std::nullopt;
};

// Turns the compact list into StoryboardShot values in list order. Each shot gets non-empty
// content built from its id, so the shots' texts differ.
std::vector<StoryboardShot> storyboard(const std::vector<S>& list) {
  std::vector<StoryboardShot> shots;
  for (const S& s : list) {
    StoryboardShot shot;
    shot.shot_id = s.id;
    shot.idx = s.idx;
    shot.act_index = s.act;
    shot.act_title = s.title;
    shot.content = "画面 " + s.id;
    shots.push_back(std::move(shot));
  }
  return shots;
}

// n act-less shots "s0".."s{n-1}" at idx 0..n-1.
std::vector<S> loose(int n, int first_idx = 0) {
  std::vector<S> list;
  // Ids follow the idx, so loose(6, 3) gives s3..s8 at idx 3..8. This lets act-less runs sit after
  // other shots without id clashes.
  for (int i = 0; i < n; ++i) list.push_back({"s" + std::to_string(first_idx + i), first_idx + i});
  return list;
}

// Builds n shots of one act that share its title. Ids count from zero while idx starts at
// first_idx, so act(1, "乙", 9, 1, "b") gives b0 at idx 9.
std::vector<S> act(std::int64_t act_index, std::optional<std::string> title, int first_idx, int n,
                   const std::string& prefix) {
  std::vector<S> list;
  for (int i = 0; i < n; ++i) list.push_back({prefix + std::to_string(i), first_idx + i, act_index, title});
  return list;
}

// Takes a by value and appends b, so neither of the caller's vectors changes and calls can nest.
std::vector<S> concat(std::vector<S> a, const std::vector<S>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

using Ids = std::vector<std::string>;
// The expected result for one planned group. An absent header means the group is act-less and gets
// no act line.
struct Group {
  Ids ids;
  std::optional<SegmentHeader> header;
};

// Builds an expected header. The ordinal counts acts from 1 in plan order, not by act_index, and
// the title is absent or exact text.
SegmentHeader H(std::uint64_t ordinal, std::optional<std::string> title) { return {ordinal, std::move(title)}; }

// Table-driven. Each case first checks plan_segment_groups, then checks that plan_video_segments
// gives the same grouping with valid hashes.
TEST(SegmentPlan, GroupsActsAndLooseShots) {
  struct Case {
    const char* why;
    std::vector<S> shots;
    std::vector<Group> expected;
  };
  // Worked case for the mixed storyboard: l0 is act-less at idx 0, act 甲 covers idx 1–2 and act 乙
  // idx 9. Acts come first, so their ordinals are 1 and 2. Then the seven act-less shots l0,
  // s3..s8 split in fives: l0,s3..s6 and then s7,s8. A continuation of an act keeps the act's
  // ordinal and appends （续） to its title, or uses （续） alone.
  const std::vector<Case> cases = {
      {"empty storyboard, empty plan", {}, {}},
      {"no acts: runs of five in list order, no act line",
       loose(12),
       {{{"s0", "s1", "s2", "s3", "s4"}, {}}, {{"s5", "s6", "s7", "s8", "s9"}, {}}, {{"s10", "s11"}, {}}}},
      {"exactly five act-less shots are one segment", loose(5), {{{"s0", "s1", "s2", "s3", "s4"}, {}}}},
      {"acts are ordered by position, not by act_index",
       concat(act(7, "七", 0, 3, "a"), act(3, "三", 3, 3, "b")),
       {{{"a0", "a1", "a2"}, H(1, "七")}, {{"b0", "b1", "b2"}, H(2, "三")}}},
      {"acts are groups, not runs",
       {{"x0", 0, 1}, {"x1", 1, 1}, {"y2", 2, 2}, {"y3", 3, 2}, {"y4", 4, 2}, {"x5", 5, 1}},
       {{{"x0", "x1", "x5"}, H(1, std::nullopt)}, {{"y2", "y3", "y4"}, H(2, std::nullopt)}}},
      {"an act of seven with a title continues with （续）",
       act(1, "开端", 0, 7, "a"),
       {{{"a0", "a1", "a2", "a3", "a4"}, H(1, "开端")}, {{"a5", "a6"}, H(1, "开端（续）")}}},
      {"an act of seven without a title continues with （续） alone",
       act(1, std::nullopt, 0, 7, "a"),
       {{{"a0", "a1", "a2", "a3", "a4"}, H(1, std::nullopt)}, {{"a5", "a6"}, H(1, "（续）")}}},
      {"an act of exactly five is one segment", act(4, "T", 0, 5, "a"), {{{"a0", "a1", "a2", "a3", "a4"}, H(1, "T")}}},
      {"an act of six gives five and one",
       act(4, "T", 0, 6, "a"),
       {{{"a0", "a1", "a2", "a3", "a4"}, H(1, "T")}, {{"a5"}, H(1, "T（续）")}}},
      {"the title is the first non-blank one in idx order, kept untrimmed",
       {{"a0", 0, 1, "  "}, {"a1", 1, 1, " 相遇 "}, {"a2", 2, 1, "别的"}},
       {{{"a0", "a1", "a2"}, H(1, " 相遇 ")}}},
      {"a title of ideographic and other Unicode spaces is blank",
       {{"a0", 0, 1, "\u3000\u00a0\t"}, {"a1", 1, 1, std::nullopt}},
       {{{"a0", "a1"}, H(1, std::nullopt)}}},
      {"the title is searched in idx order, not list order",
       {{"a5", 5, 1, "后"}, {"a1", 1, 1, "前"}},
       {{{"a1", "a5"}, H(1, "前")}}},
      {"act-less shots come after every act, in fives, and continue the count",
       concat(concat({{"l0", 0}}, act(2, "甲", 1, 2, "a")), concat(loose(6, 3), act(1, "乙", 9, 1, "b"))),
       {{{"a0", "a1"}, H(1, "甲")}, {{"b0"}, H(2, "乙")}, {{"l0", "s3", "s4", "s5", "s6"}, {}}, {{"s7", "s8"}, {}}}},
      {"acts with the same smallest idx keep their first-appearance order",
       {{"b0", 0, 9}, {"a0", 0, 1}, {"b1", 1, 9}},
       {{{"b0", "b1"}, H(1, std::nullopt)}, {{"a0"}, H(2, std::nullopt)}}},
  };
  // SCOPED_TRACE tags every failure with the case's why text, since all cases share this one loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto shots = storyboard(c.shots);
    const auto groups = plan_segment_groups(shots);
    // ASSERT ends the case before c.expected[g] could be indexed past its end when the counts
    // differ.
    ASSERT_EQ(groups.size(), c.expected.size());
    for (std::size_t g = 0; g < groups.size(); ++g) {
      Ids ids;
      // Groups hold pointers to the shots, so shots must stay alive and unmoved while groups is
      // read.
      for (const auto* shot : groups[g].shots) ids.push_back(shot->shot_id);
      EXPECT_EQ(ids, c.expected[g].ids) << "group " << g;
      EXPECT_EQ(groups[g].header, c.expected[g].header) << "group " << g;
      // group_index is the position in the whole plan, counted from 0 across acts and act-less
      // runs alike.
      EXPECT_EQ(groups[g].group_index, static_cast<std::int64_t>(g));
    }

    // The full plan groups exactly as the grouping does, and keeps the plan's invariants.
    const auto plans = plan_video_segments(shots, std::nullopt);
    // Grouping is done twice on purpose. The full plan must produce the same count and ids as
    // plan_segment_groups.
    ASSERT_EQ(plans.size(), groups.size());
    std::multiset<std::string> planned;
    for (std::size_t g = 0; g < plans.size(); ++g) {
      EXPECT_EQ(plans[g].shot_ids, c.expected[g].ids);
      EXPECT_EQ(plans[g].group_index, static_cast<std::int64_t>(g));
      // The hash is exactly 16 lowercase hex digits, zero-padded; uppercase or short forms fail
      // these checks.
      EXPECT_EQ(plans[g].prompt_hash.size(), 16u);
      EXPECT_EQ(plans[g].prompt_hash.find_first_not_of("0123456789abcdef"), std::string::npos);
      std::set<std::optional<std::int64_t>> acts;
      // A set of act_index values of size 1 means no group mixes two acts, or an act with act-less
      // shots.
      for (const auto* shot : groups[g].shots) acts.insert(shot->act_index);
      EXPECT_EQ(acts.size(), 1u) << "one act (or none) per segment";
      planned.insert(plans[g].shot_ids.begin(), plans[g].shot_ids.end());
    }
    // Multisets keep duplicates, so a shot planned into two segments would appear twice and break
    // the equality below.
    std::multiset<std::string> all;
    for (const S& s : c.shots) all.insert(s.id);
    // This also catches a dropped shot, which would be missing from planned.
    EXPECT_EQ(planned, all) << "every shot in exactly one segment";
  }
}

// An act of six splits 5 + 1, and three loose shots make a third segment. The style must change
// every prompt and hash but leave grouping and indices alone.
TEST(SegmentPlan, StylePromptChangesPromptsAndHashesOnly) {
  const auto shots = storyboard(concat(act(1, "开端", 0, 6, "a"), loose(3, 6)));
  const auto plain = plan_video_segments(shots, std::nullopt);
  const auto styled = plan_video_segments(shots, std::string("水墨风格"));
  ASSERT_EQ(plain.size(), 3u);
  ASSERT_EQ(styled.size(), plain.size());
  for (std::size_t g = 0; g < plain.size(); ++g) {
    EXPECT_EQ(styled[g].shot_ids, plain[g].shot_ids);
    EXPECT_EQ(styled[g].group_index, plain[g].group_index);
    EXPECT_NE(styled[g].prompt, plain[g].prompt);
    EXPECT_NE(styled[g].prompt_hash, plain[g].prompt_hash);
  }
  // Planning again without a style must reproduce plain exactly, compared through SegmentPlan
  // equality.
  EXPECT_EQ(plan_video_segments(shots, std::nullopt), plain) << "planning is deterministic";
}

// A reference with id, name "名" + id and the given storage key. Its three remaining fields are
// left absent or false.
ShotCharacterRef character(std::string id, std::optional<std::string> key) {
  return ShotCharacterRef{id, "名" + id, std::move(key), std::nullopt, false, std::nullopt};
}

// References are deduplicated by storage key when one is present and by character id when not.
// They keep first-appearance order across the chunk's shots.
TEST(SegmentPlan, DistinctReferencesInFirstAppearanceOrder) {
  // Two distinct keys; only their difference matters here.
  const std::string k1 = "0123456789abcdef0123456789abcdef.png";
  const std::string k2 = "fedcba9876543210fedcba9876543210.jpg";
  struct Case {
    const char* why;
    std::vector<std::vector<ShotCharacterRef>> per_shot;
    Ids expected;
  };
  const std::vector<Case> cases = {
      {"one character bound to two shots is one reference",
       {{character("c1", k1)}, {character("c1", k1), character("c2", k2)}},
       {"c1", "c2"}},
      {"two characters sharing a picture: the first seen", {{character("c2", k1)}, {character("c1", k1)}}, {"c2"}},
      {"characters without picture are distinct by id", {{character("c1", {}), character("c2", {})}}, {"c1", "c2"}},
      {"a character without picture still collapses by id", {{character("c1", {})}, {character("c1", {})}}, {"c1"}},
      {"a keyless character does not collide with a keyed one",
       {{character("c1", k1), character("c2", {})}},
       {"c1", "c2"}},
      {"no characters, no references", {{}, {}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The shots vector is sized before any pointer is taken, so the pointers pushed into chunk
    // cannot be invalidated by reallocation.
    std::vector<StoryboardShot> shots(c.per_shot.size());
    std::vector<const StoryboardShot*> chunk;
    for (std::size_t i = 0; i < shots.size(); ++i) {
      shots[i].shot_id = "s" + std::to_string(i);
      shots[i].characters = c.per_shot[i];
    }
    for (const auto& s : shots) chunk.push_back(&s);
    Ids ids;
    // collect_segment_refs returns pointers into the shots' character lists, so shots must outlive
    // this loop.
    for (const auto* ref : collect_segment_refs(chunk)) ids.push_back(ref->character_id);
    EXPECT_EQ(ids, c.expected);
  }
}

// Hashes a prompt plus its references into the 16-digit form the plan stores.
TEST(SegmentPlan, PromptHashIsFnv1aOverPromptAndReferences) {
  const ShotCharacterRef c1 = character("c1", "0123456789abcdef0123456789abcdef.png");
  const ShotCharacterRef c2 = character("c2", std::nullopt);
  const std::vector<const ShotCharacterRef*> refs = {&c1, &c2};
  struct Case {
    const char* why;
    std::string prompt;
    std::vector<const ShotCharacterRef*> refs;
    const char* hash;
  };
  // Fixed expected values pin the exact bytes hashed. In the last case the prompt is followed, for
  // each reference, by a newline, the id, a colon and the key, and c2's absent key adds nothing
  // after its colon.
  const std::vector<Case> cases = {
      {"offset basis for nothing", "", {}, "cbf29ce484222325"},
      {"one byte", "a", {}, "af63dc4c8601ec8c"},
      {"zero-padded to 16 digits", "p0", {}, "08d59807b575ec6d"},
      {"references as \\n<id>:<key>, an absent key empty", "镜头", refs, "1d9c93186b99273e"},
  };
  for (const Case& c : cases) EXPECT_EQ(segment_prompt_hash(c.prompt, c.refs), c.hash) << c.why;

  // The plan's hash covers its references: another picture of a bound character changes it.
  auto shots = storyboard(loose(2));
  shots[0].characters = {c1};
  const auto before = plan_video_segments(shots, std::nullopt);
  // Only the reference picture changes. The prompt text stays equal, yet the hash moves, so a hash
  // comparison detects a swapped picture.
  shots[0].characters[0].storage_key = "ffffffffffffffffffffffffffffffff.png";
  const auto after = plan_video_segments(shots, std::nullopt);
  EXPECT_EQ(after[0].prompt, before[0].prompt);
  EXPECT_NE(after[0].prompt_hash, before[0].prompt_hash);
}

TEST(SegmentPlan, StoredSegmentMatchesItsGroup) {
  // The plan's ids are a, b at group index 3. The stored shot_ids column is JSON text, and a match
  // needs the same index and exactly this array in order and case, with whitespace ignored.
  const SegmentPlan plan{{"a", "b"}, "prompt", "0000000000000000", 3};
  struct Case {
    const char* why;
    std::int64_t group_index;
    std::string shot_ids;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"same index and ids", 3, R"(["a","b"])", true},
      {"white space around and inside the JSON", 3, " [ \"a\" ,\n\"b\" ] ", true},
      {"ids in another order", 3, R"(["b","a"])", false},
      {"another group index", 2, R"(["a","b"])", false},
      {"fewer ids", 3, R"(["a"])", false},
      {"more ids", 3, R"(["a","b","c"])", false},
      {"a non-string element", 3, R"(["a",1])", false},
      {"ids differing in case", 3, R"(["A","b"])", false},
      {"not JSON", 3, "a,b", false},
      {"empty text", 3, "", false},
      {"an object, not an array", 3, R"({"0":"a","1":"b"})", false},
      {"trailing text after the array", 3, R"(["a","b"]x)", false},
  };
  // Malformed text, a wrong JSON type or trailing text after the array all count as no match
  // rather than an error.
  for (const Case& c : cases) EXPECT_EQ(segment_matches_plan(c.group_index, c.shot_ids, plan), c.matches) << c.why;

  // The row overload compares group_index and shot_ids only, so a row with any other prompt_hash
  // still matches.
  models::VideoSegment row;
  row.group_index = 3;
  row.shot_ids = R"(["a","b"])";
  row.prompt_hash = "ffffffffffffffff";
  EXPECT_TRUE(segment_matches_plan(row, plan)) << "the prompt hash is not compared";
  row.shot_ids = R"(["b","a"])";
  EXPECT_FALSE(segment_matches_plan(row, plan));
}

// Seven loose shots plan as s0..s4 at index 0 and s5,s6 at index 1. A selection is {ids, index},
// and both must match one planned group.
TEST(SegmentPlan, FindPlannedSegmentNeedsIndexAndIds) {
  const auto plans = plan_video_segments(storyboard(loose(7)), std::nullopt);
  auto found = find_planned_segment(plans, {{"s5", "s6"}, 1});
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->group_index, 1);
  EXPECT_EQ(found->shot_ids, (Ids{"s5", "s6"}));

  // Each stale selection misses in one way: wrong index, reversed ids, a subset, or an index past
  // the plan with no ids. All give the same refresh error with code "error".
  const std::vector<SegmentSelection> stale = {{{"s5", "s6"}, 0}, {{"s6", "s5"}, 1}, {{"s5"}, 1}, {{}, 2}};
  for (const auto& selection : stale) {
    auto r = find_planned_segment(plans, selection);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AppError::make("分镜分组已变化或不存在，请刷新页面后重新选择分段", "error"));
  }
}

// Reading the storyboard from a migrated account database.
class StoryboardLoad : public ::testing::Test {
 protected:
  // Opens a pool on a temp database and migrates it so the tables exist. It then opens a second
  // direct connection on the same file for the test's inserts, with any foreign keys the schema
  // declares enforced.
  void SetUp() override {
    pool_ = DbPool::open(dir_.path() / "vexa.db");
    auto migrated = migrate_database(*pool_);
    ASSERT_TRUE(migrated) << migrated.error().message;
    // db_ is an optional so the connection can be opened here, after migration, rather than when
    // the fixture is constructed.
    db_.emplace(dir_.path() / "vexa.db", SQLite::OPEN_READWRITE);
    db_->exec("PRAGMA foreign_keys = ON");
  }
  void exec(const std::string& sql) { db_->exec(sql); }

  // dir_ is declared first, so it is built before and destroyed after pool_ and db_; the directory
  // outlives both connections.
  drawlark::testing::TempDir dir_;
  std::shared_ptr<DbPool> pool_;
  std::optional<SQLite::Database> db_;
};

// Shots are inserted out of index order, alongside another project's shot. Only p1's shots come
// back, sorted by "index".
TEST_F(StoryboardLoad, ShotsInIndexOrderWithTheirCharacters) {
  exec("INSERT INTO projects (id, name, type) VALUES ('p1', 'P', 'video'), ('p2', 'Q', 'video')");
  exec(R"(INSERT INTO shots (id, project_id, "index", content, act_index, act_title, act_scene, act_mood,
                            shot_size, camera, audio) VALUES
          ('s-late', 'p1', 2, '后', 1, '开端', '街道', '紧张', '近景', '推', '【音效】：风'),
          ('s-first', 'p1', 0, '先', NULL, NULL, NULL, NULL, NULL, NULL, NULL),
          ('s-mid', 'p1', 1, '中', 2, NULL, NULL, NULL, '远景', NULL, NULL),
          ('s-other', 'p2', 0, '别的项目', NULL, NULL, NULL, NULL, NULL, NULL, NULL))");
  // c-cup is a product that has a voice_id, and the expected reference below shows that voice
  // dropped and its size kept. Two characters share the name Amy, so ids, not names, tell them
  // apart.
  exec(R"(INSERT INTO characters (id, name, appearance, kind, voice_id, product_size) VALUES
          ('c-zed', 'Zed', '', 'person', 'voice-z', NULL),
          ('c-amy2', 'Amy', '', 'person', NULL, NULL),
          ('c-amy1', 'Amy', '', 'person', 'voice-a', NULL),
          ('c-cup', 'Cup', '', 'product', 'voice-never', '10cm'),
          ('c-bare', 'Bare', '', 'person', NULL, NULL))");
  // Zed: an older primary beats a newer ordinary image. Amy1: of two primaries with one timestamp
  // the later row. Amy2: no primary, the newest image. Cup: one image. Bare: none.
  exec(R"(INSERT INTO character_images (id, character_id, storage_key, is_primary, created_at) VALUES
          ('i1', 'c-zed', 'zed-primary.png', 1, '2024-01-01T00:00:00Z'),
          ('i2', 'c-zed', 'zed-newer.png', 0, '2024-06-01T00:00:00Z'),
          ('i3', 'c-amy1', 'amy1-a.png', 1, '2024-01-01T00:00:00Z'),
          ('i4', 'c-amy1', 'amy1-b.png', 1, '2024-01-01T00:00:00Z'),
          ('i5', 'c-amy2', 'amy2-old.png', 0, '2024-01-01T00:00:00Z'),
          ('i6', 'c-amy2', 'amy2-new.png', 0, '2024-03-01T00:00:00Z'),
          ('i7', 'c-cup', 'cup.png', 0, '2024-01-01T00:00:00Z'))");
  // s-other also binds c-zed, and that binding must not leak into p1's shots.
  exec(R"(INSERT INTO shot_characters (shot_id, character_id) VALUES
          ('s-late', 'c-zed'), ('s-late', 'c-amy2'), ('s-late', 'c-amy1'), ('s-late', 'c-cup'),
          ('s-late', 'c-bare'), ('s-mid', 'c-zed'), ('s-other', 'c-zed'))");

  auto loaded = load_storyboard_shots(*db_, "p1");
  ASSERT_TRUE(loaded) << loaded.error().message;
  const auto& shots = *loaded;
  ASSERT_EQ(shots.size(), 3u);
  EXPECT_EQ(shots[0].shot_id, "s-first");
  EXPECT_EQ(shots[1].shot_id, "s-mid");
  EXPECT_EQ(shots[2].shot_id, "s-late");

  StoryboardShot late;
  late.shot_id = "s-late";
  late.idx = 2;
  late.act_index = 1;
  late.act_title = "开端";
  late.act_scene = "街道";
  late.act_mood = "紧张";
  late.content = "后";
  late.shot_size = "近景";
  late.camera = "推";
  late.audio = "【音效】：风";
  // Characters are expected sorted by character id, not by insert order. Each carries the image
  // chosen by the rules in the comment above.
  late.characters = {
      {"c-amy1", "Amy", "amy1-b.png", "voice-a", false, std::nullopt},
      {"c-amy2", "Amy", "amy2-new.png", std::nullopt, false, std::nullopt},
      {"c-bare", "Bare", std::nullopt, std::nullopt, false, std::nullopt},
      {"c-cup", "Cup", "cup.png", std::nullopt, true, "10cm"},
      {"c-zed", "Zed", "zed-primary.png", "voice-z", false, std::nullopt},
  };
  // Whole-struct equality checks every field at once, including the untouched act and shot
  // columns.
  EXPECT_EQ(shots[2], late);

  EXPECT_EQ(shots[0].act_index, std::nullopt);
  EXPECT_EQ(shots[0].audio, std::nullopt);
  EXPECT_TRUE(shots[0].characters.empty());
  // s-mid's act_index of 2 comes back even though its title is NULL, and its one character is
  // c-zed.
  EXPECT_EQ(shots[1].act_index, 2);
  EXPECT_EQ(shots[1].shot_size, "远景");
  ASSERT_EQ(shots[1].characters.size(), 1u);
  EXPECT_EQ(shots[1].characters[0].character_id, "c-zed");

  // The pool-based loader must return exactly what the direct connection read.
  auto in_tx = load_storyboard(*pool_, "p1");
  ASSERT_TRUE(in_tx) << in_tx.error().message;
  EXPECT_EQ(*in_tx, shots);

  // An unknown project is a success with an empty list, not an error.
  auto none = load_storyboard(*pool_, "no-such-project");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Each failing query yields code "error" and its own message prefix, followed by the database's
// own error text.
TEST(StoryboardLoadFailure, EachQueryHasItsMessage) {
  drawlark::testing::TempDir dir;
  {
    // A fresh, empty database, so the shots query itself fails.
    SQLite::Database db(dir.path() / "no-shots.db", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    auto r = load_storyboard_shots(db, "p1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "error");
    EXPECT_TRUE(r.error().message.starts_with("查询分镜失败: ")) << r.error().message;
    EXPECT_NE(r.error().message.find("shots"), std::string::npos) << "carries the database's text";
  }
  {
    // Shots can be read, characters cannot.
    SQLite::Database db(dir.path() / "no-characters.db", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // A hand-made shots table with the columns the loader reads lets the shots query succeed. The
    // absent character tables then make the next query fail.
    db.exec(R"(CREATE TABLE shots (id TEXT, project_id TEXT, "index" INTEGER, content TEXT, act_index INTEGER,
                                   act_title TEXT, act_scene TEXT, act_mood TEXT, shot_size TEXT, camera TEXT,
                                   audio TEXT))");
    db.exec(R"(INSERT INTO shots (id, project_id, "index", content) VALUES ('s1', 'p1', 0, ''))");
    auto r = load_storyboard_shots(db, "p1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "error");
    EXPECT_TRUE(r.error().message.starts_with("读取角色参考图失败: ")) << r.error().message;
  }
}

}  // namespace
}  // namespace drawlark
