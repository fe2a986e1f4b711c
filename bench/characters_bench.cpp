// list_characters on a library of 500 characters (persons and products, every status) with three
// reference sheets each, called in-process through the dispatcher, next to one hand-written query
// that yields the same data in the same run.
//
//   build/bench/drawlark_bench --benchmark_filter=ListCharacters
#include <benchmark/benchmark.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "core_workspace.h"

namespace {

using namespace drawlark;

// Fills one account workspace once with 500 characters and 1,500 reference sheets, which both
// benchmarks below read.
struct Library : bench::CoreWorkspace {
  Library() : CoreWorkspace("characters") { fill(); }

  void fill() {
    SQLite::Database db(db_path, SQLite::OPEN_READWRITE);
    // One transaction around all 2,000 inserts, so they are committed together at the end rather
    // than one by one.
    db.exec("BEGIN");
    // The style comes from a subquery that takes the nth style by name; an offset past the last
    // style yields NULL.
    SQLite::Statement character(
        db,
        "INSERT INTO characters (id, name, age, gender, appearance, kind, product_size, style_id, voice_id, status, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, (SELECT id FROM styles ORDER BY name LIMIT 1 OFFSET ?), "
        "?, ?, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', ?), strftime('%Y-%m-%dT%H:%M:%SZ', 'now', ?))");
    SQLite::Statement sheet(db,
                            "INSERT INTO character_images (id, character_id, storage_key, prompt, params, is_primary, "
                            "created_at) VALUES (?, ?, ?, ?, '{\"provider\":\"mock\"}', ?, "
                            "strftime('%Y-%m-%dT%H:%M:%SZ', 'now', ?))");
    // Indexed by c % 4, so the four statuses repeat in turn and each one covers 125 characters.
    const char* statuses[] = {"active", "pending", "failed", "generating"};
    for (int c = 0; c < 500; ++c) {
      const std::string id = Uuid::random_v4().str();
      // Every third character, starting at c = 0, is a product: 167 of the 500 (0, 3, …, 498).
      const bool product = c % 3 == 0;
      character.bind(1, id);
      character.bind(2, "角色 " + std::to_string(c));
      if (product) {
        character.bind(3);
        character.bind(4);
      } else {
        character.bind(3, "20");
        character.bind(4, "女");
      }
      character.bind(5, "外貌描述，黑色短发，蓝色外套");
      character.bind(6, product ? "product" : "person");
      if (product)
        character.bind(7, "高 10 cm");
      else
        character.bind(7);
      // Cycles through the first five styles by name: c = 7 takes offset 2.
      character.bind(8, c % 5);
      if (product)
        character.bind(9);
      else
        character.bind(9, "voice-" + std::to_string(c % 7));
      character.bind(10, statuses[c % 4]);
      // created_at is set back 2000 - c minutes, so c = 0 is the oldest (2000 minutes ago) and c =
      // 499 the newest (1501 minutes ago).
      character.bind(11, "-" + std::to_string(2000 - c) + " minutes");
      // 37 and 500 share no factor, so c * 37 % 500 takes each value 0 to 499 once. This spreads
      // updated_at over the last 500 seconds in an order unlike insertion order (c = 1 gets 37 s,
      // c = 2 gets 74 s).
      character.bind(12, "-" + std::to_string((c * 37) % 500) + " seconds");
      character.exec();
      // Rewinds the statement so the next character can bind and run it again.
      character.reset();
      for (int s = 0; s < 3; ++s) {
        sheet.bind(1, Uuid::random_v4().str());
        sheet.bind(2, id);
        std::string key = Uuid::random_v4().str();
        // Dropping the dashes leaves a 32-character hex key.
        std::erase(key, '-');
        sheet.bind(3, key + ".png");
        sheet.bind(4, "三视图设定图提示词");
        // Only the middle sheet (s = 1) is the main one.
        sheet.bind(5, s == 1 ? 1 : 0);
        // Sheets of c = 0 are dated 1000, 999 and 998 minutes ago, so the main sheet is not the
        // newest sheet.
        sheet.bind(6, "-" + std::to_string(1000 - c - s) + " minutes");
        sheet.exec();
        sheet.reset();
      }
    }
    db.exec("COMMIT");
  }
};

Library& library() {
  // Built on the first call and shared by both benchmarks, so they read the same rows.
  static Library l;
  return l;
}

void ListCharactersCommand(benchmark::State& state) {
  auto& l = library();
  std::size_t count = 0;
  for (auto _ : state) {
    auto reply = l.call("list_characters", Json::object());
    if (!reply) state.SkipWithError("list_characters failed");
    // Keeps the size of the last reply for the characters counter.
    count = reply->size();
  }
  state.counters["characters"] = static_cast<double>(count);
}
BENCHMARK(ListCharactersCommand)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same rows in one query: the row, the style name, the representing image (newest main sheet,
// else newest sheet) and the sheet count, in list order.
void ListCharactersHandQuery(benchmark::State& state) {
  auto& l = library();
  // A read-only connection of its own, beside the core's.
  SQLite::Database db(l.db_path, SQLite::OPEN_READONLY);
  SQLite::Statement q(db, R"SQL(
    SELECT c.id, c.name, c.age, c.gender, c.appearance, c.kind, c.product_size, c.style_id, st.name, c.voice_id,
      i.id, i.storage_key, i.prompt, i.is_primary, i.created_at,
      (SELECT COUNT(*) FROM character_images n WHERE n.character_id = c.id), c.status, c.error, c.created_at
    FROM characters c
    LEFT JOIN styles st ON st.id = c.style_id
    LEFT JOIN character_images i ON i.id = coalesce(
      (SELECT id FROM character_images p WHERE p.character_id = c.id AND p.is_primary = 1
         ORDER BY p.created_at DESC, p.rowid DESC LIMIT 1),
      (SELECT id FROM character_images p WHERE p.character_id = c.id ORDER BY p.created_at DESC, p.rowid DESC LIMIT 1))
    ORDER BY c.updated_at DESC, c.created_at DESC, c.rowid)SQL");
  std::size_t count = 0;
  for (auto _ : state) {
    // Rewinds the query so each iteration reads every row again.
    q.reset();
    std::size_t n = 0;
    while (q.executeStep()) {
      // Reading each column as text makes the loop fetch every value, as building a reply would.
      for (int col = 0; col < q.getColumnCount(); ++col) benchmark::DoNotOptimize(q.getColumn(col).getText());
      ++n;
    }
    count = n;
  }
  state.counters["characters"] = static_cast<double>(count);
}
BENCHMARK(ListCharactersHandQuery)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
