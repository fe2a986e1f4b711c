// Opening an account's local workspace: where its data lives (its own folder, or the data of an
// older single-user installation that it owns), its database and schema, the start-up
// maintenance, and the sessions handed to the page.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "base/app_error.h"
#include "services/runtime/sessions.h"

namespace drawlark {

struct JobRuntime;

struct VerifiedUser {
  std::string id;
  std::string phone;
};

struct OpenWorkspaceResult {
  std::optional<std::string> session_id;
  bool offer_import = false;
};

OJson open_workspace_result_json(const OpenWorkspaceResult& result);

Result<OpenWorkspaceResult> open_account_workspace(AppState& state, const Uuid& user_id, const VerifiedUser& user,
                                                   std::uint64_t generation, std::optional<bool> import_legacy);

// open_workspace: asks the cloud service whose token this is (within the account check time-out),
// refuses a user other than the expected one ("登录账号已切换", cancelled), opens the account's
// workspace, and starts the settlement recovery for the new session.
Result<OpenWorkspaceResult> sign_in_workspace(AppState& state, const JobRuntime& runtime, const std::string& token,
                                              const std::string& expected_user_id, std::optional<bool> import_legacy);

// Claims the legacy data for the account by creating the owner marker atomically (hard link of a
// fully written temporary file). True when the data belongs to this account now.
Result<bool> claim_legacy_workspace(const std::filesystem::path& marker, const Uuid& user_id);

// The file's text without white space at both ends; nothing when it does not exist.
Result<std::optional<std::string>> read_marker_file(const std::filesystem::path& path);

// Logs the file-system error and gives the error the page sees.
AppError workspace_io_error(const std::string& detail);

}  // namespace drawlark
