#include "host/headless_host.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <system_error>

#include <spdlog/spdlog.h>

#include "app/core.h"
#include "host/exit_deadline.h"
#include "host/headless_server.h"

namespace drawlark {

namespace {

// SIGINT and SIGTERM only write one byte to this pipe; the main thread reads it and stops.
int g_stop_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] auto written = write(g_stop_pipe[1], &byte, 1);
  errno = saved;
}

// Installs the handlers for its lifetime and restores the previous ones after.
class StopSignals {
 public:
  StopSignals() {
    if (pipe2(g_stop_pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    fcntl(g_stop_pipe[1], F_SETFL, O_NONBLOCK);  // a burst of signals never blocks the handler
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &old_int_);
    sigaction(SIGTERM, &action, &old_term_);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &old_pipe_);  // a client gone mid-answer is an error, not an exit
    // Threads started earlier may block them; unblock here so the handler runs.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
  ~StopSignals() {
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
    sigaction(SIGPIPE, &old_pipe_, nullptr);
    close(g_stop_pipe[0]);
    close(g_stop_pipe[1]);
    g_stop_pipe[0] = g_stop_pipe[1] = -1;
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  void wait() {
    char byte = 0;
    while (read(g_stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
  }

 private:
  struct sigaction old_int_ = {}, old_term_ = {}, old_pipe_ = {};
};

}  // namespace

int run_headless_host(Core& core, const HeadlessOptions& options) {
  // Handlers first: a stop signal sent the moment the serving line is read must end the run cleanly.
  StopSignals signals;
  try {
    HeadlessServer server(core, options);
    server.start();
    std::printf("serving %s\n", server.page_url().c_str());
    // On its own line beside the address, on standard error: standard output carries the serving
    // line alone, which tools read.
    if (options.save_dir) std::fprintf(stderr, "save folder: %s\n", options.save_dir->c_str());
    std::fflush(stdout);
    signals.wait();
    spdlog::info("headless host: stopping");
    // Every running command is asked to stop; those that cannot do not hold the program up.
    core.request_stop();
    const ExitDeadline deadline(kStopDeadline, 0);
    server.stop();
    // Commands still running may ask for the host: let them end before it goes.
    core.shutdown();
  } catch (const std::exception& e) {
    spdlog::error("headless host: {}", e.what());
    return 1;
  }
  return 0;
}

}  // namespace drawlark
