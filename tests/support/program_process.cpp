/*
 * Starts the program as a child process with --serve, the port, the data folder and any extra
 * arguments, then reads its first line and takes the port and key from it. Folders the object
 * makes itself (the data folder when none is given, a download folder when the test names no save
 * folder and no home) are removed on every way out: a failed start, a bad serving line, or the
 * destructor. stop() remembers the first exit status, so the destructor and later calls all see
 * one value and the child is signalled at most once.
 */
#include "support/program_process.h"
#include "support/build_paths.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/uuid_text.h"
#include "host/http_server.h"
#include "support/child_process.h"

namespace drawlark::testing {

namespace {

// Safety limits only: a broken program fails the test instead of hanging it. No test measures time.
constexpr std::chrono::seconds kStartLimit{60};
constexpr std::chrono::seconds kStopLimit{60};

std::string default_binary() { return build_paths::program(); }

// mkdtemp fills in the trailing XXXXXX in place, so the pattern must end with it; a failure throws
// instead of leaving the child with an empty folder path.
std::filesystem::path make_temp_dir(const char* pattern_name = "drawlark-program-XXXXXX") {
  std::string pattern = (std::filesystem::temp_directory_path() / pattern_name).string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
  return pattern;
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

  ChildOptions child;
  child.argv = {options.binary.empty() ? default_binary() : options.binary,
                "--serve",
                "--port",
                options.port,
                "--data-dir",
                data_dir_.string()};
  child.argv.insert(child.argv.end(), options.extra_args.begin(), options.extra_args.end());
  child.env = options.env;
  // A program told of no save folder saves into the user's download folder, made when missing. A
  // test that names none, nor a home of its own, gets a download folder of its own, so no test run
  // writes into the machine user's home.
  const bool names_save_dir =
      std::find(options.extra_args.begin(), options.extra_args.end(), "--save-dir") != options.extra_args.end();
  if (!names_save_dir && !options.env.contains("HOME") && !options.env.contains("XDG_DOWNLOAD_DIR")) {
    downloads_dir_ = make_temp_dir("drawlark-downloads-XXXXXX");
    child.env["XDG_DOWNLOAD_DIR"] = downloads_dir_.string();
  }
  // An empty key becomes a nullopt entry in the child's environment changes, which removes
  // DRAWLARK_HOST_KEY instead of setting it to an empty string.
  child.env["DRAWLARK_HOST_KEY"] = options.key.empty() ? std::nullopt : std::optional(options.key);
  child.stderr_tail = std::numeric_limits<std::size_t>::max();  // the whole log
  // Wrapped in a lambda so that folders already made are removed when the start throws; the
  // rethrow still passes the original error to the test.
  StartedProgram started = [&] {
    try {
      return start_and_read_first_line(child, kStartLimit);
    } catch (const std::exception&) {
      remove_own_folders();
      throw;
    }
  }();
  process_.emplace(std::move(started.process));
  const std::string line = std::move(started.first_line);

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
  // The constructor throws here, so the destructor never runs; stopping the child, keeping its log
  // and removing the folders must all happen on this path.
  if (port_ <= 0 || key_.empty()) {
    const int code = stop();
    const std::string log = stderr_text();
    remove_own_folders();
    throw std::runtime_error("drawlark did not start serving (first line \"" + line + "\", exit status " +
                             std::to_string(code) + ", log: " + log + ")");
  }
}

ProgramProcess::~ProgramProcess() {
  // Stopping comes first so the log is complete for the failure message and the program no longer
  // writes into the folders removed next.
  const int code = stop();
  if (expect_clean_exit_ && code != 0)
    ADD_FAILURE() << "drawlark exited with status " << code << "; its log:\n" << stderr_text();
  remove_own_folders();
}

void ProgramProcess::remove_own_folders() {
  std::error_code ec;
  // The error_code overloads keep a failed removal from throwing out of the destructor.
  if (own_data_dir_) std::filesystem::remove_all(data_dir_, ec);
  if (!downloads_dir_.empty()) std::filesystem::remove_all(downloads_dir_, ec);
}

std::string ProgramProcess::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string ProgramProcess::page_url() const { return origin() + "/?key=" + key_; }

httplib::Client ProgramProcess::client() const {
  httplib::Client c = bare_client();
  c.set_default_headers({{"X-Host-Key", key_}});
  return c;
}

httplib::Client ProgramProcess::bare_client() const {
  // The host's own limit on one request; a command's answer is waited for as long.
  httplib::Client c(origin());
  c.set_read_timeout(kRequestDeadline);
  c.set_write_timeout(kRequestDeadline);
  return c;
}

int ProgramProcess::stop(int signal) {
  // Returns the remembered exit status, so the child is signalled only once; -1 when no process
  // was started.
  if (exit_code_) return *exit_code_;
  if (!process_) return -1;
  exit_code_ = process_->stop(signal, kStopLimit).shell_code();
  return *exit_code_;
}

std::string ProgramProcess::stderr_text() const { return process_ ? process_->stderr_text() : std::string(); }

std::string ProgramProcess::stdout_text() const { return process_ ? process_->stdout_text() : std::string(); }

}  // namespace drawlark::testing
