#include "support/workspace_fixture.h"

#include <stdexcept>

#include "db/pool.h"
#include "services/storage.h"

namespace drawlark::testing {

WorkspaceFixture::WorkspaceFixture() : core_(dir_.path()) {
  const Uuid user = Uuid::random_v4();
  auto opened = open_account_workspace(core_.state(), user, VerifiedUser{user.str(), "13900000000"},
                                       *core_.state().current_generation(), std::nullopt);
  if (!opened || !opened->session_id) throw std::runtime_error("the workspace did not open");
  session_ = *opened->session_id;
  workspace_ = *core_.state().find_session(*Uuid::parse(session_));
}

CallResult WorkspaceFixture::call(const std::string& name, Json args) {
  CallResult out;
  args["workspaceSession"] = session_;
  std::promise<Reply> promise;
  auto future = promise.get_future();
  out.handled = core_.invoke(name, std::move(args), [&](Reply r) { promise.set_value(std::move(r)); });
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
  auto key = write_storage_file(storage(), std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), ext);
  if (!key) throw std::runtime_error("cannot store");
  return *key;
}

}  // namespace drawlark::testing
