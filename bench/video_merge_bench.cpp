// The finished video's work against the same work by hand, on the same files in the same run.
//
//   build/bench/drawlark_bench --benchmark_filter='VideoMerge'
//
// VideoMergeExport: export_video of 8 equal 1080p segments of 15 s (H.264/AAC, made once with
// lavfi) through the dispatcher, against eight `ffmpeg -hide_banner -i` probes, `ffmpeg -f concat
// -safe 0 -i list -c copy` and `cp` of the result into the same storage folder. Rounds alternate;
// merge_ms and hand_ms are medians, ratio = merge over hand (target: at most 1.1).
//
// VideoMergeNormalise: concat_segments on 8 mixed 720p inputs of 3 s (sizes, frame rates, with and
// without sound), against the same argv (probes, normalisations, join) run by hand. per_input_ms
// are the medians over 8; ratio = service over hand (target: at most 1.05).
//
// VideoMergeCover: ensure_project_cover on a 1080p segment (the cover reset between rounds),
// against plain `ffmpeg -i f -frames:v 1 -q:v 3 -f mjpeg -`. ratio target: at most 1.1.
//
// VideoMergeMemory: export_video of 8 segments of about 128 MiB each (MJPEG, so the 1 GB is made
// quickly), all copied into one file of about 1 GiB; rss_growth_mib is the process's peak resident
// memory during the merge above what it held before (target: at most 64).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core_workspace.h"
#include "db/pool.h"
#include "db/sql.h"
#include "providers/child_process.h"
#include "providers/ffmpeg.h"
#include "services/runtime/storage.h"
#include "services/video/video_concat.h"
#include "services/video/video_cover.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs the argv to its end with standard input on /dev/null, standard output to `out_path` (or
// /dev/null) and standard error read whole, as a caller by hand would. Answers the exit status.
int run_by_hand(const std::vector<std::string>& argv, const char* out_path = "/dev/null") {
  // Both pipe ends are close-on-exec. The dup2 onto standard error gives the child its own copy
  // without the flag, so only that one write end reaches the child.
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // O_CREAT and O_TRUNC let out_path be a fresh output file. For /dev/null they change nothing.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp searches PATH when argv[0] has no slash, as with "cp", and the child inherits
  // this process's environment.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err[1]);
  if (rc != 0) throw std::runtime_error("spawn " + argv[0]);
  char buffer[65536];
  // Standard error is read and discarded until end of file, so a talkative child never blocks on a
  // full pipe. An EINTR retries the read, and any other error ends the loop.
  for (;;) {
    const ssize_t n = ::read(err[0], buffer, sizeof buffer);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(err[0]);
  int status = 0;
  // waitpid is retried when a signal interrupts it. Any other failure leaves status at 0.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Answers the child's exit code, or -1 when it did not exit normally, for example if a signal
  // killed it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The fixed argv silences ffmpeg's output, keeps it from reading standard input and overwrites any
// existing file at out.
void make_clip(const fs::path& out, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  argv.push_back(out.string());
  if (run_by_hand(argv) != 0) throw std::runtime_error("cannot make " + out.string());
}

// Builds the input and encoder options for a lavfi test pattern, with a sine tone added when audio
// is set. For example, ("1280x720", "30", 3, false) gives -f lavfi -i
// testsrc2=size=1280x720:rate=30 -t 3.000000 -c:v libx264 -preset veryfast -pix_fmt yuv420p.
std::vector<std::string> clip_args(const std::string& size, const std::string& rate, double seconds, bool audio,
                                   const std::string& codec = "libx264") {
  std::vector<std::string> a = {"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=" + rate};
  if (audio) a.insert(a.end(), {"-f", "lavfi", "-i", "sine=sample_rate=44100"});
  a.insert(a.end(), {"-t", std::to_string(seconds)});
  if (codec == "mjpeg")
    a.insert(a.end(), {"-c:v", "mjpeg", "-q:v", "1", "-pix_fmt", "yuvj420p"});
  else
    a.insert(a.end(), {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"});
  if (audio) a.insert(a.end(), {"-c:a", "aac", "-ac", "2"});
  return a;
}

// mkdtemp replaces the trailing XXXXXX in place and creates the folder. Writing through data() is
// valid on a std::string since C++17.
std::string private_folder(const std::string& tag) {
  std::string pattern = (fs::temp_directory_path() / ("drawlark-bench-" + tag + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  return pattern;
}

// A video project in the workspace whose 8 groups are done, each with a stored copy of `clip`.
std::vector<std::string> eight_segments(bench::CoreWorkspace& w, const std::string& project, const fs::path& clip) {
  // Shots get indexes g * 5 + s, so 0 to 39 in groups of five. Every group gets its own copy of
  // the clip under a fresh storage key, and its segment row has status done.
  SQLite::Database db(w.db_path, SQLite::OPEN_READWRITE);
  db.exec("INSERT INTO projects (id, name, type) VALUES ('" + project + "', 'bench', 'video')");
  std::vector<std::string> keys;
  for (int g = 0; g < 8; ++g) {
    for (int s = 0; s < 5; ++s)
      drawlark::exec_bound(db, "INSERT INTO shots (id, project_id, \"index\", content) VALUES (?, ?, ?, 'c')",
                           drawlark::Uuid::random_v4().str(), project, g * 5 + s);
    const std::string key = drawlark::new_storage_key("mp4");
    fs::copy_file(clip, w.ws.storage_dir / key);
    drawlark::exec_bound(db,
                         "INSERT INTO video_segments (id, project_id, group_index, shot_ids, status, storage_key) "
                         "VALUES (?, ?, ?, '[]', 'done', ?)",
                         drawlark::Uuid::random_v4().str(), project, g, key);
    keys.push_back(key);
  }
  return keys;
}

// Passes this process's id to the shared helper, so the fields read are those of the benchmark
// process itself.
long status_kib(const char* field) { return bench::rss_kib(::getpid(), field); }

void VideoMergeExport(benchmark::State& state) {
  // The clip and workspace are made once, before the timed loop. All five rounds merge the same
  // eight stored files.
  const fs::path folder = private_folder("merge");
  const fs::path clip = folder / "segment.mp4";
  make_clip(clip, clip_args("1920x1080", "25", 15, true));
  bench::CoreWorkspace w("merge");
  const std::string project = drawlark::Uuid::random_v4().str();
  const auto keys = eight_segments(w, project, clip);

  std::vector<double> merge, hand;
  bool ok = true;
  for (auto _ : state) {
    // Five rounds in the single iteration give five samples of each path for the medians.
    for (int round = 0; round < 5; ++round) {
      const auto through_merge = [&] {
        const auto start = Clock::now();
        auto r = w.call("export_video", {{"projectId", project}});
        merge.push_back(ms_since(start));
        ok = ok && r.has_value();
      };
      const auto by_hand = [&] {
        const auto start = Clock::now();
        // Each probe gives ffmpeg an input but no output. Its exit status is therefore ignored,
        // and only the time counts.
        for (const auto& key : keys)
          run_by_hand({"/usr/bin/ffmpeg", "-hide_banner", "-i", (w.ws.storage_dir / key).string()});
        {
          // Lines come from the same concat_list_line helper and are joined by newlines. The scope
          // closes the file before ffmpeg reads it.
          std::ofstream list(folder / "list.txt");
          for (std::size_t i = 0; i < keys.size(); ++i)
            list << (i ? "\n" : "") << drawlark::concat_list_line(w.ws.storage_dir / keys[i]);
        }
        const fs::path out = folder / "hand.mp4";
        ok = ok && run_by_hand({"/usr/bin/ffmpeg", "-y", "-f", "concat", "-safe", "0", "-i",
                                (folder / "list.txt").string(), "-c", "copy", out.string()}) == 0;
        const fs::path copy = w.ws.storage_dir / "hand-copy.mp4";
        // Copying into the storage folder makes the hand path end where the export's output lives.
        ok = ok && run_by_hand({"cp", out.string(), copy.string()}) == 0;
        hand.push_back(ms_since(start));
        // The hand outputs are removed after the sample is taken, so the next round starts from
        // the same files.
        fs::remove(out);
        fs::remove(copy);
      };
      // Even rounds run the export first and odd rounds run the hand path first, so neither path
      // always runs second on warm caches. With five rounds the export leads in rounds 0, 2 and 4.
      if (round % 2 == 0) {
        through_merge();
        by_hand();
      } else {
        by_hand();
        through_merge();
      }
    }
  }
  fs::remove_all(folder);
  if (!ok) state.SkipWithError("a merge failed");
  state.counters["merge_ms"] = bench::median(merge);
  state.counters["hand_ms"] = bench::median(hand);
  state.counters["ratio"] = bench::median(merge) / bench::median(hand);
}
BENCHMARK(VideoMergeExport)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void VideoMergeNormalise(benchmark::State& state) {
  const fs::path folder = private_folder("normalise");
  // The clips differ in size, frame rate and sound, so concat_segments has to normalise rather
  // than copy.
  const std::vector<std::vector<std::string>> specs = {
      clip_args("1280x720", "25", 3, true),  clip_args("1280x720", "30", 3, false),
      clip_args("960x720", "25", 3, true),   clip_args("1280x720", "24", 3, true),
      clip_args("720x1280", "25", 3, false), clip_args("1280x720", "25", 3, false),
      clip_args("1080x720", "30", 3, true),  clip_args("1280x720", "25", 3, true),
  };
  std::vector<fs::path> inputs;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    inputs.push_back(folder / ("in" + std::to_string(i) + ".mp4"));
    make_clip(inputs.back(), specs[i]);
  }
  const fs::path ffmpeg = "/usr/bin/ffmpeg";
  std::vector<drawlark::FfmpegProbe> probes;
  // Probing and the target are computed once outside the timing. The hand path reuses them to
  // build the same normalisation arguments, and it also repeats the probe runs within its own
  // timed span.
  for (const auto& in : inputs) probes.push_back(drawlark::probe_stored_video(ffmpeg, in));
  const auto target = drawlark::normalisation_target(probes);

  std::vector<double> service, hand;
  bool ok = true;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      const auto through_service = [&] {
        const auto start = Clock::now();
        // The run counts as good only when concat_segments answers the mode concat_normalize.
        auto mode = drawlark::concat_segments(inputs, folder / "service.mp4");
        // Divides by the 8 inputs, so a 2,400 ms join is recorded as 300 ms per input.
        service.push_back(ms_since(start) / double(inputs.size()));
        ok = ok && mode && *mode == "concat_normalize";
      };
      const auto by_hand = [&] {
        const fs::path out = folder / "hand.mp4";
        const fs::path norm = folder / "hand.norm";
        const auto start = Clock::now();
        for (const auto& in : inputs) {
          // The probes take the same input options that stored_media_input_options supplies,
          // placed before -i.
          std::vector<std::string> probe = {ffmpeg.string(), "-hide_banner"};
          for (auto& o : drawlark::stored_media_input_options()) probe.push_back(o);
          probe.insert(probe.end(), {"-i", in.string()});
          run_by_hand(probe);
        }
        // The normalised files get a fresh folder each round. Removing it at the end is inside the
        // timed span.
        fs::create_directories(norm);
        std::vector<fs::path> normalised;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
          normalised.push_back(norm / (std::to_string(i) + ".mp4"));
          std::vector<std::string> argv = {ffmpeg.string()};
          for (auto& a : drawlark::normalisation_arguments(inputs[i], probes[i], target, normalised.back()))
            argv.push_back(a);
          ok = ok && run_by_hand(argv) == 0;
        }
        {
          std::ofstream list(folder / "hand.txt");
          // The list text and the join's input options come from the same helpers, so both paths
          // run the same ffmpeg join.
          list << *drawlark::concat_list_text(normalised);
        }
        std::vector<std::string> join = {ffmpeg.string(), "-y"};
        for (auto& o : drawlark::concat_list_input_options()) join.push_back(o);
        join.insert(join.end(),
                    {"-f", "concat", "-safe", "0", "-i", (folder / "hand.txt").string(), "-c", "copy", out.string()});
        ok = ok && run_by_hand(join) == 0;
        fs::remove_all(norm);
        hand.push_back(ms_since(start) / double(inputs.size()));
      };
      if (round % 2 == 0) {
        through_service();
        by_hand();
      } else {
        by_hand();
        through_service();
      }
    }
  }
  fs::remove_all(folder);
  if (!ok) state.SkipWithError("a normalisation failed");
  state.counters["per_input_ms"] = bench::median(service);
  state.counters["hand_per_input_ms"] = bench::median(hand);
  state.counters["ratio"] = bench::median(service) / bench::median(hand);
}
BENCHMARK(VideoMergeNormalise)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void VideoMergeCover(benchmark::State& state) {
  const fs::path folder = private_folder("cover");
  const fs::path clip = folder / "segment.mp4";
  make_clip(clip, clip_args("1920x1080", "25", 15, true));
  bench::CoreWorkspace w("cover");
  const std::string project = drawlark::Uuid::random_v4().str();
  const auto keys = eight_segments(w, project, clip);
  const fs::path segment = w.ws.storage_dir / keys.front();

  std::vector<double> cover, hand;
  bool ok = true;
  for (auto _ : state) {
    // Twenty rounds give ten samples of each ordering of the two paths.
    for (int round = 0; round < 20; ++round) {
      const auto through_cover = [&] {
        const auto start = Clock::now();
        // Times one cover build for the project from its stored segments.
        auto key = drawlark::ensure_project_cover(*w.ws.pool, w.ws.storage_dir, project);
        cover.push_back(ms_since(start));
        ok = ok && key.has_value();
        // After a failure there is no key to reset, so the round ends here.
        if (!key) return;
        SQLite::Database db(w.db_path, SQLite::OPEN_READWRITE);
        // Clears the cover column on every project row and deletes the file. The next round then
        // builds a cover again instead of finding one. This reset is done after the sample is
        // taken.
        db.exec("UPDATE projects SET cover_storage_key = NULL");
        drawlark::remove_storage_file(w.ws.storage_dir, *key);
      };
      const auto by_hand = [&] {
        const std::string out = (folder / "cover.jpg").string();
        const auto start = Clock::now();
        // The "-" output sends the JPEG to standard output, which run_by_hand points at cover.jpg.
        ok = ok &&
             run_by_hand({"/usr/bin/ffmpeg", "-i", segment.string(), "-frames:v", "1", "-q:v", "3", "-f", "mjpeg", "-"},
                         out.c_str()) == 0;
        hand.push_back(ms_since(start));
      };
      if (round % 2 == 0) {
        through_cover();
        by_hand();
      } else {
        by_hand();
        through_cover();
      }
    }
  }
  fs::remove_all(folder);
  if (!ok) state.SkipWithError("a cover failed");
  state.counters["cover_ms"] = bench::median(cover);
  state.counters["hand_ms"] = bench::median(hand);
  state.counters["ratio"] = bench::median(cover) / bench::median(hand);
}
BENCHMARK(VideoMergeCover)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void VideoMergeMemory(benchmark::State& state) {
  const fs::path folder = private_folder("memory");
  const fs::path clip = folder / "segment.mp4";
  // About 3 MB a second: 45 s make a segment of about 128 MiB.
  make_clip(clip, clip_args("1920x1080", "25", 45, false, "mjpeg"));
  bench::CoreWorkspace w("memory");
  const std::string project = drawlark::Uuid::random_v4().str();
  // The eight segments of about 128 MiB add up to roughly 1 GiB of input for one export.
  eight_segments(w, project, clip);

  long growth_kib = 0;
  double output_bytes = 0;
  bool ok = true;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from the current size
    // Resident size just before the merge. It is the base that the peak is measured against.
    const long before = status_kib("VmRSS:");
    auto r = w.call("export_video", {{"projectId", project}});
    // The peak since the reset minus the size before. For example, 120,000 KiB at the peak against
    // 80,000 KiB before gives 40,000 KiB, about 39 MiB.
    growth_kib = std::max(growth_kib, status_kib("VmHWM:") - before);
    ok = ok && r.has_value();
    // The reply's storage_key names the merged file, whose size is reported as output_mib.
    if (r) output_bytes = double(fs::file_size(w.ws.storage_dir / (*r)["storage_key"].get<std::string>()));
  }
  fs::remove_all(folder);
  if (!ok) state.SkipWithError("the merge failed");
  state.counters["rss_growth_mib"] = double(growth_kib) / 1024.0;
  state.counters["output_mib"] = output_bytes / (1024.0 * 1024.0);
}
BENCHMARK(VideoMergeMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
