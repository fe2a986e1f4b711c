// Rows written straight into an account's database, as the tests' starting points: the account's
// folder (accounts/<id>) is given, its database is "vexa.db" in it.
//
//   const std::string project = drawlark::testing::insert_comic_project(account_dir, storage_key);
#pragma once

#include <filesystem>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "base/uuid_text.h"

namespace drawlark::testing {

// A comic project whose one shot has the stored file `storage_key` as its selected picture; its id.
inline std::string insert_comic_project(const std::filesystem::path& account_dir, const std::string& storage_key,
                                        const std::string& name = "p") {
  SQLite::Database db(account_dir / "vexa.db", SQLite::OPEN_READWRITE);
  db.exec("PRAGMA busy_timeout = 5000");
  const std::string project = Uuid::random_v4().str();
  const std::string shot = Uuid::random_v4().str();
  const std::string image = Uuid::random_v4().str();
  const auto run = [&db](const char* sql, auto... values) {
    SQLite::Statement statement(db, sql);
    int i = 0;
    (statement.bind(++i, values), ...);
    statement.exec();
  };
  run("INSERT INTO projects (id, name) VALUES (?, ?)", project, name);
  run("INSERT INTO shots (id, project_id, \"index\") VALUES (?, ?, 0)", shot, project);
  run("INSERT INTO shot_images (id, shot_id, storage_key, is_selected) VALUES (?, ?, ?, 1)", image, shot, storage_key);
  run("UPDATE shots SET selected_image_id = ? WHERE id = ?", image, shot);
  return project;
}

}  // namespace drawlark::testing
