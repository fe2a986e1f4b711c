// A real account workspace in a temporary data folder (migrated database, system styles, storage
// folder), opened without the cloud check, and a way to call commands on it in-process.
#pragma once

#include <SQLiteCpp/Database.h>

#include "app/workspace.h"
#include "support/core_fixture.h"

namespace drawlark::testing {

class WorkspaceFixture {
 public:
  WorkspaceFixture();

  Core& core() { return core_; }
  const std::string& session() const { return session_; }
  const WorkspaceSession& workspace() const { return workspace_; }
  const std::filesystem::path& storage() const { return workspace_.storage_dir; }

  // The command with workspaceSession added to its arguments.
  CallResult call(const std::string& name, Json args);
  // A direct connection to the account database, for arranging rows and checking them.
  SQLite::Database db();
  // Writes a file into the storage folder and returns its key.
  std::string store(const std::string& bytes, const std::string& ext = "png");

 private:
  TempDir dir_;
  Core core_;
  std::string session_;
  WorkspaceSession workspace_;
};

}  // namespace drawlark::testing
