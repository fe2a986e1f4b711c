// Two programs on one data folder, through the real headless host: the first program to open an
// account holds it while it runs; a second program's open of that account is refused with a clear
// message, so it never sweeps, resets, seeds or repeats what the first one is doing, and the first
// one's work ends as it would alone. A killed holder lets the account go, and the next open sweeps
// what it left.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

#include "base/uuid_text.h"
#include "services/runtime/storage.h"
#include "services/runtime/workspace_hold.h"
#include "support/account_rows.h"
#include "support/core_fixture.h"
#include "support/program_commands.h"
#include "support/program_process.h"
#include "support/standin_process.h"
#include "support/test_files.h"

namespace drawlark::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using Answer = CommandAnswer;

// Every command waits up to 120 seconds, long enough for the deliberately delayed cloud answers
// below.
Answer invoke(const ProgramProcess& program, const std::string& command, const json& args) {
  return ask_command(program, command, args, std::chrono::seconds(120));
}

// Polls the condition every 50 ms until it holds or the limit passes. The condition is always
// checked at least once, and the function returns false only after the deadline.
bool eventually(const std::function<bool()>& ready, std::chrono::seconds limit = 120s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The exact body of a refused open: the shared message with code "error".
const json kHeldElsewhere = {{"message", kWorkspaceHeldElsewhere}, {"code", "error"}};

class TwoPrograms : public ::testing::Test {
 protected:
  // Points the program at the cloud process through the environment and sends its saves to saves_.
  ProgramOptions options(const fs::path& data_dir) const {
    ProgramOptions o;
    o.env["NEXT_PUBLIC_CLOUD_API_BASE"] = cloud_.base_url();
    o.extra_args = {"--save-dir", saves_.path().string()};
    o.data_dir = data_dir;
    o.expect_clean_exit = false;
    return o;
  }
  Answer open(const ProgramProcess& program) const {
    return invoke(program, "open_workspace", {{"token", token_}, {"expectedUserId", StandinProcess::kDefaultUserId}});
  }
  // Starts program A on the shared data folder with the account open; its session.
  std::string start_a() {
    a_.emplace(options(data_.path()));
    const Answer opened = open(*a_);
    EXPECT_EQ(opened.status, 200) << opened.text;
    return opened.body.value("session_id", "");
  }
  // Program B on the same folder tries to open the same account: refused, and nothing of the
  // account's files changed under A.
  void b_is_refused() {
    // B is local and is stopped here with its exit status checked. Its process has therefore ended
    // before the caller inspects A's state.
    ProgramProcess b(options(data_.path()));
    const Answer opened = open(b);
    EXPECT_EQ(opened.status, 422) << opened.text;
    EXPECT_EQ(opened.body, kHeldElsewhere);
    EXPECT_EQ(b.stop(), 0) << b.stderr_text();
  }

  fs::path account() const { return data_.path() / "accounts" / StandinProcess::kDefaultUserId; }
  // Each helper opens the account database anew. The busy timeout of 5000 ms waits for A's locks
  // instead of failing at once while A writes.
  int count(const std::string& sql) const {
    SQLite::Database db(account() / "vexa.db", SQLite::OPEN_READONLY);
    db.exec("PRAGMA busy_timeout = 5000");
    return db.execAndGet(sql).getInt();
  }
  std::string text(const std::string& sql) const {
    SQLite::Database db(account() / "vexa.db", SQLite::OPEN_READONLY);
    db.exec("PRAGMA busy_timeout = 5000");
    return db.execAndGet(sql).getString();
  }
  void exec(const std::string& sql) const {
    SQLite::Database db(account() / "vexa.db", SQLite::OPEN_READWRITE);
    db.exec("PRAGMA busy_timeout = 5000");
    db.exec(sql);
  }
  // Counts requests matching both method and full path exactly.
  int requests_to(const std::string& method, const std::string& path) {
    int n = 0;
    for (const auto& r : cloud_.requests())
      if (r["method"] == method && r["path"] == path) ++n;
    return n;
  }
  // A comic project whose one shot has a stored picture selected: something to export.
  std::string comic_project() const {
    // The picture file is written under a fresh storage key before the project row refers to it,
    // so the export finds real bytes.
    const std::string key = new_storage_key("png");
    write_file(account() / "storage" / key, "stored picture bytes");
    return insert_comic_project(account(), key, "漫画");
  }
  std::string any_style() const {
    // Ordering by id gives the same active style with a non-blank prompt on every call.
    return text("SELECT id FROM styles WHERE status = 'active' AND trim(prompt) <> '' ORDER BY id LIMIT 1");
  }

  StandinProcess cloud_;
  TempDir data_;
  TempDir saves_;
  // Members initialise in declaration order, so cloud_ already runs when this token is issued.
  // Moving token_ above cloud_ would issue it from an unstarted process.
  std::string token_ = cloud_.issue_tokens(StandinProcess::kDefaultUserId).access_token;
  // Declared last, so it is destroyed first: program A stops before the folders and the cloud
  // process go away.
  std::optional<ProgramProcess> a_;
};

TEST_F(TwoPrograms, AStylePreviewBeingDrawnIsNeitherResetNorPaidTwice) {
  const std::string session = start_a();
  cloud_.clear_requests();
  // Delays the picture for 4 s, so B's open falls while the preview is still being drawn.
  cloud_.add_fault({{"path", "/images/generate"}, {"delay_ms", 4000}});
  const Answer created =
      invoke(*a_, "create_style",
             {{"workspaceSession", session}, {"token", token_}, {"body", {{"name", "水彩"}, {"prompt", "水彩画风"}}}});
  ASSERT_EQ(created.status, 200) << created.text;
  const std::string id = created.body["id"];
  // Waits until the paid request is actually in flight before starting B.
  ASSERT_TRUE(eventually([&] { return requests_to("POST", "/images/generate") == 1; }));

  b_is_refused();
  // Still generating right after B's refusal, so B did not reset it.
  EXPECT_EQ(text("SELECT status FROM styles WHERE id = '" + id + "'"), "generating");

  ASSERT_TRUE(eventually([&] { return text("SELECT status FROM styles WHERE id = '" + id + "'") != "generating"; }));
  EXPECT_EQ(text("SELECT status FROM styles WHERE id = '" + id + "'"), "pending");
  const std::string key = text("SELECT preview_storage_key FROM styles WHERE id = '" + id + "'");
  EXPECT_TRUE(key.ends_with(".png")) << key;
  EXPECT_TRUE(fs::is_regular_file(account() / "storage" / key));
  // A single generate request shows that neither program drew the preview again.
  EXPECT_EQ(requests_to("POST", "/images/generate"), 1) << "one paid picture";
}

TEST_F(TwoPrograms, ACharacterSheetBeingDrawnIsNeitherResetNorDropped) {
  const std::string session = start_a();
  const std::string style = any_style();
  cloud_.clear_requests();
  cloud_.add_fault({{"path", "/images/generate"}, {"delay_ms", 4000}});
  const Answer created = invoke(*a_, "create_character",
                                {{"workspaceSession", session},
                                 {"token", token_},
                                 {"body", {{"name", "小明"}, {"appearance", "短发，蓝色外套"}, {"style_id", style}}}});
  ASSERT_EQ(created.status, 200) << created.text;
  const std::string id = created.body["id"];
  ASSERT_TRUE(eventually([&] { return requests_to("POST", "/images/generate") == 1; }));

  b_is_refused();
  EXPECT_EQ(text("SELECT status FROM characters WHERE id = '" + id + "'"), "generating");

  ASSERT_TRUE(
      eventually([&] { return text("SELECT status FROM characters WHERE id = '" + id + "'") != "generating"; }));
  EXPECT_EQ(text("SELECT status FROM characters WHERE id = '" + id + "'"), "pending")
      << text("SELECT coalesce(error, '') FROM characters WHERE id = '" + id + "'");
  EXPECT_EQ(count("SELECT count(*) FROM character_images WHERE character_id = '" + id + "'"), 1)
      << "the paid picture is kept";
  EXPECT_EQ(requests_to("POST", "/images/generate"), 1) << "one paid picture";
}

TEST_F(TwoPrograms, VideoSegmentsBeingMadeAndDownloadedAreNeitherResetNorSubmittedTwice) {
  const std::string session = start_a();
  const std::string project = Uuid::random_v4().str();
  // The project and its two shots are inserted directly. "index" is quoted because it is an SQL
  // keyword.
  exec("INSERT INTO projects (id, name, type, aspect_ratio, style_id) VALUES ('" + project +
       "', '视频', 'video', '16:9', '" + any_style() + "')");
  for (int i = 0; i < 2; ++i)
    exec("INSERT INTO shots (id, project_id, \"index\", act_index, content) VALUES ('" + Uuid::random_v4().str() +
         "', '" + project + "', " + std::to_string(i) + ", " + std::to_string(i) + ", '小猫醒来 " + std::to_string(i) +
         "')");
  cloud_.clear_requests();
  // The finished videos arrive slowly: B starts while A downloads them.
  cloud_.add_fault({{"path", "/videos/task/[^/]+/file"}, {"delay_ms", 3000}});
  const Answer ticket =
      invoke(*a_, "generate_videos", {{"projectId", project}, {"token", token_}, {"workspaceSession", session}});
  ASSERT_EQ(ticket.status, 200) << ticket.text;
  const std::string job = ticket.body["id"];
  const int segments = ticket.body["total"];
  ASSERT_GE(segments, 2) << ticket.text;
  ASSERT_TRUE(eventually([&] {
    int files = 0;
    for (const auto& r : cloud_.requests())
      if (r["method"] == "GET" && r["path"].get<std::string>().ends_with("/file")) ++files;
    return files >= 1;
  }));

  b_is_refused();

  json view;
  // Polls the job until it ends either way, so a failed job is reported with its view rather than
  // as a timeout.
  ASSERT_TRUE(eventually([&] {
    view = invoke(*a_, "get_job", {{"jobId", job}, {"workspaceSession", session}}).body;
    return view.value("status", "") == "done" || view.value("status", "") == "failed";
  })) << view.dump();
  EXPECT_EQ(view["status"], "done") << view.dump();
  EXPECT_EQ(count("SELECT count(*) FROM video_segments WHERE status = 'done' AND project_id = '" + project + "'"),
            segments);
  // Every segment's stored file must exist in the account's storage folder.
  for (const std::string& key : std::vector<std::string>{"storage_key"}) {
    SQLite::Database db(account() / "vexa.db", SQLite::OPEN_READONLY);
    SQLite::Statement rows(db, "SELECT " + key + " FROM video_segments WHERE project_id = ?");
    rows.bind(1, project);
    while (rows.executeStep()) EXPECT_TRUE(fs::is_regular_file(account() / "storage" / rows.getColumn(0).getString()));
  }
  // One generate request per segment: B's open neither resubmitted nor reset any of them.
  EXPECT_EQ(requests_to("POST", "/videos/generate"), segments) << "each segment paid once";
}

TEST_F(TwoPrograms, AClipBeingImportedKeepsItsStagingFolder) {
  const std::string session = start_a();
  const fs::path clip = saves_.path() / "long.mp4";
  // A 40-second 720p clip, so the import runs long enough for B to start during it.
  run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=1280x720:rate=30:duration=40", "-pix_fmt", "yuv420p", clip.string()});
  // Queues the clip as the answer to the host's next file dialog, which the import command opens.
  auto queued = a_->client().Post("/host/dialog", json::array({clip.string()}).dump(), "application/json");
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->status, 204) << queued->body;
  Answer imported;
  // Runs on its own thread because invoke blocks until the import ends, while this thread watches
  // for the staging folder.
  std::thread import([&] { imported = invoke(*a_, "import_replacement_video", {{"workspaceSession", session}}); });
  const fs::path replacement = account() / "video-replacement";
  const auto staging = [&] {
    std::error_code ec;
    // The error_code overloads make a not-yet-created replacement folder read as "no staging yet"
    // instead of throwing.
    for (auto it = fs::directory_iterator(replacement, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      if (it->path().filename().string().starts_with("import-")) return true;
    return false;
  };
  const bool seen = eventually(staging);
  // B only runs if staging was seen, because otherwise there is nothing in flight to protect.
  if (seen) b_is_refused();
  import.join();
  // Checked after the join: a failed ASSERT returns early, and destroying a still-joinable
  // std::thread terminates the process.
  ASSERT_TRUE(seen) << "the import never made its staging folder";
  ASSERT_EQ(imported.status, 200) << imported.text;
  const std::string id = imported.body["id"];
  EXPECT_TRUE(fs::is_regular_file(replacement / id / "source.mp4"));
}

TEST_F(TwoPrograms, AnExportWaitingForItsSaveIsNotSwept) {
  const std::string session = start_a();
  const std::string project = comic_project();
  const Answer exported = invoke(*a_, "export_zip", {{"projectId", project}, {"workspaceSession", session}});
  ASSERT_EQ(exported.status, 200) << exported.text;
  const std::string temp = exported.body["temp_path"];
  // The export's temporary lives under exports/<user>, outside the account folder, waiting for
  // save_export_file.
  const fs::path temporary = data_.path() / "exports" / StandinProcess::kDefaultUserId / temp;
  ASSERT_TRUE(fs::is_regular_file(temporary));

  b_is_refused();
  EXPECT_TRUE(fs::is_regular_file(temporary));

  const Answer saved =
      invoke(*a_, "save_export_file", {{"filename", "漫画.zip"}, {"tempPath", temp}, {"workspaceSession", session}});
  EXPECT_EQ(saved.status, 200) << saved.text;
  // The temporary B left alone can still be saved under its chosen name.
  EXPECT_TRUE(fs::is_regular_file(saves_.path() / "漫画.zip"));
}

TEST_F(TwoPrograms, AKilledHolderLetsTheAccountGoAndItsLeftoversAreSwept) {
  const std::string session = start_a();
  const std::string project = comic_project();
  const Answer exported = invoke(*a_, "export_zip", {{"projectId", project}, {"workspaceSession", session}});
  ASSERT_EQ(exported.status, 200) << exported.text;
  const fs::path temporary =
      data_.path() / "exports" / StandinProcess::kDefaultUserId / exported.body["temp_path"].get<std::string>();
  ASSERT_TRUE(fs::is_regular_file(temporary));
  // A style left generating, as a kill in the middle of its picture leaves it.
  exec("UPDATE styles SET status = 'generating' WHERE id = '" + any_style() + "'");

  // The stop result for a killed program is expected as 128 plus the signal number.
  EXPECT_EQ(a_->stop(SIGKILL), 128 + SIGKILL);
  a_.reset();

  ProgramProcess b(options(data_.path()));
  const Answer opened = open(b);
  EXPECT_EQ(opened.status, 200) << opened.text;
  EXPECT_FALSE(fs::exists(temporary)) << "the killed program's export temporary goes";
  // B's open swept both the export temporary and the style left generating.
  EXPECT_EQ(count("SELECT count(*) FROM styles WHERE status = 'generating'"), 0);
  EXPECT_EQ(b.stop(), 0);
}

TEST_F(TwoPrograms, OpeningANewAccountAtOnceSeedsTheSystemStylesOnce) {
  // Several rounds, each on a fresh folder, give the race between the two opens more than one
  // chance to show a double seeding.
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    TempDir data;
    ProgramProcess one(options(data.path()));
    ProgramProcess two(options(data.path()));
    // Both threads wait here and are released together, so the two opens start as close to each
    // other as possible.
    std::barrier start(2);
    Answer answers[2];
    std::thread first([&] {
      start.arrive_and_wait();
      answers[0] = open(one);
    });
    std::thread second([&] {
      start.arrive_and_wait();
      answers[1] = open(two);
    });
    first.join();
    second.join();
    // The bools add to the number of successful opens, which must be exactly one.
    const int opened = (answers[0].status == 200) + (answers[1].status == 200);
    EXPECT_EQ(opened, 1) << "round " << round << ": " << answers[0].text << " / " << answers[1].text;
    for (const Answer& a : answers) {
      if (a.status != 200) {
        EXPECT_EQ(a.body, kHeldElsewhere) << "round " << round;
      }
    }

    SQLite::Database db(data.path() / "accounts" / StandinProcess::kDefaultUserId / "vexa.db", SQLite::OPEN_READONLY);
    db.exec("PRAGMA busy_timeout = 5000");
    // Equal total and distinct-name counts mean no system style was seeded twice. The next check
    // shows that seeding happened at all.
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM styles WHERE type = 'system'").getInt(),
              db.execAndGet("SELECT count(DISTINCT name) FROM styles WHERE type = 'system'").getInt())
        << "round " << round;
    EXPECT_GT(db.execAndGet("SELECT count(*) FROM styles WHERE type = 'system'").getInt(), 0);

    // Once the holder ends, the other program opens the account.
    ProgramProcess& holder = answers[0].status == 200 ? one : two;
    ProgramProcess& other = answers[0].status == 200 ? two : one;
    EXPECT_EQ(holder.stop(), 0);
    EXPECT_EQ(open(other).status, 200) << "round " << round;
    EXPECT_EQ(other.stop(), 0);
  }
}

}  // namespace
}  // namespace drawlark::testing
