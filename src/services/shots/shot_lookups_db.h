// The shot lookups of services/shots/shot_lookups.h on a connection the caller already holds (inside its
// transaction, say), with the same errors. Used only inside services/.
#pragma once

#include <SQLiteCpp/Database.h>

#include "services/shots/shot_lookups.h"

namespace drawlark {

Result<models::Shot> load_shot(SQLite::Database& db, std::string_view shot_id);

Result<void> ensure_project_exists(SQLite::Database& db, std::string_view project_id);

Result<models::ShotView> load_shot_view(SQLite::Database& db, const models::Shot& shot);

Result<std::vector<models::ShotView>> list_shot_views(SQLite::Database& db, std::string_view project_id);

// Builds views one shot at a time on one connection, preparing each statement once and reusing it
// for every shot it sees (for a caller that needs the views of some shots, not of a whole project).
class ShotViews {
 public:
  explicit ShotViews(SQLite::Database& db);
  ~ShotViews();
  ShotViews(const ShotViews&) = delete;
  ShotViews& operator=(const ShotViews&) = delete;

  Result<models::ShotView> view(const models::Shot& shot);

 private:
  struct Statements;
  std::unique_ptr<Statements> statements_;
};

}  // namespace drawlark
