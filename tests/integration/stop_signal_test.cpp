// SIGTERM while commands run, through the real headless host: a dripping cloud answer (the account
// check, a split, a segment generation, a shot picture generation), a save-as in the middle of a large
// copy, a worker run by a slow stand-in worker. Each running command is asked to stop, its children are
// killed and its transfer ends; the program exits cleanly and soon, and leaves no process of its own
// behind.
#include <gtest/gtest.h>

#include <signal.h>

#include <SQLiteCpp/Database.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/uuid_text.h"
#include "host/exit_deadline.h"
#include "services/runtime/storage.h"
#include "support/core_fixture.h"
#include "support/hostile_server.h"
#include "support/program_commands.h"
#include "support/program_process.h"
#include "support/standin_process.h"
#include "support/test_files.h"

namespace drawlark::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Posts `args` as JSON to /invoke/<command> and returns {"status", "body"} with the body left as
// text for the caller to parse, or {"transport_error": code} when no HTTP answer arrives, as when
// the program ends before it answers.
json invoke(const ProgramProcess& program, const std::string& command, const json& args) {
  auto client = program.client();
  // A generous read timeout, so a call never gives up while the command it started is still
  // running.
  client.set_read_timeout(120, 0);
  auto res = client.Post(("/invoke/" + command).c_str(), args.dump(), "application/json");
  if (!res) return json{{"transport_error", static_cast<int>(res.error())}};
  return json{{"status", res->status}, {"body", res->body}};
}

// Treats a process as alive when /proc/<pid>/stat can be read and its state letter is not 'Z'. An
// exited but unreaped process still has a stat file, so the 'Z' check is what counts it as gone.
bool alive(pid_t pid) {
  const std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
  // The command name sits in parentheses and may itself hold ')' or spaces, so the last ')' is
  // used. For "1234 (ffmpeg) S 1 ...", close is 12, and stat[14] is 'S'. Empty text gives false.
  const auto close = stat.rfind(')');
  return !stat.empty() && close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Polls every 20 ms. `ready` is always called at least once, even with a zero limit. The call can
// run up to one sleep plus one `ready` call past `limit` before it returns false.
bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Sends SIGTERM, asserts a clean exit, and reports how long the exit took.
std::chrono::milliseconds stop_and_time(ProgramProcess& program, const char* what) {
  const auto sent = std::chrono::steady_clock::now();
  // Expects exit status 0 from the SIGTERM stop. The 2 s bound below holds for every case, and the
  // caller also compares the result with kStopDeadline.
  const int status = program.stop(SIGTERM);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  std::printf("[ stop time ] %s: %lld ms from SIGTERM to exit\n", what, static_cast<long long>(took.count()));
  EXPECT_EQ(status, 0) << what << ": " << program.stderr_text();
  EXPECT_LT(took, 2s) << what;
  return took;
}

// The cloud's answers: the account check (GET /auth/me) answered at once, so that a workspace
// opens, and every other request with `rest`; with `drip_account`, the account check drips too.
HostileServer::Answer account_then(HostileServer::Answer rest, bool drip_account) {
  // A fixed 200 naming the default account, so open_workspace's check matches the expectedUserId
  // it is given.
  const HostileServer::Answer account =
      HostileServer::fixed(200, json{{"id", StandinProcess::kDefaultUserId}, {"phone", "13800000000"}}.dump());
  // Captures by value because the server keeps calling this answer long after account_then has
  // returned.
  return [=](HostileServer& server, int fd) {
    if (!drip_account && HostileServer::current_request_line().starts_with("GET /auth/me"))
      account(server, fd);
    else
      rest(server, fd);
  };
}

// A login token shaped as the service's, naming the default account (the hostile service
// answers for it without reading it).
constexpr const char* kToken = "eyJhbGciOiJub25lIn0.eyJzdWIiOiI1ZjBjM2E4ZS0yYjdkLTRjMTktOWU2NC0xZDJhN2IzYzhmMDEifQ.x";

// Returns an empty string when open_workspace does not answer 200 or its body holds no session_id.
// Callers check for that.
std::string open_session(const ProgramProcess& program) {
  const json opened =
      invoke(program, "open_workspace", {{"token", kToken}, {"expectedUserId", StandinProcess::kDefaultUserId}});
  if (opened.value("status", 0) != 200) return "";
  return json::parse(opened["body"].get<std::string>()).value("session_id", "");
}

// Writes straight into the account's database while the program has it open. The busy timeout lets
// the write wait up to 5 s for the program's lock instead of failing at once with SQLITE_BUSY.
void exec_sql(const ProgramProcess& program, const std::string& sql) {
  SQLite::Database db(program.data_dir() / "accounts" / StandinProcess::kDefaultUserId / "vexa.db",
                      SQLite::OPEN_READWRITE);
  db.exec("PRAGMA busy_timeout = 5000");
  db.exec(sql);
}

// True once the folder holds an entry named ".vexa-export-…", the sign that a save-as has started
// writing there. A missing or unreadable folder ends the loop through `ec` and gives false, never
// an exception.
bool holds_hidden_copy(const fs::path& folder) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().filename().string().starts_with(".vexa-export-")) return true;
  return false;
}

// Starts the video generation of a project of one shot; answers once the cloud has had `requests`
// requests (the account check among them) and the segment still waits for its video.
std::function<bool()> start_segment_generation(ProgramProcess& program, HostileServer& cloud, int requests) {
  const std::string session = open_session(program);
  EXPECT_FALSE(session.empty());
  const std::string project = Uuid::random_v4().str();
  // The style is the lowest-id active style whose prompt is not blank. If there is no such style,
  // the subquery yields NULL.
  exec_sql(program, "INSERT INTO projects (id, name, type, aspect_ratio, style_id) VALUES ('" + project +
                        "', '视频', 'video', '16:9', (SELECT id FROM styles WHERE status = 'active' AND "
                        "trim(prompt) <> '' ORDER BY id LIMIT 1))");
  exec_sql(program, "INSERT INTO shots (id, project_id, \"index\", content) VALUES ('" + Uuid::random_v4().str() +
                        "', '" + project + "', 0, '小猫醒来')");
  const json ticket =
      invoke(program, "generate_videos", {{"projectId", project}, {"token", kToken}, {"workspaceSession", session}});
  EXPECT_EQ(ticket.value("status", 0), 200) << ticket.dump();
  // The predicate keeps pointers to `cloud` and `program`, so both must outlive it. The test loop
  // keeps them alive until the case ends.
  return [c = &cloud, p = &program, project, requests] {
    // The counts include the account check. With 2, one generation request has also arrived. With
    // 3 and the polling answer, the generate request and one task poll have both been answered.
    if (c->requests() < requests) return false;
    SQLite::Database db(p->data_dir() / "accounts" / StandinProcess::kDefaultUserId / "vexa.db", SQLite::OPEN_READONLY);
    db.exec("PRAGMA busy_timeout = 5000");
    // Exactly one segment that is neither done nor failed means the generation is still waiting
    // for its video.
    return db.execAndGet(
                 "SELECT COUNT(*) FROM video_segments WHERE status NOT IN ('done', 'failed') AND project_id = '" +
                 project + "'")
               .getInt() == 1;
  };
}

TEST(StopSignal, LongCommandsEndSoonAfterTheSignal) {
  struct Case {
    const char* why;
    bool drip_account;
    // Starts the command (in the background when it answers only at its end); answers when the
    // command is surely in its long part.
    std::function<std::function<bool()>(ProgramProcess&, HostileServer&, const fs::path& save_dir,
                                        std::vector<std::future<json>>& running)>
        start;
    // How the cloud answers what is not the account check; a drip when not given.
    HostileServer::Answer rest = {};
    // Whether the command may run on until the stop's backstop ends the process (a copy in one
    // system call); every other command ends on the stop request itself, well before it.
    bool ends_at_the_backstop = false;
  };
  const std::vector<Case> cases = {
      {"the account check, its answer dripping", true,
       [](ProgramProcess& program, HostileServer& cloud, const fs::path&, std::vector<std::future<json>>& running) {
         // Run in the background because open_workspace answers only after the account check,
         // whose answer drips here. The token is a placeholder that the hostile cloud never reads.
         running.push_back(std::async(std::launch::async, [p = &program] {
           return invoke(*p, "open_workspace", {{"token", "t"}, {"expectedUserId", StandinProcess::kDefaultUserId}});
         }));
         // Any byte sent means the drip has begun, so the command is now reading the slow answer.
         return std::function<bool()>([c = &cloud] { return c->bytes_sent() > 0; });
       }},
      {"a split reading a dripping answer", false,
       [](ProgramProcess& program, HostileServer& cloud, const fs::path&, std::vector<std::future<json>>&) {
         const std::string session = open_session(program);
         EXPECT_FALSE(session.empty());
         const std::string project = Uuid::random_v4().str();
         exec_sql(program, "INSERT INTO projects (id, name, script, type, style_id) VALUES ('" + project +
                               "', 'P', '小猫醒来。它走出家门。', 'video', (SELECT id FROM styles WHERE status = "
                               "'active' AND trim(prompt) <> '' ORDER BY id LIMIT 1))");
         const json ticket = invoke(
             program, "split_storyboard",
             {{"projectId", project}, {"body", json::object()}, {"token", kToken}, {"workspaceSession", session}});
         EXPECT_EQ(ticket.value("status", 0), 200) << ticket.dump();
         // Two requests means the account check plus the split's own request, whose answer is now
         // dripping.
         return std::function<bool()>([c = &cloud] { return c->requests() >= 2; });
       }},
      {"a save-as copying a large film",
       false,
       [](ProgramProcess& program, HostileServer&, const fs::path& save_dir, std::vector<std::future<json>>& running) {
         const std::string session = open_session(program);
         EXPECT_FALSE(session.empty());
         const std::string key = new_storage_key("mp4");
         const fs::path stored = program.data_dir() / "accounts" / StandinProcess::kDefaultUserId / "storage" / key;
         fs::create_directories(stored.parent_path());
         write_file(stored, "");
         // 3 << 30 is 3,221,225,472 bytes of zeros, made without writing them, so that the copy
         // into the save folder takes long enough to interrupt.
         fs::resize_file(stored, std::uintmax_t(3) << 30);
         const std::string project = Uuid::random_v4().str();
         exec_sql(program, "INSERT INTO projects (id, name, type) VALUES ('" + project + "', 'film', 'video')");
         exec_sql(program, "INSERT INTO video_clips (id, project_id, storage_key) VALUES ('" + Uuid::random_v4().str() +
                               "', '" + project + "', '" + key + "')");
         // export_video_clip answers only when the copy ends, so it runs in the background.
         running.push_back(std::async(std::launch::async, [p = &program, project, session] {
           return invoke(*p, "export_video_clip", {{"projectId", project}, {"workspaceSession", session}});
         }));
         // Copies the path, so the predicate does not depend on the reference it was given.
         return std::function<bool()>([save_dir] { return holds_hidden_copy(save_dir); });
       },
       {},
       true},
      {"a segment generation waiting on a dripping answer", false,
       [](ProgramProcess& program, HostileServer& cloud, const fs::path&, std::vector<std::future<json>>&) {
         return start_segment_generation(program, cloud, 2);
       }},
      {"a segment generation between two polls of its task", false,
       [](ProgramProcess& program, HostileServer& cloud, const fs::path&, std::vector<std::future<json>>&) {
         return start_segment_generation(program, cloud, 3);
       },
       [](HostileServer& server, int fd) {
         const std::string& line = HostileServer::current_request_line();
         const char* task = R"({"id":"task-1","status":"queued"})";
         if (line.starts_with("POST /videos/generate"))
           HostileServer::fixed(200, task)(server, fd);
         else if (line.starts_with("GET /videos/task/task-1"))
           HostileServer::fixed(200, R"({"id":"task-1","status":"processing"})")(server, fd);
         else
           HostileServer::drip(200ms)(server, fd);
       }},
      {"a shot picture generation while the answer drips", false,
       [](ProgramProcess& program, HostileServer& cloud, const fs::path&, std::vector<std::future<json>>& running) {
         const std::string session = open_session(program);
         EXPECT_FALSE(session.empty());
         const std::string project = Uuid::random_v4().str();
         const std::string shot = Uuid::random_v4().str();
         exec_sql(program, "INSERT INTO projects (id, name, type, style_id) VALUES ('" + project +
                               "', '漫画', 'comic', (SELECT id FROM styles WHERE status = 'active' AND "
                               "trim(prompt) <> '' ORDER BY id LIMIT 1))");
         exec_sql(program, "INSERT INTO shots (id, project_id, \"index\", content) VALUES ('" + shot + "', '" +
                               project + "', 0, '小猫醒来')");
         running.push_back(std::async(std::launch::async, [p = &program, shot, session] {
           return invoke(
               *p, "generate_shot",
               {{"shotId", shot}, {"body", json::object()}, {"token", kToken}, {"workspaceSession", session}});
         }));
         // In its long part: the generation request sent, and the command still waiting for its answer.
         return std::function<bool()>([c = &cloud, r = &running] {
           // `back()` is the future pushed just above, and wait_for(0s) only checks it without
           // blocking. If it is not ready, generate_shot has not answered yet.
           return c->requests() >= 2 && r->back().wait_for(0s) != std::future_status::ready;
         });
       }},
  };
  // Each case gets its own cloud, save folder and program, so no case sees what an earlier one
  // left behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // An empty `rest` means every request other than the account check drips every 200 ms.
    HostileServer cloud(account_then(c.rest ? c.rest : HostileServer::drip(200ms), c.drip_account));
    TempDir save_dir;
    ProgramOptions options;
    options.env["NEXT_PUBLIC_CLOUD_API_BASE"] = cloud.base_url();
    // 60000 ms is far longer than the 20 s wait plus 300 ms below, so a dripping account check is
    // still running when the signal arrives.
    options.env["DRAWLARK_ACCOUNT_CHECK_TIMEOUT_MS"] = "60000";
    // Gives the save-as a folder the test can watch for the hidden copy.
    options.extra_args = {"--save-dir", save_dir.path().string()};
    ProgramProcess program(options);
    std::vector<std::future<json>> running;
    const std::function<bool()> in_long_part = c.start(program, cloud, save_dir.path(), running);
    // 20 s for the command to reach its long part. stderr is printed if it never does.
    ASSERT_TRUE(wait_for(in_long_part, 20s)) << program.stderr_text();
    std::this_thread::sleep_for(300ms);  // well inside it now
    const std::chrono::milliseconds took = stop_and_time(program, c.why);
    // Cases that end on the stop request must finish before kStopDeadline. Only the single-call
    // copy may run on until the backstop.
    if (!c.ends_at_the_backstop) {
      EXPECT_LT(took, kStopDeadline) << "the command ended only at the backstop" << program.stderr_text();
    }
    // Each background invoke ends once the program has exited. Waiting here keeps the futures,
    // which reach `program` through a pointer, from outliving it.
    for (auto& r : running) r.wait();
  }
}

TEST(StopSignal, AWorkerRunIsKilledWithItsChildren) {
  StandinProcess cloud;
  TempDir temp;
  struct {
    fs::path path;
  } dir{temp.path()};
  const fs::path clip = dir.path / "six seconds.mp4";
  // A six-second 320x240 clip at 24 fps for the import to work on.
  run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=24:duration=6", "-pix_fmt", "yuv420p", clip.string()});
  const fs::path pid_file = dir.path / "worker-child.pid";
  const fs::path session_pid_file = dir.path / "worker-session-child.pid";
  write_file(dir.path / "control.json", json{{"analyze",
                                              {{"child_pid_file", pid_file.string()},
                                               {"session_child_pid_file", session_pid_file.string()},
                                               {"sleep", 120}}}}
                                            .dump());

  ProgramOptions options;
  options.env["NEXT_PUBLIC_CLOUD_API_BASE"] = cloud.base_url();
  options.env["DRAWLARK_STANDIN_WORKER_CONTROL"] = (dir.path / "control.json").string();
  ProgramProcess program(options);
  auto running = start_clip_import(program, cloud, clip);
  ASSERT_TRUE(running);
  // Both pid files must exist before they are read. std::stoi below throws if a file holds no
  // number.
  ASSERT_TRUE(wait_for([&] { return fs::exists(pid_file) && fs::exists(session_pid_file); }, 60s))
      << program.stderr_text();
  const pid_t child = std::stoi(read_file(pid_file));
  const pid_t session_child = std::stoi(read_file(session_pid_file));
  // Both processes must be alive before the stop, or the later check would prove nothing.
  ASSERT_TRUE(alive(child));
  ASSERT_TRUE(alive(session_child));
  stop_and_time(program, "a worker run");
  running->wait();
  // 3 s for both processes to be gone after the program's exit. A zombie counts as gone.
  EXPECT_TRUE(wait_for([&] { return !alive(child) && !alive(session_child); }, 3s));
  // Kills any survivor, so that a failed run leaves no 120 s sleeper behind for later tests.
  if (alive(child)) ::kill(child, SIGKILL);
  if (alive(session_child)) ::kill(session_child, SIGKILL);
}

}  // namespace
}  // namespace drawlark::testing
