// SIGTERM while commands run, through the real headless host: a dripping cloud answer, a worker run
// by a slow stand-in worker. Each running command is asked to stop, its children are killed and its
// transfer ends; the program exits cleanly and soon, and leaves no process of its own behind.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/core_fixture.h"
#include "support/hostile_server.h"
#include "support/program_process.h"
#include "support/standin_process.h"
#include "support/test_files.h"

namespace drawlark::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

json invoke(const ProgramProcess& program, const std::string& command, const json& args) {
  auto client = program.client();
  client.set_read_timeout(120, 0);
  auto res = client.Post(("/invoke/" + command).c_str(), args.dump(), "application/json");
  if (!res) return json{{"transport_error", static_cast<int>(res.error())}};
  return json{{"status", res->status}, {"body", res->body}};
}

bool alive(pid_t pid) {
  const std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
  const auto close = stat.rfind(')');
  return !stat.empty() && close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Sends SIGTERM, asserts a clean exit, and reports how long the exit took.
void stop_and_time(ProgramProcess& program, const char* what) {
  const auto sent = std::chrono::steady_clock::now();
  const int status = program.stop(SIGTERM);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  std::printf("[ stop time ] %s: %lld ms from SIGTERM to exit\n", what, static_cast<long long>(took.count()));
  EXPECT_EQ(status, 0) << what << ": " << program.stderr_text();
  EXPECT_LT(took, 5s) << what;  // the program allows itself well under 2 s; this leaves room for a busy machine
}

TEST(StopSignal, DrippingCloudAnswersEndAtOnce) {
  struct Case {
    const char* why;
    std::string command;
  };
  const Case cases[] = {
      {"the account check, its answer dripping", "open_workspace"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    HostileServer cloud(HostileServer::drip(200ms));
    ProgramOptions options;
    options.env["NEXT_PUBLIC_CLOUD_API_BASE"] = cloud.base_url();
    options.env["DRAWLARK_ACCOUNT_CHECK_TIMEOUT_MS"] = "60000";
    ProgramProcess program(options);
    auto running = std::async(std::launch::async, [&] {
      return invoke(program, c.command, {{"token", "t"}, {"expectedUserId", StandinProcess::kDefaultUserId}});
    });
    ASSERT_TRUE(wait_for([&] { return cloud.bytes_sent() > 0; }, 10s));
    std::this_thread::sleep_for(500ms);  // the answer is dripping now
    stop_and_time(program, c.why);
    running.wait();
  }
}

TEST(StopSignal, AWorkerRunIsKilledWithItsChildren) {
  StandinProcess cloud;
  TempDir temp;
  struct {
    fs::path path;
  } dir{temp.path()};
  const fs::path clip = dir.path / "six seconds.mp4";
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
  const auto tokens = cloud.issue_tokens(StandinProcess::kDefaultUserId);
  const json opened = invoke(program, "open_workspace",
                             {{"token", tokens.access_token}, {"expectedUserId", StandinProcess::kDefaultUserId}});
  ASSERT_EQ(opened["status"], 200) << opened.dump();
  const std::string session = json::parse(opened["body"].get<std::string>())["session_id"];
  auto queued = program.client().Post("/host/dialog", json::array({clip.string()}).dump(), "application/json");
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->status, 204) << queued->body;

  auto running = std::async(std::launch::async, [&] {
    return invoke(program, "import_replacement_video", {{"workspaceSession", session}});
  });
  ASSERT_TRUE(wait_for([&] { return fs::exists(pid_file) && fs::exists(session_pid_file); }, 60s))
      << program.stderr_text();
  const pid_t child = std::stoi(read_file(pid_file));
  const pid_t session_child = std::stoi(read_file(session_pid_file));
  ASSERT_TRUE(alive(child));
  ASSERT_TRUE(alive(session_child));
  stop_and_time(program, "a worker run");
  running.wait();
  EXPECT_TRUE(wait_for([&] { return !alive(child) && !alive(session_child); }, 3s));
  if (alive(child)) ::kill(child, SIGKILL);
  if (alive(session_child)) ::kill(session_child, SIGKILL);
}

}  // namespace
}  // namespace drawlark::testing
