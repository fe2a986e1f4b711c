// Reading storyboards on a connection the caller holds. Used only inside services/: the layers
// above reach storyboards through services/storyboard/storyboard.h.
#pragma once

#include <SQLiteCpp/Database.h>

#include "services/storyboard/storyboard.h"

namespace drawlark {

// Reads storyboards on one connection, preparing its statements once for every project it reads.
class StoryboardReader {
 public:
  explicit StoryboardReader(SQLite::Database& db);
  ~StoryboardReader();
  // The shots in "index" order, each with its characters; without them when only the grouping is
  // needed. Failures as load_storyboard_shots.
  Result<std::vector<StoryboardShot>> read(std::string_view project_id, bool with_characters = true);

 private:
  struct Statements;
  SQLite::Database& db_;
  std::unique_ptr<Statements> statements_;
};

// Reads the project's shots in "index" order, each with its characters. Runs on the connection (or
// the transaction open on it) as given; opens no transaction itself.
// Failures: "查询分镜失败: {}", "读取角色参考图失败: {}" (code error).
Result<std::vector<StoryboardShot>> load_storyboard_shots(SQLite::Database& db, std::string_view project_id);

// load_storyboard(pool, project_id) on a connection the caller holds.
Result<std::vector<StoryboardShot>> load_storyboard(SQLite::Database& db, std::string_view project_id);

}  // namespace drawlark
