#include "providers/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/host_settings.h"
#include "base/process_stop.h"

extern char** environ;

// The reaper stage's program (src/providers/child_reaper.c), embedded by the build.
extern "C" {
extern const unsigned char kChildReaper[];
extern const std::size_t kChildReaperSize;
}

namespace drawlark {

namespace {

using Clock = std::chrono::steady_clock;

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Moves a new descriptor above standard input, output and error (should one of those be closed in
// this process), so that the child's dup2 calls never overwrite one another.
UniqueFd above_standard(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return UniqueFd(fd);
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return UniqueFd(moved);
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::unexpected<AppError> start_failure(const std::string& program, int error) {
  return fail(AppError::internal(fmt::format("无法启动 {}: {}", program, std::strerror(error))));
}

// The child's PATH: as its options set it, else this process's.
std::optional<std::string> search_path(const ChildOptions& options) {
  if (auto it = options.env.find("PATH"); it != options.env.end()) return it->second;
  return search_path_variable();
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The file to execute: argv[0] itself when it holds a slash, else the first match on PATH (the
// child's PATH when the options change it).
std::optional<std::string> resolve_program(const ChildOptions& options) {
  const std::string& name = options.argv.front();
  if (name.find('/') != std::string::npos) return name;
  const std::string path = search_path(options).value_or("/usr/local/bin:/usr/bin:/bin");
  std::size_t begin = 0;
  while (begin <= path.size()) {
    std::size_t end = path.find(':', begin);
    if (end == std::string::npos) end = path.size();
    const std::string folder = end == begin ? "." : path.substr(begin, end - begin);
    const std::string candidate = folder + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    begin = end + 1;
  }
  return std::nullopt;
}

// The reaper stage as a sealed memory file, made once and kept open; -1 where the system makes none
// (the child then starts directly, its own subreaper).
int reaper_stage() {
  static const int stage = [] {
    const int made = ::memfd_create("drawlark-child-reaper", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (made < 0) return -1;
    UniqueFd fd = above_standard(made);
    std::size_t written = 0;
    while (fd && written < kChildReaperSize) {
      const ssize_t n = ::write(fd.get(), kChildReaper + written, kChildReaperSize - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      written += static_cast<std::size_t>(n);
    }
    if (!fd || ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0) return -1;
    return fd.release();  // never closed: it lives as long as the process
  }();
  return stage;
}

std::vector<std::string> child_environment(const ChildOptions& options) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    const std::string name(entry.substr(0, entry.find('=')));
    if (!options.env.contains(name)) out.emplace_back(entry);
  }
  for (const auto& [name, value] : options.env)
    if (value) out.push_back(name + "=" + *value);
  return out;
}

// What a started child leaves to its parent.
struct Spawned {
  pid_t pid = -1;          // the group's leader: the reaper stage, or the program started directly
  pid_t program_pid = -1;  // the program itself
  UniqueFd pidfd;          // readable once the child has ended; none on kernels without pidfd_open
  UniqueFd in;             // our end of standard input, when bytes are to be written
  UniqueFd out;
  UniqueFd err;
};

// Opens the child's end of a stream: a pipe or socket for ours, /dev/null, or nothing (inherit).
struct ChildEnd {
  UniqueFd ours;
  UniqueFd theirs;
};

std::optional<ChildEnd> output_end(ChildOutput mode) {
  ChildEnd end;
  if (mode == ChildOutput::Capture) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    end.ours = above_standard(fds[0]);
    end.theirs = above_standard(fds[1]);
    if (!end.ours || !end.theirs) return std::nullopt;
    set_nonblocking(end.ours.get());
  } else if (mode == ChildOutput::Discard) {
    end.theirs = above_standard(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!end.theirs) return std::nullopt;
  }
  return end;
}

std::optional<ChildEnd> input_end(bool with_bytes) {
  ChildEnd end;
  if (with_bytes) {
    // A socket rather than a pipe: send(MSG_NOSIGNAL) to a child that stopped reading gives EPIPE
    // instead of a SIGPIPE for the whole process.
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::nullopt;
    end.ours = above_standard(fds[0]);
    end.theirs = above_standard(fds[1]);
    if (!end.ours || !end.theirs) return std::nullopt;
    ::shutdown(end.ours.get(), SHUT_RD);
    set_nonblocking(end.ours.get());
  } else {
    end.theirs = above_standard(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!end.theirs) return std::nullopt;
  }
  return end;
}

// What the report pipe carries from the child (and from the reaper stage): records of two ints.
enum ReportKind : int {
  kReportError = 0,    // {0, errno}: the program could not be started
  kReportProgram = 1,  // {1, pid}: the reaper stage started the program as this process
};

// In the child between vfork and exec: system calls only, on this function's own stack (errno is
// the one shared word it may change). Writes {kReportError, errno} to report_fd and exits when
// something fails. With a stage (the reaper's memory file) the stage is executed, and it starts
// the program; report_fd stays open across that exec for it.
[[noreturn]] void exec_child(const char* file, char* const* argv, char* const* envp, const char* working_dir, int in_fd,
                             int out_fd, int err_fd, int report_fd, bool die_with_parent, int stage_fd,
                             char* const* stage_argv, pid_t parent) {
  auto die = [report_fd] {
    const int record[2] = {kReportError, errno};
    [[maybe_unused]] const ssize_t n = ::write(report_fd, record, sizeof record);
    ::_exit(127);
  };
  // SIGKILL at this program's end; the reaper stage trades it for a signal it waits for, and ends
  // what is beneath it first.
  if (die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) die();
    if (::getppid() != parent) ::_exit(127);
  }
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s)
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &defaults, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::setpgid(0, 0) != 0) die();
  if (::dup2(in_fd, STDIN_FILENO) < 0) die();
  if (out_fd >= 0 && ::dup2(out_fd, STDOUT_FILENO) < 0) die();
  if (err_fd >= 0 && ::dup2(err_fd, STDERR_FILENO) < 0) die();
  // Whatever other threads opened without close-on-exec stays out of the child too.
  ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
  if (working_dir && ::chdir(working_dir) != 0) die();
  if (stage_fd >= 0) {
    if (::fcntl(report_fd, F_SETFD, 0) != 0) die();
    ::syscall(SYS_execveat, stage_fd, "", stage_argv, envp, AT_EMPTY_PATH);
    // Where a memory file may not be executed, the program starts directly and is the subreaper
    // of its descendants while it lives.
    if (::fcntl(report_fd, F_SETFD, FD_CLOEXEC) != 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) die();
  }
  ::execve(file, argv, envp);
  die();
  ::_exit(127);
}

Result<Spawned> spawn(const ChildOptions& options) {
  if (options.argv.empty() || options.argv.front().empty())
    return fail(AppError::internal("无法启动程序: 没有给出程序"));
  const std::string& program = options.argv.front();
  const auto file = resolve_program(options);
  if (!file) return start_failure(program, ENOENT);

  std::vector<std::string> args = options.argv;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment(options);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string working_dir = options.working_dir.string();

  auto in = input_end(options.stdin_bytes.has_value());
  auto out = output_end(options.stdout_mode);
  auto err = output_end(options.stderr_mode);
  int report[2];
  if (!in || !out || !err || ::pipe2(report, O_CLOEXEC) != 0) return start_failure(program, errno ? errno : EMFILE);
  UniqueFd report_read(report[0]);
  UniqueFd report_write = above_standard(report[1]);
  if (!report_write) return start_failure(program, errno);
  std::vector<std::string> stage_args;
  std::vector<char*> stage_argv;
  if (options.contain_descendants && reaper_stage() >= 0) {
    stage_args = {"drawlark-child-reaper", std::to_string(report_write.get()), *file};
    stage_args.insert(stage_args.end(), options.argv.begin(), options.argv.end());
    for (std::string& a : stage_args) stage_argv.push_back(a.data());
    stage_argv.push_back(nullptr);
  }

  // Signals stay blocked across the split until the child has put its dispositions back to
  // default, so no handler of ours runs in the child. vfork: the child borrows this process's memory
  // until its exec instead of copying the page tables, which made each start of a child cost
  // milliseconds in a large process. exec_child only makes system calls on its own stack; its
  // descriptors, handlers and working folder are its own copies.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t parent = ::getpid();
  const pid_t pid = ::vfork();
  if (pid == 0)
    exec_child(file->c_str(), argv.data(), envp.data(), working_dir.empty() ? nullptr : working_dir.c_str(),
               in->theirs.get(), out->theirs ? out->theirs.get() : -1, err->theirs ? err->theirs.get() : -1,
               report_write.get(), options.die_with_parent, stage_argv.empty() ? -1 : reaper_stage(), stage_argv.data(),
               parent);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return start_failure(program, fork_error);

  in->theirs.reset();
  out->theirs.reset();
  err->theirs.reset();
  report_write.reset();
  // The report pipe closes at the program's exec: no error read means the program runs.
  int child_error = 0;
  pid_t program_pid = pid;
  for (;;) {
    int record[2] = {};
    const ssize_t n = ::read(report_read.get(), record, sizeof record);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof record)) break;
    if (record[0] == kReportProgram)
      program_pid = record[1];
    else
      child_error = record[1] != 0 ? record[1] : EIO;
  }
  if (child_error != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return start_failure(program, child_error);
  }

  Spawned spawned;
  spawned.pid = pid;
  spawned.program_pid = program_pid;
  // Through syscall(): this C library's header declares pidfd_open without C linkage. A pidfd is
  // close-on-exec from the start.
  spawned.pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  spawned.in = std::move(in->ours);
  spawned.out = std::move(out->ours);
  spawned.err = std::move(err->ours);
  return spawned;
}

}  // namespace

std::vector<pid_t> descendants_of(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      char path[64];
      std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
      const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char text[512];
      const ssize_t n = ::read(fd, text, sizeof text - 1);
      ::close(fd);
      if (n <= 0) continue;
      text[n] = '\0';
      // "pid (name) state ppid ...": the name may hold anything, so read after its last ')'.
      const char* close = std::strrchr(text, ')');
      char state = 0;
      long ppid = 0;
      if (!close || std::sscanf(close + 1, " %c %ld", &state, &ppid) != 2) continue;
      children[static_cast<pid_t>(ppid)].push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
  }
  std::vector<pid_t> found;
  std::vector<pid_t> next{root};
  while (!next.empty()) {
    const pid_t at = next.back();
    next.pop_back();
    for (pid_t child : children[at]) {
      found.push_back(child);
      next.push_back(child);
    }
  }
  return found;
}

namespace {

// Sends `signal` to the group of `root` (the child, its group's leader). Its descendants that left
// the group, which the group's signal misses, are found first, while the living child still holds
// them beneath it, and get SIGKILL: they have no claim to a grace.
void signal_tree(pid_t root, int signal) {
  std::vector<pid_t> outside;
  for (pid_t p : descendants_of(root))
    if (::getpgid(p) != root) outside.push_back(p);
  ::kill(-root, signal);
  for (pid_t p : outside) ::kill(p, SIGKILL);
}

// What the child wrote; shared with readers under the owner's mutex.
constexpr std::size_t kCompactAfter = 64 * 1024;
// The most of either output kept, whatever a caller asks for.
constexpr std::size_t kMostKept = std::size_t{256} << 20;

struct Collected {
  std::string out;
  std::size_t consumed = 0;  // bytes of `out` already handed over as lines
  bool out_truncated = false;
  std::size_t out_limit = 0;
  // Handed over line by line (ChildProcess): output past out_limit waits in the pipe instead of
  // being dropped, and line_limit holds.
  bool by_lines = false;
  std::size_t line_limit = std::numeric_limits<std::size_t>::max();
  std::size_t line_start = 0;  // where the unfinished last line of `out` begins
  bool line_too_long = false;
  std::string err;
  std::size_t err_keep = 0;
  bool out_ended = false;

  // The whole lines not yet handed over fill the allowance: standard output is not read for now.
  bool backlogged() const { return by_lines && !line_too_long && line_start - consumed >= out_limit; }

  void add(bool is_err, const char* data, std::size_t size) {
    if (!is_err && line_too_long) return;
    if (!is_err && by_lines) {
      const std::string_view bytes(data, size);
      const std::size_t last = bytes.rfind('\n');
      // The longest unfinished stretch: before this read's first line feed, or after its last.
      const std::size_t first = bytes.find('\n');
      const std::size_t before = (out.size() - line_start) + (first == std::string_view::npos ? size : first);
      const std::size_t after = last == std::string_view::npos ? 0 : size - last - 1;
      std::size_t inner = 0;  // the longest whole line inside this read
      for (std::size_t at = first; at != std::string_view::npos && at < last;) {
        const std::size_t next = bytes.find('\n', at + 1);
        inner = std::max(inner, next - at - 1);
        at = next;
      }
      if (std::max({before, after, inner}) > line_limit) {
        line_too_long = true;
        return;
      }
      if (last != std::string_view::npos) line_start = out.size() + last + 1;
      out.append(data, size);
      return;
    }
    if (!is_err) {
      const std::size_t held = out.size() - consumed;
      const std::size_t room = held < out_limit ? out_limit - held : 0;
      if (size > room) out_truncated = true;
      out.append(data, std::min(size, room));
      return;
    }
    err.append(data, size);
    // Trimmed in batches so that a chatty child costs no copy per read.
    if (err.size() > err_keep && err.size() - err_keep > std::max<std::size_t>(err_keep, 64 * 1024))
      err.erase(0, err.size() - err_keep);
  }
  void finish() {
    if (err.size() > err_keep) err.erase(0, err.size() - err_keep);
  }
};

// How long a reaper stage may take to reap what it holds once all of it was killed.
constexpr std::chrono::seconds kStageGrace{2};

// Why the group is to be ended, as the watcher learns it.
struct EndRequest {
  int signal = SIGTERM;
  std::chrono::milliseconds grace{2000};
};

// Feeds standard input, drains both outputs, and watches the child until it is reaped; once an
// end is requested, signals the group and kills it when the grace passes. Run by one thread.
class Watcher {
 public:
  Watcher(Spawned spawned, std::string input, Collected& collected, std::mutex& mutex, std::condition_variable& changed)
      : s_(std::move(spawned)), input_(std::move(input)), collected_(collected), mutex_(mutex), changed_(changed) {}

  // `requested` is asked whenever wake_fd is signalled; `deadline` passing ends the group with
  // `on_deadline`. Returns how the child ended.
  ExitStatus run(int wake_fd, const std::function<std::optional<EndRequest>()>& requested,
                 std::optional<Clock::time_point> deadline, const EndRequest& on_deadline, bool& timed_out) {
    if (s_.in && input_.empty()) s_.in.reset();
    for (;;) {
      const bool held_back = backlogged();
      // Once the child is reaped, its output is read to the end unless the reader is behind:
      // then the pipe stays open (its bytes kept for the reader) until the reader catches up or an
      // end is requested.
      if (status_ && s_.out && (!held_back || ending_)) {
        finish_output();
        continue;
      }
      if (status_ && !s_.out && (!ending_ || killed_ || !group_alive())) break;
      const auto now = Clock::now();
      if (!ending_ && deadline && now >= *deadline) {
        timed_out = true;
        begin_end(on_deadline);
        continue;
      }
      if (ending_ && !killed_ && now >= kill_at_) {
        send(SIGKILL);
        killed_ = true;
        continue;
      }
      if (stage_kill_at_ && !status_ && now >= *stage_kill_at_) {
        ::kill(-s_.pid, SIGKILL);
        stage_kill_at_.reset();
        continue;
      }

      int timeout_ms = -1;
      auto limit_to = [&](Clock::time_point at) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
        const int ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
        timeout_ms = timeout_ms < 0 ? ms : std::min(timeout_ms, ms);
      };
      if (!ending_ && deadline) limit_to(*deadline);
      if (ending_ && !killed_) limit_to(kill_at_);
      if (stage_kill_at_) limit_to(*stage_kill_at_);
      // Without a pidfd, while the rest of an ending group goes, or while a reaped child's output
      // waits for the reader, look again shortly.
      if (!s_.pidfd || status_) limit_to(now + std::chrono::milliseconds(10));

      pollfd fds[5];
      int count = 0;
      auto add = [&](int fd, short events) -> int {
        if (fd < 0) return -1;
        fds[count] = {fd, events, 0};
        return count++;
      };
      const int in_at = add(s_.in.get(), POLLOUT);
      const int out_at = held_back ? -1 : add(s_.out.get(), POLLIN);
      const int err_at = add(s_.err.get(), POLLIN);
      const int pid_at = status_ ? -1 : add(s_.pidfd.get(), POLLIN);
      const int wake_at = add(wake_fd, POLLIN);
      const int ready = ::poll(fds, static_cast<nfds_t>(count), timeout_ms);  // < 0: EINTR, nothing fired
      auto fired = [&](int at) { return ready > 0 && at >= 0 && fds[at].revents != 0; };

      if (fired(in_at)) feed_input();
      if (fired(out_at)) drain(s_.out, false, 16);
      if (fired(err_at)) drain(s_.err, true, 16);
      if (fired(wake_at)) {
        eventfd_t ignored = 0;
        ::eventfd_read(wake_fd, &ignored);
        if (auto request = requested(); request && !ending_ && !status_) begin_end(*request);
      }
      if (!status_ && (fired(pid_at) || !s_.pidfd)) try_reap();
    }
    return *status_;
  }

 private:
  bool group_alive() const { return ::kill(-s_.pid, 0) == 0 || errno == EPERM; }

  bool backlogged() const {
    std::lock_guard lock(mutex_);
    return collected_.backlogged();
  }

  void begin_end(const EndRequest& request) {
    ending_ = true;
    kill_at_ = Clock::now() + request.grace;
    send(request.signal);
    if (request.signal == SIGKILL) killed_ = true;
  }

  // Signals the group (see signal_tree). SIGKILL spares a reaper stage that is still there: it
  // reaps the program and whatever is left beneath it, and then ends as the program did. Should it
  // not, it goes with the group a grace later.
  void send(int signal) {
    if (status_) {
      ::kill(-s_.pid, signal);
      return;
    }
    if (signal != SIGKILL || s_.program_pid == s_.pid) {
      signal_tree(s_.pid, signal);
      return;
    }
    for (pid_t p : descendants_of(s_.pid)) ::kill(p, SIGKILL);
    stage_kill_at_ = Clock::now() + kStageGrace;
  }

  void feed_input() {
    while (s_.in && written_ < input_.size()) {
      const ssize_t n = ::send(s_.in.get(), input_.data() + written_, input_.size() - written_, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) break;  // the child closed its input
      written_ += static_cast<std::size_t>(n);
    }
    s_.in.reset();
  }

  // Reads until the pipe is empty, or `rounds` buffers so that the other pipe gets its turn, or
  // (standard output) until the reader's backlog is full.
  void drain(UniqueFd& fd, bool is_err, int rounds) {
    char buffer[65536];
    for (; fd && rounds > 0; --rounds) {
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        fd.reset();
        if (!is_err) {
          std::lock_guard lock(mutex_);
          collected_.out_ended = true;
        }
        changed_.notify_all();
        return;
      }
      bool full = false;
      {
        std::lock_guard lock(mutex_);
        collected_.add(is_err, buffer, static_cast<std::size_t>(n));
        full = !is_err && collected_.backlogged();
      }
      changed_.notify_all();
      if (full) return;
    }
  }

  void try_reap() {
    int status = 0;
    const pid_t r = ::waitpid(s_.pid, &status, WNOHANG);
    if (r != s_.pid) return;
    status_ = ExitStatus::from_wait_status(status);
    s_.in.reset();
    // What the child wrote is in the pipes now; a descendant still holding them is not waited for.
    drain(s_.err, true, 1024);
    s_.err.reset();
    if (!backlogged()) finish_output();
  }

  // Takes what is left in standard output and closes it.
  void finish_output() {
    drain(s_.out, false, 1024);
    s_.out.reset();
    {
      std::lock_guard lock(mutex_);
      collected_.out_ended = true;
    }
    changed_.notify_all();
  }

  Spawned s_;
  std::string input_;
  std::size_t written_ = 0;
  Collected& collected_;
  std::mutex& mutex_;
  std::condition_variable& changed_;
  std::optional<ExitStatus> status_;
  bool ending_ = false;
  bool killed_ = false;
  Clock::time_point kill_at_;
  std::optional<Clock::time_point> stage_kill_at_;
};

Collected collected_for(const ChildOptions& options, bool by_lines) {
  Collected c;
  c.by_lines = by_lines;
  c.out_limit = std::min(options.stdout_limit, kMostKept);
  c.line_limit = std::min(options.line_limit, kMostKept);
  c.err_keep = std::min(options.stderr_tail, kMostKept);
  return c;
}

}  // namespace

ExitStatus ExitStatus::from_wait_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  return s;
}

int ExitStatus::shell_code() const {
  if (code) return *code;
  if (signal) return 128 + *signal;
  return -1;
}

std::string ExitStatus::describe() const {
  if (code) return fmt::format("exit code {}", *code);
  if (signal) return fmt::format("signal {} ({})", *signal, strsignal(*signal));
  return "unknown status";
}

Result<ChildResult> run_child(const ChildOptions& options) {
  Spawned spawned = TRY(spawn(options));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::mutex mutex;
  std::condition_variable changed;
  Collected collected = collected_for(options, false);
  ChildResult result;
  const EndRequest end{SIGTERM, options.kill_grace};
  {
    Watcher watcher(std::move(spawned), options.stdin_bytes.value_or(""), collected, mutex, changed);
    std::optional<std::stop_callback<std::function<void()>>> on_cancel;
    if (options.cancel.stop_possible() && wake)
      on_cancel.emplace(options.cancel, std::function<void()>([fd = wake.get()] { ::eventfd_write(fd, 1); }));
    const std::stop_token program_stop = process_stop_token();
    std::optional<std::stop_callback<std::function<void()>>> on_program_stop;
    if (program_stop.stop_possible() && wake)
      on_program_stop.emplace(program_stop, std::function<void()>([fd = wake.get()] { ::eventfd_write(fd, 1); }));
    std::optional<Clock::time_point> deadline;
    if (options.timeout) deadline = Clock::now() + *options.timeout;
    const auto requested = [&]() -> std::optional<EndRequest> {
      if (program_stop.stop_requested()) {
        result.cancelled = true;
        return EndRequest{SIGKILL, std::chrono::milliseconds(0)};  // the program is going: no grace
      }
      if (!options.cancel.stop_requested()) return std::nullopt;
      result.cancelled = true;
      return end;
    };
    result.status = watcher.run(wake ? wake.get() : -1, requested, deadline, end, result.timed_out);
  }
  collected.finish();
  collected.out.erase(0, collected.consumed);
  result.stdout_text = std::move(collected.out);
  result.stdout_truncated = collected.out_truncated;
  result.stderr_tail = std::move(collected.err);
  return result;
}

struct ChildProcess::State {
  pid_t pid = -1;
  UniqueFd wake;
  mutable std::mutex mutex;
  std::condition_variable changed;
  Collected collected;
  std::optional<EndRequest> end_request;  // guarded by mutex
  std::optional<ExitStatus> status;       // guarded by mutex
  std::thread watcher;

  void request_end(int signal, std::chrono::milliseconds grace) {
    {
      std::lock_guard lock(mutex);
      if (!end_request) end_request = EndRequest{signal, grace};
    }
    ::eventfd_write(wake.get(), 1);
  }
  ExitStatus join() {
    if (watcher.joinable()) watcher.join();
    std::lock_guard lock(mutex);
    return *status;
  }
};

Result<ChildProcess> ChildProcess::start(const ChildOptions& options) {
  auto state = std::make_unique<State>();
  state->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->wake) return start_failure(options.argv.empty() ? "" : options.argv.front(), errno);
  state->collected = collected_for(options, true);
  State* s = state.get();
  // The watching thread starts the child itself: the kernel ties die_with_parent's signal to the
  // thread that forked, and this one lives until the child is reaped, while the caller's thread
  // (a pool thread, say) may end long before.
  std::promise<Result<pid_t>> started;
  std::future<Result<pid_t>> started_future = started.get_future();
  state->watcher = std::thread([s, &options, started = std::move(started),
                                input = options.stdin_bytes.value_or("")]() mutable {
    Result<Spawned> spawned = spawn(options);  // `options` is not used after the promise is set
    if (!spawned) {
      started.set_value(std::unexpected(std::move(spawned).error()));
      return;
    }
    started.set_value(spawned->program_pid);
    Watcher watcher(std::move(*spawned), std::move(input), s->collected, s->mutex, s->changed);
    const std::stop_token program_stop = process_stop_token();
    std::optional<std::stop_callback<std::function<void()>>> on_program_stop;
    if (program_stop.stop_possible())
      on_program_stop.emplace(program_stop, std::function<void()>([fd = s->wake.get()] { ::eventfd_write(fd, 1); }));
    const auto requested = [s, program_stop]() -> std::optional<EndRequest> {
      if (program_stop.stop_requested()) return EndRequest{SIGKILL, std::chrono::milliseconds(0)};
      std::lock_guard lock(s->mutex);
      return s->end_request;
    };
    bool timed_out = false;
    const ExitStatus status = watcher.run(s->wake.get(), requested, std::nullopt, EndRequest{}, timed_out);
    {
      std::lock_guard lock(s->mutex);
      s->status = status;
      s->collected.out_ended = true;
    }
    s->changed.notify_all();
  });
  Result<pid_t> pid = started_future.get();
  if (!pid) {
    state->watcher.join();
    return std::unexpected(std::move(pid).error());
  }
  state->pid = *pid;
  return ChildProcess(std::move(state));
}

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (state_) stop(SIGKILL, std::chrono::milliseconds(0));
    state_ = std::move(other.state_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (state_) stop(SIGKILL, std::chrono::milliseconds(0));
}

pid_t ChildProcess::pid() const { return state_ ? state_->pid : -1; }

// Lines are handed over from a read position; the text before it is dropped only once it is
// most of the buffer, so a backlog of many short lines costs no more than reading them.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  Collected& collected = state_->collected;
  std::string& out = collected.out;
  state_->changed.wait_for(lock, limit, [&] {
    return out.find('\n', collected.consumed) != std::string::npos || collected.out_ended || collected.line_too_long;
  });
  const auto end = out.find('\n', collected.consumed);
  if (end == std::string::npos) return std::nullopt;
  std::string line = out.substr(collected.consumed, end - collected.consumed);
  const bool was_backlogged = collected.backlogged();
  collected.consumed = end + 1;
  // The watcher left the pipe unread while the backlog was full: it reads again from here.
  if (was_backlogged && !collected.backlogged()) ::eventfd_write(state_->wake.get(), 1);
  if (collected.consumed >= kCompactAfter && collected.consumed * 2 >= out.size()) {
    out.erase(0, collected.consumed);
    collected.line_start -= std::min(collected.line_start, collected.consumed);
    collected.consumed = 0;
  }
  return line;
}

bool ChildProcess::output_ended() const {
  std::lock_guard lock(state_->mutex);
  return state_->collected.out_ended;
}

bool ChildProcess::line_too_long() const {
  std::lock_guard lock(state_->mutex);
  return state_->collected.line_too_long;
}

std::string ChildProcess::stdout_text() const {
  std::lock_guard lock(state_->mutex);
  return state_->collected.out.substr(state_->collected.consumed);
}

std::string ChildProcess::stderr_text() const {
  std::lock_guard lock(state_->mutex);
  std::string err = state_->collected.err;
  if (err.size() > state_->collected.err_keep) err.erase(0, err.size() - state_->collected.err_keep);
  return err;
}

ExitStatus ChildProcess::stop(int signal, std::chrono::milliseconds grace) {
  state_->request_end(signal, grace);
  return state_->join();
}

std::optional<ExitStatus> ChildProcess::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, limit, [&] { return state_->status.has_value(); });
  return state_->status;
}

}  // namespace drawlark
