#include "support/program_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/uuid_text.h"
#include "support/child_process.h"

extern char** environ;

namespace drawlark::testing {

namespace {

// Safety limits only: a broken program fails the test instead of hanging it. No test measures time.
constexpr std::chrono::seconds kStartLimit{60};
constexpr std::chrono::seconds kStopLimit{60};

std::string default_binary() {
#ifdef DRAWLARK_BIN
  return DRAWLARK_BIN;
#else
  return "drawlark";
#endif
}

std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "drawlark-program-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
  return pattern;
}

// The test's environment with the changes applied, as "NAME=value" texts.
std::vector<std::string> child_environment(const ProgramOptions& options) {
  std::map<std::string, std::optional<std::string>> changes = options.env;
  changes["DRAWLARK_HOST_KEY"] = options.key.empty() ? std::nullopt : std::optional(options.key);
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string_view entry = *e;
    std::string name(entry.substr(0, entry.find('=')));
    if (!changes.contains(name)) out.emplace_back(entry);
  }
  for (const auto& [name, value] : changes)
    if (value) out.push_back(name + "=" + *value);
  return out;
}

}  // namespace

std::string random_test_key() { return "test-" + random_hex_text(16); }

ProgramProcess::ProgramProcess(ProgramOptions options) : expect_clean_exit_(options.expect_clean_exit) {
  if (options.data_dir.empty()) {
    data_dir_ = make_temp_dir();
    own_data_dir_ = true;
  } else {
    data_dir_ = options.data_dir;
  }

  std::vector<std::string> args = {options.binary.empty() ? default_binary() : options.binary,
                                   "--serve", "--port", options.port, "--data-dir", data_dir_.string()};
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment(options);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    throw std::runtime_error("pipe2 failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);  // the copy is not close-on-exec
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int rc = posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    pid_ = -1;
    if (own_data_dir_) {
      std::error_code ec;
      std::filesystem::remove_all(data_dir_, ec);
    }
    throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
  }
  drainer_ = std::thread([this, o = out[0], e = err[0]] { drain(o, e); });

  // The first line of standard output, or nothing when the program exits or stays silent.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(output_mutex_);
      if (auto end = stdout_.find('\n'); end != std::string::npos) {
        line = stdout_.substr(0, end);
        stdout_.erase(0, end + 1);
        break;
      }
      if (output_closed_) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  constexpr std::string_view prefix = "serving http://127.0.0.1:";
  constexpr std::string_view key_part = "/?key=";
  if (line.starts_with(prefix)) {
    auto key_at = line.find(key_part, prefix.size());
    if (key_at != std::string::npos) {
      try {
        port_ = std::stoi(line.substr(prefix.size(), key_at - prefix.size()));
      } catch (const std::exception&) {
        port_ = 0;
      }
      key_ = line.substr(key_at + key_part.size());
    }
  }
  serving_line_ = line;
  if (port_ <= 0 || key_.empty()) {
    const int code = stop();
    const std::string log = stderr_text();
    if (own_data_dir_) {
      std::error_code ec;
      std::filesystem::remove_all(data_dir_, ec);
    }
    throw std::runtime_error("drawlark did not start serving (first line \"" + line + "\", exit status " +
                             std::to_string(code) + ", log: " + log + ")");
  }
}

ProgramProcess::~ProgramProcess() {
  const int code = stop();
  if (expect_clean_exit_ && code != 0)
    ADD_FAILURE() << "drawlark exited with status " << code << "; its log:\n" << stderr_text();
  if (own_data_dir_) {
    std::error_code ec;
    std::filesystem::remove_all(data_dir_, ec);
  }
}

void ProgramProcess::drain(int out_fd, int err_fd) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_count = 2;
  char buffer[4096];
  while (open_count > 0) {
    const int ready = poll(fds, 2, 20);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // After the exit, a child the program left may still hold the pipes: stop once they are quiet.
    if (ready == 0) {
      if (program_ended_) break;
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      std::lock_guard lock(output_mutex_);
      (i == 0 ? stdout_ : stderr_).append(buffer, static_cast<std::size_t>(n));
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  std::lock_guard lock(output_mutex_);
  output_closed_ = true;
}

std::string ProgramProcess::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string ProgramProcess::page_url() const { return origin() + "/?key=" + key_; }

httplib::Client ProgramProcess::client() const {
  httplib::Client c(origin());
  c.set_default_headers({{"X-Host-Key", key_}});
  return c;
}

httplib::Client ProgramProcess::bare_client() const { return httplib::Client(origin()); }

int ProgramProcess::stop(int signal) {
  if (exit_code_) return *exit_code_;
  if (pid_ <= 0) return -1;
  exit_code_ = signal_and_wait(pid_, signal, kStopLimit).value_or(-1);
  program_ended_ = true;
  // The pipes close with the program (and with any child it left that still holds them).
  if (drainer_.joinable()) drainer_.join();
  return *exit_code_;
}

std::string ProgramProcess::stderr_text() const {
  std::lock_guard lock(output_mutex_);
  return stderr_;
}

std::string ProgramProcess::stdout_text() const {
  std::lock_guard lock(output_mutex_);
  return stdout_;
}

}  // namespace drawlark::testing
