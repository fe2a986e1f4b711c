// A storyboard split of a 5000-character script (the most a script may hold) against the cloud
// stand-in, whose model answers at once, run in-process to its end: the model's answer, parsing,
// the settlement marker, one transaction that clears an old storyboard of 60 shots with a stored
// image each and writes the new shots, the charge, the commit, the removal of the old files and
// "finish".
//
//   build/bench/drawlark_bench --benchmark_filter=Split
//
// Counters: split_ms, the whole split; model_ms, the same model request on its own (the model's
// time plus one round trip); own_ms, the difference, which is the time the split spends apart
// from the model; shots, the shots written.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "bench_support.h"
#include "core_workspace.h"
#include "models/job.h"
#include "providers/cloud_llm.h"
#include "services/runtime/jobs.h"
#include "services/runtime/storage.h"
#include "services/storyboard/storyboard_prompts.h"
#include "services/storyboard/storyboard_split.h"
#include "services/storyboard/storyboard_split_db.h"

namespace {

using namespace drawlark;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kScriptChars = 5000;
constexpr int kOldShots = 60;
const char* kCloudUser = "5f0c3a8e-2b7d-4c19-9e64-1d2a7b3c8f01";

// Sentences of Chinese text in paragraphs of eight, cut to exactly kScriptChars characters
// (every character here is three bytes in UTF-8; a line break is one).
std::string script_of_5000_chars() {
  const std::vector<std::string> words = {"小猫", "沿着", "河边", "慢慢", "走过", "看见", "远处", "灯光",
                                          "一闪", "一闪", "风吹", "树叶", "沙沙", "作响", "它停", "下来"};
  std::string script;
  std::size_t chars = 0;
  for (int sentence = 0; chars < kScriptChars; ++sentence) {
    for (int w = 0; w < 12 && chars < kScriptChars; ++w) {
      const std::string& word = words[(sentence * 7 + w) % words.size()];
      for (std::size_t i = 0; i < word.size() && chars < kScriptChars; i += 3, ++chars) script += word.substr(i, 3);
    }
    if (chars < kScriptChars) script += "。", ++chars;
    if (sentence % 8 == 7 && chars + 2 <= kScriptChars) script += "\n\n", chars += 2;
  }
  return script;
}

struct Workspace : bench::CoreWorkspace {
  bench::Standin cloud;
  std::string token;
  std::string script = script_of_5000_chars();

  Workspace() : CoreWorkspace("split") { token = cloud.issue_token(kCloudUser); }

  std::string project(const std::string& type) {
    const std::string id = Uuid::random_v4().str();
    SQLite::Database db(db_path, SQLite::OPEN_READWRITE);
    SQLite::Statement insert(db,
                             "INSERT INTO projects (id, name, script, type, style_id) VALUES (?, 'bench', ?, ?, "
                             "(SELECT id FROM styles WHERE trim(prompt) <> '' ORDER BY name LIMIT 1))");
    insert.bind(1, id);
    insert.bind(2, script);
    insert.bind(3, type);
    insert.exec();
    return id;
  }

  // An old storyboard: kOldShots shots with one stored 100 KB picture each.
  void old_storyboard(const std::string& project_id) {
    SQLite::Database db(db_path, SQLite::OPEN_READWRITE);
    db.setBusyTimeout(5000);
    db.exec("BEGIN");
    SQLite::Statement shot(db, "INSERT INTO shots (id, project_id, \"index\", content) VALUES (?, ?, ?, 'old')");
    SQLite::Statement image(db, "INSERT INTO shot_images (id, shot_id, storage_key) VALUES (?, ?, ?)");
    const std::string picture(100 * 1024, '\x5a');
    for (int i = 0; i < kOldShots; ++i) {
      const std::string shot_id = Uuid::random_v4().str();
      shot.bind(1, shot_id);
      shot.bind(2, project_id);
      shot.bind(3, i);
      shot.exec();
      shot.reset();
      auto key = write_storage_file(
          ws.storage_dir, std::span(reinterpret_cast<const std::uint8_t*>(picture.data()), picture.size()), "png");
      if (!key) throw std::runtime_error("no stored file");
      image.bind(1, Uuid::random_v4().str());
      image.bind(2, shot_id);
      image.bind(3, *key);
      image.exec();
      image.reset();
    }
    db.exec("COMMIT");
  }
};

void Split(benchmark::State& state, const std::string& type) {
  static Workspace w;
  const std::string project_id = w.project(type);
  SplitCloud cloud;
  cloud.chat.base = w.cloud.base;
  cloud.recovery.settlement.base = w.cloud.base;
  std::vector<double> splits, models;
  std::int64_t shots = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w.old_storyboard(project_id);
    auto entry = w.core->jobs().begin_split_job(project_id);
    if (!entry) {
      state.SkipWithError(entry.error().message.c_str());
      return;
    }
    state.ResumeTiming();

    auto start = Clock::now();
    run_split_job(w.core->tasks(), w.core->jobs(), w.core->recovery_wake(),
                  SplitJobInput{w.ws.pool, w.ws.storage_dir, entry->id, project_id, w.script, w.token}, cloud);
    splits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    const JobEntry job = *w.core->jobs().find_job(entry->id);
    if (job.status != models::job_status::kDone) {
      state.SkipWithError(("the split failed: " + job.error.value_or("")).c_str());
      return;
    }
    shots = job.total;

    // The model request alone, as the split sends it (a run of its own that is never charged).
    ChatOptions options;
    if (type == "video") options.temperature = 0.6;
    options.settlement = ChatSettlement{Uuid::random_v4(), *Uuid::parse(project_id)};
    const std::vector<ChatMessage> messages = {{"system", std::string(split_system_prompt(type))},
                                               {"user", split_user_message(w.script)}};
    start = Clock::now();
    if (!cloud_llm_chat(w.token, messages, options, cloud.chat)) {
      state.SkipWithError("the model request failed");
      return;
    }
    models.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  state.counters["split_ms"] = bench::median(splits);
  state.counters["model_ms"] = bench::median(models);
  state.counters["own_ms"] = bench::median(splits) - bench::median(models);
  state.counters["shots"] = static_cast<double>(shots);
}
BENCHMARK_CAPTURE(Split, video, std::string("video"))->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(Split, comic, std::string("comic"))->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
