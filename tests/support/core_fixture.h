// An in-process core on a temporary data folder, with helpers to call commands and wait.
#pragma once

#include <filesystem>
#include <future>
#include <string>

#include "app/core.h"
#include "app/dispatcher.h"
#include "commands/registry.h"

namespace drawlark::testing {

// base64url without padding, as login tokens carry their payload.
std::string base64url(std::string_view bytes);
// A token shaped like a login token whose payload is `payload` (header and signature are dummies).
std::string token_with_payload(const std::string& payload);
std::string token_for(const std::string& subject);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct CallResult {
  bool handled = false;
  bool replied_at_once = false;
  Reply reply;

  bool ok() const { return handled && reply.has_value(); }
  const AppError* app_error() const;
  const InvalidArgs* invalid_args() const;
};

// The refusal's text, or "" for an answer.
std::string describe(const CallResult& r);
// The answer, failing the test (with the refusal's text) when there is none.
OJson ok(const CallResult& r);
// The refusal, failing the test when the call was answered instead.
AppError error_of(const CallResult& r);

class CoreFixture {
 public:
  CoreFixture();
  Core& core() { return core_; }
  // Opens a session for the account (no database behind it) and returns its id.
  std::string open_session(const Uuid& user);
  CallResult call(const std::string& name, Json args);

 private:
  TempDir dir_;
  Core core_;
};

}  // namespace drawlark::testing
