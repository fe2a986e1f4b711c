// Child processes for the benchmarks: the headless host and the cloud stand-in.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/build_paths.h"

extern char** environ;

namespace bench {

// Starts `argv` with stdout on a pipe and returns the first line it prints.
inline std::string spawn_and_read_line(pid_t& pid, const char* const argv[]) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  if (posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0)
    throw std::runtime_error("spawn");
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  return line;
}

inline long rss_kib(pid_t pid, const char* field = "VmRSS:") {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  std::string name(field);
  while (std::getline(status, line))
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(name.size()));
  return -1;
}

struct Host {
  pid_t pid = -1;
  int port = 0;
  std::string key = "bench-key-0123456789";
  std::filesystem::path data;
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point serving;

  explicit Host(const char* binary = nullptr) {
    if (!binary) binary = drawlark::build_paths::program().c_str();
    data = std::filesystem::temp_directory_path() /
           ("drawlark-bench-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
    std::filesystem::create_directories(data);
    setenv("DRAWLARK_HOST_KEY", key.c_str(), 1);
    std::string data_arg = data.string();
    const char* argv[] = {binary, "--serve", "--port", "0", "--data-dir", data_arg.c_str(), nullptr};
    started = std::chrono::steady_clock::now();
    std::string line = spawn_and_read_line(pid, argv);
    serving = std::chrono::steady_clock::now();
    auto colon = line.rfind(':');
    if (line.rfind("serving http://127.0.0.1:", 0) != 0 || colon == std::string::npos)
      throw std::runtime_error("no serving line: " + line);
    port = std::stoi(line.substr(colon + 1));
  }
  ~Host() {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    std::error_code ec;
    std::filesystem::remove_all(data, ec);
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_default_headers({{"X-Host-Key", key}});
    c.set_keep_alive(true);
    c.set_tcp_nodelay(true);  // a browser sends a small request in one piece
    return c;
  }
  long rss_kib() const { return bench::rss_kib(pid); }
};

// The cloud stand-in on a free loopback port.
struct Standin {
  pid_t pid = -1;
  std::string base;  // ".../api/v1"
  int port = 0;
  Standin() {
    const std::string standin = drawlark::build_paths::standin();
    const char* argv[] = {standin.c_str(), "--port", "0", nullptr};
    // The cloud draws its pictures on its own machines. Here it shares the processor with the
    // program measured, so its picture library works on one thread per request instead of
    // spreading every drawing over all the cores.
    const char* own = std::getenv("VIPS_CONCURRENCY");
    const std::optional<std::string> before = own ? std::optional<std::string>(own) : std::nullopt;
    ::setenv("VIPS_CONCURRENCY", "1", 1);
    std::string line = spawn_and_read_line(pid, argv);
    if (before)
      ::setenv("VIPS_CONCURRENCY", before->c_str(), 1);
    else
      ::unsetenv("VIPS_CONCURRENCY");
    if (line.rfind("listening ", 0) != 0) throw std::runtime_error("no listening line: " + line);
    base = line.substr(10);
    auto colon = base.rfind(':');
    port = std::stoi(base.substr(colon + 1));
  }
  ~Standin() {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  httplib::Client client() const { return httplib::Client("127.0.0.1", port); }

  // A control request that must succeed; answers its body.
  std::string control(const std::string& path, const nlohmann::json& body) const {
    auto res = client().Post(path, body.dump(), "application/json");
    if (!res || res->status != 200) throw std::runtime_error("the stand-in refused " + path);
    return res->body;
  }
  // An access token of the given cloud user.
  std::string issue_token(const std::string& user_id) const {
    return nlohmann::json::parse(control("/__control/tokens", {{"user_id", user_id}}))["access_token"];
  }
};

// A folder of the temporary directory for media that a benchmark makes once and later runs reuse.
inline std::filesystem::path media_folder(const std::string& name) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / name;
  std::filesystem::create_directories(dir);
  return dir;
}

// Makes `name` in `dir` with FFmpeg unless an earlier run made it; `args` go between the program and
// the output path. A run cut short leaves only a "part-" file behind.
inline std::filesystem::path made_once(const std::filesystem::path& dir, const std::string& name,
                                       const std::string& args) {
  const std::filesystem::path out = dir / name;
  if (std::filesystem::exists(out) && std::filesystem::file_size(out) > 0) return out;
  const std::filesystem::path part = dir / ("part-" + name);
  const std::string cmd = "ffmpeg -nostdin -loglevel error -y " + args + " '" + part.string() + "'";
  if (std::system(cmd.c_str()) != 0 || !std::filesystem::exists(part))
    throw std::runtime_error("ffmpeg could not make " + name);
  std::filesystem::rename(part, out);
  return out;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace bench
