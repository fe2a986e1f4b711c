/*
 * Opens an account's local workspace after sign-in. It chooses whether the account uses the old
 * data folder or its own accounts/<id> folder, takes the account's hold and prepares private
 * folders. It then opens and migrates the database, clears what earlier runs left behind, and
 * records the workspace and a session in AppState. Marker files record which account owns the old
 * folder, and a claim uses a hard link so only one account can win. sign_in_workspace verifies the
 * token with the cloud service first and starts settlement recovery after a successful open.
 */
#include "services/runtime/workspace.h"

#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "base/config.h"
#include "base/text_codec.h"
#include "db/migrations.h"
#include "db/pool.h"
#include "providers/cloud.h"
#include "services/runtime/jobs.h"
#include "services/runtime/leftovers.h"
#include "services/runtime/pending_files.h"
#include "services/runtime/private_files.h"
#include "services/runtime/seed.h"
#include "services/runtime/workspace_hold.h"
#include "services/storyboard/settlements.h"

namespace drawlark {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "services.workspace";

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    if (c < 0x80)
      n = 0;
    else if ((c >> 5) == 0x6)
      n = 1;
    else if ((c >> 4) == 0xE)
      n = 2;
    else if ((c >> 3) == 0x1E)
      n = 3;
    else
      return false;
    // A sequence must end inside the text: for the single byte "\xC3", i + n is 1, equal to the
    // size, so the text fails.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

AppError workspace_io_error(const std::string& detail) {
  spdlog::error("[{}] 本地工作区文件操作失败: {}", kLog, detail);
  return workspace_unavailable();
}

OJson open_workspace_result_json(const OpenWorkspaceResult& result) {
  OJson out = OJson::object();
  out["session_id"] = result.session_id ? OJson(*result.session_id) : OJson(nullptr);
  out["offer_import"] = result.offer_import;
  return out;
}

Result<std::optional<std::string>> read_marker_file(const fs::path& path) {
  // O_NONBLOCK keeps the open from waiting when the name is a FIFO; the fstat below then rejects
  // anything that is not a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(workspace_io_error(path.string() + ": " + std::error_code(errno, std::generic_category()).message()));
  }
  std::string content;
  int read_errno = 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    read_errno = errno;
  } else if (!S_ISREG(st.st_mode)) {
    read_errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;  // a folder or device of that name is no marker
  } else {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0)
        content.append(buffer, static_cast<std::size_t>(n));
      else if (n == 0)
        break;
      else if (errno != EINTR) {
        read_errno = errno;
        break;
      }
    }
  }
  ::close(fd);
  if (read_errno != 0)
    return fail(
        workspace_io_error(path.string() + ": " + std::error_code(read_errno, std::generic_category()).message()));
  if (!valid_utf8(content)) return fail(workspace_io_error(path.string() + ": not UTF-8 text"));
  // The text is trimmed, so a marker ending in a newline still compares equal to a bare id.
  return std::optional<std::string>(trim_white_space(content));
}

Result<bool> claim_legacy_workspace(const fs::path& marker, const Uuid& user_id) {
  const std::string id = user_id.str();
  fs::path temp = marker;
  temp += "." + Uuid::random_v4().str();
  {
    const int fd = create_private_file(temp);
    bool written = fd >= 0 && ::write(fd, id.data(), id.size()) == static_cast<ssize_t>(id.size());
    if (fd >= 0 && ::close(fd) != 0) written = false;
    if (!written) {
      std::error_code ignored;
      if (fd >= 0) fs::remove(temp, ignored);
      return fail(workspace_io_error(temp.string() + ": cannot be written"));
    }
  }
  // link fails with EEXIST instead of replacing, so when two accounts race, exactly one creates
  // the marker and the other reads the winner's id.
  int linked = ::link(temp.c_str(), marker.c_str());
  int link_errno = errno;
  std::error_code ignored;
  fs::remove(temp, ignored);
  if (linked == 0) return true;
  // An existing marker still counts as owned when it names this same account.
  if (link_errno == EEXIST) {
    auto owner = TRY(read_marker_file(marker));
    return owner.has_value() && *owner == id;
  }
  return fail(
      workspace_io_error(marker.string() + ": " + std::error_code(link_errno, std::generic_category()).message()));
}

namespace {

enum class RootChoice { AccountFolder, DataFolder, Offer };

// The checks run in this order. With no old database, the account's own folder is used. An account
// marker decides by id, and an account that already has its own database keeps it. A phone marker
// decides by phone, and a match claims the folder. Otherwise the user's answer to the import offer
// decides, and no answer yet asks for the offer.
Result<RootChoice> choose_root(const fs::path& data_dir, const Uuid& user_id, const VerifiedUser& user,
                               std::optional<bool> import_legacy) {
  const std::string id = user_id.str();
  if (!is_file(data_dir / "vexa.db")) return RootChoice::AccountFolder;
  const fs::path account_marker = data_dir / "legacy-owner-account";
  auto owner = TRY(read_marker_file(account_marker));
  if (owner) return *owner == id ? RootChoice::DataFolder : RootChoice::AccountFolder;
  if (is_file(data_dir / "accounts" / id / "vexa.db")) return RootChoice::AccountFolder;
  auto phone = TRY(read_marker_file(data_dir / "legacy-owner-phone"));
  bool claim = false;
  if (phone) {
    if (*phone != user.phone) return RootChoice::AccountFolder;
    claim = true;
  } else if (!import_legacy) {
    return RootChoice::Offer;
  } else {
    claim = *import_legacy;
  }
  if (!claim) return RootChoice::AccountFolder;
  bool owned = TRY(claim_legacy_workspace(account_marker, user_id));
  return owned ? RootChoice::DataFolder : RootChoice::AccountFolder;
}

}  // namespace

Result<OpenWorkspaceResult> open_account_workspace(AppState& state, const Uuid& user_id, const VerifiedUser& user,
                                                   std::uint64_t generation, std::optional<bool> import_legacy) {
  // Held through the whole open, so two opens of one account cannot both miss the lookup below and
  // build two pools.
  std::lock_guard lock(state.workspaces_lock());
  auto now = TRY(state.current_generation());
  if (now != generation) return fail(workspace_closed());

  // A workspace that is already open is reused: only a new session sharing its pool is made, and
  // no import is offered.
  if (auto open = state.workspaces().find(user_id); open != state.workspaces().end()) {
    auto id = TRY(state.create_session(generation, open->second));
    return OpenWorkspaceResult{id, false};
  }

  const fs::path& data_dir = state.data_dir();
  const std::string id_text = user_id.str();
  auto choice = TRY(choose_root(data_dir, user_id, user, import_legacy));
  if (choice == RootChoice::Offer) return OpenWorkspaceResult{std::nullopt, true};
  // Another program that has the account open does its upkeep and runs its jobs as if alone: this
  // one leaves the account to it.
  auto hold = TRY(WorkspaceHold::take(data_dir / "accounts" / id_text));
  // The hold is always taken on the accounts/<id> path, even when the root is the data folder.
  const fs::path root = choice == RootChoice::DataFolder ? data_dir : data_dir / "accounts" / id_text;

  // Private to the user: what is made here is 0700, and a tree an older program left open is
  // narrowed to its owner.
  if (auto ec = create_private_folders(root / "storage"))
    return fail(workspace_io_error((root / "storage").string() + ": " + ec.message()));
  narrow_workspace_tree(data_dir, data_dir / "accounts" / id_text, root, root / "vexa.db");

  auto pool = DbPool::open(root / "vexa.db");
  if (auto migrated = migrate_database(*pool); !migrated) {
    spdlog::error("[{}] 本地工作区数据库迁移失败: {}", kLog, migrated.error().message);
    return fail(workspace_unavailable());
  }
  // Working files and folders an earlier run was killed with, then files it stored but was cut off
  // before recording; nothing of this run exists yet.
  if (auto swept = sweep_leftovers(*pool); !swept) spdlog::warn("[{}] {}", kLog, swept.error().message);
  if (auto swept = sweep_pending_files(*pool, root / "storage"); !swept)
    spdlog::warn("[{}] {}", kLog, swept.error().message);
  TRY(run_startup_maintenance(*pool, root / "storage"));

  WorkspaceSession session;
  session.storage_dir = root / "storage";
  session.exports_dir = data_dir / "exports" / id_text;
  session.video_replacement_dir = data_dir / "accounts" / id_text / "video-replacement";
  session.pool = std::move(pool);
  session.user_id = user_id;
  session.replacement_locks = state.replacement_locks();
  session.hold = std::move(hold);
  // The workspace map keeps its own copy, so the pool and hold stay alive while the entry remains,
  // even after every session is dropped.
  state.workspaces().emplace(user_id, session);
  // If the generation moved since the check above, this fails while the workspace stays recorded,
  // and the next open reuses it.
  auto id = TRY(state.create_session(generation, std::move(session)));
  return OpenWorkspaceResult{id, false};
}

Result<OpenWorkspaceResult> sign_in_workspace(AppState& state, const JobRuntime& runtime, const std::string& token,
                                              const std::string& expected_user_id, std::optional<bool> import_legacy) {
  // The generation is read before the network check, so a reload during the fetch makes the open
  // fail as closed.
  auto generation = TRY(state.current_generation());
  auto account = TRY(fetch_account(cloud_api_base(), token, runtime.settings.account_check_timeout));
  const VerifiedUser user{std::move(account.id), std::move(account.phone)};
  auto user_id = Uuid::parse(user.id);
  if (!user_id) return fail(workspace_unavailable());
  auto expected = Uuid::parse(expected_user_id);
  // The verified account must be the one the page expected; a token for another account cancels
  // instead of opening that account.
  if (!expected || *expected != *user_id) return fail("登录账号已切换", ErrorCode::Cancelled);
  auto opened = TRY(open_account_workspace(state, *user_id, user, generation, import_legacy));
  // Every successful open settles what earlier runs left unsettled, in a task nothing waits for.
  // The import offer has no session, and a session a reload already cleared starts nothing.
  if (opened.session_id)
    if (auto id = Uuid::parse(*opened.session_id))
      if (auto session = state.find_session(*id))
        settlement_recovery_task(runtime.tasks, runtime.jobs, runtime.wake, token, session->pool,
                                 default_recovery_settings(runtime.settings.settlement_pass_pause));
  return opened;
}

}  // namespace drawlark
