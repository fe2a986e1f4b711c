// The decisions of a video join that need no FFmpeg run: when inputs are normalised, to what
// target and with which arguments, the concat list's text, and which stored segments a merge
// takes or counts as unfinished.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "models/video.h"
#include "services/video/video_concat.h"
#include "services/video/video_merge.h"

namespace drawlark {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Builds probe details for an h264 yuv420p stream with square pixels at the given size; the frame
// rate stays text ("25" by default), and `audio` adds an AAC 44100 Hz stereo track, so each case
// below can differ from another in one field only.
ProbeDetails details(std::uint32_t w, std::uint32_t h, std::string fps = "25", bool audio = true) {
  ProbeDetails d{.video_codec = "h264",
                 .pixel_format = "yuv420p(progressive)",
                 .width = w,
                 .height = h,
                 .frame_rate = std::move(fps),
                 .sample_aspect_ratio = "1:1",
                 .audio = std::nullopt};
  if (audio) d.audio = ProbeAudio{.codec = "aac", .sample_rate = "44100", .channel_layout = "stereo"};
  return d;
}

// Whether the probe saw an audio stream defaults to whether the details describe one, but it can
// be forced: true with no described audio models a stream the probe found yet could not read, and
// false models no stream at all.
FfmpegProbe readable(ProbeDetails d, std::optional<bool> has_audio = std::nullopt) {
  const bool audio = has_audio.value_or(d.audio.has_value());
  return FfmpegProbe{.details = std::move(d), .has_audio = audio};
}

// needs_normalisation gives false only when every probe is readable and agrees with the others on
// every field checked here; one unreadable probe forces it even for a single input.
TEST(VideoJoinPlan, WhenInputsAreNormalised) {
  // Copies the 640x360 base, applies one edit and wraps it, so each case changes exactly one field
  // against `base`.
  auto changed = [](auto change) {
    ProbeDetails d = details(640, 360);
    change(d);
    return readable(d);
  };
  const FfmpegProbe base = readable(details(640, 360));
  struct Case {
    const char* name;
    std::vector<FfmpegProbe> probes;
    bool normalise;
  };
  // Frame rates are compared as text: "25" and "25.00" describe the same rate yet still count as a
  // difference.
  const std::vector<Case> cases = {
      {"one readable input", {base}, false},
      {"one unreadable input", {FfmpegProbe{}}, true},
      {"equal inputs", {base, base, base}, false},
      {"an unreadable input among readable ones",
       {base, FfmpegProbe{.details = std::nullopt, .has_audio = true}},
       true},
      {"width", {base, changed([](ProbeDetails& d) { d.width = 642; })}, true},
      {"height", {base, changed([](ProbeDetails& d) { d.height = 362; })}, true},
      {"codec", {base, changed([](ProbeDetails& d) { d.video_codec = "hevc"; })}, true},
      {"pixel format", {base, changed([](ProbeDetails& d) { d.pixel_format = "yuv444p"; })}, true},
      {"frame-rate text only", {base, changed([](ProbeDetails& d) { d.frame_rate = "25.00"; })}, true},
      {"sample aspect ratio", {base, changed([](ProbeDetails& d) { d.sample_aspect_ratio = "4:3"; })}, true},
      {"audio sample rate", {base, changed([](ProbeDetails& d) { d.audio->sample_rate = "48000"; })}, true},
      {"the third differs from the second", {base, base, changed([](ProbeDetails& d) { d.width = 320; })}, true},
      // Audio that the probe cannot read (5.1) on both sides counts as agreeing.
      {"unreadable audio on both sides",
       {readable(details(640, 360, "25", false), true), readable(details(640, 360, "25", false), true)},
       false},
      // Unreadable audio beside no audio at all: a copy would lose one input's sound.
      {"audio line on one side only",
       {readable(details(640, 360, "25", false), true), readable(details(640, 360, "25", false), false)},
       true},
      {"audio on one side only", {base, readable(details(640, 360, "25", false))}, true},
  };
  // The case name is streamed into the failure so the failing row can be told apart in the loop.
  for (const Case& c : cases) EXPECT_EQ(needs_normalisation(c.probes), c.normalise) << c.name;
}

// normalisation_target takes the readable probe with the largest width×height, the later one on a
// tie (1280×720 and 720×1280 are both 921600, so 720×1280 wins); unreadable probes are skipped, a
// frame rate that does not read as a plain number ("25/1") falls back to 30, and with nothing
// readable the target is 1280×720 at 30.
TEST(VideoJoinPlan, TargetIsTheLastOfTheLargestPictures) {
  struct Case {
    const char* name;
    std::vector<FfmpegProbe> probes;
    std::uint32_t width, height;
    std::string filter_tail;
  };
  const std::vector<Case> cases = {
      {"equal products: the later one",
       {readable(details(1280, 720)), readable(details(720, 1280, "30"))},
       720,
       1280,
       "fps=30.000"},
      {"largest first",
       {readable(details(1920, 1080, "29.97")), readable(details(640, 360, "60"))},
       1920,
       1080,
       "fps=29.970"},
      {"unreadable probes take no part",
       {FfmpegProbe{}, readable(details(320, 240, "24")), FfmpegProbe{}},
       320,
       240,
       "fps=24.000"},
      {"a frame rate that is no number", {readable(details(640, 360, "25/1"))}, 640, 360, "fps=30.000"},
      {"nothing readable", {FfmpegProbe{}, FfmpegProbe{}}, 1280, 720, "fps=30.000"},
  };
  for (const Case& c : cases) {
    const NormaliseTarget t = normalisation_target(c.probes);
    EXPECT_EQ(t.width, c.width) << c.name;
    EXPECT_EQ(t.height, c.height) << c.name;
    // The filter ends with the target frame rate printed to three decimals, e.g. 29.97 becomes
    // "fps=29.970".
    const std::string filter = normalisation_filter(t);
    EXPECT_TRUE(filter.ends_with(c.filter_tail)) << c.name << ": " << filter;
  }
  // The full filter scales down while keeping the aspect ratio, pads to the exact target size with
  // black, centred by the -1:-1 offsets, and only then sets the frame rate.
  EXPECT_EQ(normalisation_filter({.width = 720, .height = 1280, .fps = 29.97}),
            "scale=720:1280:force_original_aspect_ratio=decrease,pad=720:1280:-1:-1:color=black,fps=29.970");
}

// The options ahead of "-i" limit ffmpeg to the file and pipe protocols and to the MP4 family of
// containers for the stored input.
TEST(VideoJoinPlan, NormalisationArgumentsGuardTheStoredInputAndAddSilence) {
  const NormaliseTarget target{.width = 640, .height = 360, .fps = 25};
  // An input with audio maps its first audio stream; every output gets the same video codec,
  // preset, CRF, pixel format, audio rate, channel count and track timescale, whatever its source.
  const auto with_audio = normalisation_arguments("/s/a.mp4", readable(details(640, 360)), target, "/w/0000.mp4");
  EXPECT_THAT(with_audio, ElementsAre("-y", "-nostdin", "-protocol_whitelist", "file,pipe", "-format_whitelist",
                                      "mov,mp4,m4a,3gp,3g2,mj2", "-i", "/s/a.mp4", "-map", "0:v:0", "-map", "0:a:0",
                                      "-vf", normalisation_filter(target), "-c:v", "libx264", "-preset", "veryfast",
                                      "-crf", "20", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ar", "44100", "-ac", "2",
                                      "-video_track_timescale", "90000", "/w/0000.mp4"));
  // An empty probe reports no audio, so a silent 44100 Hz stereo lavfi source becomes input 1 and
  // is mapped as the audio; "-shortest" ends the output with the video, since that source never
  // ends.
  const auto silent = normalisation_arguments("/s/b.mp4", FfmpegProbe{}, target, "/w/0001.mp4");
  const std::vector<std::string> expected_head = {"-y",
                                                  "-nostdin",
                                                  "-protocol_whitelist",
                                                  "file,pipe",
                                                  "-format_whitelist",
                                                  "mov,mp4,m4a,3gp,3g2,mj2",
                                                  "-i",
                                                  "/s/b.mp4",
                                                  "-f",
                                                  "lavfi",
                                                  "-i",
                                                  "anullsrc=r=44100:cl=stereo",
                                                  "-map",
                                                  "0:v:0",
                                                  "-map",
                                                  "1:a:0",
                                                  "-shortest",
                                                  "-vf"};
  // Checked first so that std::equal below cannot read past the end of a shorter argument list.
  ASSERT_GE(silent.size(), expected_head.size());
  EXPECT_TRUE(std::equal(expected_head.begin(), expected_head.end(), silent.begin()));
  // The output path is always the last argument.
  EXPECT_EQ(silent.back(), "/w/0001.mp4");
  // The concat step reads its list through the file protocol alone, with no pipe, and also admits
  // the concat demuxer next to the MP4 family.
  EXPECT_THAT(concat_list_input_options(), ElementsAre("-nostdin", "-protocol_whitelist", "file", "-format_whitelist",
                                                       "concat,mov,mp4,m4a,3gp,3g2,mj2"));
}

// Each path becomes a line "file '<path>'", the lines joined by "\n" with no trailing newline; a
// single quote is written as '\'' (close, escaped quote, reopen), and non-ASCII names stay raw.
TEST(VideoJoinPlan, ConcatListTextRefusesControlCharacters) {
  const std::vector<fs::path> fine = {"/w/a.mp4", "/w/it's.mp4", "/w/分段.mp4"};
  auto text = concat_list_text(fine);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "file '/w/a.mp4'\nfile '/w/it'\\''s.mp4'\nfile '/w/分段.mp4'");

  // Newline, carriage return, tab and DEL are each refused; the first path shows why, as its
  // newline would otherwise put a line of its own into the list.
  for (const char* bad : {"/w/a\nfile '/etc/passwd'.mp4", "/w/a\rb.mp4", "/w/tab\there.mp4", "/w/del\x7f.mp4"}) {
    const std::vector<fs::path> paths = {"/w/ok.mp4", bad};
    auto refused = concat_list_text(paths);
    ASSERT_FALSE(refused) << bad;
    // Every refusal carries this fixed message prefix and the generic error code.
    EXPECT_TRUE(refused.error().message.starts_with("写入拼接清单失败: ")) << refused.error().message;
    EXPECT_EQ(refused.error().code, ErrorCode::Error);
  }
}

// Builds a segment row with only id, group, status and storage key set; the rest keep their
// defaults.
models::VideoSegment segment(std::string id, std::int64_t group, std::string status, std::optional<std::string> key) {
  return models::VideoSegment{
      .id = std::move(id), .group_index = group, .status = std::move(status), .storage_key = std::move(key)};
}

// A row is kept only when its status is exactly "done" ("Done" and "done " are dropped) and its
// key is present and not only white space, ideographic space included; a real key with a leading
// space ("ok-6") is still kept.
TEST(VideoJoinPlan, MergeableSegmentsAndThePendingCount) {
  const std::string key = "0123456789abcdef0123456789abcdef.mp4";
  const std::vector<models::VideoSegment> rows = {
      segment("ok-0", 0, "done", key),
      segment("cap", 1, "Done", key),
      segment("blank", 2, "done ", key),
      segment("busy", 3, "processing", key),
      segment("no-key", 4, "done", std::nullopt),
      segment("white", 5, "done", " \t\u3000"),
      segment("ok-6", 6, "done", " " + key),
      segment("stale", 7, "stale", key),
  };
  std::vector<std::string> kept;
  for (const auto* s : keep_mergeable_segments(rows)) kept.push_back(s->id);
  EXPECT_THAT(kept, ElementsAre("ok-0", "ok-6"));

  // No planned group: only the rows that do not take part count.
  EXPECT_EQ(merge_pending_count(rows, std::vector<std::int64_t>{}), 6);

  // The worked example: planned groups 0..3; done 0 and 2, failed 1, nothing for 3.
  const std::vector<models::VideoSegment> example = {segment("a", 0, "done", key), segment("b", 1, "failed", key),
                                                     segment("c", 2, "done", key)};
  // Groups 0 and 2 are done; group 1 counts for its failed row and group 3 for having no row, so
  // 2.
  EXPECT_EQ(merge_pending_count(example, std::vector<std::int64_t>{0, 1, 2, 3}), 2);
  // A stored segment outside the plan still takes part; a planned group with a failed row counts once.
  const std::vector<models::VideoSegment> beyond = {segment("a", 0, "failed", key), segment("z", 9, "done", key)};
  // Group 0 counts once although it is both planned and failed, group 1 counts as planned with no
  // row, and the done group 9 takes part, so 2.
  EXPECT_EQ(merge_pending_count(beyond, std::vector<std::int64_t>{0, 1}), 2);
}

}  // namespace
}  // namespace drawlark
