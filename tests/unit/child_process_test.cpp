// The child-process wrapper against real programs (sh, cat, head, yes, seq, sleep, ls).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "providers/child_process.h"
#include "support/child_process.h"
#include "support/core_fixture.h"

namespace drawlark {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// Safety limits only: a fault shows as a failed assertion instead of a hung test. Nothing here
// measures how long anything takes.
constexpr std::chrono::seconds kSafety{60};

ChildOptions shell(const std::string& script) {
  ChildOptions options;
  options.argv = {"/bin/sh", "-c", script};
  options.timeout = kSafety;
  return options;
}

ChildResult run_ok(const ChildOptions& options) {
  auto result = run_child(options);
  EXPECT_TRUE(result) << (result ? "" : result.error().message);
  if (!result) return {};
  EXPECT_FALSE(result->timed_out) << "the safety limit ran out";
  return *result;
}

// The text `yes` prints for `line`, cut at `size` bytes.
std::string repeated(const std::string& line, std::size_t size) {
  std::string out;
  while (out.size() < size) out += line + "\n";
  out.resize(size);
  return out;
}

// Waits (bounded by `limit`, the safety limit unless said) until the process is gone.
bool ends_within_safety(pid_t pid, std::chrono::seconds limit = kSafety) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (testing::process_running(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

using TempFolder = drawlark::testing::TempDir;

// ---- the program of ChildrenEndWithAKilledProgram ------------------------------------------------
//
// Started as this test program with DRAWLARK_TEST_KILLED_PROGRAM set to "<mode>:<folder>", the
// process never reaches the tests: it starts a shell that dies with it (mode "run": run_child on a
// thread of its own; mode "start": ChildProcess::start from a thread that then ends). The shell
// starts a plain sleeper and a sleeper in a session of its own, and each of the three writes its
// pid into the folder (child.pid, plain.pid, session.pid). Once all three are there the process
// prints "ready" and waits to be killed.

const char* const kPidFiles[] = {"child.pid", "plain.pid", "session.pid"};

[[noreturn]] void act_as_killed_program(const std::string& mode, const fs::path& folder) {
  const std::string f = "'" + folder.string() + "/";
  ChildOptions options;
  options.argv = {"/bin/sh", "-c",
                  "note() { echo \"$2\" > \"$1.part\" && mv \"$1.part\" \"$1\"; }; note " + f + "child.pid' $$; " +
                      "sleep 600 </dev/null >/dev/null 2>&1 & note " + f + "plain.pid' $!; " +
                      "setsid sh -c 'echo $$ > \"$0.part\" && mv \"$0.part\" \"$0\" && exec sleep 600' " + f +
                      "session.pid' </dev/null >/dev/null 2>&1 & wait"};
  options.die_with_parent = true;
  if (!testing::start_on_another_thread(options, mode)) std::_Exit(4);
  for (const char* name : kPidFiles)
    while (!fs::exists(folder / name)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  testing::say_ready_and_wait();
}

[[maybe_unused]] const bool kActsAsKilledProgram = [] {
  const std::string asked =
      std::getenv("DRAWLARK_TEST_KILLED_PROGRAM") ? std::getenv("DRAWLARK_TEST_KILLED_PROGRAM") : "";
  if (const auto colon = asked.find(':'); colon != std::string::npos)
    act_as_killed_program(asked.substr(0, colon), asked.substr(colon + 1));
  return false;
}();

TEST(ChildProcessRun, ReportsTheExitCodeOrTheSignalThatEndedIt) {
  struct Case {
    const char* script;
    ExitStatus status;
    int shell_code;
    bool succeeded;
  };
  const Case cases[] = {
      {"exit 0", {0, std::nullopt}, 0, true},
      {"exit 3", {3, std::nullopt}, 3, false},
      {"exit 255", {255, std::nullopt}, 255, false},
      {"kill -KILL $$", {std::nullopt, SIGKILL}, 128 + SIGKILL, false},
      {"kill -SEGV $$", {std::nullopt, SIGSEGV}, 128 + SIGSEGV, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const ChildResult r = run_ok(shell(c.script));
    EXPECT_EQ(r.status, c.status) << r.status.describe();
    EXPECT_EQ(r.status.shell_code(), c.shell_code);
    EXPECT_EQ(r.succeeded(), c.succeeded);
    EXPECT_FALSE(r.cancelled);
  }
  EXPECT_EQ((ExitStatus{3, std::nullopt}).describe(), "exit code 3");
  EXPECT_THAT((ExitStatus{std::nullopt, SIGKILL}).describe(), StartsWith("signal 9 ("));
}

TEST(ChildProcessRun, DrainsLargeInterleavedOutputOnBothPipes) {
  // Several MB on each pipe, alternating in blocks larger than a pipe's buffer: a reader that
  // waited on one pipe only would leave the child blocked on the other.
  constexpr std::size_t kBlock = 512 * 1024;
  constexpr int kBlocks = 8;
  ChildOptions options = shell(
      "i=0; while [ $i -lt 8 ]; do yes out-line | head -c 524288; yes err-line-x | head -c 524288 >&2; "
      "i=$((i+1)); done");
  options.stderr_tail = std::numeric_limits<std::size_t>::max();
  const ChildResult r = run_ok(options);
  EXPECT_TRUE(r.succeeded()) << r.status.describe();
  std::string out, err;
  for (int i = 0; i < kBlocks; ++i) {
    out += repeated("out-line", kBlock);
    err += repeated("err-line-x", kBlock);
  }
  EXPECT_EQ(r.stdout_text.size(), out.size());
  EXPECT_TRUE(r.stdout_text == out);
  EXPECT_EQ(r.stderr_tail.size(), err.size());
  EXPECT_TRUE(r.stderr_tail == err);
  EXPECT_FALSE(r.stdout_truncated);
}

TEST(ChildProcessRun, KeepsTheLastBytesOfStandardErrorAndBoundsStandardOutput) {
  ChildOptions options = shell("seq 1 20000 >&2; yes | head -c 3000000");
  options.stdout_limit = 1000;
  const ChildResult r = run_ok(options);
  EXPECT_TRUE(r.succeeded()) << r.status.describe();

  std::string numbers;
  for (int i = 1; i <= 20000; ++i) numbers += std::to_string(i) + "\n";
  ASSERT_EQ(r.stderr_tail.size(), 4096u);
  EXPECT_EQ(r.stderr_tail, numbers.substr(numbers.size() - 4096));
  EXPECT_EQ(r.stdout_text, repeated("y", 1000));  // the rest was read and dropped: no deadlock
  EXPECT_TRUE(r.stdout_truncated);

  ChildOptions discard = shell("yes | head -c 3000000; echo done >&2");
  discard.stdout_mode = ChildOutput::Discard;
  const ChildResult d = run_ok(discard);
  EXPECT_TRUE(d.succeeded());
  EXPECT_EQ(d.stdout_text, "");
  EXPECT_EQ(d.stderr_tail, "done\n");
}

TEST(ChildProcessRun, StandardInputIsClosedUnlessBytesAreGiven) {
  {
    SCOPED_TRACE("no input: cat reads end of file at once");
    ChildOptions options;
    options.argv = {"cat"};
    options.timeout = kSafety;
    const ChildResult r = run_ok(options);
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.stdout_text, "");
  }
  {
    SCOPED_TRACE("given bytes reach the child whole, while its output is drained");
    std::string input;
    for (int i = 0; input.size() < 3 * 1024 * 1024; ++i) input += "line " + std::to_string(i) + " \xe4\xb8\xad\n";
    input.push_back('\0');
    ChildOptions options;
    options.argv = {"cat"};
    options.stdin_bytes = input;
    options.timeout = kSafety;
    const ChildResult r = run_ok(options);
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.stdout_text.size(), input.size());
    EXPECT_TRUE(r.stdout_text == input);
  }
  {
    SCOPED_TRACE("a child that stops reading early is no failure of ours");
    ChildOptions options;
    options.argv = {"head", "-c", "5"};
    options.stdin_bytes = std::string(8 * 1024 * 1024, 'z');
    options.timeout = kSafety;
    const ChildResult r = run_ok(options);
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.stdout_text, "zzzzz");
  }
}

TEST(ChildProcessRun, ATimeOutEndsTheWholeGroupEvenWhenItIgnoresSigterm) {
  // The shell ignores SIGTERM (so does the background sleep it starts, which inherits that), and
  // prints the grandchild's id before it waits.
  ChildOptions options = shell("trap '' TERM; sleep 100 & echo $!; sleep 100");
  options.timeout = std::chrono::milliseconds(300);
  options.kill_grace = std::chrono::milliseconds(200);
  auto r = run_child(options);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->cancelled);
  EXPECT_EQ(r->status.signal, SIGKILL) << r->status.describe();
  EXPECT_FALSE(r->succeeded());
  const pid_t grandchild = std::atoi(r->stdout_text.c_str());
  ASSERT_GT(grandchild, 0) << r->stdout_text;
  EXPECT_TRUE(ends_within_safety(grandchild)) << "the background sleep " << grandchild << " outlived its group";
}

TEST(ChildProcessRun, ACancelFromAnotherThreadEndsTheGroup) {
  TempFolder folder;
  const fs::path started = folder.path() / "started";
  std::stop_source cancel;
  ChildOptions options = shell("sleep 100 & echo $!; touch '" + started.string() + "'; wait");
  options.cancel = cancel.get_token();
  std::jthread canceller([&] {
    const auto until = std::chrono::steady_clock::now() + kSafety;
    while (!fs::exists(started) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    cancel.request_stop();
  });
  const ChildResult r = run_ok(options);
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.succeeded());
  EXPECT_EQ(r.status.signal, SIGTERM) << r.status.describe();
  const pid_t grandchild = std::atoi(r.stdout_text.c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(ends_within_safety(grandchild));

  // Cancelled before it starts: it is ended as soon as it runs.
  std::stop_source already;
  already.request_stop();
  ChildOptions late = shell("sleep 100");
  late.cancel = already.get_token();
  const ChildResult l = run_ok(late);
  EXPECT_TRUE(l.cancelled);
}

TEST(ChildProcessRun, AProgramThatCannotStartIsAClearError) {
  TempFolder folder;
  const fs::path not_executable = folder.path() / "plain.txt";
  std::ofstream(not_executable) << "text";
  const fs::path no_program_inside = folder.path() / "garbage.bin";
  std::ofstream(no_program_inside) << "\x7f"
                                      "ELF garbage";
  fs::permissions(no_program_inside, fs::perms::owner_all);
  struct Case {
    const char* why;
    ChildOptions options;
    const char* text;
  };
  auto with = [](std::vector<std::string> argv, fs::path dir = {}) {
    ChildOptions o;
    o.argv = std::move(argv);
    o.working_dir = std::move(dir);
    return o;
  };
  const Case cases[] = {
      {"no such path", with({"/nonexistent/drawlark-tool"}), "无法启动 /nonexistent/drawlark-tool: No such file"},
      {"not on PATH", with({"drawlark-no-such-tool"}), "无法启动 drawlark-no-such-tool: No such file"},
      {"not executable", with({not_executable.string()}), "Permission denied"},
      {"no program inside", with({no_program_inside.string()}), "Exec format error"},
      {"missing working folder", with({"/bin/true"}, folder.path() / "missing"), "无法启动 /bin/true: No such file"},
      {"empty argument vector", with({}), "无法启动"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto r = run_child(c.options);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, HasSubstr(c.text));
    EXPECT_EQ(r.error().code, ErrorCode::Error);
    EXPECT_FALSE(ChildProcess::start(c.options));
  }
}

TEST(ChildProcessRun, TakesItsWorkingFolderAndEnvironmentChanges) {
  TempFolder folder;
  setenv("DRAWLARK_CHILD_TEST_REMOVED", "present", 1);
  ChildOptions options = shell("pwd; echo \"$DRAWLARK_CHILD_TEST_SET\"; echo \"${DRAWLARK_CHILD_TEST_REMOVED-unset}\"");
  options.working_dir = folder.path();
  options.env["DRAWLARK_CHILD_TEST_SET"] = "值 with spaces";
  options.env["DRAWLARK_CHILD_TEST_REMOVED"] = std::nullopt;
  const ChildResult r = run_ok(options);
  unsetenv("DRAWLARK_CHILD_TEST_REMOVED");
  EXPECT_EQ(r.stdout_text, fs::canonical(folder.path()).string() + "\n值 with spaces\nunset\n");
}

TEST(ChildProcessRun, TheChildGetsOnlyItsThreeStandardDescriptors) {
  // A descriptor this process opened without close-on-exec stays out of the child as well.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  ChildOptions options;
  options.argv = {"ls", "/proc/self/fd"};
  options.timeout = kSafety;
  const ChildResult r = run_ok(options);
  ::close(leaky);
  EXPECT_EQ(r.stdout_text, "0\n1\n2\n3\n") << "3 is the folder ls itself reads";
}

TEST(ChildProcessRun, ConcurrentRunsKeepTheirOwnPipes) {
  // A pipe end leaked into a sibling started at the same moment would keep that cat waiting.
  std::vector<std::string> outputs(8);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < outputs.size(); ++i)
      threads.emplace_back([&outputs, i] {
        for (int round = 0; round < 3; ++round) {
          ChildOptions options;
          options.argv = {"cat"};
          options.stdin_bytes = repeated("thread " + std::to_string(i), 100000);
          options.timeout = kSafety;
          auto r = run_child(options);
          if (!r || r->timed_out || !r->succeeded() || r->stdout_text != *options.stdin_bytes) return;
          outputs[i] = r->stdout_text;
        }
      });
  }
  for (std::size_t i = 0; i < outputs.size(); ++i)
    EXPECT_TRUE(outputs[i] == repeated("thread " + std::to_string(i), 100000)) << "thread " << i;
}

TEST(ChildProcessStreaming, ReadsLinesAsTheyComeAndStopsTheGroup) {
  ChildOptions options = shell("echo one; echo two >&2; echo two; sleep 100 & echo $!; wait");
  options.timeout.reset();
  auto started = ChildProcess::start(options);
  ASSERT_TRUE(started) << started.error().message;
  ChildProcess& child = *started;
  EXPECT_GT(child.pid(), 0);
  EXPECT_EQ(child.read_line(kSafety), "one");
  EXPECT_EQ(child.read_line(kSafety), "two");
  const auto grandchild_line = child.read_line(kSafety);
  ASSERT_TRUE(grandchild_line);
  EXPECT_FALSE(child.wait(std::chrono::milliseconds(0))) << "still running";
  const ExitStatus status = child.stop();
  EXPECT_EQ(status.signal, SIGTERM) << status.describe();
  EXPECT_EQ(child.stop(), status) << "a second stop gives the same status";
  EXPECT_EQ(child.stderr_text(), "two\n");
  EXPECT_FALSE(child.read_line(std::chrono::milliseconds(0)));
  EXPECT_TRUE(ends_within_safety(std::atoi(grandchild_line->c_str())));
}

TEST(ChildProcessStreaming, StopKillsAProgramThatIgnoresTheSignalAndEndsOnItsOwnAreSeen) {
  {
    auto started = ChildProcess::start(shell("trap '' TERM; echo ready; while :; do sleep 1; done"));
    ASSERT_TRUE(started);
    ASSERT_EQ(started->read_line(kSafety), "ready");
    const ExitStatus status = started->stop(SIGTERM, std::chrono::milliseconds(100));
    EXPECT_EQ(status.signal, SIGKILL) << status.describe();
  }
  {
    auto started = ChildProcess::start(shell("printf 'last line without end'; exit 7"));
    ASSERT_TRUE(started);
    const auto status = started->wait(kSafety);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 7);
    EXPECT_FALSE(started->read_line(kSafety)) << "no line end came";
    EXPECT_EQ(started->stdout_text(), "last line without end");
    EXPECT_EQ(started->stop(), *status);
  }
  {
    // The destructor of a running child ends and reaps it.
    pid_t pid = -1;
    {
      auto started = ChildProcess::start(shell("sleep 100"));
      ASSERT_TRUE(started);
      pid = started->pid();
    }
    EXPECT_FALSE(testing::process_running(pid));
  }
}

// The bytes the process has written so far, from /proc/<pid>/io; none once it is gone.
std::optional<std::uint64_t> bytes_written(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string name;
  std::uint64_t value = 0;
  while (io >> name >> value)
    if (name == "wchar:") return value;
  return std::nullopt;
}

TEST(ChildProcessStreaming, AReaderThatFallsBehindHoldsTheWriterBack) {
  constexpr std::size_t kAllowance = 1 << 20;
  const std::string line(60 * 1024, 'x');
  ChildOptions options;
  options.argv = {"yes", line};
  options.stdout_limit = kAllowance;
  options.stderr_mode = ChildOutput::Discard;
  auto started = ChildProcess::start(options);
  ASSERT_TRUE(started) << started.error().message;
  ChildProcess& child = *started;
  ASSERT_EQ(child.read_line(kSafety), line);

  // Nothing is read now. The writer must come to a halt in its writes, with what is kept for the
  // reader within the allowance (plus one read and one unfinished line), however long it waits.
  const std::size_t most_kept = kAllowance + 64 * 1024 + line.size() + 1;
  const std::uint64_t most_written = 8u << 20;
  const auto until = std::chrono::steady_clock::now() + kSafety;
  std::optional<std::uint64_t> last = bytes_written(child.pid());
  int unchanged = 0;
  while (unchanged < 10 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::optional<std::uint64_t> now = bytes_written(child.pid());
    ASSERT_TRUE(now) << "the writer is gone";
    ASSERT_LE(child.stdout_text().size(), most_kept) << "the backlog grows without bound";
    ASSERT_LE(*now, most_written) << "the writer was never held back";
    unchanged = now == last ? unchanged + 1 : 0;
    last = now;
  }
  EXPECT_EQ(unchanged, 10) << "the writer never halted";
  EXPECT_GE(child.stdout_text().size(), kAllowance) << "it halted before the allowance was used";

  // Reading again lets it go on, and no line was cut or lost on the way.
  for (int i = 0; i < 200; ++i) {
    const auto next = child.read_line(kSafety);
    ASSERT_TRUE(next) << "line " << i;
    ASSERT_EQ(next->size(), line.size()) << "line " << i;
    ASSERT_EQ(*next, line) << "line " << i;
  }
  EXPECT_GT(bytes_written(child.pid()).value_or(0), *last);
  EXPECT_EQ(child.stop().signal, SIGTERM);
}

TEST(ChildProcessStreaming, ABackloggedChildThatEndsStillHandsOverEveryLine) {
  // 4 MiB of numbered lines against a 64 KiB allowance: the child ends while most of its output
  // still waits in the pipe, and the reader gets it all, the last line without a line end too.
  ChildOptions options = shell("seq 1 500000; printf end; exit 4");
  options.timeout.reset();
  options.stdout_limit = 64 * 1024;
  auto started = ChildProcess::start(options);
  ASSERT_TRUE(started) << started.error().message;
  ChildProcess& child = *started;
  ASSERT_EQ(child.read_line(kSafety), "1");
  for (int i = 2; i <= 500000; ++i) {
    const auto next = child.read_line(kSafety);
    ASSERT_TRUE(next) << "line " << i;
    ASSERT_EQ(*next, std::to_string(i));
  }
  EXPECT_FALSE(child.read_line(kSafety));
  EXPECT_TRUE(child.output_ended());
  EXPECT_EQ(child.stdout_text(), "end");
  const auto status = child.wait(kSafety);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 4);
}

// Every way a child ends, run to its end or streamed: what it started is gone when it has ended,
// also a process that went into a session of its own, and the child's own end is reported as it was.
TEST(ChildProcessContainment, NothingAChildStartedOutlivesIt) {
  struct Case {
    const char* why;
    std::string ending;  // the child's last command
    bool streamed = false;
    bool grandchild_keeps_output = false;
    std::optional<int> code;
    std::optional<int> signal;
  };
  const std::vector<Case> cases = {
      {"ends with 0", "exit 0", false, false, 0, std::nullopt},
      {"ends with an error", "exit 3", false, false, 3, std::nullopt},
      {"killed by a signal", "kill -KILL $$", false, false, std::nullopt, SIGKILL},
      {"ends by SIGTERM it sent itself", "kill -TERM $$", false, false, std::nullopt, SIGTERM},
      {"ends while the grandchild holds its output", "exit 0", false, true, 0, std::nullopt},
      {"streamed, ends with 0", "exit 0", true, false, 0, std::nullopt},
      {"streamed, ends with an error", "exit 5", true, false, 5, std::nullopt},
      {"streamed, the grandchild holds its output", "exit 0", true, true, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempFolder dir;
    const fs::path pid_file = dir.path() / "grandchild.pid";
    const std::string out = c.grandchild_keeps_output ? "" : " >/dev/null";
    ChildOptions options = shell("echo $$; setsid sh -c 'echo $$ > \"$0\"; exec sleep 100' '" + pid_file.string() +
                                 "'" + out + " 2>/dev/null </dev/null & while [ ! -s '" + pid_file.string() +
                                 "' ]; do sleep 0.01; done; echo started; " + c.ending);
    ExitStatus status;
    if (c.streamed) {
      options.timeout.reset();
      auto started = ChildProcess::start(options);
      ASSERT_TRUE(started) << started.error().message;
      EXPECT_EQ(started->read_line(kSafety), std::to_string(started->pid())) << "pid() is the program's";
      EXPECT_EQ(started->read_line(kSafety), "started");
      const auto ended = started->wait(kSafety);
      ASSERT_TRUE(ended) << "the child did not end";
      status = *ended;
    } else {
      const ChildResult r = run_ok(options);
      EXPECT_THAT(r.stdout_text, HasSubstr("started"));
      status = r.status;
    }
    EXPECT_EQ(status.code, c.code) << status.describe();
    EXPECT_EQ(status.signal, c.signal) << status.describe();
    std::ifstream pid_text(pid_file);
    pid_t grandchild = 0;
    ASSERT_TRUE(pid_text >> grandchild) << "the grandchild never started";
    EXPECT_TRUE(ends_within_safety(grandchild)) << "the grandchild outlived the child";
    if (testing::process_running(grandchild)) ::kill(grandchild, SIGKILL);
  }
}

// A program killed by SIGKILL while its child runs leaves nothing of it: neither the child nor what
// the child started, also in a session of its own, whether the program waits for the run on a thread
// (run_child) or keeps a handle started by a thread that has ended since. The program is started
// as a desktop starts it: nothing above it ends what it leaves.
TEST(ChildProcessContainment, ChildrenEndWithAKilledProgram) {
  // How long what the killed program left may take to go: generous, for a busy machine.
  constexpr std::chrono::seconds kLeftoverLimit{10};
  for (const char* mode : {"run", "start"}) {
    SCOPED_TRACE(mode);
    TempFolder pids;
    ChildOptions program;
    program.argv = {fs::read_symlink("/proc/self/exe").string()};
    program.env["DRAWLARK_TEST_KILLED_PROGRAM"] = std::string(mode) + ":" + pids.path().string();
    program.contain_descendants = false;  // no reaper stage of this test above the program
    program.die_with_parent = true;
    auto started = testing::start_and_read_first_line(program, kSafety);
    ASSERT_EQ(started.first_line, "ready") << started.process.stderr_text();
    std::vector<pid_t> left;
    for (const char* name : kPidFiles) {
      std::ifstream text(pids.path() / name);
      pid_t pid = 0;
      ASSERT_TRUE(text >> pid) << name;
      left.push_back(pid);
    }
    // Still there once the thread that started the child has ended, while the program lives.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (pid_t pid : left) EXPECT_TRUE(testing::process_running(pid)) << pid << " ended with the starting thread";

    ASSERT_EQ(::kill(started.process.pid(), SIGKILL), 0);
    EXPECT_EQ(started.process.wait(kSafety).value_or(ExitStatus{}).signal, SIGKILL);
    for (pid_t pid : left) {
      EXPECT_TRUE(ends_within_safety(pid, kLeftoverLimit)) << pid << " outlived the killed program";
      if (testing::process_running(pid)) ::kill(pid, SIGKILL);
    }
  }
}

}  // namespace
}  // namespace drawlark
