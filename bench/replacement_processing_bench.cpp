// Replacement processing: the import of a source video, the grey reference's native steps, the
// worker's progress lines, a segment download and the assembly of a batch's parts, each next to the
// same work done by hand.
//
//   build/bench/drawlark_bench --benchmark_filter='ReplacementProcessing'
//
// The media (a 60 s 1920x1080 30 fps H.264 clip with AAC sound, a 15 s cut of it, a 6 s picture)
// are made once by FFmpeg into <temp>/drawlark-bench-replacement-processing and reused by later
// runs. Everything runs in this process on an account workspace of its own; the local model is the
// build's stand-in package (build/resources/video-replacement), unpacked into the workspace's data
// folder; the cloud is the stand-in on loopback. Each pair alternates its two sides, so that a
// change in the machine's load falls on both; the counters are medians.
//
// ReplacementProcessingImport: import_replacement_file of the 60 s clip next to, by hand, the same
// FFmpeg normalisation argv (hardened start and the import's own arguments, from
// replacement_import.cpp) and the worker's analyze started directly as the runtime starts it.
// Counters import_ms, by_hand_ms, ratio = import_ms / by_hand_ms (target <= 1.1) and hwm_growth_mib:
// this process's peak resident memory during one import (VmHWM, reset through /proc/self/clear_refs
// before it) less its resident memory before (target <= 30; the children are not counted). To tell
// where a difference lies: hand_normalise_ms, hand_analyze_ms, and runtime_analyze_ms (the same
// analysis once more through run_model_worker).
//
// ReplacementProcessingAssembly: assemble_replacement_video of four cached parts of 360 frames each
// (1280x720, made once by align_result_frames from the imported clip) next to the same concat copy
// by hand: the same concat list and the same FFmpeg argv, progress read from its standard output.
// Counters assemble_ms, by_hand_ms, ratio (target <= 1.1).
//
// ReplacementProcessingSegmentDownload: the download of a completed replacement task of the stand-in
// (its file the re-timed 60 s clip) by download_task_video exactly as cache_replacement_segment
// calls it, next to `curl -s -f -o` of the same URL with the same header. Counters download_ms,
// curl_ms, file_mib, throughput_ratio = curl_ms / download_ms (target >= 0.9), and cache_ms: the
// whole cache_replacement_segment of the same task (download and alignment onto a 360-frame window).
//
// ReplacementProcessingPreparationNative: what prepare_replacement_video does besides the worker's
// render, on a 360-frame clip folder: the folder and clip.json looked up, the marks checked, the old
// files removed, selection.json written, depth.mp4's size checked and its frames proved (framecrc)
// on a real 450-frame grey reference at 30 fps that FFmpeg made once (copied into place outside the
// timed part, where the worker would write it). Counter native_ms (target <= 500).
//
// ReplacementProcessingProgressLines: run_model_worker whose worker (the stand-in's "lines" fault)
// prints 5000 progress lines and exits, each line delivered to a host that counts its events, next
// to the same worker started directly with its output read and dropped. Counters events (must be
// 5000), events_per_s (target >= 1000), ours_ms, alone_ms and slowdown = ours_ms / alone_ms - 1
// (target <= 0.10); no_events_ms: run_model_worker of the same worker without an event name (the
// lines read and parsed, none emitted).
//
// ReplacementProcessingPeakMemory: one import of the 60 s clip, one preparation of a 15 s (360
// frames) imported clip with the worker's real render, and one assembly, in a row. Counters
// idle_mib (resident memory before), peak_mib (VmHWM reset before them) and added_mib = peak - idle
// (target <= 64; the children's memory is their own).
#include <benchmark/benchmark.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

#include "base/uuid_text.h"
#include "bench_support.h"
#include "core_workspace.h"
#include "models/replacement_draft.h"
#include "models/replacement_records.h"
#include "providers/cloud_video.h"
#include "providers/ffmpeg.h"
#include "providers/model_runtime.h"
#include "services/replacement/replacement_checks.h"
#include "services/replacement/replacement_folders.h"
#include "services/replacement/replacement_import.h"
#include "services/replacement/replacement_preparation.h"
#include "services/replacement/replacement_runtime.h"
#include "services/replacement/replacement_segments.h"
#include "services/replacement/replacement_video_steps.h"
#include "services/runtime/host_handle.h"

namespace {

using namespace drawlark;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;  // alternations of each slow pair
constexpr std::uint32_t kPartFrames = 360;
constexpr int kProgressLines = 5000;
constexpr const char* kCloudUser = "3d6f1a2b-8c4e-4f5a-9b7c-2e1d0f3a4b5c";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ---- media made once ------------------------------------------------------------------------------

fs::path media_dir() {
  static const fs::path dir = bench::media_folder("drawlark-bench-replacement-processing");
  return dir;
}

fs::path made_once(const std::string& name, const std::string& args) {
  return bench::made_once(media_dir(), name, args);
}

// 60 s of 1920x1080 at 30 frames a second with a stereo sine: a phone video's shape.
fs::path full_hd_clip() {
  return made_once("clip-1080p-60s.mp4",
                   "-f lavfi -i testsrc2=size=1920x1080:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                   "-t 60 -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -ac 2 -shortest -f mp4");
}
// Its first 15 s: 360 frames once imported.
fs::path short_clip() {
  return made_once("clip-1080p-15s.mp4", "-i '" + full_hd_clip().string() + "' -t 15 -c copy -f mp4");
}
fs::path person_picture() {
  return made_once("person.jpg", "-f lavfi -i testsrc2=size=640x960:rate=1 -frames:v 1 -f image2");
}
// A grey reference of 360 clip frames: 450 frames at 30 a second, as the worker encodes it.
fs::path prepared_depth() {
  return made_once("depth-360.mp4",
                   "-f lavfi -i testsrc2=size=1280x720:rate=24:duration=15 -vf fps=30,format=gray,format=yuv420p "
                   "-c:v libx264 -preset veryfast -crf 28 -movflags +faststart -f mp4");
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("could not write " + path.string());
}

// ---- processes by hand ----------------------------------------------------------------------------

// Runs `argv` (in `cwd` when given, with `env` added to this process's environment), standard input
// on /dev/null, standard error dropped, standard output read to its end and dropped. True when it
// exited with 0.
bool run_by_hand(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                 const fs::path& cwd = {}) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    if (!env.contains(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
  }
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2];
  if (pipe(out) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned == 0) {
    char buffer[65536];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    }
  }
  close(out[0]);
  if (spawned != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The worker's command line as the runtime builds it.
std::vector<std::string> worker_argv(const fs::path& runtime, const std::string& command, const fs::path& clip_dir) {
  return {(runtime / kModelInterpreter).string(),
          "-I",
          "-B",
          "-X",
          "utf8",
          (runtime / kModelEntry).string(),
          command,
          clip_dir.string(),
          runtime.string(),
          locate_ffmpeg().string()};
}
const std::map<std::string, std::string> kWorkerEnv = {{"OPENCV_FFMPEG_CAPTURE_OPTIONS", "threads;2"},
                                                       {"OMP_NUM_THREADS", "4"}};

// The import's own normalisation argv after the hardened start.
std::vector<std::string> normalise_argv(const fs::path& source, const fs::path& output) {
  std::vector<std::string> argv = ffmpeg_command().value().argv;
  for (std::string& a : drawlark::normalise_arguments(source, output)) argv.push_back(std::move(a));
  return argv;
}

// ---- memory ---------------------------------------------------------------------------------------

long self_kib(const char* field) { return bench::rss_kib(::getpid(), field); }

// Starts a new peak: VmHWM becomes the present resident size.
void reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

// ---- the workspace --------------------------------------------------------------------------------

std::string failure_text(const AppError& error) { return error.message; }

struct CountingHost final : HostHandle {
  std::atomic<std::uint64_t> events{0};
  void emit(std::string_view, const OJson&) override { events.fetch_add(1, std::memory_order_relaxed); }
  Result<void> open_url(const std::string&) override { return fail(AppError::internal("no opener")); }
  std::optional<std::vector<fs::path>> pick_files(const OpenFileDialog&) override { return std::nullopt; }
  std::optional<fs::path> save_file(const SaveFileDialog&) override { return std::nullopt; }
  std::optional<std::string> ask(const MessageDialog&) override { return std::nullopt; }
};

struct Processing : bench::CoreWorkspace {
  ModelRuntimePlace place;
  fs::path runtime;                          // the unpacked stand-in package
  std::optional<models::ImportedClip> clip;  // the 60 s clip, imported once for the later pairs

  Processing() : CoreWorkspace("replacement-processing") {
    place.data_dir = dir;
    place.resource_folders = resource_folders();
    place.install_lock = &core->model_runtime_lock();
    auto installed = install_model_runtime(place.resource_folders, place.data_dir, *place.install_lock);
    if (!installed) throw std::runtime_error("the model package did not install: " + installed.error().message);
    runtime = *installed;
  }

  Result<models::ImportedClip> import(const fs::path& source) {
    return import_replacement_file(ws, place, source.string());
  }

  // The 60 s clip imported once.
  const models::ImportedClip& imported() {
    if (!clip) {
      auto done = import(full_hd_clip());
      if (!done) throw std::runtime_error("import_replacement_file: " + done.error().message);
      clip = *done;
    }
    return *clip;
  }
  fs::path clip_dir(const models::ImportedClip& c) const { return ws.video_replacement_dir / c.id; }

  // A second clip folder with the same picture under a new id: one project per clip.
  models::ImportedClip twin(const models::ImportedClip& c) {
    models::ImportedClip copy = c;
    copy.id = Uuid::random_v4().str();
    fs::create_directories(clip_dir(copy));
    fs::create_hard_link(clip_dir(c) / "source.mp4", clip_dir(copy) / "source.mp4");
    write_text(clip_dir(copy) / "clip.json", models::write_imported_clip(copy));
    return copy;
  }

  // A replacement project whose stored document is `draft`.
  std::string store(const models::ProjectDraft& draft) {
    const std::string id = Uuid::random_v4().str();
    SQLite::Database db(db_path, SQLite::OPEN_READWRITE);
    db.setBusyTimeout(10000);
    SQLite::Statement insert(
        db, "INSERT INTO projects (id, name, type, replacement_draft) VALUES (?, ?, 'replacement', ?)");
    insert.bind(1, id);
    insert.bind(2, "换人");
    insert.bind(3, models::write_project_draft(draft));
    if (insert.exec() != 1) throw std::runtime_error("the document was not stored");
    return id;
  }
};

Processing& processing() {
  static Processing p;
  return p;
}

// ---- import ---------------------------------------------------------------------------------------

void ReplacementProcessingImport(benchmark::State& state) {
  auto& p = processing();
  const fs::path source = full_hd_clip();
  const fs::path hand = media_dir() / "by-hand";
  std::vector<double> ours, theirs, hand_normalise, hand_analyze, runtime_analyze;
  double hwm_growth_kib = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const long rss_before = self_kib("VmRSS:");
      reset_peak();
      auto start = Clock::now();
      auto imported = p.import(source);
      ours.push_back(ms_since(start));
      hwm_growth_kib = std::max(hwm_growth_kib, static_cast<double>(self_kib("VmHWM:") - rss_before));
      if (!imported) {
        state.SkipWithError(("import_replacement_file: " + failure_text(imported.error())).c_str());
        return;
      }
      if (!p.clip)
        p.clip = *imported;
      else
        fs::remove_all(p.clip_dir(*imported));

      fs::remove_all(hand);
      fs::create_directories(hand);
      start = Clock::now();
      bool ran = run_by_hand(normalise_argv(source, hand / "source.mp4"));
      const double normalised = ms_since(start);
      ran = ran && run_by_hand(worker_argv(p.runtime, "analyze", hand), kWorkerEnv, hand);
      theirs.push_back(ms_since(start));
      hand_normalise.push_back(normalised);
      hand_analyze.push_back(theirs.back() - normalised);
      if (!ran || !fs::exists(hand / "clip.json")) {
        state.SkipWithError("the normalisation or the analysis by hand failed");
        return;
      }
      // The same analysis through the runtime, to tell its share of the difference.
      fs::remove(hand / "clip.json");
      start = Clock::now();
      auto analysed = run_model_worker(p.place, "analyze", hand, std::nullopt);
      runtime_analyze.push_back(ms_since(start));
      if (!analysed || !fs::exists(hand / "clip.json")) {
        state.SkipWithError("the analysis through the runtime failed");
        return;
      }
    }
  }
  const double o = bench::median(ours), t = bench::median(theirs);
  state.counters["import_ms"] = o;
  state.counters["by_hand_ms"] = t;
  state.counters["ratio"] = o / t;
  state.counters["hwm_growth_mib"] = hwm_growth_kib / 1024.0;
  state.counters["hand_normalise_ms"] = bench::median(hand_normalise);
  state.counters["hand_analyze_ms"] = bench::median(hand_analyze);
  state.counters["runtime_analyze_ms"] = bench::median(runtime_analyze);
  state.counters["clip_frames"] = p.clip ? p.clip->frames : 0;
}
BENCHMARK(ReplacementProcessingImport)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- assembly -------------------------------------------------------------------------------------

// Four requested segments of the imported clip, each with its part cached.
struct FourParts {
  std::string project;
  Uuid batch = Uuid::random_v4();
  std::vector<std::optional<Uuid>> tasks;
  fs::path folder;
  fs::path source;
  std::uint32_t frames = 0;

  explicit FourParts(Processing& p) {
    const models::ImportedClip& clip = p.imported();
    folder = p.clip_dir(clip) / ("batch-" + batch.str());
    source = p.clip_dir(clip) / "source.mp4";
    fs::create_directories(folder);
    models::ProjectDraft draft;
    draft.clip = clip;
    models::ReplacementBatch b{batch, {}, false};
    for (std::uint32_t i = 0; i < 4; ++i) {
      models::ReplacementSegment s;
      s.start = i * kPartFrames;
      s.end = i == 3 ? clip.frames : (i + 1) * kPartFrames;
      const Uuid task = Uuid::random_v4();
      s.request = models::Submission{Uuid::random_v4(), 15, 100, std::nullopt};
      s.task = models::ProjectTask{task, "completed", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
      s.cached_task = task;
      tasks.push_back(task);
      const fs::path part = folder / ("part-" + task.str() + "-v2.mp4");
      if (!align_result_frames(source, part, clip.width, clip.height, s.start, s.end - s.start))
        throw std::runtime_error("a part could not be made");
      b.segments.push_back(s);
      frames = s.end;
    }
    draft.batch = b;
    project = p.store(draft);
  }

  // The same join by hand: the list the assembly writes and its FFmpeg argv.
  std::vector<std::string> by_hand_argv(const fs::path& output) const {
    std::vector<ConcatEntry> entries;
    for (std::size_t i = 0; i < tasks.size(); ++i)
      entries.push_back({"part-" + tasks[i]->str() + "-v2.mp4", static_cast<std::uint32_t>(i) * kPartFrames,
                         i == 3 ? frames : static_cast<std::uint32_t>(i + 1) * kPartFrames});
    std::string list;
    write_concat_entries(entries, list);
    write_text(folder / "by-hand-concat.txt", list);
    std::vector<std::string> argv = ffmpeg_command().value().argv;
    for (std::string& a : assembly_arguments(folder / "by-hand-concat.txt", source, {{0, frames}}, true, output))
      argv.push_back(std::move(a));
    argv.insert(argv.end(), {"-nostats", "-progress", "pipe:1"});
    return argv;
  }

  Result<std::uint32_t> assemble(Processing& p) const {
    return assemble_replacement_video(p.ws, {project, batch.str(), Uuid::random_v4().str(), tasks});
  }
};

FourParts& four_parts() {
  static FourParts parts(processing());
  return parts;
}

void ReplacementProcessingAssembly(benchmark::State& state) {
  auto& p = processing();
  auto& parts = four_parts();
  const fs::path hand_output = media_dir() / "by-hand-joined.mp4";
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      auto start = Clock::now();
      auto joined = parts.assemble(p);
      ours.push_back(ms_since(start));
      if (!joined || *joined != parts.frames) {
        state.SkipWithError(joined ? "the assembly answered another frame count"
                                   : ("assemble_replacement_video: " + failure_text(joined.error())).c_str());
        return;
      }
      start = Clock::now();
      const bool ran = run_by_hand(parts.by_hand_argv(hand_output));
      theirs.push_back(ms_since(start));
      if (!ran) {
        state.SkipWithError("the concat copy by hand failed");
        return;
      }
    }
  }
  const double o = bench::median(ours), t = bench::median(theirs);
  state.counters["assemble_ms"] = o;
  state.counters["by_hand_ms"] = t;
  state.counters["ratio"] = o / t;
  state.counters["frames"] = parts.frames;
}
BENCHMARK(ReplacementProcessingAssembly)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- a segment download ---------------------------------------------------------------------------

struct CloudSegment {
  bench::Standin cloud;
  std::string token;
  std::string task;
  std::string project;
  Uuid batch = Uuid::random_v4();
  models::ImportedClip clip;

  explicit CloudSegment(Processing& p) {
    cloud.control("/__control/users", {{"id", kCloudUser}, {"phone", "13900000520"}, {"password", "secret123"}});
    token = cloud.issue_token(kCloudUser);
    cloud.control("/__control/replacement",
                  {{"complete_after_ms", 0}, {"prices", {{"table", nlohmann::json::array()}, {"per_second", 1}}}});
    const std::string path = cloud.base.substr(cloud.base.find('/', std::string("http://").size()));
    httplib::MultipartFormDataItems items = {
        {"video", read_whole(full_hd_clip()), "clip.mp4", "video/mp4"},
        {"image_url", read_whole(person_picture()), "person.jpg", "image/jpeg"},
    };
    auto c = cloud.client();
    c.set_read_timeout(120, 0);
    c.set_bearer_token_auth(token);
    auto res = c.Post(
        path + "/videos/replacement?client_request_id=" + Uuid::random_v4().str() + "&duration=60&expected_price=60",
        items);
    if (!res || res->status != 201)
      throw std::runtime_error("the stand-in refused the submission: " + (res ? res->body : std::string("no answer")));
    task = nlohmann::json::parse(res->body)["id"];

    clip = p.twin(p.imported());
    models::ProjectDraft draft;
    draft.clip = clip;
    models::ReplacementSegment s;
    s.start = 0;
    s.end = kPartFrames;
    s.request = models::Submission{Uuid::random_v4(), 15, 100, std::nullopt};
    s.task =
        models::ProjectTask{*Uuid::parse(task), "completed", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    models::ReplacementSegment rest;
    rest.start = kPartFrames;
    rest.end = clip.frames;
    draft.batch = models::ReplacementBatch{batch, {s, rest}, false};
    project = p.store(draft);
  }
  std::string url() const { return cloud.base + "/videos/task/" + task + "/file"; }
};

bool curl(const std::string& url, const std::string& token, const fs::path& out) {
  return run_by_hand({"/usr/bin/curl", "-s", "-f", "-o", out.string(), "-H", "Authorization: Bearer " + token, url});
}

void ReplacementProcessingSegmentDownload(benchmark::State& state) {
  auto& p = processing();
  static CloudSegment segment(p);
  const fs::path curl_out = media_dir() / "curl-segment.mp4";
  // The stand-in makes the file on the first request: once outside the timed part.
  if (!curl(segment.url(), segment.token, curl_out)) {
    state.SkipWithError("curl could not fetch the task's file");
    return;
  }
  const std::uintmax_t bytes = fs::file_size(curl_out);
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    for (int round = 0; round < 9; ++round) {
      // As cache_replacement_segment downloads: beside the clip folders under a hidden name.
      const std::string name = ".download-bench-" + std::to_string(round) + ".mp4";
      AuthSession auth(std::nullopt);
      auto start = Clock::now();
      auto stored =
          download_task_video(segment.cloud.base, auth, segment.token, segment.task, p.ws.video_replacement_dir, name);
      ours.push_back(ms_since(start));
      if (!stored || stored->bytes != bytes) {
        state.SkipWithError(stored ? "the download's size differs from curl's"
                                   : ("download_task_video: " + failure_text(stored.error())).c_str());
        return;
      }
      fs::remove(stored->path);
      fs::remove(curl_out);
      start = Clock::now();
      const bool ran = curl(segment.url(), segment.token, curl_out);
      theirs.push_back(ms_since(start));
      if (!ran) {
        state.SkipWithError("curl failed");
        return;
      }
    }
  }
  // The whole caching of the segment: the download and the alignment onto its 360 frames.
  const fs::path part =
      p.clip_dir(segment.clip) / ("batch-" + segment.batch.str()) / ("part-" + segment.task + "-v2.mp4");
  std::vector<double> cache;
  for (int round = 0; round < 3; ++round) {
    std::error_code ec;
    fs::remove(part, ec);
    const auto start = Clock::now();
    const SegmentCacheRequest request{segment.project, segment.batch.str(), 0, segment.token, std::nullopt};
    auto cached = cache_replacement_segment(p.ws, request, segment.cloud.base);
    cache.push_back(ms_since(start));
    if (!cached || !fs::exists(part)) {
      state.SkipWithError(cached ? "no part was cached"
                                 : ("cache_replacement_segment: " + failure_text(cached.error())).c_str());
      return;
    }
  }
  const double o = bench::median(ours), t = bench::median(theirs);
  state.counters["download_ms"] = o;
  state.counters["curl_ms"] = t;
  state.counters["throughput_ratio"] = t / o;
  state.counters["file_mib"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["cache_ms"] = bench::median(cache);
}
BENCHMARK(ReplacementProcessingSegmentDownload)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- the preparation's native steps ---------------------------------------------------------------

std::vector<models::ShotSelection> marked_shots(std::uint32_t frames) {
  std::vector<models::ShotSelection> shots;
  for (std::uint32_t end = 120; end <= frames; end += 120) {
    models::ShotSelection shot{end, {}};
    for (std::uint32_t k = 0; k < 12; ++k)
      shot.marks.push_back({.frame = end - 120 + k * 10, .person = 1 + k % 2, .box = {0.3, 0.2, 0.6, 0.9}});
    shots.push_back(std::move(shot));
  }
  return shots;
}

void ReplacementProcessingPreparationNative(benchmark::State& state) {
  auto& p = processing();
  const models::ImportedClip clip{Uuid::random_v4().str(), "短片.mp4", kPartFrames, 1280, 720, {}};
  const fs::path folder = p.ws.video_replacement_dir / clip.id;
  fs::create_directories(folder);
  write_text(folder / "clip.json", models::write_imported_clip(clip));
  const std::vector<models::ShotSelection> shots = marked_shots(clip.frames);
  const std::string operation = Uuid::random_v4().str();
  const fs::path depth = folder / "depth.mp4";
  std::vector<double> native;
  for (auto _ : state) {
    // Before the render.
    auto start = Clock::now();
    auto found = resolve_import_dir(p.ws, clip.id);
    auto op = parse_replacement_id(operation);
    const std::string event = replacement_progress_event(operation);
    if (!found) {
      state.SkipWithError(("resolve_import_dir: " + failure_text(found.error())).c_str());
      return;
    }
    auto info = load_clip_info(*found);
    if (!info) {
      state.SkipWithError(("load_clip_info: " + failure_text(info.error())).c_str());
      return;
    }
    const models::ImportedClip frames_only{.frames = info->frames};
    auto marked = require_marked_person(frames_only, shots, 2);
    std::error_code ec;
    fs::remove(folder / "depth-mini.mp4", ec);
    fs::remove(depth, ec);
    fs::remove(folder / "track-positions.json", ec);
    write_text(folder / "selection.json", selection_file_text(shots, 2));
    double took = ms_since(start);
    if (!op || !marked) {
      state.SkipWithError("the clip folder or the marks were refused");
      return;
    }
    // Where the worker writes depth.mp4.
    fs::copy_file(prepared_depth(), depth, fs::copy_options::overwrite_existing);
    // After the render.
    start = Clock::now();
    const std::uintmax_t size = fs::file_size(depth, ec);
    auto fits = frames_match(depth, info->frames);
    took += ms_since(start);
    if (ec || size == 0 || !fits || !*fits) {
      state.SkipWithError("the prepared grey reference did not pass the checks");
      return;
    }
    state.SetIterationTime(took / 1000.0);
    native.push_back(took);
  }
  state.counters["native_ms"] = bench::median(native);
  fs::remove_all(folder);
}
BENCHMARK(ReplacementProcessingPreparationNative)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// ---- progress lines -------------------------------------------------------------------------------

void ReplacementProcessingProgressLines(benchmark::State& state) {
  auto& p = processing();
  const fs::path control = media_dir() / "worker-lines.json";
  nlohmann::json lines = nlohmann::json::array();
  for (int i = 1; i <= kProgressLines; ++i)
    lines.push_back(nlohmann::json({{"stage", "tracking"}, {"frames", i}, {"total", kProgressLines}}).dump());
  write_text(control, nlohmann::json{{"analyze", {{"lines", lines}, {"exit", 0}}}}.dump());
  ::setenv("DRAWLARK_STANDIN_WORKER_CONTROL", control.c_str(), 1);
  const fs::path clip = media_dir() / "lines-clip";
  fs::create_directories(clip);

  CountingHost host;
  ModelRuntimePlace place = p.place;
  place.host = &host;
  const std::string event = replacement_progress_event(Uuid::random_v4().str());
  std::vector<double> ours, no_events, alone;
  std::uint64_t delivered = 0;
  for (auto _ : state) {
    for (int round = 0; round < 40; ++round) {
      host.events = 0;
      auto start = Clock::now();
      auto run = run_model_worker(place, "analyze", clip, event);
      ours.push_back(ms_since(start));
      delivered = host.events;
      if (!run || delivered != kProgressLines) {
        ::unsetenv("DRAWLARK_STANDIN_WORKER_CONTROL");
        state.SkipWithError(run ? "not every progress line became an event"
                                : ("run_model_worker: " + failure_text(run.error())).c_str());
        return;
      }
      // The same run with the lines read but no event name: what the events themselves cost.
      start = Clock::now();
      auto quiet = run_model_worker(place, "analyze", clip, std::nullopt);
      no_events.push_back(ms_since(start));
      if (!quiet || host.events != kProgressLines) {
        ::unsetenv("DRAWLARK_STANDIN_WORKER_CONTROL");
        state.SkipWithError("a run without an event name emitted events or failed");
        return;
      }
      start = Clock::now();
      const bool ran = run_by_hand(worker_argv(p.runtime, "analyze", clip), kWorkerEnv, clip);
      alone.push_back(ms_since(start));
      if (!ran) {
        ::unsetenv("DRAWLARK_STANDIN_WORKER_CONTROL");
        state.SkipWithError("the worker alone failed");
        return;
      }
    }
  }
  ::unsetenv("DRAWLARK_STANDIN_WORKER_CONTROL");
  const double o = bench::median(ours), a = bench::median(alone);
  state.counters["events"] = static_cast<double>(delivered);
  state.counters["ours_ms"] = o;
  state.counters["alone_ms"] = a;
  state.counters["no_events_ms"] = bench::median(no_events);
  state.counters["events_per_s"] = static_cast<double>(delivered) / (o / 1000.0);
  state.counters["slowdown"] = o / a - 1.0;
}
BENCHMARK(ReplacementProcessingProgressLines)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- peak memory ----------------------------------------------------------------------------------

void ReplacementProcessingPeakMemory(benchmark::State& state) {
  auto& p = processing();
  auto& parts = four_parts();
  // The short clip imported outside the measure: the preparation's clip.
  static const models::ImportedClip short_imported = [&] {
    auto done = p.import(short_clip());
    if (!done) throw std::runtime_error("import_replacement_file: " + done.error().message);
    return *done;
  }();
  const std::vector<models::ShotSelection> shots = {
      {short_imported.frames, {{.frame = 0, .person = 1, .box = {0.3, 0.2, 0.6, 0.9}}}}};
  long idle = 0, peak = 0;
  double prepare_ms = 0;
  for (auto _ : state) {
    idle = self_kib("VmRSS:");
    reset_peak();
    auto imported = p.import(full_hd_clip());
    if (!imported) {
      state.SkipWithError(("import_replacement_file: " + failure_text(imported.error())).c_str());
      return;
    }
    const std::string operation = Uuid::random_v4().str();
    const auto start = Clock::now();
    auto prepared = prepare_replacement_video(p.ws, p.place, {short_imported.id, &shots, 1, operation});
    prepare_ms = ms_since(start);
    if (!prepared) {
      state.SkipWithError(("prepare_replacement_video: " + failure_text(prepared.error())).c_str());
      return;
    }
    auto joined = parts.assemble(p);
    if (!joined) {
      state.SkipWithError(("assemble_replacement_video: " + failure_text(joined.error())).c_str());
      return;
    }
    peak = self_kib("VmHWM:");
    fs::remove_all(p.clip_dir(*imported));
  }
  state.counters["idle_mib"] = static_cast<double>(idle) / 1024.0;
  state.counters["peak_mib"] = static_cast<double>(peak) / 1024.0;
  state.counters["added_mib"] = static_cast<double>(peak - idle) / 1024.0;
  state.counters["prepare_ms"] = prepare_ms;
}
BENCHMARK(ReplacementProcessingPeakMemory)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
