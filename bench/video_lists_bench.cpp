// The video project's segment list and the saving of a segment, in-process through the dispatcher.
//
//   build/bench/drawlark_bench --benchmark_filter='VideoSegments|ExportVideoSegment|SegmentCopy'
//
// ListVideoSegmentsCommand: list_video_segments of a video project of 300 shots (30 acts of 10,
// three characters bound to every shot, stored rows for half of the 60 groups, some stale).
// ListVideoSegmentsHandSql: the same reads written by hand on one connection (project type, stored
// segments, the shots in order, each shot's characters), in one read transaction, every column
// touched. Compare the two times (target: command <= 3 x hand-written).
//
// ExportVideoSegmentCommand: export_video_segment of a 500 MB stored segment into a folder that a
// picker answers; SegmentCopyCp: `cp` of the same file into the same folder; SegmentCopyCpSync: `cp`
// and `sync` of the copy (the save-as flow flushes its copy before naming it). The copies are
// removed outside the timed part. Compare the times (target: command <= 1.2 x cp).
#include <benchmark/benchmark.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <cstdlib>
#include <fstream>

#include "core_workspace.h"
#include "models/character.h"
#include "services/runtime/host_handle.h"

namespace {

using namespace drawlark;

// 30 acts of 10 shots make the 300 shots, and each act later gets one stored segment row at group
// index act * 2, so the 30 rows sit on the even group indexes 0 to 58.
constexpr int kActs = 30;
constexpr int kShotsPerAct = 10;
// This is a decimal 500,000,000 bytes, not MiB. The same figure feeds SetBytesProcessed, so the
// reported rate counts exactly what the file holds.
constexpr std::size_t kSegmentBytes = 500u * 1000 * 1000;

// The seeded video workspace is built once through storyboard(). Both list benchmarks read that
// same data.
struct Storyboard : bench::CoreWorkspace {
  std::string project = Uuid::random_v4().str();

  // fill runs in the constructor, so every row exists before any benchmark touches the project.
  Storyboard() : CoreWorkspace("video-lists") { fill(); }

  // Opens the workspace database file directly and writes every row between one BEGIN and COMMIT.
  // Without them each insert would commit on its own and seeding would be far slower.
  void fill() {
    SQLite::Database db(db_path, SQLite::OPEN_READWRITE);
    db.exec("BEGIN");
    {
      SQLite::Statement p(db, "INSERT INTO projects (id, name, type) VALUES (?, '三百镜头', 'video')");
      p.bind(1, project);
      p.exec();
    }
    std::vector<std::string> characters;
    SQLite::Statement character(db,
                                "INSERT INTO characters (id, name, appearance, kind, status) "
                                "VALUES (?, ?, '外貌描述', ?, 'active')");
    SQLite::Statement image(db,
                            "INSERT INTO character_images (id, character_id, storage_key, is_primary) "
                            "VALUES (?, ?, ?, ?)");
    // Twelve characters. Those with c % 4 == 0 (0, 4 and 8) are of kind product and the rest are
    // person. Each character gets two images whose is_primary is bound to i, so the second image
    // of each is the primary one.
    for (int c = 0; c < 12; ++c) {
      characters.push_back(Uuid::random_v4().str());
      character.bind(1, characters.back());
      character.bind(2, "角色" + std::to_string(c));
      character.bind(3, c % 4 == 0 ? "product" : "person");
      character.exec();
      // reset clears the finished step so the same prepared statement can run again with fresh
      // bindings. Every reset below does this for its statement.
      character.reset();
      for (int i = 0; i < 2; ++i) {
        image.bind(1, Uuid::random_v4().str());
        image.bind(2, characters.back());
        // The storage key starts with c and i, so no two images share a key.
        image.bind(3, std::to_string(c) + std::to_string(i) + "0123456789abcdef0123456789abcd.png");
        image.bind(4, i);
        image.exec();
        image.reset();
      }
    }
    SQLite::Statement shot(
        db,
        "INSERT INTO shots (id, project_id, \"index\", content, act_index, act_title, act_scene, "
        "act_mood, shot_size, camera, audio) VALUES (?, ?, ?, '镜头内容：人物走进房间，看向窗外', ?, "
        "?, '室内', '平静', '中景', '推', '【音效】：脚步声')");
    // Prepared once and run three times for each shot to fill shot_characters.
    SQLite::Statement bind(db, "INSERT INTO shot_characters (shot_id, character_id) VALUES (?, ?)");
    SQLite::Statement segment(db,
                              "INSERT INTO video_segments (id, project_id, group_index, shot_ids, status, storage_key, "
                              "prompt_hash) VALUES (?, ?, ?, ?, ?, ?, '0123456789abcdef')");
    int index = 0;
    for (int act = 0; act < kActs; ++act) {
      std::vector<std::string> ids;
      // index keeps counting across acts, so the shots' "index" column runs 0 to 299 in order,
      // while act_index holds the act.
      for (int s = 0; s < kShotsPerAct; ++s, ++index) {
        ids.push_back(Uuid::random_v4().str());
        shot.bind(1, ids.back());
        shot.bind(2, project);
        shot.bind(3, index);
        shot.bind(4, act);
        shot.bind(5, "第" + std::to_string(act + 1) + "幕");
        shot.exec();
        shot.reset();
        // Each shot is bound to characters (index + 0, 5, 10) mod 12. For index 3 that is
        // characters 3, 8 and 1 (13 mod 12). The offsets 0, 5 and 10 stay distinct mod 12, so a
        // shot never gets the same character twice.
        for (int c = 0; c < 3; ++c) {
          bind.bind(1, ids.back());
          bind.bind(2, characters[(index + c * 5) % characters.size()]);
          bind.exec();
          bind.reset();
        }
      }
      // Stored rows for the act's first group; every third of them stale.
      const Json first(std::vector<std::string>(ids.begin(), ids.begin() + 5));
      segment.bind(1, Uuid::random_v4().str());
      segment.bind(2, project);
      segment.bind(3, act * 2);
      segment.bind(4, first.dump());
      // Acts with act % 3 == 0 (0, 3, …, 27) are stale, which makes 10 stale rows and 20 done.
      segment.bind(5, act % 3 == 0 ? "stale" : "done");
      segment.bind(6, "0123456789abcdef0123456789abcdef.mp4");
      segment.exec();
      segment.reset();
    }
    db.exec("COMMIT");
  }
};

// The function-local static is built on its first call, which both benchmarks make before their
// timed loop. Seeding therefore never counts toward the times.
Storyboard& storyboard() {
  static Storyboard s;
  return s;
}

// Each round is a full dispatcher call. The segments counter keeps the reply size of the last
// round. The loop stops at the first failed reply.
void ListVideoSegmentsCommand(benchmark::State& state) {
  auto& s = storyboard();
  std::size_t count = 0;
  for (auto _ : state) {
    auto reply = s.call("list_video_segments", Json{{"projectId", s.project}});
    if (!reply) {
      state.SkipWithError("list_video_segments failed");
      break;
    }
    count = reply->size();
  }
  state.counters["segments"] = static_cast<double>(count);
}
BENCHMARK(ListVideoSegmentsCommand)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Reads every column as text, so the hand-written path pays the value conversion that building a
// reply also needs. DoNotOptimize keeps these reads from being dropped.
void touch_row(SQLite::Statement& q) {
  for (int col = 0; col < q.getColumnCount(); ++col) benchmark::DoNotOptimize(q.getColumn(col).getText());
}

// All four statements are prepared before the loop, so each round only resets, binds and steps
// them.
void ListVideoSegmentsHandSql(benchmark::State& state) {
  auto& s = storyboard();
  // A separate read-only connection on the same database file the dispatcher reads.
  SQLite::Database db(s.db_path, SQLite::OPEN_READONLY);
  SQLite::Statement type(db, "SELECT type FROM projects WHERE id = ?");
  SQLite::Statement segments(db,
                             "SELECT id, group_index, shot_ids, status, storage_key, error, created_at, updated_at "
                             "FROM video_segments WHERE project_id = ? AND group_index >= 0 ORDER BY group_index");
  SQLite::Statement shots(
      db,
      "SELECT id, \"index\", act_index, act_title, act_scene, act_mood, content, shot_size, camera, "
      "audio FROM shots WHERE project_id = ? ORDER BY \"index\"");
  // This query runs once for each shot id collected below, which is 300 times a round on this
  // project.
  SQLite::Statement characters(db, models::kShotCharacterRefsSql);
  std::size_t shot_count = 0;
  for (auto _ : state) {
    // Holds all four queries in one read transaction, so they see one snapshot, as the command's
    // reads are meant to.
    SQLite::Transaction tx(db);
    type.reset();
    type.bind(1, s.project);
    while (type.executeStep()) touch_row(type);
    segments.reset();
    segments.bind(1, s.project);
    while (segments.executeStep()) touch_row(segments);
    std::vector<std::string> ids;
    shots.reset();
    shots.bind(1, s.project);
    while (shots.executeStep()) {
      touch_row(shots);
      // Column 0 is the shot id. The ids are kept so each shot's characters can be read after the
      // shots query has finished stepping.
      ids.push_back(shots.getColumn(0).getString());
    }
    for (const std::string& id : ids) {
      characters.reset();
      characters.bind(1, id);
      while (characters.executeStep()) touch_row(characters);
    }
    tx.commit();
    // Expected to be 300 here. It is reported so a short read shows up in the output.
    shot_count = ids.size();
  }
  state.counters["shots"] = static_cast<double>(shot_count);
}
BENCHMARK(ListVideoSegmentsHandSql)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// ---- saving a segment ---------------------------------------------------------------------------

// Answers the folder picker with one folder.
class FolderHost final : public HostHandle {
 public:
  explicit FolderHost(std::filesystem::path folder) : folder_(std::move(folder)) {}
  // The other host requests answer nothing. Only the folder picker takes part in saving a segment.
  void emit(std::string_view, const OJson&) override {}
  Result<void> open_url(const std::string&) override { return {}; }
  std::optional<std::vector<std::filesystem::path>> pick_files(const OpenFileDialog&) override { return std::nullopt; }
  std::optional<std::filesystem::path> save_file(const SaveFileDialog&) override { return std::nullopt; }
  std::optional<std::string> ask(const MessageDialog&) override { return std::nullopt; }
  // Every folder request is answered with the same target folder, so the export never waits on a
  // person.
  FolderAnswer pick_folder(const FolderDialog&) override { return FolderAnswer::picked(folder_.string()); }

 private:
  std::filesystem::path folder_;
};

// A workspace with one video project and one done segment whose stored file is kSegmentBytes long.
// Its host answers the export's folder picker.
struct BigSegment : bench::CoreWorkspace {
  std::string project = Uuid::random_v4().str();
  std::string segment = Uuid::random_v4().str();
  std::string key = "00112233445566778899aabbccddeeff.mp4";
  std::filesystem::path target;
  FolderHost host;

  // host(target) reads target, which works because target is declared before host and so is
  // initialised first.
  BigSegment() : CoreWorkspace("video-saving"), target(dir / "saved"), host(target) {
    std::filesystem::create_directories(target);
    {
      // The file is written in 1 MiB blocks of a repeating byte pattern. 500,000,000 bytes are 476
      // full blocks (499,122,176 bytes) plus a last write of 877,824 bytes, which is why std::min
      // caps the final block. The scope closes the stream before any row points at the file.
      std::ofstream out(ws.storage_dir / key, std::ios::binary);
      std::string block(1 << 20, '\0');
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
      for (std::size_t done = 0; done < kSegmentBytes; done += block.size())
        out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), kSegmentBytes - done)));
    }
    SQLite::Database db(db_path, SQLite::OPEN_READWRITE);
    // Group 0 with an empty shot_ids list and status done, pointing at the file written above.
    db.exec("INSERT INTO projects (id, name, type) VALUES ('" + project + "', '大文件', 'video')");
    db.exec("INSERT INTO video_segments (id, project_id, group_index, shot_ids, status, storage_key) VALUES ('" +
            segment + "', '" + project + "', 0, '[]', 'done', '" + key + "')");
    // From here on, host requests from the core go to this FolderHost. The destructor detaches it
    // while the member host still exists.
    core->attach_host(&host);
  }
  ~BigSegment() { core->attach_host(nullptr); }

  // Removes each entry directly inside the target folder, so every round copies into an empty
  // folder.
  void empty_target() {
    for (const auto& e : std::filesystem::directory_iterator(target)) std::filesystem::remove(e.path());
  }
};

BigSegment& big_segment() {
  static BigSegment s;
  return s;
}

// A reply counts only if it is a JSON string. The copy is cleared with the timer paused.
void ExportVideoSegmentCommand(benchmark::State& state) {
  auto& s = big_segment();
  for (auto _ : state) {
    auto reply = s.call("export_video_segment", Json{{"projectId", s.project}, {"segmentId", s.segment}});
    if (!reply || !reply->is_string()) {
      state.SkipWithError("export_video_segment failed");
      break;
    }
    state.PauseTiming();
    s.empty_target();
    state.ResumeTiming();
  }
  // With 8 iterations this reports 4,000,000,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSegmentBytes));
}
BENCHMARK(ExportVideoSegmentCommand)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(8);

void SegmentCopyCp(benchmark::State& state) {
  auto& s = big_segment();
  // The paths are wrapped in single quotes for the shell that std::system starts. A non-zero
  // status stops the benchmark.
  const std::string cmd = "cp '" + (s.ws.storage_dir / s.key).string() + "' '" + (s.target / "copy.mp4").string() + "'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("cp failed");
      break;
    }
    state.PauseTiming();
    s.empty_target();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSegmentBytes));
}
BENCHMARK(SegmentCopyCp)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(8);

// `cp` followed by `sync` of the copy: the save-as flow flushes its copy to disk before it gives it
// its final name, which plain `cp` does not.
void SegmentCopyCpSync(benchmark::State& state) {
  auto& s = big_segment();
  const std::string copy = (s.target / "copy.mp4").string();
  // The && means sync runs only after cp succeeds, and it is given only the copy's path.
  const std::string cmd = "cp '" + (s.ws.storage_dir / s.key).string() + "' '" + copy + "' && sync '" + copy + "'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("cp failed");
      break;
    }
    state.PauseTiming();
    s.empty_target();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSegmentBytes));
}
BENCHMARK(SegmentCopyCpSync)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace
