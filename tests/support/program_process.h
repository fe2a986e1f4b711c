// Runs the program's headless host (`drawlark --serve --port 0 --data-dir DIR`) as a child process,
// reads its serving line, and stops it with SIGTERM. One ProgramProcess is one running program.
//
//   drawlark::testing::ProgramProcess program;               // a fresh data folder and test key
//   httplib::Client client = program.client();               // sends X-Host-Key on every request
//   auto res = client.Post("/invoke/ping", "{}", "application/json");
//   EXPECT_EQ(program.stop(), 0);                            // or let the destructor check it
//
//   ProgramOptions options;
//   options.extra_args = {"--save-dir", dir};
//   options.env["NEXT_PUBLIC_CLOUD_API_BASE"] = cloud.base_url();
//   options.key = "";                                        // the program picks its own key
//   ProgramProcess program(options);
#pragma once

#include <sys/types.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

#include "providers/child_process.h"

namespace drawlark::testing {

// A fresh random key, as tests pass it through DRAWLARK_HOST_KEY.
std::string random_test_key();

struct ProgramOptions {
  std::string binary;                   // empty: the build's program
  std::vector<std::string> extra_args;  // after "--serve --port 0 --data-dir DIR"
  std::string port = "0";               // the --port value
  // DRAWLARK_HOST_KEY. Empty: the variable is removed and the program picks its own key.
  std::string key = random_test_key();
  // Changes to the test's own environment: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  // Empty: a fresh temporary folder, removed when the process object goes.
  std::filesystem::path data_dir;
  // Whether the destructor reports a failure unless the program exited with status 0.
  bool expect_clean_exit = true;
};

class ProgramProcess {
 public:
  // Starts the program and waits for its serving line. Throws std::runtime_error when it exits or
  // prints something else first.
  explicit ProgramProcess(ProgramOptions options = {});
  // Stops the program if still running; with expect_clean_exit, adds a test failure unless the
  // exit status was 0.
  ~ProgramProcess();
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  pid_t pid() const { return process_ ? process_->pid() : -1; }
  int port() const { return port_; }
  // The key of the serving line.
  const std::string& key() const { return key_; }
  // "serving http://127.0.0.1:PORT/?key=KEY", without the line end.
  const std::string& serving_line() const { return serving_line_; }
  // "http://127.0.0.1:PORT"
  std::string origin() const;
  // "http://127.0.0.1:PORT/?key=KEY": the address a browser opens.
  std::string page_url() const;
  const std::filesystem::path& data_dir() const { return data_dir_; }

  // A client for the origin that sends X-Host-Key with every request. Its reads and writes wait as
  // long as the host waits for one request (kRequestDeadline).
  httplib::Client client() const;
  // A client for the origin that sends no key, with the same limits.
  httplib::Client bare_client() const;

  // Sends `signal` (SIGTERM by default) and waits for the exit. Returns the exit status, or 128 +
  // the signal that ended it (SIGKILL after 60 s without exit). Later calls return the same value.
  int stop(int signal = SIGTERM);

  // What the program wrote to standard error so far (its log), and to standard output after the
  // serving line.
  std::string stderr_text() const;
  std::string stdout_text() const;

 private:
  void remove_own_folders();

  std::optional<ChildProcess> process_;
  int port_ = 0;
  std::string key_;
  std::string serving_line_;
  std::filesystem::path data_dir_;
  bool own_data_dir_ = false;
  std::filesystem::path downloads_dir_;  // the download folder made for a test that names none
  bool expect_clean_exit_ = true;
  std::optional<int> exit_code_;
};

}  // namespace drawlark::testing
