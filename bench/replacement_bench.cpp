// Replacement projects: storing and loading the document, frame pictures of an imported clip, and
// people from a picked picture.
//
//   build/bench/drawlark_bench --benchmark_filter='Replacement|NlohmannParseDump|VipsThumbnail'
//
// The media (a 100 s 320x240 clip, a 60 s 1280x720 clip, a 6000x4000 JPEG) are made once by FFmpeg
// into <temp>/drawlark-bench-replacement-media and reused by later runs.
//
// SaveReplacementProjectCommand / GetReplacementProjectCommand: save_replacement_project and
// get_replacement_project in-process through the dispatcher, on a replacement project made by
// create_project, with a document of 200 shots x 12 marks and two people (draft_bytes: its stored
// text, about 200 KB) whose clip folder holds clip.json, source.mp4 and cover.jpg. The save's
// argument is built outside the timed part (the host hands the command a parsed value); the get's
// answer is dumped to text inside it (what the page receives). NlohmannParseDump: nlohmann::json
// parse and dump() of the same stored text. Targets: save <= 4 x and get <= 3 x NlohmannParseDump.
// ReplacementDraftReadCheckWrite: the document's reader, checks and writer alone on the same text
// (no dispatcher, no database), to tell the document's own cost from the rest of a save.
//
// ReplacementFrameHost/<frame> / ReplacementFrameFfmpeg/<frame>: replacement_frame through the
// headless host (POST /invoke/replacement_frame, the JPEG as the body) of a 60 s 1280x720 24 fps
// H.264 clip encoded with a fixed GOP of 48 frames (keyframes at 0, 48, 96...), frames 0, 47, 743
// (23 frames after the keyframe at 720) and 1439 (the last); next to the same FFmpeg argv (the
// hardened start and frame_grab_arguments) started by hand with posix_spawn, its standard output
// read to the end. Each reports median_ms over its iterations. Target: host median <= 1.15 x the
// FFmpeg median of the same frame.
//
// SelectReplacementPeoplePicked / VipsThumbnail: select_replacement_people through the headless
// host of one 6000x4000 JPEG (the file picker's answer queued by POST /host/dialog outside the timed
// part), next to `vipsthumbnail` of the same file to the program's person picture size (longer side
// 1536, Q=85). Each call adds a person picture to the clip folder; they are removed outside the timed
// part. host_hwm_growth_kib: the host process's peak resident memory (VmHWM) after the calls minus
// before the first. Targets: <= 1.5 x vipsthumbnail's time, <= 200 MB growth.
#include <benchmark/benchmark.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <variant>

#include "bench_support.h"
#include "core_workspace.h"
#include "models/replacement_draft.h"
#include "providers/ffmpeg.h"
#include "services/replacement/replacement_checks.h"
#include "services/replacement/replacement_frames.h"

namespace {

using namespace drawlark;
namespace fs = std::filesystem;

// ---- media made once ------------------------------------------------------------------------------

fs::path media_dir() {
  static const fs::path dir = bench::media_folder("drawlark-bench-replacement-media");
  return dir;
}

fs::path made_once(const std::string& name, const std::string& args) {
  return bench::made_once(media_dir(), name, args);
}

fs::path small_clip() {
  return made_once("small-100s.mp4",
                   "-f lavfi -i testsrc=size=320x240:rate=24 -t 100 -c:v libx264 -preset veryfast -pix_fmt yuv420p "
                   "-f mp4");
}
fs::path small_cover() {
  return made_once("cover.jpg", "-f lavfi -i testsrc=size=320x240:rate=24 -frames:v 1 -f image2");
}
// GOP of exactly 48 frames: no scene-cut keyframes, no shorter intervals.
fs::path hd_clip() {
  return made_once("hd-60s-gop48.mp4",
                   "-f lavfi -i testsrc2=size=1280x720:rate=24 -t 60 -c:v libx264 -preset veryfast -g 48 "
                   "-keyint_min 48 -sc_threshold 0 -pix_fmt yuv420p -f mp4");
}
// A photograph-like 6000x4000 JPEG: a test pattern with grain, so that it does not compress to nothing.
fs::path big_picture() {
  return made_once("person-6000x4000.jpg",
                   "-f lavfi -i testsrc2=size=6000x4000:rate=1 -vf noise=alls=12:allf=u -frames:v 1 -q:v 2 -f image2");
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("could not write " + path.string());
}

// A clip folder <root>/<clip id> with clip.json, source.mp4 (a copy of `source`) and cover.jpg.
void make_clip_folder(const fs::path& root, const models::ImportedClip& clip, const fs::path& source) {
  const fs::path folder = root / clip.id;
  fs::create_directories(folder);
  write_text(folder / "clip.json", models::write_imported_clip(clip));
  fs::copy_file(source, folder / "source.mp4", fs::copy_options::overwrite_existing);
  fs::copy_file(small_cover(), folder / "cover.jpg", fs::copy_options::overwrite_existing);
}

std::string failure_text(const Failure& failure) {
  if (const auto* args = std::get_if<InvalidArgs>(&failure)) return args->text;
  return std::get<AppError>(failure).message;
}

// ---- the document ---------------------------------------------------------------------------------

constexpr std::uint32_t kShots = 200;
constexpr std::uint32_t kMarksPerShot = 12;
constexpr std::uint32_t kShotFrames = 12;  // one mark on every frame of a shot

// 200 shots of 12 frames (the 100 s clip's 2400 frames), each frame marked once; two people, the
// marks alternating between them; every third mark's person assigned automatically.
models::ProjectDraft big_draft(const std::string& clip_id) {
  models::ProjectDraft draft;
  draft.clip = {clip_id, "街头采访.mp4", kShots * kShotFrames, 320, 240, {}};
  for (std::uint32_t s = 0; s < kShots; ++s) {
    models::ShotSelection shot;
    shot.end = (s + 1) * kShotFrames;
    if (s + 1 < kShots) draft.clip.cuts.push_back(shot.end);
    for (std::uint32_t k = 0; k < kMarksPerShot; ++k) {
      models::Mark mark;
      mark.frame = s * kShotFrames + k;
      mark.person = 1 + (k % 2);
      if (k % 4 == 1) mark.track = mark.person;
      if (k % 3 == 0) mark.automatic = true;
      // Six decimals, as a box drawn on the page and scaled to fractions gives.
      const auto six = [](double v) { return std::round(v * 1e6) / 1e6; };
      const double x = 0.05 + 0.0123457 * static_cast<double>((s + k) % 40);
      const double y = 0.04 + 0.0098765 * static_cast<double>((3 * s + k) % 30);
      mark.box = {six(x), six(y), six(x + 0.234568), six(y + 0.456789)};
      shot.marks.push_back(mark);
    }
    draft.shots.push_back(std::move(shot));
  }
  draft.people = {{Uuid::random_v4(), "人物一", std::nullopt}, {Uuid::random_v4(), "人物二", std::nullopt}};
  draft.duration = 10;
  return draft;
}

struct DraftWorkspace : bench::CoreWorkspace {
  std::string project;
  std::string text;  // the document as the writer stores it
  Json draft_arg;
  std::optional<std::string> not_ready;  // why save_replacement_project does not store the document

  DraftWorkspace() : CoreWorkspace("replacement-drafts") {
    auto created = call("create_project", Json{{"body", {{"name", "视频换人"}, {"type", "replacement"}}}});
    if (!created) throw std::runtime_error("create_project failed: " + failure_text(created.error()));
    project = (*created)["id"].get<std::string>();

    const models::ProjectDraft draft = big_draft(Uuid::random_v4().str());
    if (auto valid = validate_project_draft(draft); !valid)
      throw std::runtime_error("the document breaks a rule: " + valid.error().message);
    make_clip_folder(ws.video_replacement_dir, draft.clip, small_clip());
    for (const auto& person : draft.people)
      fs::copy_file(small_cover(), ws.video_replacement_dir / draft.clip.id / ("person-" + person.id->str() + ".jpg"));
    text = models::write_project_draft(draft);
    draft_arg = Json::parse(text);

    // The first save stores the document; every timed save then meets a stored one of the same clip.
    auto saved = call("save_replacement_project", Json{{"projectId", project}, {"draft", draft_arg}});
    if (!saved) not_ready = "save_replacement_project: " + failure_text(saved.error());
  }
};

DraftWorkspace& draft_workspace() {
  static DraftWorkspace w;
  return w;
}

void SaveReplacementProjectCommand(benchmark::State& state) {
  auto& w = draft_workspace();
  if (w.not_ready) {
    state.SkipWithError(w.not_ready->c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    Json args{{"projectId", w.project}, {"draft", w.draft_arg}};
    state.ResumeTiming();
    auto reply = w.call("save_replacement_project", std::move(args));
    if (!reply) {
      state.SkipWithError(("save_replacement_project: " + failure_text(reply.error())).c_str());
      break;
    }
  }
  state.counters["draft_bytes"] = static_cast<double>(w.text.size());
}
BENCHMARK(SaveReplacementProjectCommand)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void GetReplacementProjectCommand(benchmark::State& state) {
  auto& w = draft_workspace();
  if (w.not_ready) {
    state.SkipWithError(w.not_ready->c_str());
    return;
  }
  std::size_t answer_bytes = 0;
  for (auto _ : state) {
    auto reply = w.call("get_replacement_project", Json{{"projectId", w.project}});
    if (!reply) {
      state.SkipWithError(("get_replacement_project: " + failure_text(reply.error())).c_str());
      break;
    }
    const std::string answer = reply->dump();
    answer_bytes = answer.size();
    benchmark::DoNotOptimize(answer.data());
  }
  // The answer must carry the stored document back, every shot included.
  if (answer_bytes < w.text.size()) state.SkipWithError("get_replacement_project answered less than the document");
  state.counters["answer_bytes"] = static_cast<double>(answer_bytes);
}
BENCHMARK(GetReplacementProjectCommand)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void NlohmannParseDump(benchmark::State& state) {
  auto& w = draft_workspace();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string out = nlohmann::json::parse(w.text).dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["draft_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(NlohmannParseDump)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Where a save's time goes, without the dispatcher and the database: the document read from the
// stored text, checked and written again.
void ReplacementDraftReadCheckWrite(benchmark::State& state) {
  auto& w = draft_workspace();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto draft = models::read_project_draft(w.text);
    if (!draft || !validate_project_draft(*draft)) {
      state.SkipWithError("the stored document did not read back or check");
      break;
    }
    const std::string out = models::write_project_draft(*draft);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["draft_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(ReplacementDraftReadCheckWrite)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// ---- the headless host ----------------------------------------------------------------------------

constexpr const char* kUser = "7a1c2e3f-4b5d-4e6f-8a9b-0c1d2e3f4a5b";
constexpr std::uint32_t kHdFrames = 60 * 24;

struct HostWorkspace {
  bench::Standin cloud;
  std::unique_ptr<bench::Host> host;
  std::string session;
  fs::path root;  // the account's folder: vexa.db, video-replacement/
  models::ImportedClip clip;

  HostWorkspace() {
    setenv("NEXT_PUBLIC_CLOUD_API_BASE", cloud.base.c_str(), 1);
    host = std::make_unique<bench::Host>();
    cloud.client().Post("/__control/users",
                        nlohmann::json({{"id", kUser}, {"phone", "13900000419"}, {"password", "secret123"}}).dump(),
                        "application/json");
    const std::string token = cloud.issue_token(kUser);
    auto c = client();
    auto res = c.Post("/invoke/open_workspace", nlohmann::json({{"token", token}, {"expectedUserId", kUser}}).dump(),
                      "application/json");
    if (!res || res->status != 200) throw std::runtime_error("open_workspace failed");
    session = nlohmann::json::parse(res->body)["session_id"];
    root = host->data / "accounts" / kUser;
    clip = {Uuid::random_v4().str(), "采访.mp4", kHdFrames, 1280, 720, {}};
    make_clip_folder(root / "video-replacement", clip, hd_clip());
  }

  httplib::Client client() const {
    auto c = host->client();
    c.set_read_timeout(120, 0);
    return c;
  }
  // POST /invoke/<command> with the session added.
  httplib::Result invoke(httplib::Client& c, const std::string& command, nlohmann::json args) const {
    args["workspaceSession"] = session;
    return c.Post(("/invoke/" + command).c_str(), args.dump(), "application/json");
  }
  fs::path clip_dir() const { return root / "video-replacement" / clip.id; }
};

HostWorkspace& host_workspace() {
  static HostWorkspace w;
  return w;
}

// ---- frame pictures -------------------------------------------------------------------------------

bool is_jpeg(const std::string& bytes) {
  return bytes.size() > 4 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
         static_cast<unsigned char>(bytes[1]) == 0xD8;
}

void report_median(benchmark::State& state, const std::vector<double>& seconds) {
  state.counters["median_ms"] = bench::median(seconds) * 1000.0;
}

void ReplacementFrameHost(benchmark::State& state) {
  auto& w = host_workspace();
  const auto frame = static_cast<std::uint32_t>(state.range(0));
  auto c = w.client();
  std::vector<double> seconds;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto res = w.invoke(c, "replacement_frame", {{"draftId", w.clip.id}, {"frame", frame}});
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!res || res->status != 200 || !is_jpeg(res->body)) {
      state.SkipWithError(
          res ? ("replacement_frame answered " + std::to_string(res->status) + ": " + res->body.substr(0, 200)).c_str()
              : "replacement_frame: no answer");
      break;
    }
    state.SetIterationTime(took.count());
    seconds.push_back(took.count());
  }
  report_median(state, seconds);
}
BENCHMARK(ReplacementFrameHost)
    ->Arg(0)
    ->Arg(47)
    ->Arg(743)
    ->Arg(kHdFrames - 1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15);

// Runs `argv` with standard input on /dev/null and standard error dropped; answers its standard
// output, or nothing when it could not start or did not end with status 0.
std::optional<std::string> run_for_stdout(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string bytes;
  if (spawned == 0) {
    char buffer[65536];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) bytes.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return bytes;
}

void ReplacementFrameFfmpeg(benchmark::State& state) {
  auto& w = host_workspace();
  const auto frame = static_cast<std::uint32_t>(state.range(0));
  auto command = ffmpeg_command();
  if (!command) {
    state.SkipWithError(command.error().message.c_str());
    return;
  }
  std::vector<std::string> argv = command->argv;
  for (std::string& a : frame_grab_arguments(w.clip_dir() / "source.mp4", frame)) argv.push_back(std::move(a));
  std::vector<double> seconds;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto jpeg = run_for_stdout(argv);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!jpeg || !is_jpeg(*jpeg)) {
      state.SkipWithError("ffmpeg did not answer a JPEG");
      break;
    }
    state.SetIterationTime(took.count());
    seconds.push_back(took.count());
  }
  report_median(state, seconds);
}
BENCHMARK(ReplacementFrameFfmpeg)
    ->Arg(0)
    ->Arg(47)
    ->Arg(743)
    ->Arg(kHdFrames - 1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15);

// ---- people from a picked picture -----------------------------------------------------------------

// A replacement project of the host's workspace whose stored document names the 60 s clip, with no
// people yet and one marked shot.
struct PeopleProject {
  std::string project;
  bool stored_by_sql = false;  // save_replacement_project refused; the column was written directly

  explicit PeopleProject(HostWorkspace& w) {
    auto c = w.client();
    auto created = w.invoke(c, "create_project", {{"body", {{"name", "人物挑选"}, {"type", "replacement"}}}});
    if (!created || created->status != 200) throw std::runtime_error("create_project failed");
    project = nlohmann::json::parse(created->body)["id"];

    models::ProjectDraft draft;
    draft.clip = w.clip;
    models::ShotSelection first{kHdFrames / 2, {}};
    first.marks.push_back({.frame = 12, .person = 1, .box = {0.3, 0.2, 0.6, 0.9}});
    draft.shots = {first, {kHdFrames, {}}};
    draft.duration = 10;
    if (auto valid = validate_project_draft(draft); !valid)
      throw std::runtime_error("the people document breaks a rule: " + valid.error().message);
    const std::string text = models::write_project_draft(draft);

    auto saved = w.invoke(c, "save_replacement_project", {{"projectId", project}, {"draft", Json::parse(text)}});
    if (saved && saved->status == 200) return;
    stored_by_sql = true;
    SQLite::Database db(w.root / "vexa.db", SQLite::OPEN_READWRITE);
    db.setBusyTimeout(10000);
    SQLite::Statement update(db, "UPDATE projects SET replacement_draft = ? WHERE id = ?");
    update.bind(1, text);
    update.bind(2, project);
    if (update.exec() != 1) throw std::runtime_error("the people document was not stored");
  }
};

// The person pictures the calls left in the clip folder.
std::size_t remove_person_pictures(const fs::path& clip_dir) {
  std::size_t removed = 0;
  for (const auto& entry : fs::directory_iterator(clip_dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("person-") && name.ends_with(".jpg")) removed += fs::remove(entry.path()) ? 1 : 0;
  }
  return removed;
}

void SelectReplacementPeoplePicked(benchmark::State& state) {
  auto& w = host_workspace();
  static PeopleProject people(w);
  const std::string picked = nlohmann::json::array({big_picture().string()}).dump();
  auto c = w.client();
  const long hwm_before = bench::rss_kib(w.host->pid, "VmHWM:");
  std::vector<double> seconds;
  for (auto _ : state) {
    auto queued = c.Post("/host/dialog", picked, "application/json");
    if (!queued || queued->status != 204) {
      state.SkipWithError("the dialog answer was not queued");
      break;
    }
    const auto start = std::chrono::steady_clock::now();
    auto res = w.invoke(c, "select_replacement_people", {{"projectId", people.project}});
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    bool one_person = false;
    if (res && res->status == 200) {
      const auto answer = nlohmann::json::parse(res->body, nullptr, false);
      one_person = answer.is_array() && answer.size() == 1 && answer[0].contains("id");
    }
    if (!one_person) {
      state.SkipWithError(
          res ? ("select_replacement_people answered " + std::to_string(res->status) + ": " + res->body.substr(0, 200))
                    .c_str()
              : "select_replacement_people: no answer");
      break;
    }
    if (remove_person_pictures(w.clip_dir()) != 1) {
      state.SkipWithError("the call did not leave exactly one person picture");
      break;
    }
    state.SetIterationTime(took.count());
    seconds.push_back(took.count());
  }
  const long hwm_after = bench::rss_kib(w.host->pid, "VmHWM:");
  report_median(state, seconds);
  state.counters["host_hwm_before_kib"] = static_cast<double>(hwm_before);
  state.counters["host_hwm_growth_kib"] = static_cast<double>(hwm_after - hwm_before);
  state.counters["picture_bytes"] = static_cast<double>(fs::file_size(big_picture()));
  state.counters["stored_by_sql"] = people.stored_by_sql ? 1 : 0;
}
BENCHMARK(SelectReplacementPeoplePicked)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void VipsThumbnail(benchmark::State& state) {
  const fs::path out = media_dir() / "thumbnail-out.jpg";
  const std::vector<std::string> argv = {"/usr/bin/vipsthumbnail", big_picture().string(), "--size", "1536x1536", "-o",
                                         out.string() + "[Q=85]"};
  std::vector<double> seconds;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool ran = run_for_stdout(argv).has_value();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!ran || !fs::exists(out)) {
      state.SkipWithError("vipsthumbnail failed");
      break;
    }
    fs::remove(out);
    state.SetIterationTime(took.count());
    seconds.push_back(took.count());
  }
  report_median(state, seconds);
}
BENCHMARK(VipsThumbnail)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
