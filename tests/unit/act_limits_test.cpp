// The act character limits: the comparison of a scope before and after an edit, the scope of a
// shot (its act, or its batch of five act-less shots) read from a real database, the batch lists
// built in memory, and the trimming of optional texts.
#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include "services/video/act_limits.h"
#include "support/migrated_db.h"

namespace drawlark {
namespace {

using testing::MigratedDb;

// "a" .. : characters without a voice; "V" ..: characters with one.
std::vector<ActCharacter> chars(std::string_view letters) {
  std::vector<ActCharacter> list;
  // Uppercase letters stand for voiced characters and each letter is a one-character id, so "UVa"
  // gives {U, voiced}, {V, voiced}, {a, unvoiced}.
  for (char c : letters) list.push_back({std::string(1, c), c >= 'A' && c <= 'Z'});
  return list;
}

constexpr const char* kVoiceLimit = "本幕最多选择 2 个已绑定音色的角色";
constexpr const char* kCountLimit = "本幕最多选择 5 个角色";

// The cases show that a refusal needs both a pair in after that was not in before and a broken
// limit in after: more than five characters, or more than two voiced. "abcdef" kept as it is
// passes, while "abcdef" to "abcdeg" adds g to six and is refused. "UVW" to "UVWa" passes with
// three voiced because the added one has no voice.
TEST(ActLimitCheck, RefusesOnlyAnEditThatAddsAndBreaksALimit) {
  struct Case {
    const char* why;
    std::string before, after;
    const char* refusal;  // nullptr: passes
  };
  const Case cases[] = {
      {"five to six with a new one", "abcde", "abcdef", kCountLimit},
      {"already six, nothing added", "abcdef", "abcdef", nullptr},
      {"six, one swapped for another", "abcdef", "abcdeg", kCountLimit},
      {"six down to five", "abcdef", "abcde", nullptr},
      {"exactly five after adding", "abcd", "abcde", nullptr},
      {"three voiced, the added one has none", "UVW", "UVWa", nullptr},
      {"three voiced, the added one has a voice", "UV", "UVW", kVoiceLimit},
      {"voice wins when both limits break", "UVabc", "UVabcW", kVoiceLimit},
      {"count alone when the added one has no voice", "UVWabc", "UVWabcd", kCountLimit},
      {"two voiced is allowed", "Uabc", "UVabc", nullptr},
      {"after empty", "abcdefg", "", nullptr},
      {"both empty", "", "", nullptr},
  };
  for (const Case& c : cases) {
    const auto before = chars(c.before);
    const auto after = chars(c.after);
    auto r = check_act_character_limits(before, after);
    if (!c.refusal) {
      EXPECT_TRUE(r) << c.why << ": " << (r ? "" : r.error().message);
      continue;
    }
    ASSERT_FALSE(r) << c.why;
    // A refusal must match the whole AppError, message and the "invalid_character" code alike, not
    // just fail.
    EXPECT_EQ(r.error(), AppError::make(c.refusal, "invalid_character")) << c.why;
  }
}

// A character is matched by id and voice flag together, so u turning voiced makes after hold three
// voiced with one new voiced pair, and the voice limit refuses it.
TEST(ActLimitCheck, APairIsItsIdAndItsVoiceFlag) {
  // The same character that gained a voice counts as added.
  const std::vector<ActCharacter> before = {{"u", false}, {"v", true}, {"w", true}};
  const std::vector<ActCharacter> after = {{"u", true}, {"v", true}, {"w", true}};
  auto r = check_act_character_limits(before, after);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kVoiceLimit);
}

// normalize_optional_text trims white space at both ends, including multibyte spaces, and turns an
// absent, empty or all-blank text into nullopt. The last case checks that a multibyte sequence is
// matched whole and is not trimmed for its final byte.
TEST(ActLimitNormalizeText, TrimsUnicodeWhiteSpace) {
  struct Case {
    const char* why;
    std::optional<std::string> in, out;
  };
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"ordinary spaces", "   ", std::nullopt},
      {"ideographic spaces", "\xE3\x80\x80\xE3\x80\x80", std::nullopt},
      {"tabs and line breaks", "\t\r\n", std::nullopt},
      {"no-break and thin spaces", "\xC2\xA0\xE2\x80\x89", std::nullopt},
      {"word with spaces around", "  近景 ", "近景"},
      {"word with ideographic space around", "\xE3\x80\x80推镜头\xE3\x80\x80", "推镜头"},
      {"inner spaces stay", " a b ", "a b"},
      {"a CJK character ending in 0x80 is no space", "\xE4\xB8\x80", "\xE4\xB8\x80"},  // 一
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_optional_text(c.in), c.out) << c.why;
}

// Voiced characters get the voice_id "voice-<id>", which the batch code counts as having a voice.
StoryboardShot shot(std::string id, std::optional<std::int64_t> act,
                    std::vector<std::pair<std::string, bool>> characters) {
  StoryboardShot s;
  s.shot_id = std::move(id);
  s.act_index = act;
  for (auto& [character, voiced] : characters) {
    models::ShotCharacterRef ref;
    ref.character_id = character;
    if (voiced) ref.voice_id = "voice-" + character;
    s.characters.push_back(ref);
  }
  return s;
}

// Act shots are skipped and act-less shots are cut in list order into groups of five: s0..s4 form
// batch 0, s5 batch 1. Within a batch each character appears once, so p and q, each used twice in
// s0..s4, are listed once. Batch 0 is sorted first because only its contents are pinned down.
TEST(ActLimitBatches, CutsActLessShotsIntoFivesOfDistinctCharacters) {
  const std::vector<StoryboardShot> list = {
      shot("a0", 1, {{"x", false}}),  // act shots are not in any batch
      shot("s0", std::nullopt, {{"p", true}, {"q", false}}),
      shot("s1", std::nullopt, {{"p", true}}),
      shot("s2", std::nullopt, {}),
      shot("s3", std::nullopt, {{"q", false}}),
      shot("s4", std::nullopt, {{"r", false}}),
      shot("s5", std::nullopt, {{"p", true}}),
  };
  auto batches = split_act_batches(list);
  ASSERT_EQ(batches.size(), 2u);
  auto sorted = [](std::vector<ActCharacter> v) {
    std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.character_id < b.character_id; });
    return v;
  };
  EXPECT_EQ(sorted(batches[0]), (std::vector<ActCharacter>{{"p", true}, {"q", false}, {"r", false}}));
  EXPECT_EQ(batches[1], (std::vector<ActCharacter>{{"p", true}}));
  EXPECT_TRUE(split_act_batches(std::vector<StoryboardShot>{shot("a0", 1, {{"x", false}})}).empty());
}

class ActLimitScope : public ::testing::Test {
 protected:
  // One video and one comic project; among the characters only c1 and the product prod have a
  // voice_id.
  void SetUp() override {
    auto lease = db_.pool().acquire();
    ASSERT_TRUE(lease);
    lease->db().exec(
        "INSERT INTO projects (id, name, type) VALUES ('video', 'v', 'video'), ('comic', 'c', 'comic');"
        "INSERT INTO characters (id, name, appearance, voice_id, kind) VALUES "
        "('c0', 'n', '', NULL, 'person'), ('c1', 'n', '', 'voice', 'person'), ('c2', 'n', '', NULL, 'person'),"
        "('c3', 'n', '', NULL, 'person'), ('c4', 'n', '', NULL, 'person'), ('c5', 'n', '', NULL, 'person'),"
        "('c6', 'n', '', NULL, 'person'), ('prod', 'n', '', 'voice', 'product');");
  }
  void add(const std::string& project, const std::string& id, int index, std::optional<int> act,
           std::vector<std::string> characters) {
    auto lease = db_.pool().acquire();
    SQLite::Statement s(lease->db(), "INSERT INTO shots (id, project_id, \"index\", act_index) VALUES (?, ?, ?, ?)");
    s.bind(1, id);
    s.bind(2, project);
    s.bind(3, index);
    // An absent act is bound as NULL, which makes the shot act-less.
    if (act)
      s.bind(4, *act);
    else
      s.bind(4);
    s.exec();
    for (const auto& c : characters)
      lease->db().exec("INSERT INTO shot_characters (shot_id, character_id) VALUES ('" + id + "', '" + c + "')");
  }
  std::vector<std::string> scope(const std::string& project, const std::string& shot_id) {
    auto lease = db_.pool().acquire();
    auto list = load_act_characters(lease->db(), project, shot_id);
    EXPECT_TRUE(list) << (list ? "" : list.error().message);
    std::vector<std::string> ids;
    // Voiced ids get "+v" and the list is sorted, so comparisons do not depend on the order of the
    // query.
    for (const auto& c : *list) ids.push_back(c.character_id + (c.has_voice ? "+v" : ""));
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  MigratedDb db_;
};

// Act-less shots ordered by index are s1(0) s2(1) s3(3) s4(4) s5(6) | s6(7) s7(9). The act shots
// at 2 and 5 take no place in a batch, so s3's batch gives c0, c1+v, c2, c3, and s6's gives c4,
// c6. The act 3 scope joins a1 and a2: c0, c5, prod+v. An unknown shot gives an empty list, not an
// error.
TEST_F(ActLimitScope, AnActIsAllItsShotsAndActLessShotsCountInBatchesOfFive) {
  // Act-less s1..s7 are inserted out of index order; act 3 shots sit between them.
  add("video", "s7", 9, std::nullopt, {"c6"});
  add("video", "s1", 0, std::nullopt, {"c0"});
  add("video", "s2", 1, std::nullopt, {"c1"});
  add("video", "a1", 2, 3, {"c5", "prod"});
  add("video", "s3", 3, std::nullopt, {});
  add("video", "s4", 4, std::nullopt, {"c2"});
  add("video", "a2", 5, 3, {"c0"});
  add("video", "s5", 6, std::nullopt, {"c3"});
  add("video", "s6", 7, std::nullopt, {"c4"});
  add("video", "x1", 0, 4, {"c2"});
  struct Case {
    const char* why;
    std::string shot;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"first batch of act-less shots", "s3", {"c0", "c1+v", "c2", "c3"}},
      {"second batch: s6 and s7", "s6", {"c4", "c6"}},
      {"the act, a product with a voice_id counts as voiced", "a2", {"c0", "c5", "prod+v"}},
      {"another act of the same project", "x1", {"c2"}},
      {"a shot of another project", "nope", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(scope("video", c.shot), c.expected) << c.why;
}

TEST_F(ActLimitScope, EqualIndexesCountByRowidAndOtherProjectsGiveNothing) {
  // u4 and t4 share index 4, so rowid decides: u4 was inserted earlier and closes the first batch
  // t0..t3, u4, leaving t4 alone in the second.
  add("video", "u4", 4, std::nullopt, {"c1"});  // inserted first: lower rowid than t4
  for (int i = 0; i < 5; ++i) add("video", "t" + std::to_string(i), i, std::nullopt, {i == 4 ? "c2" : "c0"});
  // Order: t0 t1 t2 t3 u4 | t4.
  EXPECT_EQ(scope("video", "t0"), (std::vector<std::string>{"c0", "c1+v"}));
  EXPECT_EQ(scope("video", "t4"), (std::vector<std::string>{"c2"}));

  // The comic project gives nothing even for an act shot, and asking about a video shot under the
  // comic project gives nothing too.
  add("comic", "k0", 0, 1, {"c0", "c1"});
  EXPECT_EQ(scope("comic", "k0"), std::vector<std::string>{}) << "limits never apply outside video projects";
  EXPECT_EQ(scope("comic", "t0"), std::vector<std::string>{}) << "the shot must be in the project";
}

}  // namespace
}  // namespace drawlark
