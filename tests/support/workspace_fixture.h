// A real account workspace in a temporary data folder (migrated database, system styles, storage
// folder), opened without the cloud check, and a way to call commands on it in-process.
#pragma once

#include <memory>

#include <SQLiteCpp/Database.h>

#include "services/runtime/workspace.h"
#include "support/core_fixture.h"

namespace drawlark::testing {

class WorkspaceFixture {
 public:
  WorkspaceFixture();
  // Another account opened in the same core (its own database and storage folder), as when a
  // second account signs in during one run. `first` must outlive this fixture.
  explicit WorkspaceFixture(WorkspaceFixture& first);

  Core& core() { return *core_; }
  const std::string& session() const { return session_; }
  const WorkspaceSession& workspace() const { return workspace_; }
  const std::filesystem::path& storage() const { return workspace_.storage_dir; }

  // The command with workspaceSession added to its arguments.
  CallResult call(const std::string& name, Json args);
  // A direct connection to the account database, for arranging rows and checking them.
  SQLite::Database db();
  // Writes a file into the storage folder and returns its key.
  std::string store(const std::string& bytes, const std::string& ext = "png");

  // One statement on a fresh connection: run it, or read the first column of its first row
  // (text() gives "<null>" for NULL).
  void exec(const std::string& sql);
  std::string text(const std::string& sql);
  int count(const std::string& sql);

  // A character and its images, and a character bound to a shot.
  std::string add_character(const std::string& name, const std::string& appearance = "a",
                            const std::string& kind = "person");
  void add_character_image(const std::string& character, const std::string& key, bool primary,
                           const std::string& created_at);
  void bind_character(const std::string& shot, const std::string& character);

 private:
  void open_account();

  TempDir dir_;
  std::unique_ptr<Core> own_core_;  // none when the core is another fixture's
  Core* core_;
  std::string session_;
  WorkspaceSession workspace_;
};

}  // namespace drawlark::testing
