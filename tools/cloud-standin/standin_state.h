// Everything the cloud stand-in remembers while it runs: accounts, refresh tokens, injected faults
// and the log of service requests. One mutex guards it all; handlers on httplib's worker threads
// share one State.
//
// The seeded account, present from start-up and after every reset:
//   id       5f0c3a8e-2b7d-4c19-9e64-1d2a7b3c8f01
//   phone    13800000000
//   password password123
//   nickname 测试用户
#pragma once

#include "standin_token.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace drawlark::standin {

inline constexpr const char* kDefaultUserId = "5f0c3a8e-2b7d-4c19-9e64-1d2a7b3c8f01";
inline constexpr const char* kDefaultUserPhone = "13800000000";
inline constexpr const char* kDefaultUserPassword = "password123";
inline constexpr const char* kDefaultUserNickname = "测试用户";

struct User {
  std::string id;  // lowercase hyphenated UUID
  std::string phone;
  std::string password;
  std::optional<std::string> nickname;
};

struct TokenPair {
  std::string access_token;
  std::string refresh_token;
};

// What an injected fault does to the requests it matches. A fault with neither status nor drop
// only delays the request, which then runs normally.
struct Fault {
  std::string id;
  // Under the service base path ("/auth/me"), or "*" for every path; a "*" segment stands for any
  // one segment ("/videos/task/*/file").
  std::string path;
  std::string method;  // upper case; empty: every method
  int delay_ms = 0;
  std::optional<int> status;  // answer this status with body and content_type instead of the route
  std::string body;
  std::string content_type;
  bool drop = false;                // close the connection without any answer
  bool hold = false;                // after the delay, wait for the next release before the rest
  std::uint64_t held_since = 0;     // of an applied hold fault: the releases before it was taken
  std::optional<int> remaining;     // how many more requests it applies to; none: until cleared
  std::vector<std::string> tokens;  // when not empty: only requests bearing one of these tokens
};

struct RecordedRequest {
  std::string method;
  std::string path;                            // under the service base path
  std::string query;                           // the raw query text after "?", or empty
  std::map<std::string, std::string> headers;  // lowercase names
  std::string body;
};

enum class AddUserError { DuplicatePhone, DuplicateId };

class State {
 public:
  State();

  // Accounts.
  std::expected<User, AddUserError> add_user(User user);
  std::optional<User> find_user(const std::string& id) const;
  std::optional<User> find_user_by_phone(const std::string& phone) const;

  // Tokens. The access token's subject need not be a known account. The lifetime is the access
  // token's; the refresh token issued with it lives kRefreshTokenLifetime.
  TokenPair issue_tokens(const std::string& user_id, std::chrono::seconds lifetime);
  std::optional<AccessClaims> verify_access_token(std::string_view token) const;
  // The account of a refresh token this State issued (and has not forgotten), signed, unexpired
  // and of the refresh kind; otherwise none.
  std::optional<std::string> refresh_token_owner(const std::string& refresh_token) const;

  // Faults, in the order they were added; the first active match applies.
  std::string add_fault(Fault fault);
  bool remove_fault(const std::string& id);
  void clear_faults();  // and releases the held requests
  // The fault that applies to this request (its bearer token, or empty), counting one use of it. A
  // hold fault counts its request as held from here: a release from now on lets it go.
  std::optional<Fault> take_fault(const std::string& method, const std::string& path, const std::string& bearer = {});

  // The service request log.
  void record(RecordedRequest request);
  std::vector<RecordedRequest> requests() const;
  void clear_requests();

  // Requests in flight: a service request counts from when it arrives until its answer is ready
  // (its fault's delay included). The peak per path is the most seen at once since the last reset.
  void enter_request(const std::string& path);
  void leave_request(const std::string& path);
  std::map<std::string, int> in_flight_peaks() const;

  // Drops faults, the request log, added accounts and their refresh tokens, resets the in-flight
  // peaks to what is in flight now, releases the held requests, then runs the hooks
  // through which the other endpoints forget their own state.
  void reset();
  void on_reset(std::function<void()> hook);

  // Waits for the given time; false when the server began shutting down meanwhile.
  bool pause(std::chrono::milliseconds duration);
  // Waits for the next release (or reset, or clearing of the faults); false when the server began
  // shutting down meanwhile.
  bool hold(std::uint64_t since);
  // Lets every held request go on; answers how many there were.
  int release();
  void begin_shutdown();

 private:
  void seed();

  static constexpr std::size_t kMaxRecorded = 10000;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  TokenSigner signer_;
  std::vector<User> users_;
  std::map<std::string, std::string> refresh_tokens_;  // token -> account id
  std::vector<Fault> faults_;
  std::uint64_t next_fault_ = 1;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, int> in_flight_;       // path -> requests being handled now
  std::map<std::string, int> in_flight_peak_;  // path -> most at once since the last reset
  std::uint64_t releases_ = 0;                 // releases so far: a held request waits for the next
  int held_ = 0;                               // requests of hold faults not released yet
  std::vector<std::function<void()>> reset_hooks_;
};

}  // namespace drawlark::standin
