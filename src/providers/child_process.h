// Other programs run as children: from an argument vector (never through a shell), in a process
// group of their own, standard input closed unless bytes are given, standard output and error
// drained while they run. A time-out or a cancel ends the whole group: SIGTERM, a short grace,
// then SIGKILL, and the child is reaped before the call returns.
//
//   ChildOptions options;
//   options.argv = {"/usr/bin/ffmpeg", "-nostdin", "-i", input, output};
//   options.timeout = std::chrono::minutes(2);
//   options.cancel = job.stop_token();
//   ChildResult r = TRY(run_child(options));
//   if (!r.succeeded()) return fail(fmt::format("ffmpeg: {}: {}", r.status.describe(), r.stderr_tail), ...);
//
// ChildProcess is the same start for a program that keeps running (a server): its output is
// collected by a thread of its own, read line by line, and stop() ends its group. What it keeps of
// the output is bounded: once the lines not yet read pass ChildOptions::stdout_limit, the pipe is
// left unread until the reader takes some, and the program waits in its own writes.
//
// Each child starts through a small reaper stage (the group's leader) that is the subreaper of all
// the child starts: when the child ends, on its own or not, the stage kills and reaps whatever is
// left beneath it, even a process that went into a session of its own, and then ends as the child
// did. With die_with_parent it does the same when this program ends first, even by SIGKILL.
//
// Every descriptor made here is close-on-exec, and the child gets only standard input, output and
// error: concurrent starts from several threads never leak one child's pipes into another.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/app_error.h"

namespace drawlark {

// How a child ended: its exit code, or the signal that killed it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  static ExitStatus from_wait_status(int status);
  bool succeeded() const { return code == 0; }
  // The shell's convention: the exit code, or 128 + the signal; -1 when unknown.
  int shell_code() const;
  // "exit code 3", "signal 9 (Killed)".
  std::string describe() const;
  bool operator==(const ExitStatus&) const = default;
};

enum class ChildOutput {
  Capture,  // read through a pipe
  Discard,  // /dev/null
  Inherit,  // this process's own descriptor
};

struct ChildOptions {
  // argv[0] is the program: a path (relative ones from working_dir), or a name looked up on PATH.
  std::vector<std::string> argv;
  // Written to standard input, which is then closed. None: standard input is /dev/null.
  std::optional<std::string> stdin_bytes;
  ChildOutput stdout_mode = ChildOutput::Capture;
  ChildOutput stderr_mode = ChildOutput::Capture;
  // run_child: standard output beyond this many bytes is read and dropped (stdout_truncated is
  // set). ChildProcess: once the lines not yet taken by read_line hold this many bytes, standard
  // output is not read until the reader takes one.
  std::size_t stdout_limit = 16 << 20;
  // ChildProcess only: an unfinished line of standard output longer than this is not kept; the
  // rest of the output is read and dropped, and line_too_long() tells the reader.
  std::size_t line_limit = 1 << 20;
  // The child starts through the reaper stage, which holds every process the child starts beneath
  // it and kills what is left when the child ends. Off only for a child whose descendants are
  // meant to outlive it (a browser that an opener starts).
  bool contain_descendants = true;
  // How many of the last bytes of standard error are kept.
  std::size_t stderr_tail = 4096;
  // Empty: this process's working directory.
  std::filesystem::path working_dir;
  // Changes to this process's environment: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  // run_child only: after this the group is ended. None: no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // run_child only: a stop request ends the group. The program's own stop request
  // (process_stop_token()) ends every child, run_child's and ChildProcess's alike.
  std::stop_token cancel;
  // Between SIGTERM to the group and SIGKILL.
  std::chrono::milliseconds kill_grace{2000};
  // The child ends when this program ends, however it ends (even by SIGKILL), and with it
  // everything it started when contain_descendants holds: the reaper stage is told of the end and
  // kills and reaps what is beneath it before it ends too. The kernel ties this to the thread that
  // started the child, so run_child starts it from the calling thread, which waits for it, and
  // ChildProcess from its own watching thread, which lives until the child is reaped.
  bool die_with_parent = false;
};

struct ChildResult {
  ExitStatus status;
  bool timed_out = false;
  bool cancelled = false;
  std::string stdout_text;
  bool stdout_truncated = false;
  std::string stderr_tail;  // the last ChildOptions::stderr_tail bytes of standard error

  // Ended on its own with exit code 0.
  bool succeeded() const { return !timed_out && !cancelled && status.succeeded(); }
};

// Runs the program to its end. Fails only when it cannot be started ("无法启动 <program>: <reason>");
// how it ended, including a time-out or cancel, is in the result.
Result<ChildResult> run_child(const ChildOptions& options);

// Every process whose chain of parents leads to `root` (`root` itself not included), as /proc
// shows them now.
std::vector<pid_t> descendants_of(pid_t root);

// A started program whose output a thread of its own collects until the program ends.
class ChildProcess {
 public:
  // Starts the program (options.timeout and options.cancel are not used: call stop()).
  static Result<ChildProcess> start(const ChildOptions& options);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  // Ends the group (SIGKILL) when the program still runs, and reaps it.
  ~ChildProcess();

  // The program's own process (the reaper stage before it is the group's leader).
  pid_t pid() const;

  // The next line of standard output, without its line end, taken from what was collected.
  // Nothing when the output ends or `limit` passes first.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  // Whether standard output has ended (the pipe closed, or the program ended); what is left of it
  // is in stdout_text().
  bool output_ended() const;
  // Whether a line passed ChildOptions::line_limit: no more lines are handed over.
  bool line_too_long() const;
  // Collected standard output not taken by read_line, and the kept standard error.
  std::string stdout_text() const;
  std::string stderr_text() const;

  // Sends `signal` to the group, waits up to `grace` for the program to end (then SIGKILL to the
  // group), reaps it and gives how it ended. Later calls give the same status.
  ExitStatus stop(int signal = SIGTERM, std::chrono::milliseconds grace = std::chrono::seconds(2));
  // Waits for the program to end on its own, up to `limit`; nothing when it is still running.
  std::optional<ExitStatus> wait(std::chrono::milliseconds limit);

 private:
  struct State;
  explicit ChildProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace drawlark
