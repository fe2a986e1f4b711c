// The FFmpeg steps of replacement results, segment caching and assembly, on real files: clips made
// by FFmpeg from lavfi sources whose every frame has its own grey level (so a frame off by one
// shows), the cloud stand-in on loopback for the downloads, a real account workspace and the
// assembly through the dispatcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/uuid_text.h"
#include "models/replacement_draft.h"
#include "providers/child_process.h"
#include "providers/ffmpeg.h"
#include "services/replacement/replacement_drafts.h"
#include "services/replacement/replacement_segments.h"
#include "services/replacement/replacement_video_steps.h"
#include "support/standin_process.h"
#include "support/test_files.h"
#include "support/workspace_fixture.h"

namespace drawlark {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_ffmpeg;
using testing::SharedStandinTest;
using testing::StandinProcess;
using testing::TempDir;
using testing::WorkspaceFixture;
using testing::write_file;

// Every clip made here has this size. The probes below compare against it, and the draft clip
// record stores it, so aligned parts keep the clip's size.
constexpr std::uint32_t kWidth = 320;
constexpr std::uint32_t kHeight = 240;

// `frames` frames at `fps` whose frame n is a flat grey of luma (n * step + offset) mod 256, with a
// sine sound when asked.
void make_clip(const fs::path& out, std::uint32_t frames, int fps, bool audio, int step = 37, int offset = 0) {
  // The geq luma expression gives frame N the grey mod(N*step+offset, 256), with neutral chroma,
  // so each picture is flat. With the default step 37, frame 2 is 74 and frame 7 is 259 mod 256 =
  // 3. Neighbouring frames differ by 37 levels, far beyond the 3-level tolerance used when
  // comparing.
  const std::string video = "nullsrc=s=" + std::to_string(kWidth) + "x" + std::to_string(kHeight) +
                            ":r=" + std::to_string(fps) + ",geq=lum='mod(N*" + std::to_string(step) + "+" +
                            std::to_string(offset) + ",256)':cb=128:cr=128";
  std::vector<std::string> args = {"-f", "lavfi", "-i", video};
  if (audio) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"});
  // -frames:v caps the video length, and -g 48 puts a keyframe every 48 frames. A seek to a later
  // frame therefore usually lands between keyframes, which the alignment cases rely on.
  args.insert(args.end(), {"-frames:v", std::to_string(frames), "-c:v", "libx264", "-g", "48", "-pix_fmt", "yuv420p"});
  if (audio) {
    // The sine source never ends, so -t cuts the sound to the video's length: 96 frames at 24 give
    // 4 seconds.
    const double seconds = static_cast<double>(frames) / fps;
    args.insert(args.end(), {"-c:a", "aac", "-t", std::to_string(seconds)});
  }
  args.push_back(out.string());
  run_ffmpeg(args);
}

// The mean luma of every decoded frame, in order (8 x 8 grey pictures).
std::vector<double> frame_lumas(const fs::path& video) {
  // Each decoded frame is shrunk to an 8 x 8 grey picture, giving 64 bytes per frame on stdout.
  // Because the picture is flat, the average of those 64 bytes is the frame's grey level.
  const std::string raw = run_ffmpeg({"-i", video.string(), "-map", "0:v:0", "-vf", "scale=8:8", "-f", "rawvideo",
                                      "-pix_fmt", "gray", "pipe:1"})
                              .stdout_text;
  std::vector<double> out;
  // A trailing run shorter than 64 bytes is dropped rather than read as a frame.
  for (std::size_t at = 0; at + 64 <= raw.size(); at += 64) {
    double sum = 0;
    // The cast to unsigned char keeps grey levels above 127 from turning negative where char is
    // signed.
    for (std::size_t i = 0; i < 64; ++i) sum += static_cast<unsigned char>(raw[at + i]);
    out.push_back(sum / 64);
  }
  return out;
}

// Frame i of `got` shows frame `from + i` of `source` (the last one once `source` ends).
void expect_frames_from(const std::vector<double>& got, const std::vector<double>& source, std::size_t from,
                        std::size_t got_from = 0, std::size_t count = SIZE_MAX) {
  // The count is clipped to what remains of `got` after `got_from`, so the SIZE_MAX default means
  // every remaining frame.
  count = std::min(count, got.size() - got_from);
  for (std::size_t i = 0; i < count; ++i) {
    // Indexes past the source's end are clamped to its last frame, matching an output that clones
    // the last frame. The 3.0 tolerance absorbs encoder rounding but no shift by a whole frame.
    const double want = source[std::min(from + i, source.size() - 1)];
    EXPECT_NEAR(got[got_from + i], want, 3.0) << "frame " << got_from + i << " should show source frame " << from + i;
  }
}

FfmpegProbe probe(const fs::path& video) {
  ChildOptions options;
  // ffmpeg is given an input and no output, so it only prints the stream description on stderr.
  // The exit status is not looked at; only a failed start throws.
  options.argv = {"ffmpeg", "-hide_banner", "-nostdin", "-i", video.string()};
  auto run = run_child(options);
  if (!run) throw std::runtime_error(run.error().message);
  return parse_probe_output(run->stderr_tail);
}

// Only the folder's own entries are scanned, not subfolders. The tests use this to prove that no
// ".tmp" leftovers remain after a step.
std::vector<fs::path> temp_files(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with(".tmp")) out.push_back(entry.path());
  return out;
}

// ---- plain steps ---------------------------------------------------------------------------------

// A framecrc text of `n` packets of `duration` at time base 1/den, pts 0, ticks, 2 ticks… shuffled.
std::string framecrc(std::int64_t den, std::size_t n, std::int64_t duration, std::int64_t ticks,
                     std::optional<std::size_t> odd_one = std::nullopt) {
  std::vector<std::int64_t> pts(n);
  // Packet i gets pts i*ticks. When ticks equals duration the packets touch end to end, and ticks
  // 513 against duration 512 leaves a one-tick gap after each.
  for (std::size_t i = 0; i < n; ++i) pts[i] = static_cast<std::int64_t>(i) * ticks;
  std::mt19937 shuffle(7);
  // The fixed seed makes the shuffle the same on every run while leaving the packets out of pts
  // order, so the parser cannot rely on the order of lines.
  std::ranges::shuffle(pts, shuffle);
  std::string text = "#tb 0: 1/" + std::to_string(den) + "\n#media_type 0: video\n#dimensions 0: 320x240\n";
  for (std::size_t i = 0; i < n; ++i) {
    // Comparing the optional with i is true only for the chosen index. That single packet gets
    // duration - 1, and every other packet keeps the full duration.
    const std::int64_t d = odd_one == i ? duration - 1 : duration;
    text += "0,  " + std::to_string(pts[i]) + ",  " + std::to_string(pts[i]) + ",  " + std::to_string(d) +
            ",    1234, 0x1a2b3c4d\n";
  }
  return text;
}

// A packet of 512 ticks at 1/15360 lasts 1/30 s. 120 clip frames at 24 a second make 5 s, or 150
// packets. The cases pin the accepted counts: 150 and 151 pass for 120, but 152 fails. For 360
// (450 packets), 449 and 450 pass and 448 fails. Equal 1/24-second packets at 1/12288 fail, and so
// do 125 packets for 100 frames, a gap, a missing "#tb" line and a blank line.
TEST(ReplacementVideoSteps, FramecrcTiming) {
  struct Case {
    const char* why;
    std::string text;
    std::uint32_t expected;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"150 packets of 512 at 1/15360 for 120 clip frames", framecrc(15360, 150, 512, 512), 120, true},
      {"one duration 511", framecrc(15360, 150, 512, 512, 40), 120, false},
      {"a 24-frame time base", framecrc(12288, 150, 512, 512), 120, false},
      {"151 packets for 120", framecrc(15360, 151, 512, 512), 120, true},
      {"152 packets for 120", framecrc(15360, 152, 512, 512), 120, false},
      {"449 packets for 360", framecrc(15360, 449, 512, 512), 360, true},
      {"450 packets for 360", framecrc(15360, 450, 512, 512), 360, true},
      {"448 packets for 360", framecrc(15360, 448, 512, 512), 360, false},
      {"125 packets for 100 (below 150)", framecrc(15360, 125, 512, 512), 100, false},
      {"pts with a gap", framecrc(15360, 150, 512, 513), 120, false},
      {"no time base", framecrc(15360, 150, 512, 512).substr(std::string("#tb 0: 1/15360\n").size()), 120, false},
      {"an empty packet line", framecrc(15360, 150, 512, 512) + "\n", 120, false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_framecrc_lines(c.text, c.expected), c.ok) << c.why;
}

// Only the last "frame=" line decides the result, even when it is lower than an earlier one. CRLF
// endings, surrounding spaces and a leading '+' are accepted. A minus sign, or a malformed last
// line, gives no count, while a malformed earlier line is simply overridden.
TEST(ReplacementVideoSteps, OnlyTheLastProgressFrameCounts) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> frame;
  };
  const std::vector<Case> cases = {
      {"frame=360\nprogress=continue\nframe=359\nprogress=end\n", 359},
      {"frame=1\r\nframe=  360  \r\nprogress=end\r\n", 360},
      {"frame=+360\n", 360},
      {"frame=-360\n", std::nullopt},
      {"frame=36x\nframe=12\n", 12},
      {"frame=12\nframe=36x\n", std::nullopt},
      {"progress=end\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(last_progress_frame(c.text), c.frame) << c.text;
}

// 1280x720 in either orientation adds no filter. Larger and smaller 16:9 sizes are scaled to
// 1280:720. Other shapes land near the same 921600 pixels with even sides: 960x960 matches
// exactly, and 1516x608 gives 921728.
TEST(ReplacementVideoSteps, WorkingScale) {
  struct Case {
    std::uint32_t width, height;
    const char* added;
  };
  const std::vector<Case> cases = {
      {1280, 720, ""},
      {720, 1280, ""},
      {1920, 1080, ",scale=1280:720"},
      {3840, 2160, ",scale=1280:720"},
      {480, 270, ",scale=1280:720"},
      {600, 600, ",scale=960:960"},
      {1280, 512, ",scale=1516:608"},
  };
  for (const Case& c : cases) {
    std::string filter = "fps=30";
    append_working_scale(c.width, c.height, filter);
    EXPECT_EQ(filter, std::string("fps=30") + c.added) << c.width << "x" << c.height;
  }
}

// Entries are appended to whatever text is already there, and an empty list adds nothing. Each
// duration is (end - start) / 24 with six decimals: 360 frames give 15.000000 and 100 give
// 4.166667. A name with a space is written as it is.
TEST(ReplacementVideoSteps, ConcatEntries) {
  std::string text = "keep\n";
  write_concat_entries({}, text);
  EXPECT_EQ(text, "keep\n");
  write_concat_entries({{"part-a-v2.mp4", 0, 360}, {"source-720-v2.mp4", 720, 820}, {"x y.mp4", 0, 100}}, text);
  EXPECT_EQ(text,
            "keep\nfile part-a-v2.mp4\nduration 15.000000\nfile source-720-v2.mp4\nduration 4.166667\n"
            "file x y.mp4\nduration 4.166667\n");
}

TEST(ReplacementVideoSteps, AudioArgumentsOfTheJoin) {
  using Args = std::vector<std::string>;
  // Frames become seconds at 24 a second, so 720 gives 30. apad pads the sound with silence so
  // atrim can always fill the window. The trailing '?' on "1:a:0" keeps the map from failing when
  // input 1 has no sound.
  EXPECT_EQ(assembly_audio_arguments({{0, 720}}, true),
            (Args{"-map", "1:a:0?", "-af", "apad,atrim=start=0.000000:end=30.000000,asetpts=PTS-STARTPTS"}));
  // With two windows, each one trims its own span of the same audio stream (0-15 s and 30-37.5 s,
  // from 900 / 24). The spans are joined in order into one [audio] output.
  EXPECT_EQ(assembly_audio_arguments({{0, 360}, {720, 900}}, true),
            (Args{"-filter_complex",
                  "[1:a:0]apad,atrim=start=0.000000:end=15.000000,asetpts=PTS-STARTPTS[a0];"
                  "[1:a:0]apad,atrim=start=30.000000:end=37.500000,asetpts=PTS-STARTPTS[a1];"
                  "[a0][a1]concat=n=2:v=0:a=1[audio]",
                  "-map", "[audio]"}));
  // With false the join gets no audio arguments, so the result has no sound track.
  EXPECT_EQ(assembly_audio_arguments({{0, 360}, {720, 900}}, false), Args{});
}

// ---- steps on real files -------------------------------------------------------------------------

TEST(ReplacementVideoSteps, ProbeOfRealReferences) {
  // Cases reuse clips by file name, so the 150-frame clip at 30 is made once and shared by the
  // first and last cases. 124 clip frames at 24 need 155 frames at 30, so 150 frames miss that
  // length. A clip at 24 a second fails even when its length matches. frames_match agrees with
  // timing_ok in every case.
  TempDir dir;
  struct Case {
    const char* why;
    std::uint32_t frames;
    int fps;
    std::uint32_t expected;
    bool match;
  };
  const std::vector<Case> cases = {
      {"150 frames at 30 for 120 clip frames", 150, 30, 120, true},
      {"149 frames lie below 150", 149, 30, 120, false},
      {"450 frames at 30 for 360", 450, 30, 360, true},
      {"the same length at 24", 120, 24, 120, false},
      {"150 frames at 30 for 124 clip frames (155)", 150, 30, 124, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const fs::path file = dir.path() / (std::to_string(c.frames) + "-" + std::to_string(c.fps) + ".mp4");
    if (!fs::exists(file)) make_clip(file, c.frames, c.fps, false);
    const auto probe = count_stream_frames(file, c.expected);
    ASSERT_TRUE(probe) << probe.error().message;
    ASSERT_TRUE(probe->has_value());
    EXPECT_EQ((*probe)->width, kWidth);
    EXPECT_EQ((*probe)->height, kHeight);
    EXPECT_EQ((*probe)->timing_ok, c.match);
    EXPECT_EQ(frames_match(file, c.expected).value(), c.match);
  }
  // Not a video: the tool fails, which is no failure of the probe.
  write_file(dir.path() / "not-video.mp4", "no video here");
  // An unreadable input yields an empty optional instead of an error, and frames_match reports it
  // as false.
  EXPECT_EQ(count_stream_frames(dir.path() / "not-video.mp4", 120).value(), std::nullopt);
  EXPECT_FALSE(frames_match(dir.path() / "not-video.mp4", 120).value());
}

TEST(ReplacementVideoSteps, ProgressCountAndExitCode) {
  TempDir dir;
  const fs::path clip = dir.path() / "clip.mp4";
  make_clip(clip, 48, 24, false);
  struct Case {
    const char* why;
    std::vector<std::string> args;
    std::uint64_t expected;
    bool ok;
  };
  // The expected count must equal the reported frame count exactly, so 48 copied frames fail
  // against 47. A non-zero exit gives false, not an error.
  const std::vector<Case> cases = {
      {"48 frames copied", {"-i", clip.string(), "-c", "copy", "-f", "null", "-"}, 48, true},
      {"48 frames but 47 expected", {"-i", clip.string(), "-c", "copy", "-f", "null", "-"}, 47, false},
      {"exit code 1", {"-i", (dir.path() / "missing.mp4").string(), "-f", "null", "-"}, 0, false},
  };
  for (const Case& c : cases) {
    ChildOptions command = ffmpeg_command().value();
    command.argv.insert(command.argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(run_ffmpeg_with_progress(std::move(command), 60, c.expected).value(), c.ok) << c.why;
  }
  // A program that cannot be started.
  write_file(dir.path() / "ffmpeg", "#!/nonexistent/interpreter\n");
  fs::permissions(dir.path() / "ffmpeg", fs::perms::owner_all);
  auto command = ffmpeg_command(dir.path() / "ffmpeg");
  ASSERT_TRUE(command);
  const auto run = run_with_timeout(std::move(*command), 10);
  ASSERT_FALSE(run);
  // A failed start is an error of its own, unlike a tool that runs and exits non-zero.
  EXPECT_EQ(run.error().message, kVideoToolStartFailed);
}

TEST(ReplacementVideoSteps, AlignmentIsFrameExact) {
  TempDir dir;
  const fs::path source = dir.path() / "source.mp4";
  // The source carries sound so the check at `has_audio` shows that alignment drops it.
  make_clip(source, 120, 24, true);
  const std::vector<double> source_lumas = frame_lumas(source);
  ASSERT_EQ(source_lumas.size(), 120u);
  struct Case {
    const char* why;
    std::uint32_t start;
    std::uint32_t frames;
  };
  // At 24 a second, frame 50 falls 2 s plus 2 frames in, just past the keyframe at 48. Frames 50
  // to 149 run past the source's 120, and the same holds for the third case (100 + 40). The frames
  // beyond the end must repeat the last source frame.
  const std::vector<Case> cases = {
      {"seek 2 s, trim frames 2 to 102", 50, 100},
      {"from the start", 0, 36},
      {"past the end: the last frame is cloned", 100, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const fs::path out = dir.path() / "part.mp4";
    // The arguments after the paths are the output width, height, first source frame and frame
    // count. The output takes the given size whatever the source's size is.
    ASSERT_TRUE(align_result_frames(source, out, 160, 120, c.start, c.frames)) << c.why;
    const std::vector<double> got = frame_lumas(out);
    ASSERT_EQ(got.size(), c.frames);
    expect_frames_from(got, source_lumas, c.start);
    const FfmpegProbe p = probe(out);
    ASSERT_TRUE(p.details);
    EXPECT_EQ(p.details->width, 160u);
    EXPECT_EQ(p.details->height, 120u);
    EXPECT_EQ(p.details->frame_rate, "24");
    EXPECT_FALSE(p.has_audio);
    // Every run, including a reused output name, leaves no ".tmp" file behind.
    EXPECT_TRUE(temp_files(dir.path()).empty());
  }

  // A failed alignment leaves the output as it was and nothing else behind.
  write_file(dir.path() / "broken.mp4", "not a video");
  write_file(dir.path() / "kept.mp4", "earlier part");
  const auto failed = align_result_frames(dir.path() / "broken.mp4", dir.path() / "kept.mp4", 160, 120, 0, 10);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, kAlignFailed);
  EXPECT_EQ(read_file(dir.path() / "kept.mp4"), "earlier part");
  EXPECT_TRUE(temp_files(dir.path()).empty());
  // An output without a folder.
  EXPECT_EQ(align_result_frames(source, "part.mp4", 160, 120, 0, 10).error().message, kAlignFailed);
}

// ---- caching and assembly ------------------------------------------------------------------------

class ReplacementSegments : public SharedStandinTest {
 protected:
  void SetUp() override {
    SharedStandinTest::SetUp();
    tokens = cloud_->issue_tokens(StandinProcess::kDefaultUserId);
    clip_dir = fx.workspace().video_replacement_dir / clip_id;
    fs::create_directories(clip_dir);
    draft.clip = {clip_id, "a.mp4", 96, kWidth, kHeight, {}};
    write_file(clip_dir / "clip.json", models::write_imported_clip(draft.clip));
  }

  // A completed task of the stand-in's default account: its file is a one-second 25-frame clip.
  std::string cloud_task(const std::string& status = "completed") {
    // The control route creates a task with the given status and answers with its id, which the
    // segments then reference.
    return cloud_->control("POST", "/__control/videos/tasks",
                           {{"user_id", StandinProcess::kDefaultUserId}, {"status", status}})["id"];
  }
  int downloads(const std::string& task) {
    const nlohmann::json state = cloud_->control("GET", "/__control/videos", {});
    for (const auto& t : state["tasks"])
      if (t["id"] == task) return t["downloads"].get<int>();
    return -1;
  }

  static models::ReplacementSegment segment(std::uint32_t start, std::uint32_t end, bool requested,
                                            std::optional<std::string> task = std::nullopt,
                                            std::optional<std::string> cached = std::nullopt,
                                            const std::string& status = "completed") {
    models::ReplacementSegment s;
    s.start = start;
    s.end = end;
    // A segment counts as requested once it has a submission. The task's status string is passed
    // as given, so case differences reach the code under test.
    if (requested) s.request = models::Submission{Uuid::random_v4(), 5, 100, std::nullopt};
    if (task)
      s.task = models::ProjectTask{*Uuid::parse(*task), status, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    if (cached) s.cached_task = Uuid::parse(*cached);
    return s;
  }

  // Stores the document with a batch of `segments` as a new replacement project.
  std::string store(std::vector<models::ReplacementSegment> segments) {
    // Each store replaces the fixture's batch and inserts a fresh project row holding the whole
    // draft. The clip record and the batch id stay shared.
    draft.batch = models::ReplacementBatch{batch_id, std::move(segments), false};
    const std::string id = Uuid::random_v4().str();
    fx.exec("INSERT INTO projects (id, name, type, replacement_draft) VALUES ('" + id + "', 'p', 'replacement', '" +
            models::write_project_draft(draft) + "')");
    return id;
  }

  fs::path batch_dir() const { return clip_dir / ("batch-" + batch_id.str()); }

  // An empty batch falls back to the fixture's batch id, so only the refusal and upper-case cases
  // pass their own.
  Result<void> cache(const std::string& project, std::uint64_t index, std::string batch = {}) {
    return cache_replacement_segment(
        fx.workspace(),
        {project, batch.empty() ? batch_id.str() : batch, index, tokens.access_token, tokens.refresh_token},
        cloud_->base_url());
  }

  WorkspaceFixture fx;
  testing::StandinTokens tokens;
  std::string clip_id = Uuid::random_v4().str();
  fs::path clip_dir;
  Uuid batch_id = Uuid::random_v4();
  models::ProjectDraft draft;
};

TEST_F(ReplacementSegments, CachingAlignsTheDownloadOntoItsWindowOnce) {
  const std::string long_task = cloud_task();
  const std::string short_task = cloud_task();
  const std::string project =
      store({segment(0, 36, true, long_task), segment(36, 48, true, short_task), segment(48, 96, false)});
  // The part of an earlier task of the segment stays until the assembly drops it.
  const fs::path earlier = batch_dir() / ("part-" + Uuid::random_v4().str() + "-v2.mp4");
  // A part named after another task sits in the batch folder. Caching index 0 must leave it
  // untouched, because only the assembly removes old parts.
  fs::create_directories(batch_dir());
  write_file(earlier, "earlier part");
  ASSERT_TRUE(cache(project, 0));
  EXPECT_EQ(read_file(earlier), "earlier part");

  // 25 frames at 25 a second become exactly the 36 frames of the window (padded) and the 12 of the
  // next (cut), at 24 a second and the clip's size, without sound.
  ASSERT_TRUE(cache(project, 1));
  for (const auto& [task, frames] :
       std::vector<std::pair<std::string, std::size_t>>{{long_task, 36}, {short_task, 12}}) {
    const fs::path part = batch_dir() / ("part-" + task + "-v2.mp4");
    EXPECT_EQ(frame_lumas(part).size(), frames) << task;
    const FfmpegProbe p = probe(part);
    ASSERT_TRUE(p.details);
    EXPECT_EQ(p.details->width, kWidth);
    EXPECT_EQ(p.details->height, kHeight);
    EXPECT_EQ(p.details->frame_rate, "24");
    EXPECT_FALSE(p.has_audio);
    EXPECT_EQ(downloads(task), 1);
  }
  // Neither the batch folder nor the replacement folder keeps any temporary download or alignment
  // file.
  EXPECT_TRUE(temp_files(batch_dir()).empty());
  EXPECT_TRUE(temp_files(fx.workspace().video_replacement_dir).empty());

  // Cached: no second download, the part untouched; an upper-case batch id names the same batch.
  const std::string before = read_file(batch_dir() / ("part-" + long_task + "-v2.mp4"));
  std::string upper = batch_id.str();
  // The upper-case id must resolve to the same batch folder, so the existing part is found and
  // nothing is downloaded.
  std::ranges::transform(upper, upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
  ASSERT_TRUE(cache(project, 0, upper));
  EXPECT_EQ(downloads(long_task), 1);
  EXPECT_EQ(read_file(batch_dir() / ("part-" + long_task + "-v2.mp4")), before);

  // An empty part is downloaded and aligned again.
  write_file(batch_dir() / ("part-" + long_task + "-v2.mp4"), "");
  ASSERT_TRUE(cache(project, 0));
  EXPECT_EQ(downloads(long_task), 2);
  EXPECT_EQ(frame_lumas(batch_dir() / ("part-" + long_task + "-v2.mp4")).size(), 36u);
}

TEST_F(ReplacementSegments, ABatchFolderRemovedDuringTheDownloadStaysRemoved) {
  const std::string task = cloud_task();
  const std::string project = store({segment(0, 36, true, task)});
  // The file answer waits until the folder is gone; the file lock is free meanwhile.
  cloud_->add_fault({{"path", "/videos/task/" + task + "/file"}, {"delay_ms", 3000}, {"times", 1}});
  Result<void> outcome;
  std::thread caller([&] { outcome = cache(project, 0); });
  const auto asked = [&] {
    for (const auto& r : cloud_->requests())
      if (r["path"] == "/videos/task/" + task + "/file") return true;
    return false;
  };
  while (!asked()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    // The lock can be taken while the download waits. Removing the folder under it must make the
    // cache end in NotFound, not recreate the folder.
    std::unique_lock files(replacement_file_lock(fx.workspace()));  // not held by the download
    fs::remove_all(batch_dir());
  }
  caller.join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "当前项目没有这条生成记录");
  EXPECT_EQ(outcome.error().code, ErrorCode::NotFound);
  EXPECT_FALSE(fs::exists(batch_dir()));
  EXPECT_TRUE(temp_files(fx.workspace().video_replacement_dir).empty());
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(fx.workspace().video_replacement_dir))
    left.push_back(entry.path().filename().string());
  // Only the clip's own folder remains in the replacement folder, with no partial download next to
  // it.
  EXPECT_EQ(left, std::vector<std::string>{clip_id});
}

TEST_F(ReplacementSegments, ACloudResultThatIsNoVideoAnswersAsTheAlignmentWould) {
  // The stand-in sends an HTML page, or nothing, under status 200 as the task's file.
  const std::vector<std::string> kinds = {"file_not_video", "file_empty"};
  std::vector<std::string> tasks;
  std::vector<models::ReplacementSegment> segments;
  // Each task gets its own 24-frame window, 0-24 and 24-48, so each fault applies to a separate
  // segment.
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    tasks.push_back(cloud_task());
    segments.push_back(segment(std::uint32_t(24 * i), std::uint32_t(24 * i + 24), true, tasks.back()));
  }
  const std::string project = store(std::move(segments));
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    SCOPED_TRACE(kinds[i]);
    // Each fault fires once, on the next file request, which comes from the cache call below.
    cloud_->control("POST", "/__control/videos/faults", {{"kind", kinds[i]}, {"times", 1}});
    const auto r = cache(project, i);
    ASSERT_FALSE(r);
    // The answer equals the alignment failure with the Error code, and each bad file was
    // downloaded exactly once.
    EXPECT_EQ(r.error().message, "无法对齐成片画面，请重试");
    EXPECT_EQ(r.error().code, ErrorCode::Error);
    EXPECT_EQ(downloads(tasks[i]), 1);
    EXPECT_FALSE(fs::exists(batch_dir() / ("part-" + tasks[i] + "-v2.mp4")));
    EXPECT_TRUE(temp_files(batch_dir()).empty());
    for (const auto& entry : fs::directory_iterator(fx.workspace().video_replacement_dir))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();  // no download left
  }
}

TEST_F(ReplacementSegments, CachingRefusals) {
  const std::string task = cloud_task();
  // "Completed" differs from "completed" only in case, yet it is refused like "generating". The
  // status comparison is therefore case-sensitive.
  const std::string project = store({segment(0, 36, true, task, std::nullopt, "Completed"), segment(36, 72, true),
                                     segment(72, 96, true, task, std::nullopt, "generating")});
  const std::string no_document = Uuid::random_v4().str();
  fx.exec("INSERT INTO projects (id, name, type) VALUES ('" + no_document + "', 'p', 'replacement')");
  struct Case {
    const char* why;
    std::string project;
    std::string batch;
    std::uint64_t index;
    const char* message;
    ErrorCode code;
  };
  // The batch is checked before the document. An unknown batch and a project without a draft give
  // the same message, while a text that is no UUID and a missing project have messages of their
  // own.
  const std::vector<Case> cases = {
      {"status in another case", project, batch_id.str(), 0, "成片正在生成", ErrorCode::Error},
      {"no task", project, batch_id.str(), 1, "成片正在生成", ErrorCode::Error},
      {"still generating", project, batch_id.str(), 2, "成片正在生成", ErrorCode::Error},
      {"index past the segments", project, batch_id.str(), 3, "成片素材不存在", ErrorCode::NotFound},
      {"another batch", project, Uuid::random_v4().str(), 0, "当前项目没有这条生成记录", ErrorCode::NotFound},
      {"batch id no UUID", project, "batch", 0, "视频换人任务不存在", ErrorCode::NotFound},
      {"no document", no_document, batch_id.str(), 0, "当前项目没有这条生成记录", ErrorCode::NotFound},
      {"no project", Uuid::random_v4().str(), batch_id.str(), 0, "视频换人项目不存在", ErrorCode::NotFound},
  };
  for (const Case& c : cases) {
    const auto r = cache(c.project, c.index, c.batch);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().message, c.message) << c.why;
    EXPECT_EQ(r.error().code, c.code) << c.why;
  }
  // None of the refusals reached the download, and none created the batch folder.
  EXPECT_EQ(downloads(task), 0);
  EXPECT_FALSE(fs::exists(batch_dir()));
}

class ReplacementAssembly : public ReplacementSegments {
 protected:
  void SetUp() override {
    ReplacementSegments::SetUp();
    // The source is 96 frames at 24 with sound, matching the 96-frame clip record. Assembly cuts
    // the pieces it keeps out of this file.
    make_clip(clip_dir / "source.mp4", 96, 24, true);
    source_lumas = frame_lumas(clip_dir / "source.mp4");
    // What the cloud made: another grey ramp, so its frames are told apart from the source's.
    make_clip(dir.path() / "cloud.mp4", 60, 24, false, 53, 100);
    cloud_lumas = frame_lumas(dir.path() / "cloud.mp4");
    fs::create_directories(batch_dir());
  }

  // part-<task>-v2.mp4 of the window from `start` to `end`, as caching leaves it.
  void cached_part(const std::string& task, std::uint32_t start, std::uint32_t end) {
    // Cloud frames 0 to end - start - 1 fill the part. Each cached part therefore starts at cloud
    // frame 0 whatever its window is.
    ASSERT_TRUE(align_result_frames(dir.path() / "cloud.mp4", batch_dir() / ("part-" + task + "-v2.mp4"), kWidth,
                                    kHeight, 0, end - start));
  }

  // `tasks` holds one entry per segment, either a task id or null. It goes to the
  // "assemble_replacement_video" command of the dispatcher.
  testing::CallResult assemble(const std::string& project, const std::string& result, Json tasks) {
    return fx.call("assemble_replacement_video",
                   {{"projectId", project}, {"batchId", batch_id.str()}, {"resultId", result}, {"tasks", tasks}});
  }

  TempDir dir;
  std::vector<double> source_lumas;
  std::vector<double> cloud_lumas;
};

TEST_F(ReplacementAssembly, LeftOutWindowSourcePieceAndStaleFiles) {
  const std::string a = Uuid::random_v4().str();
  const std::string b = Uuid::random_v4().str();
  const std::string retried = Uuid::random_v4().str();  // b's segment was sent again
  const std::string current = Uuid::random_v4().str();
  const std::string stale = Uuid::random_v4().str();
  cached_part(a, 0, 36);
  cached_part(b, 36, 60);
  // The draft's own task marks the result of the current assembly, and its result file must
  // survive the cleanup below.
  draft.task = models::ProjectTask{*Uuid::parse(current), "completed", std::nullopt, std::nullopt, true, 60};
  // The middle segment was sent again as `retried` but still has b's part cached. Its part file
  // name uses `retried` and is written as stale content further down.
  const std::string project =
      store({segment(0, 36, true, a, a), segment(36, 60, true, retried, b), segment(60, 96, false)});
  // Files of earlier assemblies and caches.
  for (const std::string& name :
       std::vector<std::string>{"result-" + stale + ".mp4", "result-" + current + ".mp4", "result-x.mp4"})
    write_file(clip_dir / name, "old");
  for (const std::string& name :
       std::vector<std::string>{"part-" + stale + "-v2.mp4", "part-" + retried + "-v2.mp4", "concat.txt"})
    write_file(batch_dir() / name, "old");
  write_file(batch_dir() / "source-60-v2.mp4", "");  // empty: made again

  // Window 36-60 left out: 36 cloud frames, then the clip's own frames 60 to 95.
  const std::string result = Uuid::random_v4().str();
  // The null entry drops window 36-60 from the output entirely. The entry for the unrequested last
  // segment is not used, and that window comes from the source. This gives 36 cloud frames plus
  // source frames 60 to 95, 72 in all.
  EXPECT_EQ(testing::ok(assemble(project, result, {a, nullptr, Uuid::random_v4().str()})), 72);
  const fs::path out = clip_dir / ("result-" + result + ".mp4");
  const std::vector<double> got = frame_lumas(out);
  ASSERT_EQ(got.size(), 72u);
  expect_frames_from(got, cloud_lumas, 0, 0, 36);
  expect_frames_from(got, source_lumas, 60, 36, 36);
  const FfmpegProbe p = probe(out);
  ASSERT_TRUE(p.details);
  EXPECT_EQ(p.details->frame_rate, "24");
  EXPECT_TRUE(p.has_audio);
  // Both pieces last 36 frames, so 1.5 s each. The stale concat.txt is rewritten rather than
  // appended to.
  EXPECT_EQ(read_file(batch_dir() / "concat.txt"),
            "file part-" + a + "-v2.mp4\nduration 1.500000\nfile source-60-v2.mp4\nduration 1.500000\n");
  // The empty source piece was rebuilt, so a zero-length file never counts as cached.
  EXPECT_GT(fs::file_size(batch_dir() / "source-60-v2.mp4"), 0u);

  // Stale results and parts are gone; the current task's result, every part a segment names
  // (cachedTask or task) and files of other names stay.
  EXPECT_FALSE(fs::exists(clip_dir / ("result-" + stale + ".mp4")));
  EXPECT_TRUE(fs::exists(clip_dir / ("result-" + current + ".mp4")));
  EXPECT_TRUE(fs::exists(clip_dir / "result-x.mp4"));
  EXPECT_FALSE(fs::exists(batch_dir() / ("part-" + stale + "-v2.mp4")));
  for (const std::string& kept : std::vector<std::string>{a, b, retried})
    EXPECT_TRUE(fs::exists(batch_dir() / ("part-" + kept + "-v2.mp4"))) << kept;
  EXPECT_TRUE(temp_files(clip_dir).empty());
}

TEST_F(ReplacementAssembly, TwoWindowsCarryTheirOwnSound) {
  const std::string a = Uuid::random_v4().str();
  const std::string c = Uuid::random_v4().str();
  cached_part(a, 0, 24);
  cached_part(c, 48, 72);
  const std::string project =
      store({segment(0, 24, true, a, a), segment(24, 48, true), segment(48, 72, true, c, c), segment(72, 96, false)});
  const std::string result = Uuid::random_v4().str();
  EXPECT_EQ(testing::ok(assemble(project, result, {a, nullptr, c, nullptr})), 72);
  const std::vector<double> got = frame_lumas(clip_dir / ("result-" + result + ".mp4"));
  ASSERT_EQ(got.size(), 72u);
  expect_frames_from(got, cloud_lumas, 0, 0, 24);
  expect_frames_from(got, cloud_lumas, 0, 24, 24);
  expect_frames_from(got, source_lumas, 72, 48, 24);
  EXPECT_TRUE(probe(clip_dir / ("result-" + result + ".mp4")).has_audio);

  // The same from a source without sound: a silent result.
  make_clip(clip_dir / "source.mp4", 96, 24, false);
  // The source piece is removed so it is cut again from the silent source instead of being reused
  // from the earlier run.
  fs::remove(batch_dir() / "source-72-v2.mp4");
  const std::string silent = Uuid::random_v4().str();
  EXPECT_EQ(testing::ok(assemble(project, silent, {a, nullptr, c, nullptr})), 72);
  EXPECT_FALSE(probe(clip_dir / ("result-" + silent + ".mp4")).has_audio);
}

TEST_F(ReplacementAssembly, Refusals) {
  const std::string a = Uuid::random_v4().str();
  const std::string b = Uuid::random_v4().str();
  cached_part(a, 0, 36);
  // b's segment names a cached task, but no part file exists for it. The last segment has a
  // request and no task.
  const std::string project = store({segment(0, 36, true, a, a), segment(36, 72, true, b, b), segment(72, 96, true)});
  const std::string result = Uuid::random_v4().str();
  write_file(clip_dir / ("result-" + result + ".mp4"), "earlier");
  struct Case {
    const char* why;
    std::string result;
    Json tasks;
    const char* message;
  };
  // The entries must match the segments in number, and at least one must be non-null. An entry
  // must equal the segment's cached task, and its part must exist on disk.
  const std::vector<Case> cases = {
      {"two entries for three segments", result, {a, nullptr}, "尚无可用的换人成片"},
      {"only nulls", result, {nullptr, nullptr, nullptr}, "尚无可用的换人成片"},
      {"another task than the cached one", result, {b, nullptr, nullptr}, "成片素材已更新，请重试"},
      {"a part not downloaded", result, {a, b, nullptr}, "成片素材未下载完成，请重试"},
      {"result id no UUID", "result", {a, nullptr, nullptr}, "视频换人任务不存在"},
  };
  for (const Case& c : cases) {
    const AppError e = testing::error_of(assemble(project, c.result, c.tasks));
    EXPECT_EQ(e.message, c.message) << c.why;
  }
  // None of the refusals replaced the earlier result or left temporary files.
  EXPECT_EQ(read_file(clip_dir / ("result-" + result + ".mp4")), "earlier");
  EXPECT_TRUE(temp_files(clip_dir).empty());

  // Entries that are neither a UUID text nor null are invalid arguments.
  for (const Json& bad : {Json{a, 5, nullptr}, Json{a, "nope", nullptr}, Json("x")}) {
    const auto r = assemble(project, result, bad);
    EXPECT_NE(r.invalid_args(), nullptr) << bad.dump();
  }
}

}  // namespace
}  // namespace drawlark
