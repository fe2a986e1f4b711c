// list_shots on a project of 1000 shots (two or three bound characters each, a selected image and
// an earlier one, a style), called in-process through the dispatcher, next to one hand-written
// query that yields the same data in the same run.
//
//   build/bench/drawlark_bench --benchmark_filter=ListShots
#include <benchmark/benchmark.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "core_workspace.h"

namespace {

using namespace drawlark;

// Each shot gets two or three distinct characters out of kCharacters, so the shot_characters rows
// total 1000 / 2 × 2 + 1000 / 2 × 3 = 2500.
constexpr int kShots = 1000;
constexpr int kCharacters = 40;

// The whole project is written once, in the constructor, into the database at db_path that the
// CoreWorkspace base provides.
struct Storyboard : bench::CoreWorkspace {
  std::string project_id = Uuid::random_v4().str();

  Storyboard() : CoreWorkspace("shots") { fill(); }

  void fill() {
    SQLite::Database db(db_path, SQLite::OPEN_READWRITE);
    // A single transaction around every insert, closed by the COMMIT at the end, so the rows are
    // not each committed on their own.
    db.exec("BEGIN");
    SQLite::Statement project(db, "INSERT INTO projects (id, name) VALUES (?, 'bench')");
    project.bind(1, project_id);
    project.exec();

    // Characters: a third with a primary image among others, a third with plain images only, a
    // third without images.
    SQLite::Statement character(db, "INSERT INTO characters (id, name, appearance) VALUES (?, ?, 'a')");
    SQLite::Statement character_image(
        db,
        "INSERT INTO character_images (id, character_id, storage_key, is_primary, created_at) VALUES (?, ?, ?, ?, ?)");
    std::vector<std::string> characters;
    for (int c = 0; c < kCharacters; ++c) {
      const std::string id = Uuid::random_v4().str();
      characters.push_back(id);
      character.bind(1, id);
      character.bind(2, "角色 " + std::to_string(c));
      character.exec();
      character.reset();
      // c % 3 picks the kind: c = 3 gets three images with the second as primary, c = 4 gets three
      // plain images, and c = 5 gets none.
      if (c % 3 == 2) continue;
      for (int i = 0; i < 3; ++i) {
        character_image.bind(1, Uuid::random_v4().str());
        character_image.bind(2, id);
        character_image.bind(3, Uuid::random_v4().str() + ".png");
        character_image.bind(4, c % 3 == 0 && i == 1 ? 1 : 0);
        // The created_at strings rise with i, so without a primary image the third image is the
        // latest.
        character_image.bind(5, "2024-01-0" + std::to_string(i + 1) + "T00:00:00Z");
        character_image.exec();
        character_image.reset();
      }
    }

    // Every shot takes the first style by id, and act_index s / 50 groups the shots into 20 acts
    // of 50.
    SQLite::Statement shot(db,
                           "INSERT INTO shots (id, project_id, \"index\", content, prompt, style_id, act_index, "
                           "act_title, shot_size) VALUES (?, ?, ?, ?, 'prompt', "
                           "(SELECT id FROM styles ORDER BY id LIMIT 1), ?, 'act', 'wide')");
    SQLite::Statement image(db, "INSERT INTO shot_images (id, shot_id, storage_key, is_selected) VALUES (?, ?, ?, ?)");
    SQLite::Statement select(db, "UPDATE shots SET selected_image_id = ?, status = 'generated' WHERE id = ?");
    SQLite::Statement bind(db, "INSERT INTO shot_characters (shot_id, character_id) VALUES (?, ?)");
    for (int s = 0; s < kShots; ++s) {
      const std::string sid = Uuid::random_v4().str();
      shot.bind(1, sid);
      shot.bind(2, project_id);
      shot.bind(3, s);
      shot.bind(4, "第 " + std::to_string(s) + " 镜：人物走进房间，看向窗外。");
      shot.bind(5, s / 50);
      shot.exec();
      shot.reset();
      // Even shots bind two characters and odd shots three. Offsets of 13 and 26 modulo 40 never
      // wrap to zero, so one shot never names a character twice; for s = 1 the picks are 7, 20 and
      // 33.
      for (int k = 0; k < 2 + s % 2; ++k) {
        bind.bind(1, sid);
        bind.bind(2, characters[(s * 7 + k * 13) % kCharacters]);
        bind.exec();
        bind.reset();
      }
      std::string selected;
      // The first image has is_selected 0 and the second 1. `selected` keeps the last id, so the
      // UPDATE selects the second image and the first stays as the earlier one.
      for (int i = 0; i < 2; ++i) {
        const std::string iid = Uuid::random_v4().str();
        image.bind(1, iid);
        image.bind(2, sid);
        image.bind(3, Uuid::random_v4().str() + ".png");
        image.bind(4, i);
        image.exec();
        image.reset();
        selected = iid;
      }
      select.bind(1, selected);
      select.bind(2, sid);
      select.exec();
      select.reset();
    }
    db.exec("COMMIT");
  }
};

// Being a function-local static, it is built on the first benchmark's first call, before its timed
// loop, and both benchmarks then share it.
Storyboard& storyboard() {
  static Storyboard s;
  return s;
}

void ListShotsCommand(benchmark::State& state) {
  auto& s = storyboard();
  std::size_t count = 0;
  for (auto _ : state) {
    auto reply = s.call("list_shots", Json{{"projectId", s.project_id}});
    if (!reply) state.SkipWithError("list_shots failed");
    count = reply->size();
  }
  // The shot count of the last reply, which should be kShots.
  state.counters["shots"] = static_cast<double>(count);
}
BENCHMARK(ListShotsCommand)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same data in one query: every shot column, the style name, the selected image's key, the
// image count, and the characters (id, name, primary or latest image key) sorted by name.
void ListShotsHandQuery(benchmark::State& state) {
  auto& s = storyboard();
  SQLite::Database db(s.db_path, SQLite::OPEN_READONLY);
  // The statement is prepared once, outside the timed loop. The character image is ordered primary
  // first, then by newest created_at, with rowid breaking ties.
  SQLite::Statement q(db, R"SQL(
    SELECT sh.*, st.name,
      (SELECT storage_key FROM shot_images WHERE id = sh.selected_image_id),
      (SELECT COUNT(*) FROM shot_images WHERE shot_id = sh.id),
      (SELECT json_group_array(json_array(c.id, c.name,
          (SELECT storage_key FROM character_images ci WHERE ci.character_id = c.id
             ORDER BY ci.is_primary = 1 DESC, ci.created_at DESC, ci.rowid DESC LIMIT 1)))
         FROM (SELECT c.id, c.name FROM characters c JOIN shot_characters sc ON sc.character_id = c.id
               WHERE sc.shot_id = sh.id ORDER BY c.name, c.id) c)
    FROM shots sh LEFT JOIN styles st ON st.id = sh.style_id
    WHERE sh.project_id = ? ORDER BY sh."index")SQL");
  q.bind(1, s.project_id);
  const int columns = q.getColumnCount();
  std::size_t count = 0;
  for (auto _ : state) {
    // reset rewinds the statement but keeps the project id bound once above.
    q.reset();
    std::size_t n = 0;
    while (q.executeStep()) {
      // getText converts every column of every row to text, and DoNotOptimize keeps that work from
      // being dropped, so each run reads the full result.
      for (int c = 0; c < columns; ++c) benchmark::DoNotOptimize(q.getColumn(c).getText());
      ++n;
    }
    count = n;
  }
  state.counters["shots"] = static_cast<double>(count);
}
BENCHMARK(ListShotsHandQuery)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
