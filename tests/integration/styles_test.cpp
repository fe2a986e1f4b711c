// The style library on real workspaces: the six style commands through the command path with the
// offline image provider (answers, refusals, what each leaves in the row), and the background
// previews against the cloud stand-in (one run for two quick regenerations, failures written into
// the row, a style deleted while its run waits or draws, ten previews at once in the whole
// program while commands still answer).
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "db/pool.h"
#include "db/sql.h"
#include "services/library/style_preview.h"
#include "services/library/styles.h"
#include "services/runtime/permit_line.h"
#include "support/program_process.h"
#include "support/standin_process.h"
#include "support/workspace_fixture.h"

namespace drawlark::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Polls until the condition holds; the deadline only keeps a broken run from hanging the suite.
template <class F>
bool eventually(F&& holds, std::chrono::seconds limit = std::chrono::seconds(60)) {
  // Checks the deadline only after a failed check, so a condition that becomes true just at the
  // deadline still counts.
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    // Polls every 5 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class Styles : public ::testing::Test {
 protected:
  // A custom style row in the given state.
  std::string style(const std::string& status, const std::string& key = "", const std::string& name = "n",
                    const std::string& prompt = "水彩") {
    // The preview key defaults to an empty string, not NULL. error is "旧错误" only for failed rows
    // and NULL for every other status.
    const std::string id = Uuid::random_v4().str();
    auto db = w.db();
    exec_bound(db,
               "INSERT INTO styles (id, name, prompt, preview_storage_key, type, status, error) "
               "VALUES (?, ?, ?, ?, 'custom', ?, ?)",
               id, name, prompt, key, status, status == "failed" ? std::optional<std::string>("旧错误") : std::nullopt);
    return id;
  }
  // The first system style by name, as the row that commands must refuse to change.
  std::string system_style() { return w.text("SELECT id FROM styles WHERE type = 'system' ORDER BY name LIMIT 1"); }
  // NULL comes back as "<null>", as the tests compare it.
  std::string field(const std::string& id, const std::string& column) {
    return w.text("SELECT " + column + " FROM styles WHERE id = '" + id + "'");
  }
  // The whole row as text, or "" without one.
  std::string row(const std::string& id) {
    // Returns "" when the row is gone, so a deleted style can be compared with "".
    if (w.count("SELECT count(*) FROM styles WHERE id = '" + id + "'") == 0) return "";
    // Packs every column that a command could change, including both timestamps, so one string
    // comparison proves the row stayed as it was.
    return w.text(
        "SELECT json_array(name, prompt, preview_storage_key, type, status, error, created_at, updated_at) "
        "FROM styles WHERE id = '" +
        id + "'");
  }
  bool settles(const std::string& id) {
    // Waits up to 60 s for the background preview to leave generating.
    return eventually([&] { return field(id, "status") != "generating"; });
  }
  // Every preview run must leave this count at 0, whether it succeeds or fails.
  int pending_records() { return w.count("SELECT count(*) FROM pending_files"); }

  WorkspaceFixture w;
};

TEST_F(Styles, CreateDrawsTheOfflinePreviewAndFinalizeSavesIt) {
  // A blank name is accepted and the prompt is kept with its spaces. The view answers at once,
  // before the preview is drawn.
  const OJson created = ok(w.call("create_style", {{"body", {{"name", ""}, {"prompt", " 水彩，暖色调 "}}}}));
  std::vector<std::string> keys;
  // The view's keys must come in exactly this order.
  for (const auto& [key, value] : created.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "prompt", "preview_storage_key", "type", "status", "error",
                                            "editable", "created_at"}));
  EXPECT_EQ(created["name"], "");
  EXPECT_EQ(created["prompt"], " 水彩，暖色调 ");  // as received
  EXPECT_EQ(created["preview_storage_key"], "");
  EXPECT_EQ(created["type"], "custom");
  EXPECT_EQ(created["status"], "generating");
  EXPECT_TRUE(created["error"].is_null());
  EXPECT_EQ(created["editable"], true);

  const std::string id = created["id"];
  // The offline provider draws an SVG; a style created this way ends pending with no error.
  ASSERT_TRUE(settles(id));
  EXPECT_EQ(field(id, "status"), "pending");
  EXPECT_EQ(field(id, "error"), "<null>");
  const std::string key = field(id, "preview_storage_key");
  EXPECT_TRUE(key.ends_with(".svg")) << key;
  std::ifstream file(w.storage() / key);
  const std::string svg((std::istreambuf_iterator<char>(file)), {});
  EXPECT_NE(svg.find("水彩，暖色调"), std::string::npos) << "drawn from the prompt as received";
  EXPECT_EQ(pending_records(), 0);

  // A blank name keeps the stored one; a name with spaces around it is stored as it came.
  OJson saved = ok(w.call("finalize_style", {{"styleId", id}, {"name", " \t"}}));
  EXPECT_EQ(saved["status"], "active");
  EXPECT_EQ(saved["name"], "");
  EXPECT_EQ(saved["preview_storage_key"], key);

  // The key comes from w.store, so the preview file exists and finalize accepts it.
  const std::string other = style("pending", w.store("p"));
  saved = ok(w.call("finalize_style", {{"styleId", other}, {"name", "  我的画风 "}}));
  EXPECT_EQ(saved["name"], "  我的画风 ");
  EXPECT_EQ(saved["status"], "active");
  // An active style can still be regenerated, which puts it back to generating.
  saved = ok(w.call("regenerate_style_preview", {{"styleId", other}}));
  EXPECT_EQ(saved["status"], "generating");
}

TEST_F(Styles, RefusalsLeaveTheRowAsItWas) {
  const std::string system = system_style();
  const std::string active = style("active", w.store("a"));
  const std::string failed = style("failed");
  const std::string generating = style("generating");
  // A well-formed key whose file was never stored.
  const std::string without_file = style("pending", std::string(32, 'a') + ".png");
  // A key that leads out of the storage folder; finalize treats it like a missing file.
  const std::string foreign_key = style("pending", "../vexa.db");
  const std::string missing = Uuid::random_v4().str();
  struct Case {
    const char* why;
    const char* command;
    Json args;
    // Empty for missing styles, which have no row to compare.
    std::string touched;  // the row that must stay as it was
    const char* message;
    ErrorCode code;
  };
  const std::string not_editable = "画风不存在或不可编辑";
  const std::string not_deletable = "画风不存在或不可删除";
  // Unknown and system styles give the same NotFound text. Only pending styles can be finalized,
  // and regenerating one that is already generating is refused.
  const std::vector<Case> cases = {
      {"update: system style",
       "update_style",
       {{"styleId", system}, {"body", {{"name", "x"}}}},
       system,
       not_editable.c_str(),
       ErrorCode::NotFound},
      {"update: no such style",
       "update_style",
       {{"styleId", missing}, {"body", Json::object()}},
       "",
       not_editable.c_str(),
       ErrorCode::NotFound},
      {"finalize: system style",
       "finalize_style",
       {{"styleId", system}},
       system,
       not_editable.c_str(),
       ErrorCode::NotFound},
      {"regenerate: system style",
       "regenerate_style_preview",
       {{"styleId", system}},
       system,
       not_editable.c_str(),
       ErrorCode::NotFound},
      {"regenerate: no such style",
       "regenerate_style_preview",
       {{"styleId", missing}},
       "",
       not_editable.c_str(),
       ErrorCode::NotFound},
      {"delete: system style",
       "delete_style",
       {{"styleId", system}},
       system,
       not_deletable.c_str(),
       ErrorCode::NotFound},
      {"delete: no such style", "delete_style", {{"styleId", missing}}, "", not_deletable.c_str(), ErrorCode::NotFound},
      {"regenerate: already generating",
       "regenerate_style_preview",
       {{"styleId", generating}},
       generating,
       "该画风正在生成中",
       ErrorCode::Error},
      {"finalize: active",
       "finalize_style",
       {{"styleId", active}},
       active,
       "仅待保存的画风可执行保存",
       ErrorCode::InvalidStyle},
      {"finalize: failed",
       "finalize_style",
       {{"styleId", failed}},
       failed,
       "仅待保存的画风可执行保存",
       ErrorCode::InvalidStyle},
      {"finalize: generating",
       "finalize_style",
       {{"styleId", generating}},
       generating,
       "仅待保存的画风可执行保存",
       ErrorCode::InvalidStyle},
      {"finalize: preview file gone",
       "finalize_style",
       {{"styleId", without_file}},
       without_file,
       "预览图文件缺失，请重新生成",
       ErrorCode::InvalidPreview},
      {"finalize: preview key not a storage key",
       "finalize_style",
       {{"styleId", foreign_key}},
       foreign_key,
       "预览图文件缺失，请重新生成",
       ErrorCode::InvalidPreview},
  };
  for (const Case& c : cases) {
    // The row is captured before the call and compared after it, so any change on the refused path
    // shows up.
    const std::string before = c.touched.empty() ? "" : row(c.touched);
    const CallResult r = w.call(c.command, c.args);
    ASSERT_NE(r.app_error(), nullptr) << c.why << ": " << describe(r);
    EXPECT_EQ(r.app_error()->message, c.message) << c.why;
    EXPECT_EQ(r.app_error()->code, c.code) << c.why;
    if (!c.touched.empty()) {
      EXPECT_EQ(row(c.touched), before) << c.why;
    }
  }

  // A blank prompt (spaces, tabs, U+3000) is refused before anything is written.
  const int styles_before = w.count("SELECT count(*) FROM styles");
  // Blank covers the empty string, ASCII spaces, tabs and U+3000. Each is refused, and the style
  // count shows that no row was written.
  for (const char* prompt : {"", "   ", "\t\t", "\u3000\u3000"}) {
    const CallResult r = w.call("create_style", {{"body", {{"name", "n"}, {"prompt", prompt}}}});
    ASSERT_NE(r.app_error(), nullptr) << describe(r);
    EXPECT_EQ(r.app_error()->message, "请输入画风提示词");
    EXPECT_EQ(r.app_error()->code, ErrorCode::Error);
  }
  EXPECT_EQ(w.count("SELECT count(*) FROM styles"), styles_before);

  // Bodies that cannot be read never reach the command: the framework's argument error.
  struct BadBody {
    const char* command;
    Json args;
    const char* says;
  };
  // Missing fields, wrong types and a body that is not an object each give the framework's error,
  // with the deserializer's wording after the fixed prefix.
  const std::vector<BadBody> bad_bodies = {
      {"create_style", {{"body", {{"name", "n"}}}}, "missing field `prompt`"},
      {"create_style", {{"body", {{"name", 1}, {"prompt", "p"}}}}, "expected a string"},
      {"create_style", {{"body", "x"}}, "struct StyleCreate"},
      {"update_style", {{"styleId", active}, {"body", "x"}}, "struct StyleUpdate"},
      {"update_style", {{"styleId", active}, {"body", {{"prompt", 5}}}}, "expected a string"},
  };
  for (const BadBody& b : bad_bodies) {
    const CallResult r = w.call(b.command, b.args);
    ASSERT_NE(r.invalid_args(), nullptr) << b.args.dump();
    const std::string& text = r.invalid_args()->text;
    // The prefix names the argument and the command, then ": " and the detail.
    EXPECT_TRUE(text.starts_with(std::string("invalid args `body` for command `") + b.command + "`: ")) << text;
    EXPECT_NE(text.find(b.says), std::string::npos) << text;
  }
  EXPECT_EQ(w.count("SELECT count(*) FROM styles"), styles_before);
}

TEST_F(Styles, UpdateStoresWhatItReceivesAndNeverTouchesStatusOrPreview) {
  // Starts from a generating style with a stored key, which shows that update neither checks nor
  // changes status or preview.
  const std::string key = w.store("k");
  const std::string id = style("generating", key, "旧名", "旧提示");
  w.exec("UPDATE styles SET updated_at = '2020-01-01T00:00:00Z' WHERE id = '" + id + "'");
  struct Case {
    const char* why;
    Json body;
    const char* name;
    const char* prompt;
  };
  // The cases apply one after another to the same row, so " 新名 " from the third case is still the
  // name in the fourth.
  const std::vector<Case> cases = {
      {"empty body: only updated_at", Json::object(), "旧名", "旧提示"},
      {"nulls mean not given", {{"name", nullptr}, {"prompt", nullptr}}, "旧名", "旧提示"},
      {"name only, untrimmed", {{"name", " 新名 "}}, " 新名 ", "旧提示"},
      {"empty prompt is stored", {{"prompt", ""}}, " 新名 ", ""},
      {"both", {{"name", ""}, {"prompt", "新提示"}}, "", "新提示"},
  };
  for (const Case& c : cases) {
    // updated_at is reset before each call, so each update must set it anew, even with an empty
    // body.
    w.exec("UPDATE styles SET updated_at = '2020-01-01T00:00:00Z' WHERE id = '" + id + "'");
    const OJson view = ok(w.call("update_style", {{"styleId", id}, {"body", c.body}}));
    EXPECT_EQ(view["name"], c.name) << c.why;
    EXPECT_EQ(view["prompt"], c.prompt) << c.why;
    EXPECT_EQ(view["status"], "generating") << c.why;
    EXPECT_EQ(view["preview_storage_key"], key) << c.why;
    EXPECT_NE(field(id, "updated_at"), "2020-01-01T00:00:00Z") << c.why;
  }
  // The style checks of other parts now refuse it (blank prompt, not active).
  EXPECT_EQ(w.count("SELECT count(*) FROM styles WHERE id = '" + id + "' AND status = 'active'"), 0);
}

TEST_F(Styles, ListShowsEveryStyleByUpdatedThenCreatedThenRowid) {
  const std::string a = style("active");
  const std::string b = style("failed");
  const std::string c = style("pending");
  const std::string d = style("generating");
  // Puts every row, system ones included, on the same timestamps, so the order below comes only
  // from the changed rows and from rowid.
  w.exec("UPDATE styles SET updated_at = '2000-01-01T00:00:00Z', created_at = '2000-01-01T00:00:00Z'");
  w.exec("UPDATE styles SET updated_at = '2030-01-01T00:00:00Z' WHERE id = '" + c + "'");
  w.exec("UPDATE styles SET created_at = '2001-01-01T00:00:00Z' WHERE id = '" + d + "'");
  const OJson list = ok(w.call("list_styles", Json::object()));
  // 18 system styles and the four custom ones.
  ASSERT_EQ(list.size(), 22u);  // 18 system styles and 4 custom ones
  // c has the latest updated_at and comes first. d leads the tied rows by created_at. The rest
  // follow in rowid order: system rows, then a, then b.
  EXPECT_EQ(list[0]["id"], c);
  EXPECT_EQ(list[1]["id"], d);
  EXPECT_EQ(list[2]["type"], "system");  // inserted first: rowid ascending
  EXPECT_EQ(list[2]["editable"], false);
  EXPECT_EQ(list[20]["id"], a);
  EXPECT_EQ(list[21]["id"], b);
  EXPECT_EQ(list[21]["error"], "旧错误");
}

TEST_F(Styles, DeleteClearsUsersAndKeepsThePreviewFile) {
  const std::string key = w.store("k");
  const std::string id = style("active", key);
  const std::string project = Uuid::random_v4().str();
  // A project that uses the style; deleting the style must set its style_id to NULL.
  w.exec("INSERT INTO projects (id, name, style_id) VALUES ('" + project + "', 'p', '" + id + "')");
  const CallResult r = w.call("delete_style", {{"styleId", id}});
  EXPECT_TRUE(ok(r).is_null());
  EXPECT_EQ(row(id), "");
  EXPECT_EQ(w.text("SELECT style_id FROM projects WHERE id = '" + project + "'"), "<null>");
  // The preview file stays on disk after the row is gone.
  EXPECT_TRUE(fs::exists(w.storage() / key));
}

TEST_F(Styles, RegenerationSucceedsIntoTheStatusItCameFrom) {
  struct Case {
    const char* from;
    const char* ends;
  };
  // A successful regeneration returns active to active and pending to pending, but turns failed
  // into pending.
  for (const Case& c : {Case{"active", "active"}, Case{"pending", "pending"}, Case{"failed", "pending"}}) {
    const std::string old_key = w.store("old");
    const std::string id = style(c.from, old_key);
    const OJson view = ok(w.call("regenerate_style_preview", {{"styleId", id}}));
    EXPECT_EQ(view["status"], "generating") << c.from;
    EXPECT_TRUE(view["error"].is_null()) << c.from;
    // While generating, the view still shows the old preview.
    EXPECT_EQ(view["preview_storage_key"], old_key) << "the old preview shows meanwhile";
    ASSERT_TRUE(settles(id));
    EXPECT_EQ(field(id, "status"), c.ends) << c.from;
    EXPECT_EQ(field(id, "error"), "<null>") << c.from;
    const std::string key = field(id, "preview_storage_key");
    EXPECT_NE(key, old_key) << c.from;
    EXPECT_TRUE(fs::exists(w.storage() / key)) << c.from;
    // The new preview gets a new key, and the old file is kept.
    EXPECT_TRUE(fs::exists(w.storage() / old_key)) << "the previous preview is not removed";
  }
}

TEST_F(Styles, APreviewThatCannotBeStoredEndsFailed) {
  const std::string id = style("generating", "");
  // A regular file stands where a folder is needed, so the preview cannot be stored below it.
  const fs::path blocked = w.storage().parent_path() / "not-a-folder";
  std::ofstream(blocked) << "x";
  // The preview run is called directly and synchronously; it ends when the row has been written.
  generate_style_preview(StylePreviewRun{.pool = w.workspace().pool,
                                         .storage_dir = blocked / "storage",
                                         .style_id = id,
                                         .prompt = "水彩",
                                         .success_status = "pending"});
  EXPECT_EQ(field(id, "status"), "failed");
  const std::string error = field(id, "error");
  EXPECT_TRUE(error.starts_with("保存预览图失败: ")) << error;
  EXPECT_GT(error.size(), std::string("保存预览图失败: ").size());
  // The key stays empty and no pending file record is left behind.
  EXPECT_EQ(field(id, "preview_storage_key"), "");
  EXPECT_EQ(pending_records(), 0);

  // The failure write only changes a row still generating.
  const std::string saved = style("active", w.store("a"));
  const std::string before = row(saved);
  generate_style_preview(StylePreviewRun{.pool = w.workspace().pool,
                                         .storage_dir = blocked / "storage",
                                         .style_id = saved,
                                         .prompt = "水彩",
                                         .success_status = "active"});
  EXPECT_EQ(row(saved), before);
}

// Against the stand-in, on the service functions with the stand-in's address.
class StylePreviewsCloud : public Styles {
 protected:
  void SetUp() override {
    token_ = cloud_.issue_tokens(StandinProcess::kDefaultUserId).access_token;
    settings_ = default_image_generation_settings();
    settings_.base = cloud_.base_url();
    // The default retry waits are cleared.
    settings_.retry_waits = {};
  }
  // Runs previews on the core's task pool, limited by the style_previews permit line.
  StylePreviewStarter starter() { return {w.core().tasks(), w.core().permit_lines().style_previews, settings_}; }
  std::size_t image_requests() {
    std::size_t n = 0;
    for (const auto& r : cloud_.requests())
      if (r["path"] == "/images/generate") ++n;
    return n;
  }
  // Creates n styles through add_style. A failure is recorded, and its id is left out of the
  // result.
  std::vector<std::string> created(int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      auto view = add_style(starter(), w.workspace(), {"s" + std::to_string(i), "画风 " + std::to_string(i)}, token_);
      EXPECT_TRUE(view) << view.error().message;
      if (view) ids.push_back(view->id);
    }
    return ids;
  }
  std::set<std::string> png_files() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(w.storage()))
      if (e.path().extension() == ".png") out.insert(e.path().filename().string());
    return out;
  }

  StandinProcess cloud_;
  std::string token_;
  ImageGenerationSettings settings_;
};

TEST_F(StylePreviewsCloud, QuickRegenerationsStartOneGeneration) {
  // Each picture takes 1 s, so every click arrives while the first generation is still running.
  cloud_.add_fault({{"path", "/images/generate"}, {"delay_ms", 1000}});
  constexpr int kClicks = 8;
  for (int round = 0; round < 3; ++round) {
    const std::string id = style("pending", w.store("old"));
    // Requests are cleared per round, so image_requests counts this round only.
    cloud_.clear_requests();
    // The barrier releases all eight threads together, so their regenerations race.
    std::barrier start(kClicks);
    std::atomic<int> started{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> clicks;
    for (int i = 0; i < kClicks; ++i)
      clicks.emplace_back([&] {
        start.arrive_and_wait();
        auto r = regenerate_preview(starter(), w.workspace(), id, token_);
        if (r)
          ++started;
        else if (r.error().message == "该画风正在生成中")
          ++refused;
      });
    for (auto& t : clicks) t.join();
    // Exactly one click starts a generation; the other seven get the already-generating refusal.
    EXPECT_EQ(started.load(), 1) << "round " << round;
    EXPECT_EQ(refused.load(), kClicks - 1) << "round " << round;
    ASSERT_TRUE(settles(id));
    EXPECT_EQ(image_requests(), 1u) << "round " << round;
    EXPECT_EQ(field(id, "status"), "pending");
    EXPECT_TRUE(field(id, "preview_storage_key").ends_with(".png"));
  }
}

TEST_F(StylePreviewsCloud, AFailedGenerationIsWrittenIntoTheRow) {
  // The first generation fails with a 500, and its message is taken from the JSON body.
  cloud_.add_fault({{"path", "/images/generate"},
                    {"status", 500},
                    {"body", R"({"message":"生图队列已满"})"},
                    {"content_type", "application/json"},
                    {"times", 1}});
  const std::string old_key = w.store("old");
  const std::string id = style("active", old_key);
  ASSERT_TRUE(regenerate_preview(starter(), w.workspace(), id, token_));
  ASSERT_TRUE(settles(id));
  // A failure sets even an active style to failed and stores the service's message, while the old
  // preview key stays.
  EXPECT_EQ(field(id, "status"), "failed") << "even a style that was active";
  EXPECT_EQ(field(id, "error"), "生图队列已满");
  EXPECT_EQ(field(id, "preview_storage_key"), old_key);

  // An expired token: the service's refusal is stored, never the token.
  const std::string expired = cloud_.issue_tokens(StandinProcess::kDefaultUserId, -60).access_token;
  ASSERT_TRUE(regenerate_preview(starter(), w.workspace(), id, expired));
  ASSERT_TRUE(settles(id));
  EXPECT_EQ(field(id, "status"), "failed");
  const std::string error = field(id, "error");
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(error.find(expired), std::string::npos);
  EXPECT_EQ(cloud_.requests().back()["headers"]["authorization"], "Bearer " + expired) << "sent unchanged";
}

TEST_F(StylePreviewsCloud, AStyleDeletedWhileItsRunWaitsOrDrawsLeavesNothing) {
  cloud_.add_fault({{"path", "/images/generate"}, {"delay_ms", 2000}});
  const auto files_before = png_files();
  // Eleven styles; with a 2 s delay on each picture, ten are drawn at once and the eleventh waits
  // for a permit.
  const auto ids = created(11);
  ASSERT_EQ(ids.size(), 11u);
  ASSERT_TRUE(eventually([&] { return image_requests() == 10; }));
  EXPECT_EQ(w.core().permit_lines().style_previews.waiting(), 1u) << "the eleventh waits for a permit";

  // One waiting, one drawing.
  const std::string waiting = ids[10];
  const std::string drawing = ids[0];
  // One deleted while it waits for a permit, one while its picture is being drawn.
  ASSERT_TRUE(remove_style(*w.workspace().pool, waiting));
  ASSERT_TRUE(remove_style(*w.workspace().pool, drawing));

  // Waits until nothing is generating and every permit is released.
  ASSERT_TRUE(eventually([&] {
    return w.count("SELECT count(*) FROM styles WHERE status = 'generating'") == 0 &&
           w.core().permit_lines().style_previews.held() == 0;
  }));
  // Still ten image requests: the waiting style is never drawn once it is deleted.
  EXPECT_EQ(image_requests(), 10u) << "the deleted waiting style is never drawn";
  EXPECT_EQ(row(waiting), "");
  EXPECT_EQ(row(drawing), "");
  std::set<std::string> kept;
  for (int i = 1; i < 10; ++i) {
    EXPECT_EQ(field(ids[i], "status"), "pending");
    kept.insert(field(ids[i], "preview_storage_key"));
  }
  std::set<std::string> new_files;
  for (const auto& f : png_files())
    if (!files_before.contains(f)) new_files.insert(f);
  // The new .png files are exactly the nine kept previews, so the picture of the style deleted
  // while drawing was not left on disk.
  EXPECT_EQ(new_files, kept) << "the deleted style's picture is not kept";
  EXPECT_EQ(pending_records(), 0);
}

// The program as users run it, headless, against a slow stand-in.
TEST(StylePreviewsProgram, TenPreviewsAtOnceWhileCommandsStillAnswer) {
  StandinProcess cloud;
  ProgramOptions options;
  options.env["NEXT_PUBLIC_CLOUD_API_BASE"] = cloud.base_url();
  ProgramProcess program(options);
  const std::string token = cloud.issue_tokens(StandinProcess::kDefaultUserId).access_token;
  // Posts to /invoke/<command> with a 60 s read timeout. It throws when there is no answer or a
  // non-200 status.
  const auto invoke = [&](const std::string& command, const json& args) {
    auto client = program.client();
    client.set_read_timeout(60, 0);
    auto res = client.Post(("/invoke/" + command).c_str(), args.dump(), "application/json");
    if (!res) throw std::runtime_error(command + ": no answer");
    if (res->status != 200) throw std::runtime_error(command + ": " + res->body);
    return json::parse(res->body);
  };
  const std::string session =
      invoke("open_workspace", {{"token", token}, {"expectedUserId", StandinProcess::kDefaultUserId}})["session_id"];
  cloud.reset();
  cloud.add_fault({{"path", "/images/generate"}, {"delay_ms", 3000}});

  constexpr int kStyles = 11;
  std::vector<std::thread> creators;
  std::atomic<int> answered{0};
  // Eleven create_style calls on their own threads. Each must answer generating without waiting
  // for its 3 s picture.
  for (int i = 0; i < kStyles; ++i)
    creators.emplace_back([&, i] {
      const json view = invoke("create_style", {{"workspaceSession", session},
                                                {"token", token},
                                                {"body", {{"name", "s"}, {"prompt", "画风 " + std::to_string(i)}}}});
      if (view["status"] == "generating") ++answered;
    });
  for (auto& t : creators) t.join();
  EXPECT_EQ(answered.load(), kStyles) << "every create_style answers before its preview";

  // While the stand-in holds ten pictures, commands still answer.
  const auto count_images = [&] {
    int n = 0;
    for (const auto& r : cloud.requests())
      if (r["path"] == "/images/generate") ++n;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return count_images() >= 10; }));
  EXPECT_EQ(invoke("ping", json::object()), "pong");
  const json during = invoke("list_styles", {{"workspaceSession", session}});
  int generating = 0;
  for (const auto& s : during)
    if (s["status"] == "generating") ++generating;
  EXPECT_GE(generating, 1);

  // Waits until all eleven styles are pending.
  ASSERT_TRUE(eventually([&] {
    int pending = 0;
    for (const auto& s : invoke("list_styles", {{"workspaceSession", session}}))
      if (s["status"] == "pending") ++pending;
    return pending == kStyles;
  }));
  EXPECT_EQ(count_images(), kStyles);
  // Eleven pictures in all, but never more than ten at the same time.
  EXPECT_EQ(cloud.in_flight_peaks()["/images/generate"], 10);
}

}  // namespace
}  // namespace drawlark::testing
