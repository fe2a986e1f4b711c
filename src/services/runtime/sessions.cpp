/*
 * Keeps the workspace sessions in a registry behind one mutex, with a generation counter that
 * clear_sessions moves on, so a create started before a page reload is refused. Sessions are
 * stored under random UUIDs and handed out as copies. resolve_workspace_session turns a command's
 * arguments into one of those copies after checking any login tokens against the session's
 * account.
 */
#include "services/runtime/sessions.h"

#include "base/text_codec.h"
#include "services/replacement/replacement_drafts.h"

namespace drawlark {

AppState::AppState(std::filesystem::path data_dir)
    : data_dir_(std::move(data_dir)), replacement_locks_(std::make_shared<ReplacementLockSet>()) {}

Result<std::uint64_t> AppState::current_generation() const {
  std::lock_guard lock(sessions_mutex_);
  return registry_.generation;
}

Result<std::string> AppState::create_session(std::uint64_t expected_generation, WorkspaceSession session) {
  std::lock_guard lock(sessions_mutex_);
  // If clear_sessions ran since the caller read the generation, nothing is registered and the call
  // fails as workspace closed.
  if (registry_.generation != expected_generation) return fail(workspace_closed());
  Uuid id = Uuid::random_v4();
  while (registry_.sessions.contains(id)) id = Uuid::random_v4();
  session.replacement_locks = replacement_locks_;
  registry_.sessions.emplace(id, std::move(session));
  return id.str();
}

std::optional<WorkspaceSession> AppState::find_session(const Uuid& id) const {
  std::lock_guard lock(sessions_mutex_);
  auto it = registry_.sessions.find(id);
  if (it == registry_.sessions.end()) return std::nullopt;
  return it->second;
}

void AppState::clear_sessions() {
  std::unordered_map<Uuid, WorkspaceSession, UuidHash> dropped;
  {
    std::lock_guard lock(sessions_mutex_);
    registry_.generation += 1;
    dropped.swap(registry_.sessions);
  }
  // The dropped sessions (and any pool they were last to hold) go outside the lock.
}

Result<void> AppState::remove_session(std::string_view session_id_text) {
  auto id = Uuid::parse(session_id_text);
  if (!id) return fail(workspace_unavailable());
  // As in clear_sessions, the removed session is destroyed after the lock is released; a
  // well-formed id that is not registered still succeeds, so closing twice does no harm.
  std::optional<WorkspaceSession> dropped;
  {
    std::lock_guard lock(sessions_mutex_);
    auto it = registry_.sessions.find(*id);
    if (it != registry_.sessions.end()) {
      dropped = std::move(it->second);
      registry_.sessions.erase(it);
    }
  }
  return {};
}

std::size_t AppState::session_count() const {
  std::lock_guard lock(sessions_mutex_);
  return registry_.sessions.size();
}

Result<WorkspaceSession> resolve_workspace_session(const AppState& state, const Json& args) {
  if (!args.is_object()) return fail(workspace_closed());
  auto ws = args.find("workspaceSession");
  if (ws == args.end() || !ws->is_string()) return fail(workspace_closed());
  auto id = Uuid::parse(ws->get_ref<const std::string&>());
  if (!id) return fail(workspace_closed());
  auto session = state.find_session(*id);
  if (!session) return fail(workspace_closed());
  // Absent or blank tokens are skipped. A present token whose subject cannot be read, or that
  // names another account, fails the guard: a session for account A given a token of account B
  // reads as closed.
  for (const char* key : {"token", "refreshToken"}) {
    auto t = args.find(key);
    if (t == args.end() || !t->is_string()) continue;
    const auto& text = t->get_ref<const std::string&>();
    if (is_blank(text)) continue;
    auto subject = token_subject(text);
    if (!subject || *subject != session->user_id) return fail(workspace_closed());
  }
  return *session;
}

}  // namespace drawlark
