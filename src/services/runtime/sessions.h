// Application state: the data folder, the workspace sessions handed to the page, and the open
// workspaces of each account.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/app_error.h"
#include "base/login_token.h"  // token_subject, which the guard applies
#include "base/uuid_text.h"

namespace drawlark {

class DbPool;               // one account database's connection pool
struct ReplacementLockSet;  // services/replacement/replacement_drafts.h
class WorkspaceHold;        // services/runtime/workspace_hold.h

// One account's open workspace as a command sees it. Copies share the pool.
struct WorkspaceSession {
  std::filesystem::path storage_dir;
  std::filesystem::path exports_dir;
  std::filesystem::path video_replacement_dir;
  std::shared_ptr<DbPool> pool;
  Uuid user_id;
  // The locks of the replacement commands, shared by every session of one core; set when the
  // core's state registers the session.
  std::shared_ptr<ReplacementLockSet> replacement_locks;
  // This program's hold on the account, kept while any copy of the session lives.
  std::shared_ptr<const WorkspaceHold> hold;
};

struct SessionRegistry {
  std::unordered_map<Uuid, WorkspaceSession, UuidHash> sessions;
  std::uint64_t generation = 0;
};

class AppState {
 public:
  explicit AppState(std::filesystem::path data_dir);

  const std::filesystem::path& data_dir() const { return data_dir_; }

  Result<std::uint64_t> current_generation() const;
  // Registers the session under a fresh id; fails when the sessions were cleared since `expected`.
  Result<std::string> create_session(std::uint64_t expected_generation, WorkspaceSession session);
  std::optional<WorkspaceSession> find_session(const Uuid& id) const;
  // A page started loading: every session goes and the generation moves on.
  void clear_sessions();
  // close_workspace: drops one session, leaves the generation alone.
  Result<void> remove_session(std::string_view session_id_text);
  std::size_t session_count() const;

  // Open workspaces by account. Held across the whole local part of an open, so opens queue up;
  // commands never take it. Lock order: this before the session registry's lock.
  std::timed_mutex& workspaces_lock() { return workspaces_mutex_; }
  std::map<Uuid, WorkspaceSession>& workspaces() { return workspaces_; }
  // The replacement commands' locks of this core, handed to every session it registers.
  const std::shared_ptr<ReplacementLockSet>& replacement_locks() const { return replacement_locks_; }

 private:
  std::filesystem::path data_dir_;
  mutable std::mutex sessions_mutex_;
  SessionRegistry registry_;
  std::timed_mutex workspaces_mutex_;
  std::map<Uuid, WorkspaceSession> workspaces_;
  std::shared_ptr<ReplacementLockSet> replacement_locks_;
};

// The session guard: the command's arguments must name an open session, and any non-blank
// "token" / "refreshToken" must belong to that session's account.
Result<WorkspaceSession> resolve_workspace_session(const AppState& state, const Json& args);

}  // namespace drawlark
