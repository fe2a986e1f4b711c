// The project readers on a connection the caller holds (inside its transaction, say). Used only
// inside services/: the layers above reach projects through services/projects/projects.h.
#pragma once

#include <SQLiteCpp/Database.h>

#include "services/projects/projects.h"

namespace drawlark {

// As load_project(pool, project_id).
Result<models::Project> load_project(SQLite::Database& db, std::string_view project_id);

// Builds summaries on one connection, preparing each statement once for every project it sees
// (listing all projects reuses them).
class ProjectSummaries {
 public:
  explicit ProjectSummaries(SQLite::Database& db);
  ~ProjectSummaries();
  Result<models::ProjectSummary> summary(const models::Project& project);

 private:
  struct Statements;
  SQLite::Database& db_;
  std::unique_ptr<Statements> statements_;
};

}  // namespace drawlark
