// The stage between this program and each child it starts (child_process.cpp runs it from a
// memory file, embedded in the program): it becomes the subreaper of everything the child starts,
// starts the child, and when the child ends, however it ends, kills and reaps every process still
// beneath it (also ones that left the group with setsid) before it ends the same way the child did.
//
// Started to die with the program (a parent-death signal already set), it trades that SIGKILL for a
// signal it waits for: when the program's thread that started it ends, with the program however
// the program ends, the stage kills and reaps everything beneath it, and then ends too. Nothing the
// child started outlives the program.
//
//   drawlark-child-reaper <report fd> <file> <argv0> <args>...
//
// Standard input, output and error, the process group, the working folder and the environment are
// already the child's. The report descriptor gets records of two ints: {0, errno} when the child
// cannot be started, {1, pid} once it is; it closes when the child's exec succeeds.
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

enum { kStartError = 0, kStarted = 1 };

// Signals meant for the child: this stage stays through them to end what the child leaves behind.
static const int kPassedOn[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

static void report(int fd, int kind, int value) {
  const int record[2] = {kind, value};
  ssize_t n;
  do {
    n = write(fd, record, sizeof record);
  } while (n < 0 && errno == EINTR);
}

// SIGKILL to every process whose parent is this one; how many there were.
static int kill_children(pid_t self) {
  int found = 0;
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  const struct dirent* entry;
  while ((entry = readdir(proc)) != NULL) {
    char* end = NULL;
    const long pid = strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char text[512];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) continue;
    text[n] = '\0';
    // "pid (name) state ppid ...": the name may hold anything, so read after its last ')'.
    const char* close_paren = strrchr(text, ')');
    char state = 0;
    long ppid = 0;
    if (!close_paren || sscanf(close_paren + 1, " %c %ld", &state, &ppid) != 2 || ppid != self) continue;
    kill((pid_t)pid, SIGKILL);
    ++found;
  }
  closedir(proc);
  return found;
}

// Kills and reaps everything beneath this stage. Each orphan of a killed process comes to this
// stage (its subreaper), so the next round finds it, until nothing is left.
static void end_descendants(pid_t self) {
  for (;;) {
    const int killed = kill_children(self);
    const pid_t reaped = waitpid(-1, NULL, killed > 0 ? 0 : WNOHANG);
    if (reaped < 0 && errno == EINTR) continue;
    if (reaped < 0) return;  // no child left
    if (reaped == 0) {
      // A child the scan did not yet see: look again shortly.
      const struct timespec pause = {0, 5 * 1000 * 1000};
      nanosleep(&pause, NULL);
    }
  }
}

// The parent-death signal the stage waits for. A real-time one: the program sends none of those, and
// the signals the program does send to the group (SIGTERM and the like) are meant for the child.
static int parent_gone_signal(void) { return SIGRTMIN; }

int main(int argc, char** argv) {
  if (argc < 4) return 127;
  const int report_fd = atoi(argv[1]);
  fcntl(report_fd, F_SETFD, FD_CLOEXEC);
  const pid_t self = getpid();
  const pid_t parent = getppid();
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    report(report_fd, kStartError, errno);
    return 127;
  }
  for (size_t i = 0; i < sizeof kPassedOn / sizeof kPassedOn[0]; ++i) signal(kPassedOn[i], SIG_IGN);
  signal(SIGCHLD, SIG_DFL);

  // A child's end and the program's end are waited for, never handled: both stay pending until
  // sigwaitinfo takes them, so neither is missed between two looks and no handler runs.
  sigset_t waited, previous;
  sigemptyset(&waited);
  sigaddset(&waited, SIGCHLD);
  sigaddset(&waited, parent_gone_signal());
  sigprocmask(SIG_BLOCK, &waited, &previous);
  int death_signal = 0;
  if (prctl(PR_GET_PDEATHSIG, &death_signal) != 0) death_signal = 0;
  if (death_signal != 0) {
    // Until here the program's end killed this stage outright, before it started anything; from
    // here on it is told instead. Should the program have ended in between, it is gone already.
    if (prctl(PR_SET_PDEATHSIG, parent_gone_signal()) != 0) {
      report(report_fd, kStartError, errno);
      return 127;
    }
    if (getppid() != parent) return 127;
  }

  const pid_t child = fork();
  if (child == 0) {
    // The child goes with this stage, should it be killed.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != self) _exit(127);
    for (size_t i = 0; i < sizeof kPassedOn / sizeof kPassedOn[0]; ++i) signal(kPassedOn[i], SIG_DFL);
    sigprocmask(SIG_SETMASK, &previous, NULL);
    execve(argv[2], argv + 3, environ);
    report(report_fd, kStartError, errno);
    _exit(127);
  }
  if (child < 0) {
    report(report_fd, kStartError, errno);
    return 127;
  }
  report(report_fd, kStarted, child);
  close(report_fd);

  int status = 0;
  for (;;) {
    int s = 0;
    const pid_t reaped = waitpid(-1, &s, WNOHANG);
    if (reaped == child) {
      status = s;
      break;
    }
    if (reaped > 0 || (reaped < 0 && errno == EINTR)) continue;  // an orphan that came to this stage
    if (reaped < 0) return 127;
    // Nothing to reap now: wait for the next end of a child, or for the program's.
    siginfo_t info;
    const int got = sigwaitinfo(&waited, &info);
    if (got == parent_gone_signal()) {
      end_descendants(self);
      return 128 + SIGKILL;
    }
  }
  end_descendants(self);

  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    // Ends by the same signal, without a core file of this stage.
    const int signal_number = WTERMSIG(status);
    const struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    signal(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    sigprocmask(SIG_UNBLOCK, &only, NULL);
    kill(self, signal_number);
    return 128 + signal_number;
  }
  return 127;
}
