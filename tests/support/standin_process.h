// Runs the cloud stand-in (drawlark-cloud-standin) as a child process on a free loopback port,
// and talks to its control API. One StandinProcess is one running server; the destructor stops it.
//
//   drawlark::testing::StandinProcess cloud;
//   setenv("NEXT_PUBLIC_CLOUD_API_BASE", cloud.base_url().c_str(), 1);
//   auto tokens = cloud.issue_tokens(drawlark::testing::StandinProcess::kDefaultUserId);
//   cloud.add_fault({{"path", "/auth/me"}, {"status", 500}, {"times", 1}});
//   ... run the program ...
//   EXPECT_EQ(cloud.requests()[0]["headers"]["authorization"], "Bearer " + tokens.access_token);
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sys/types.h>
#include <optional>
#include <string>
#include <vector>

#include "providers/child_process.h"

namespace drawlark::testing {

struct StandinOptions {
  std::string binary;                   // empty: the build's stand-in
  std::vector<std::string> extra_args;  // appended after "--port 0"
  // Video tasks without a script complete on their first poll, as the tests count on; false: they
  // go through their states over a few seconds, as the run command's stand-in does.
  bool instant_video_tasks = true;
  // Pictures at 1/picture_scale of the service's size on each side, for tests that never look at a
  // picture's size: drawing full-size ones is most of the time of a test that makes many.
  int picture_scale = 1;
};

// The scale of tests that generate many pictures and look at none of their sizes.
inline constexpr int kSmallPictures = 16;

struct StandinTokens {
  std::string access_token;   // HS256 JWT with sub, exp, a random jti and token_type "access"
  std::string refresh_token;  // HS256 JWT with sub, a random jti and token_type "refresh"
};

class StandinProcess {
 public:
  // The account every stand-in knows from start-up (and again after reset()).
  static constexpr const char* kDefaultUserId = "5f0c3a8e-2b7d-4c19-9e64-1d2a7b3c8f01";
  static constexpr const char* kDefaultPhone = "13800000000";
  static constexpr const char* kDefaultPassword = "password123";
  static constexpr const char* kDefaultNickname = "测试用户";

  // Starts the server and waits for its "listening" line. Throws std::runtime_error when it
  // exits or stays silent instead. The child gets SIGKILL if the starting thread ends first.
  explicit StandinProcess(StandinOptions options = {});
  ~StandinProcess();
  StandinProcess(const StandinProcess&) = delete;
  StandinProcess& operator=(const StandinProcess&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT/api/v1": the value for NEXT_PUBLIC_CLOUD_API_BASE.
  const std::string& base_url() const { return base_url_; }
  // "http://127.0.0.1:PORT": where the control API lives.
  std::string origin() const;
  pid_t pid() const { return process_ ? process_->pid() : -1; }

  // A fresh client for the server's origin (paths: "/api/v1/..." or "/__control/..."). It waits for
  // an answer as long as the program waits for one poll of the service (kVideoPollTimeout); a read
  // of a video file takes the program's download limit (kVideoDownloadTimeout) on top.
  httplib::Client client() const;

  // SIGTERM, then waits for the exit (SIGKILL after 10 s). Returns the exit code, or 128 + the
  // signal that ended it. Later calls return the same value.
  int stop();

  // Control API. Each throws std::runtime_error when the stand-in does not answer with success.
  // {phone, password, nickname?, id?} -> {id, phone, nickname}
  nlohmann::json add_user(const nlohmann::json& user);
  // Tokens for any UUID (the account need not exist); a negative lifetime gives an expired token.
  StandinTokens issue_tokens(const std::string& user_id, std::optional<long long> expires_in_seconds = std::nullopt);
  // {path, method?, delay_ms?, hold?, status?, body?, content_type?, drop?, times?, tokens?} -> the
  // fault's id; a held request waits until POST /__control/faults/release, clear_faults() or reset()
  std::string add_fault(const nlohmann::json& fault);
  void clear_faults();
  // The service requests received so far: [{method, path, query, headers, body}], oldest first.
  nlohmann::json requests();
  void clear_requests();
  // {<service path>: the most requests handled at once on it since the last reset}
  nlohmann::json in_flight_peaks();
  // Clears faults, the request log and added accounts.
  void reset();
  // Any control route ("GET", "POST" with the body, else DELETE): the parsed answer, null for an
  // empty one; a failed call throws.
  nlohmann::json control(const std::string& method, const std::string& path, const nlohmann::json* body);
  nlohmann::json control(const std::string& method, const std::string& path, const nlohmann::json& body = {}) {
    return control(method, path, &body);
  }

 private:
  std::optional<ChildProcess> process_;
  int port_ = 0;
  std::string base_url_;
  std::optional<int> exit_code_;
};

// Tests of one suite sharing one stand-in, started once for the suite and reset before each test.
class SharedStandinTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cloud_ = new StandinProcess(); }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }
  void SetUp() override { cloud_->reset(); }

  static inline StandinProcess* cloud_ = nullptr;
};

}  // namespace drawlark::testing
