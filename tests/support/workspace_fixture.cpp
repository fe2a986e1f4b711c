/*
 * Builds a real account workspace for tests on a Core that is either owned, made in the fixture's
 * temporary folder with command_table(), or borrowed from another fixture. Both constructors end
 * in open_account, which signs in a fresh random user for the current generation and keeps the
 * session id and its WorkspaceSession. call adds that session to each command and blocks until the
 * core's reply callback fires. The row helpers each open their own connection on the workspace
 * database file, so they can run alongside the core's pool and every statement stands on its own.
 */
#include "support/workspace_fixture.h"

#include <stdexcept>

#include "db/pool.h"
#include "db/sql.h"
#include "services/runtime/storage.h"

namespace drawlark::testing {

// Members are built in declaration order: dir_ first, so its path exists for the Core, then
// own_core_, then core_, which can take the pointer own_core_ already holds.
WorkspaceFixture::WorkspaceFixture()
    : own_core_(std::make_unique<Core>(dir_.path(), command_table())), core_(own_core_.get()) {
  open_account();
}

// own_core_ stays empty here, so destroying this fixture never destroys the borrowed core;
// open_account still makes a new random user, giving this fixture its own account on that core.
WorkspaceFixture::WorkspaceFixture(WorkspaceFixture& first) : core_(first.core_) { open_account(); }

void WorkspaceFixture::open_account() {
  const Uuid user = Uuid::random_v4();
  auto opened = open_account_workspace(core_->state(), user, VerifiedUser{user.str(), "13900000000"},
                                       *core_->state().current_generation(), std::nullopt);
  // An error result and a result without a session id both throw, so the test that builds the
  // fixture fails at once.
  if (!opened || !opened->session_id) throw std::runtime_error("the workspace did not open");
  session_ = *opened->session_id;
  workspace_ = *core_->state().find_session(*Uuid::parse(session_));
}

CallResult WorkspaceFixture::call(const std::string& name, Json args) {
  CallResult out;
  args["workspaceSession"] = session_;
  // invoke hands the reply to a callback; the promise turns that into a value, and future.get()
  // waits until set_value runs, whether the reply arrives inline or later.
  std::promise<Reply> promise;
  auto future = promise.get_future();
  out.handled = core_->invoke(name, std::move(args), [&](Reply r) { promise.set_value(std::move(r)); });
  // When invoke reports the command as unhandled, the reply stays default and the future is never
  // waited on.
  if (!out.handled) return out;
  out.reply = future.get();
  return out;
}

SQLite::Database WorkspaceFixture::db() {
  SQLite::Database db(workspace_.pool->path(), SQLite::OPEN_READWRITE);
  db.exec("PRAGMA foreign_keys = ON");
  db.setBusyTimeout(5000);
  return db;
}

std::string WorkspaceFixture::store(const std::string& bytes, const std::string& ext) {
  // The string's bytes are viewed as unsigned bytes without copying; the returned key names the
  // file inside storage().
  auto key =
      write_storage_file(storage(), std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), ext);
  if (!key) throw std::runtime_error("cannot store");
  return *key;
}

void WorkspaceFixture::exec(const std::string& sql) { db().exec(sql); }

std::string WorkspaceFixture::text(const std::string& sql) {
  auto d = db();
  auto v = d.execAndGet(sql);
  return v.isNull() ? "<null>" : v.getString();
}

int WorkspaceFixture::count(const std::string& sql) { return db().execAndGet(sql).getInt(); }

std::string WorkspaceFixture::add_character(const std::string& name, const std::string& appearance,
                                            const std::string& kind) {
  const std::string id = Uuid::random_v4().str();
  auto d = db();
  exec_bound(d, "INSERT INTO characters (id, name, appearance, kind) VALUES (?, ?, ?, ?)", id, name, appearance, kind);
  return id;
}

void WorkspaceFixture::add_character_image(const std::string& character, const std::string& key, bool primary,
                                           const std::string& created_at) {
  auto d = db();
  // is_primary is stored as 1 or 0, and the row id is a new random UUID.
  exec_bound(d,
             "INSERT INTO character_images (id, character_id, storage_key, is_primary, created_at) "
             "VALUES (?, ?, ?, ?, ?)",
             Uuid::random_v4().str(), character, key, primary ? 1 : 0, created_at);
}

void WorkspaceFixture::bind_character(const std::string& shot, const std::string& character) {
  auto d = db();
  exec_bound(d, "INSERT INTO shot_characters (shot_id, character_id) VALUES (?, ?)", shot, character);
}

}  // namespace drawlark::testing
