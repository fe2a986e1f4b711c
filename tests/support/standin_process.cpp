#include "support/standin_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/child_process.h"

namespace drawlark::testing {

namespace {

constexpr std::chrono::seconds kStartLimit{20};
constexpr std::chrono::seconds kStopLimit{10};

std::string default_binary() {
#ifdef CLOUD_STANDIN_BIN
  return CLOUD_STANDIN_BIN;
#else
  return "drawlark-cloud-standin";
#endif
}

// Reads up to the first line end; empty when the pipe closes or the limit passes first.
std::string read_first_line(int fd) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    char c = 0;
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

StandinProcess::StandinProcess(StandinOptions options) {
  const std::string binary = options.binary.empty() ? default_binary() : options.binary;
  std::vector<std::string> args = {binary, "--port", "0"};
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) {
    close(out[0]);
    close(out[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {  // child: only async-signal-safe calls until exec
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);  // dup2 clears close-on-exec on the copy
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  const std::string line = read_first_line(out[0]);
  close(out[0]);

  constexpr std::string_view prefix = "listening http://127.0.0.1:";
  constexpr std::string_view suffix = "/api/v1";
  if (line.starts_with(prefix) && line.ends_with(suffix)) {
    const std::string digits =
        line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
    try {
      port_ = std::stoi(digits);
    } catch (const std::exception&) {
      port_ = 0;
    }
  }
  if (port_ <= 0) {
    const int code = stop();
    throw std::runtime_error("cloud stand-in did not start (first line \"" + line +
                             "\", exit status " + std::to_string(code) + ")");
  }
  base_url_ = origin() + std::string(suffix);
}

StandinProcess::~StandinProcess() { stop(); }

std::string StandinProcess::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

httplib::Client StandinProcess::client() const { return httplib::Client(origin()); }

int StandinProcess::stop() {
  if (exit_code_) return *exit_code_;
  if (pid_ <= 0) return -1;
  const auto code = signal_and_wait(pid_, SIGTERM, kStopLimit);
  if (!code) return -1;
  exit_code_ = *code;
  return *exit_code_;
}

nlohmann::json StandinProcess::control(const std::string& method, const std::string& path,
                                       const nlohmann::json* body) {
  httplib::Client c = client();
  const std::string text = body ? body->dump() : std::string();
  httplib::Result res = method == "GET"    ? c.Get(path)
                        : method == "POST" ? c.Post(path, text, "application/json")
                                           : c.Delete(path);
  if (!res)
    throw std::runtime_error(method + " " + path + ": no answer (" + httplib::to_string(res.error()) + ")");
  if (res->status < 200 || res->status > 299)
    throw std::runtime_error(method + " " + path + ": status " + std::to_string(res->status) + " " +
                             res->body);
  if (res->body.empty()) return nullptr;
  return nlohmann::json::parse(res->body);
}

nlohmann::json StandinProcess::add_user(const nlohmann::json& user) {
  return control("POST", "/__control/users", &user);
}

StandinTokens StandinProcess::issue_tokens(const std::string& user_id,
                                           std::optional<long long> expires_in_seconds) {
  nlohmann::json body = {{"user_id", user_id}};
  if (expires_in_seconds) body["expires_in_seconds"] = *expires_in_seconds;
  const nlohmann::json answer = control("POST", "/__control/tokens", &body);
  return {answer.at("access_token").get<std::string>(), answer.at("refresh_token").get<std::string>()};
}

std::string StandinProcess::add_fault(const nlohmann::json& fault) {
  return control("POST", "/__control/faults", &fault).at("id").get<std::string>();
}

void StandinProcess::clear_faults() { control("DELETE", "/__control/faults", nullptr); }

nlohmann::json StandinProcess::requests() { return control("GET", "/__control/requests", nullptr); }

void StandinProcess::clear_requests() { control("DELETE", "/__control/requests", nullptr); }

void StandinProcess::reset() {
  const nlohmann::json empty = nlohmann::json::object();
  control("POST", "/__control/reset", &empty);
}

}  // namespace drawlark::testing
