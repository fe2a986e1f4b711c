// update_shot on a real workspace: which fields a body changes and how (absent, null, a text;
// trimming), the act title carried to the whole act, the style and character checks, the binding
// of characters and the act character limits, and that a failed edit saves nothing.
#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include "support/workspace_fixture.h"

namespace drawlark::testing {
namespace {

// Exercises the update_shot command against a real workspace database and reads the results back
// with plain SQL. Each test seeds projects, shots, styles and characters through the fixture's
// helpers, sends a body through update(), then compares stored columns, bindings and the returned
// view. Refusals are checked through error_of(), and snapshot() must read the same before and
// after. Shots are stamped with kOld as updated_at, so any write shows as a changed timestamp.
// Loops delete the shots after each case, so the next case starts from the same seeded values.
constexpr const char* kOld = "2001-01-01T00:00:00Z";
// Stands in for SQL NULL when column() and snapshot() turn values into strings, so it must differ
// from every text a test stores, or a NULL and that text would compare equal.
constexpr const char* kNull = "∅";

// Each test gets its own fixture object and so its own WorkspaceFixture; the helpers write
// straight to its database, bypassing the commands under test.
class UpdateShot : public ::testing::Test {
 public:
  // The type decides the act character limits: the tests expect the limits for "video" and none
  // for "comic".
  std::string project(const std::string& type) {
    const std::string id = Uuid::random_v4().str();
    w.db().exec("INSERT INTO projects (id, name, type) VALUES ('" + id + "', 'p', '" + type + "')");
    return id;
  }
  // Every text column starts with a value, so both a change and a clearing show.
  void shot(const std::string& project, const std::string& id, int index, std::optional<int> act = std::nullopt) {
    auto db = w.db();
    SQLite::Statement s(db,
                        "INSERT INTO shots (id, project_id, \"index\", act_index, content, prompt, style_hint, "
                        "shot_size, camera, audio, act_title, act_scene, act_mood, updated_at) VALUES "
                        "(?, ?, ?, ?, 'content', 'prompt', 'hint', 'size', 'camera', 'audio', 'title', 'scene', "
                        "'mood', ?)");
    s.bind(1, id);
    s.bind(2, project);
    s.bind(3, index);
    // Without an act, column 4 is bound to NULL, which puts the shot among the act-less shots that
    // are counted in batches of five by index.
    if (act)
      s.bind(4, *act);
    else
      s.bind(4);
    s.bind(5, kOld);
    s.exec();
  }
  // A style passes the update check only when its status is "active" and its prompt is not blank,
  // as RefusesBeforeWriting shows; both are stored here exactly as given.
  void style(const std::string& id, const std::string& prompt, const std::string& status) {
    w.db().exec("INSERT INTO styles (id, name, prompt, preview_storage_key, status) VALUES ('" + id + "', '" + id +
                "', '" + prompt + "', 'k.png', '" + status + "')");
  }
  // A voiced character has voice_id set and counts toward the act limit on voiced characters as
  // well as toward the overall count.
  void character(const std::string& id, bool voiced, const std::string& kind = "person",
                 const std::string& status = "active") {
    w.db().exec("INSERT INTO characters (id, name, appearance, voice_id, kind, status) VALUES ('" + id + "', '" + id +
                "', '', " + (voiced ? "'voice'" : "NULL") + ", '" + kind + "', '" + status + "')");
  }
  // Inserts one row per id with no check, so a repeated id in the list hits the table's key on
  // (shot_id, character_id).
  void bind(const std::string& shot_id, const std::vector<std::string>& characters) {
    for (const auto& c : characters)
      w.db().exec("INSERT INTO shot_characters (shot_id, character_id) VALUES ('" + shot_id + "', '" + c + "')");
  }
  // The column name is pasted into the SQL, so it must be a real column of shots.
  std::string column(const std::string& shot_id, const std::string& name) {
    auto db = w.db();
    SQLite::Statement q(db, "SELECT " + name + " FROM shots WHERE id = ?");
    q.bind(1, shot_id);
    EXPECT_TRUE(q.executeStep()) << shot_id;
    return q.getColumn(0).isNull() ? kNull : q.getColumn(0).getString();
  }
  // Sorted by id, so expected lists in the tests are written in id order.
  std::vector<std::string> bound(const std::string& shot_id) {
    auto db = w.db();
    SQLite::Statement q(db, "SELECT character_id FROM shot_characters WHERE shot_id = ? ORDER BY character_id");
    q.bind(1, shot_id);
    std::vector<std::string> ids;
    while (q.executeStep()) ids.push_back(q.getColumn(0).getString());
    return ids;
  }
  // Every shot and binding of the database, to tell "nothing saved".
  std::string snapshot() {
    auto db = w.db();
    std::string out;
    // Both queries are ordered, so the same rows always give the same string; every value gets a
    // trailing "|" so adjacent cells cannot run together.
    for (const char* sql : {"SELECT * FROM shots ORDER BY id", "SELECT * FROM shot_characters ORDER BY 1, 2"}) {
      SQLite::Statement q(db, sql);
      while (q.executeStep())
        for (int i = 0; i < q.getColumnCount(); ++i)
          out += (q.getColumn(i).isNull() ? kNull : q.getColumn(i).getString()) + "|";
    }
    return out;
  }
  CallResult update(const std::string& shot_id, Json body) {
    return w.call("update_shot", {{"shotId", shot_id}, {"body", std::move(body)}});
  }
  // On failure the expectation prints whichever error came back, and an empty OJson is returned.
  static OJson ok(const CallResult& r) {
    EXPECT_TRUE(r.ok()) << (r.app_error() ? r.app_error()->message : r.invalid_args() ? r.invalid_args()->text : "?");
    return r.ok() ? *r.reply : OJson();
  }
  // Without an application error this returns a default AppError, so the comparison that follows
  // fails instead of dereferencing null.
  static AppError error_of(const CallResult& r) {
    EXPECT_NE(r.app_error(), nullptr);
    return r.app_error() ? *r.app_error() : AppError{};
  }

  WorkspaceFixture w;
};

// Content and prompt are stored as sent, empty text and spaces included, but null keeps content
// while it clears prompt. shot_size, camera, audio, act_scene and act_mood are trimmed, so " 近景\t"
// is stored as "近景". A blank or empty text is stored as NULL, while null keeps these fields.
// style_hint and style_id are cleared by null.
TEST_F(UpdateShot, AppliesEachFieldAsTheBodyNamesIt) {
  style("usable", "ink", "active");
  struct Case {
    const char* why;
    Json body;
    std::string column;
    std::string expected;  // kNull for NULL
  };
  const std::vector<Case> cases = {
      {"content absent", Json::object(), "content", "content"},
      {"content null", {{"content", nullptr}}, "content", "content"},
      {"content empty is stored", {{"content", ""}}, "content", ""},
      {"content untrimmed", {{"content", "  画面  "}}, "content", "  画面  "},
      {"prompt absent", Json::object(), "prompt", "prompt"},
      {"prompt null clears", {{"prompt", nullptr}}, "prompt", kNull},
      {"prompt empty is stored", {{"prompt", ""}}, "prompt", ""},
      {"prompt untrimmed", {{"prompt", " p "}}, "prompt", " p "},
      {"style_hint null clears", {{"style_hint", nullptr}}, "style_hint", kNull},
      {"style_hint as sent", {{"style_hint", " 暖色 "}}, "style_hint", " 暖色 "},
      {"style_id null clears without a check", {{"style_id", nullptr}}, "style_id", kNull},
      {"style_id usable", {{"style_id", "usable"}}, "style_id", "usable"},
      {"shot_size null keeps", {{"shot_size", nullptr}}, "shot_size", "size"},
      {"shot_size trimmed", {{"shot_size", " 近景\t"}}, "shot_size", "近景"},
      {"shot_size blank clears", {{"shot_size", "   "}}, "shot_size", kNull},
      {"camera ideographic spaces trimmed", {{"camera", "\xE3\x80\x80推\xE3\x80\x80"}}, "camera", "推"},
      {"camera ideographic blank clears", {{"camera", "\xE3\x80\x80"}}, "camera", kNull},
      {"audio trimmed", {{"audio", " 台词 "}}, "audio", "台词"},
      {"audio empty clears", {{"audio", ""}}, "audio", kNull},
      {"act_scene trimmed", {{"act_scene", " 夜 "}}, "act_scene", "夜"},
      {"act_mood blank clears", {{"act_mood", "\n"}}, "act_mood", kNull},
      {"act_mood null keeps", {{"act_mood", nullptr}}, "act_mood", "mood"},
  };
  const auto p = project("comic");
  for (const auto& c : cases) {
    // The shot is recreated for each case and deleted at the end, so every case starts from the
    // same seeded values.
    shot(p, "s", 0);
    // Giving the shot a style first lets the null case show a clearing; "usable" passes the style
    // check.
    w.db().exec("UPDATE shots SET style_id = 'usable' WHERE id = 's'");
    OJson view = ok(update("s", c.body));
    EXPECT_EQ(column("s", c.column), c.expected) << c.why;
    EXPECT_NE(column("s", "updated_at"), kOld) << c.why << ": updated_at is always set";
    // The reply is the saved shot's view, so each field must match the column just read.
    const OJson& answered = view[c.column];
    EXPECT_EQ(answered.is_null() ? std::string(kNull) : answered.get<std::string>(), c.expected)
        << c.why << ": the answer is the saved shot";
    w.db().exec("DELETE FROM shots");
  }
}

// Only act 1 of project p is carried. Editing a0 or a1 changes both, while b0 in act 2 and "other"
// in act 1 of project q keep "title". An act-less shot changes only itself.
TEST_F(UpdateShot, CarriesTheActTitleToTheWholeAct) {
  struct Case {
    const char* why;
    Json title;
    std::string edited;                // the shot edited
    std::string a0, a1, loose, other;  // titles afterwards
  };
  const std::vector<Case> cases = {
      {"a title reaches every shot of the act, trimmed", " 第一幕 ", "a0", "第一幕", "第一幕", "title", "title"},
      {"a blank title clears the act's titles", "\xE3\x80\x80 ", "a1", kNull, kNull, "title", "title"},
      {"null leaves every title", nullptr, "a0", "title", "title", "title", "title"},
      {"a shot without an act changes alone", "独白", "loose", "title", "title", "独白", "title"},
  };
  for (const auto& c : cases) {
    // Fresh projects are made for each case; only the shots are deleted at the end of the loop.
    const auto p = project("video");
    const auto q = project("video");
    shot(p, "a0", 0, 1);
    shot(p, "a1", 1, 1);
    shot(p, "b0", 2, 2);
    shot(p, "loose", 3);
    shot(q, "other", 0, 1);  // same act number in another project
    ok(update(c.edited, {{"act_title", c.title}}));
    EXPECT_EQ(column("a0", "act_title"), c.a0) << c.why;
    EXPECT_EQ(column("a1", "act_title"), c.a1) << c.why;
    EXPECT_EQ(column("b0", "act_title"), "title") << c.why;
    EXPECT_EQ(column("loose", "act_title"), c.loose) << c.why;
    EXPECT_EQ(column("other", "act_title"), c.other) << c.why;
    // Shots outside the act are not rewritten, so their timestamp stays kOld.
    EXPECT_EQ(column("b0", "updated_at"), kOld) << c.why;
    w.db().exec("DELETE FROM shots");
  }
}

// Unlike act_title, scene and mood are not spread to the other shots of the act, whose updated_at
// also stays kOld.
TEST_F(UpdateShot, ChangesActSceneAndMoodOfTheEditedShotOnly) {
  const auto p = project("video");
  shot(p, "a0", 0, 1);
  shot(p, "a1", 1, 1);
  ok(update("a0", {{"act_scene", "街道"}, {"act_mood", "紧张"}}));
  EXPECT_EQ(column("a0", "act_scene"), "街道");
  EXPECT_EQ(column("a1", "act_scene"), "scene");
  EXPECT_EQ(column("a1", "act_mood"), "mood");
  EXPECT_EQ(column("a1", "updated_at"), kOld);
}

// Every case must fail and leave the same snapshot. This includes the last case, where the fields
// were already written before the binding insert broke the unique key, so the whole edit is rolled
// back.
TEST_F(UpdateShot, RefusesBeforeWritingAndSavesNothingOnAFailure) {
  style("usable", "ink", "active");
  style("blank-prompt", "  ", "active");
  style("failed-style", "ink", "failed");
  character("person", false);
  character("product", false, "product");
  for (const char* status : {"generating", "pending", "failed"}) character(status, false, "person", status);
  const auto comic = project("comic");
  shot(comic, "s", 0);
  bind("s", {"person"});
  // Errors compare as values, so both the message and the code must match.
  const AppError invalid_style = AppError::make("画风不存在", "invalid_style");
  const AppError invalid_character = AppError::make("包含无效角色", "invalid_character");
  struct Case {
    const char* why;
    std::string shot;
    Json body;
    AppError error;
  };
  const std::vector<Case> cases = {
      {"unknown shot", "nope", {{"prompt", "x"}}, AppError::make("分镜不存在", "not_found")},
      {"empty style id", "s", {{"prompt", "x"}, {"style_id", ""}}, invalid_style},
      {"style with a blank prompt", "s", {{"style_id", "blank-prompt"}}, invalid_style},
      {"style not active", "s", {{"style_id", "failed-style"}}, invalid_style},
      {"unknown style", "s", {{"style_id", "nope"}}, invalid_style},
      {"product in a comic project",
       "s",
       {{"prompt", "x"}, {"character_ids", {"person", "product"}}},
       invalid_character},
      {"character still generating", "s", {{"character_ids", {"generating"}}}, invalid_character},
      {"character pending", "s", {{"character_ids", {"pending"}}}, invalid_character},
      {"character failed", "s", {{"character_ids", {"failed"}}}, invalid_character},
      {"unknown character", "s", {{"character_ids", {"nope"}}}, invalid_character},
      {"a repeated id breaks the binding key after the fields were written",
       "s",
       {{"prompt", "x"}, {"act_title", "t"}, {"character_ids", {"person", "person"}}},
       AppError::make("绑定角色失败: UNIQUE constraint failed: shot_characters.shot_id, shot_characters.character_id",
                      "error")},
  };
  // Taken once: since every case is refused, the database must stay identical across the whole
  // loop.
  const std::string before = snapshot();
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(update(c.shot, c.body)), c.error) << c.why;
    EXPECT_EQ(snapshot(), before) << c.why << ": nothing is saved";
  }
}

// The cases run in order on one shot, so each starts from the bindings the one before left: the
// third swaps k0 for k1 and product, and the fourth empties the list.
TEST_F(UpdateShot, ReplacesBindingsOnlyWhenGivenAList) {
  character("k0", false);
  character("k1", true);
  character("product", false, "product");
  const auto video = project("video");
  shot(video, "s", 0, 1);
  bind("s", {"k0"});
  struct Case {
    const char* why;
    Json body;
    std::vector<std::string> bound;
  };
  const std::vector<Case> cases = {
      {"absent keeps", Json::object(), {"k0"}},
      {"null keeps", {{"character_ids", nullptr}}, {"k0"}},
      {"a list replaces; a product is fine in a video project",
       {{"character_ids", {"k1", "product"}}},
       {"k1", "product"}},
      {"an empty list removes all", {{"character_ids", Json::array()}}, {}},
  };
  for (const auto& c : cases) {
    OJson view = ok(update("s", c.body));
    EXPECT_EQ(bound("s"), c.bound) << c.why;
    std::vector<std::string> answered = view["character_ids"].get<std::vector<std::string>>();
    // The view's order is not by id, so both sides are sorted before comparing.
    std::sort(answered.begin(), answered.end());
    EXPECT_EQ(answered, c.bound) << c.why;
  }
}

// A video project allows at most five characters per act and at most two voiced ones, counted over
// every shot of the act. An edit is refused only when it adds a character new to the act and the
// result breaks a limit. For example, "only removing" starts with eight characters, three of them
// voiced, but dropping k4 adds nothing, so it passes. When both limits break, the voice message
// wins only if the added character is voiced.
TEST_F(UpdateShot, KeepsActsWithinTheirCharacterLimits) {
  for (int i = 0; i < 7; ++i) character("k" + std::to_string(i), false);
  for (int i = 0; i < 4; ++i) character("V" + std::to_string(i), true);
  const AppError count = AppError::make("本幕最多选择 5 个角色", "invalid_character");
  const AppError voice = AppError::make("本幕最多选择 2 个已绑定音色的角色", "invalid_character");
  struct Case {
    const char* why;
    std::string type;
    std::vector<std::string> others;  // bound to the other shot of the act (or batch)
    std::vector<std::string> mine;    // bound to the edited shot before
    std::vector<std::string> edit;    // character_ids sent
    std::optional<AppError> error;
  };
  const std::vector<Case> cases = {
      {"a sixth character new to the act", "video", {"k0", "k1", "k2", "k3", "k4"}, {}, {"k5"}, count},
      {"one the act has already", "video", {"k0", "k1", "k2", "k3", "k4"}, {}, {"k4"}, std::nullopt},
      {"only removing, still over both limits",
       "video",
       {"k0", "k1", "k2", "V0", "V1", "V2"},
       {"k3", "k4"},
       {"k3"},
       std::nullopt},
      {"a third voice, five in all", "video", {"V0", "V1"}, {}, {"V2"}, voice},
      {"a third voice among the others, the added one silent", "video", {"V0", "V1", "V2"}, {}, {"k0"}, std::nullopt},
      {"both limits broken, a voice added: the voice message",
       "video",
       {"k0", "k1", "k2", "V0", "V1"},
       {},
       {"V2"},
       voice},
      {"both limits broken, none with a voice added: the count",
       "video",
       {"k0", "k1", "V0", "V1", "V2"},
       {},
       {"k2"},
       count},
      {"a comic project has no limits",
       "comic",
       {"k0", "k1", "k2", "k3", "k4"},
       {},
       {"k5", "V0", "V1", "V2"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case runs once with both shots in act 1 and once act-less, where indexes 0 and 1 fall
    // in the same batch of five.
    for (bool with_act : {true, false}) {
      const auto p = project(c.type);
      const std::optional<int> act = with_act ? std::optional(1) : std::nullopt;
      shot(p, "other", 0, act);
      shot(p, "mine", 1, act);
      bind("other", c.others);
      bind("mine", c.mine);
      const std::string before = snapshot();
      // The prompt is changed too, so a refused edit can be told by the unchanged snapshot.
      auto r = update("mine", {{"prompt", "changed"}, {"character_ids", c.edit}});
      const std::string why = std::string(c.why) + (with_act ? " (act)" : " (batch)");
      if (c.error) {
        EXPECT_EQ(error_of(r), *c.error) << why;
        EXPECT_EQ(snapshot(), before) << why << ": nothing is saved";
      } else {
        ok(r);
        EXPECT_EQ(column("mine", "prompt"), "changed") << why;
      }
      w.db().exec("DELETE FROM shots");
    }
  }
}

// Through s0 and s4, s1's batch holds k0..k4, so adding k5 makes six and is refused. Sending {k0,
// k4} adds nothing new and passes. s5 shares its batch only with s6, which has no characters.
TEST_F(UpdateShot, CountsActLessShotsInBatchesOfFive) {
  // Act-less shots s0..s6 by index: s0..s4 form one batch, s5 and s6 the next.
  for (int i = 0; i < 6; ++i) character("k" + std::to_string(i), false);
  const auto p = project("video");
  for (int i = 0; i < 7; ++i) shot(p, "s" + std::to_string(i), i);
  bind("s0", {"k0", "k1"});
  bind("s4", {"k2", "k3", "k4"});
  ok(update("s5", {{"character_ids", {"k5"}}}));  // s5's batch holds nothing else
  EXPECT_EQ(error_of(update("s1", {{"character_ids", {"k5"}}})),
            AppError::make("本幕最多选择 5 个角色", "invalid_character"));
  ok(update("s1", {{"character_ids", {"k0", "k4"}}}));
}

// The body names nothing, so only updated_at changes; resetting it to kOld must give back the
// earlier snapshot exactly.
TEST_F(UpdateShot, WithAnEmptyBodyTouchesOnlyUpdatedAt) {
  const auto p = project("video");
  shot(p, "s", 0, 1);
  auto db_before = snapshot();
  OJson view = ok(update("s", Json::object()));
  EXPECT_NE(column("s", "updated_at"), kOld);
  w.db().exec("UPDATE shots SET updated_at = '" + std::string(kOld) + "'");
  EXPECT_EQ(snapshot(), db_before);
  EXPECT_EQ(view["id"], "s");
  // The reply still carries the unchanged act_index of 1.
  EXPECT_EQ(view["act_index"], 1);
}

}  // namespace
}  // namespace drawlark::testing
