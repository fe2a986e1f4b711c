// The FFmpeg runner's pure parts: where FFmpeg is looked for, the hardened prefix, the reading of a
// stream summary, and the helpers for its error output and concat lists.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "db/row.h"
#include "providers/ffmpeg.h"
#include "support/core_fixture.h"

namespace drawlark {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// A temporary folder that makes small script files in itself.
class TempFolder : public drawlark::testing::TempDir {
 public:
  fs::path file(const std::string& name) const {
    std::ofstream(path() / name) << "#!/bin/sh\n";
    return path() / name;
  }
};

// ---- locating FFmpeg ----------------------------------------------------------------------------

TEST(FfmpegLocate, TakesTheFirstCandidateThatIsAnExistingRegularFile) {
  TempFolder t;
  const fs::path from_env = t.file("ffmpeg-from-env");
  ::chmod(from_env.c_str(), 0644);  // existence counts, not the execute bit
  const fs::path program_folder = t.path() / "bin";
  fs::create_directories(program_folder);
  const fs::path beside = program_folder / "ffmpeg";
  std::ofstream(beside) << "x";
  const fs::path empty_folder = t.path() / "empty";
  fs::create_directories(empty_folder);
  const fs::path folder_named_ffmpeg = t.path() / "folder-ffmpeg";
  fs::create_directories(folder_named_ffmpeg / "ffmpeg");
  const fs::path link = t.path() / "ffmpeg-link";
  fs::create_symlink(from_env, link);
  const fs::path dangling = t.path() / "ffmpeg-dangling";
  fs::create_symlink(t.path() / "nowhere", dangling);
  const fs::path not_utf8 = t.path() / "bad-\xff-name";
  std::ofstream(not_utf8) << "x";
  const fs::path missing_fallback = t.path() / "no-such-ffmpeg";

  struct Case {
    const char* why;
    std::optional<std::string> env;
    std::optional<fs::path> folder;
    fs::path expected;
  };
  const Case cases[] = {
      {"the variable wins over a file beside the program", from_env.string(), program_folder, from_env},
      {"the variable's link is given unchanged", link.string(), program_folder, link},
      {"a missing file in the variable is passed over", (t.path() / "missing").string(), program_folder, beside},
      {"a folder in the variable is passed over", t.path().string(), program_folder, beside},
      {"a dangling link in the variable is passed over", dangling.string(), program_folder, beside},
      {"an empty variable is passed over", std::string(), program_folder, beside},
      {"a variable that is no UTF-8 is passed over", not_utf8.string(), program_folder, beside},
      {"no variable: beside the program", std::nullopt, program_folder, beside},
      {"a folder named ffmpeg beside the program does not count", std::nullopt, folder_named_ffmpeg, missing_fallback},
      {"nothing beside the program: the fallback, unchecked", std::nullopt, empty_folder, missing_fallback},
      {"no program folder: the fallback", std::nullopt, std::nullopt, missing_fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    FfmpegCandidates candidates;
    candidates.env_path = c.env;
    candidates.program_folder = c.folder;
    candidates.fallback = missing_fallback;
    EXPECT_EQ(locate_ffmpeg(candidates), c.expected);
  }
  EXPECT_EQ(FfmpegCandidates{}.fallback, fs::path("/usr/bin/ffmpeg")) << "the system's FFmpeg, never a build path";
}

TEST(FfmpegLocate, ReadsTheVariableAndTheRunningProgramsFolder) {
  TempFolder t;
  const fs::path own = t.file("own-ffmpeg");
  ASSERT_EQ(setenv("FFMPEG_PATH", own.c_str(), 1), 0);
  const FfmpegCandidates now = FfmpegCandidates::current();
  const fs::path located = locate_ffmpeg();
  ASSERT_EQ(setenv("FFMPEG_PATH", (t.path() / "missing").c_str(), 1), 0);
  const fs::path with_missing = locate_ffmpeg();
  unsetenv("FFMPEG_PATH");
  const FfmpegCandidates unset = FfmpegCandidates::current();

  EXPECT_EQ(now.env_path, own.string());
  EXPECT_EQ(located, own);
  EXPECT_EQ(unset.env_path, std::nullopt);
  EXPECT_EQ(now.program_folder, fs::read_symlink("/proc/self/exe").parent_path());
  // Nothing named ffmpeg lies beside the test program: the variable's missing file falls through to
  // the system's FFmpeg.
  ASSERT_FALSE(fs::exists(now.program_folder.value() / "ffmpeg"));
  EXPECT_EQ(with_missing, fs::path("/usr/bin/ffmpeg"));
}

TEST(FfmpegCommand, StartsWithTheEightHardeningArgumentsAndRefusesAMissingProgram) {
  TempFolder t;
  const fs::path program = t.file("ffmpeg");
  auto command = ffmpeg_command(program);
  ASSERT_TRUE(command) << command.error().message;
  EXPECT_THAT(command->argv,
              ElementsAre(program.string(), "-hide_banner", "-nostdin", "-protocol_whitelist", "file,pipe",
                          "-format_whitelist", "mov,mp4,m4a,3gp,3g2,mj2", "-max_pixels", "16777216"));
  EXPECT_FALSE(command->stdin_bytes) << "standard input is /dev/null";
  EXPECT_TRUE(command->die_with_parent);
  EXPECT_FALSE(command->timeout) << "the caller sets its own";
  EXPECT_TRUE(command->env.empty());
  EXPECT_TRUE(command->working_dir.empty());

  for (const fs::path& missing : {t.path() / "absent", t.path()}) {
    SCOPED_TRACE(missing.string());
    const auto refused = ffmpeg_command(missing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "视频处理组件缺失，请重新安装应用");
    EXPECT_EQ(refused.error().code, ErrorCode::Error);
  }

  // With FFMPEG_PATH naming a file, ffmpeg_command() starts from that file.
  ASSERT_EQ(setenv("FFMPEG_PATH", program.c_str(), 1), 0);
  const auto from_env = ffmpeg_command();
  unsetenv("FFMPEG_PATH");
  ASSERT_TRUE(from_env);
  EXPECT_EQ(from_env->argv.front(), program.string());
}

// ---- the stream summary -------------------------------------------------------------------------

constexpr const char* kVideoLine =
    "  Stream #0:0(und): Video: h264 (High), yuv420p(tv, bt709, progressive), 1280x720 [SAR 1:1 DAR 16:9], "
    "2000 kb/s, 25 fps, 25 tbr, 12800 tbn (default)";
constexpr const char* kAudioLine = "  Stream #0:1(und): Audio: aac (LC), 44100 Hz, stereo, fltp, 128 kb/s (default)";

std::string lines(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += p + "\n";
  return out;
}

ProbeDetails details(std::string codec, std::string pixels, std::uint32_t w, std::uint32_t h, std::string rate,
                     std::string sar, std::optional<ProbeAudio> audio) {
  return ProbeDetails{std::move(codec), std::move(pixels), w, h, std::move(rate), std::move(sar), std::move(audio)};
}

TEST(FfmpegProbeParse, ReadsTheFirstVideoAndAudioLines) {
  const ProbeAudio aac{"aac", "44100", "stereo"};
  struct Case {
    const char* why;
    std::string text;
    FfmpegProbe expected;
  };
  const Case cases[] = {
      {"the full example",
       lines({"Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'a.mp4':", "  Duration: 00:00:05.00, start: 0.000000",
              kVideoLine, "    Metadata:", kAudioLine}),
       {details("h264", "yuv420p(tv", 1280, 720, "25", "1:1", aac), true}},
      {"no video line: no details, the audio line still counts", lines({"Input #0", kAudioLine}), {std::nullopt, true}},
      {"nothing at all", "", {std::nullopt, false}},
      {"no fps: no details although codec and size were found",
       lines({"  Stream #0:0: Video: h264 (High), yuv420p, 1280x720 [SAR 1:1 DAR 16:9], 25 tbr"}),
       {std::nullopt, false}},
      {"no SAR: 1:1",
       lines({"  Stream #0:0: Video: mpeg4 (Simple Profile), yuv420p, 640x360, 29.97 fps, 29.97 tbr"}),
       {details("mpeg4", "yuv420p", 640, 360, "29.97", "1:1", std::nullopt), false}},
      {"a SAR other than 1:1",
       lines({"  Stream #0:0: Video: h264, yuv420p, 720x576 [SAR 16:15 DAR 4:3], 25 fps"}),
       {details("h264", "yuv420p", 720, 576, "25", "16:15", std::nullopt), false}},
      {"5.1 audio: no audio part, details stay",
       lines({kVideoLine, "  Stream #0:1: Audio: aac (LC), 48000 Hz, 5.1, fltp, 384 kb/s"}),
       {details("h264", "yuv420p(tv", 1280, 720, "25", "1:1", std::nullopt), true}},
      {"a channel count and mono",
       lines({kVideoLine, "  Stream #0:1: Audio: pcm_s16le, 8000 Hz, 3 channels, s16",
              "  Stream #0:2: Audio: mp3, "
              "22050 Hz, mono, fltp"}),
       {details("h264", "yuv420p(tv", 1280, 720, "25", "1:1", ProbeAudio{"pcm_s16le", "8000", "3 channels"}), true}},
      {"only the first video and audio lines are read",
       lines({kVideoLine, kAudioLine, "  Stream #0:2: Video: hevc, yuv420p10le, 3840x2160, 60 fps",
              "  Stream #0:3: Audio: opus, 48000 Hz, mono, fltp"}),
       {details("h264", "yuv420p(tv", 1280, 720, "25", "1:1", aac), true}},
      {"a size at the very end of the line does not count",
       lines({"  Stream #0:0: Video: h264, yuv420p, 25 fps, 1280x720"}),
       {std::nullopt, false}},
      {"a size followed by [ counts",
       lines({"  Stream #0:0: Video: h264, yuv420p, 1280x720[SAR 1:1 DAR 16:9], 25 fps"}),
       {details("h264", "yuv420p", 1280, 720, "25", "1:1", std::nullopt), false}},
      {"a one-digit or six-digit size does not count",
       lines({"  Stream #0:0: Video: h264, yuv420p, 8x8, 123456x720, 25 fps"}),
       {std::nullopt, false}},
      {"no comma right after the codec: no pixel format, no details",
       lines({"  Stream #0:0: Video: h264 (High) / avc1, yuv420p, 1280x720, 25 fps"}),
       {std::nullopt, false}},
      {"a carriage return stays in its line",
       "  Stream #0:0: Video: h264, yuv420p, 320x240, 25 fps\r\n  Stream #0:1: Audio: aac, 44100 Hz, mono\r\n",
       {details("h264", "yuv420p", 320, 240, "25", "1:1", ProbeAudio{"aac", "44100", "mono"}), true}},
      {"the last line needs no line feed",
       std::string(kVideoLine),
       {details("h264", "yuv420p(tv", 1280, 720, "25", "1:1", std::nullopt), false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const FfmpegProbe probe = parse_probe_output(c.text);
    EXPECT_EQ(probe.has_audio, c.expected.has_audio);
    ASSERT_EQ(probe.details.has_value(), c.expected.details.has_value());
    if (!probe.details) continue;
    const ProbeDetails& got = *probe.details;
    const ProbeDetails& want = *c.expected.details;
    EXPECT_EQ(got.video_codec, want.video_codec);
    EXPECT_EQ(got.pixel_format, want.pixel_format);
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.height, want.height);
    EXPECT_EQ(got.frame_rate, want.frame_rate);
    EXPECT_EQ(got.sample_aspect_ratio, want.sample_aspect_ratio);
    EXPECT_EQ(got.audio, want.audio);
  }
  EXPECT_EQ(default_sample_aspect_ratio(), "1:1");
}

// FFmpeg writes its stream lines in ASCII, and the patterns' \d and \w match ASCII only (RE2's
// meaning): digits and letters of other scripts are not read as sizes, rates or codec names.
TEST(FfmpegProbeParse, DigitsAndWordCharactersAreAscii) {
  struct Case {
    const char* why;
    std::string text;
    bool has_details;
  };
  const Case cases[] = {
      {"full-width digits in the size", "Stream #0:0: Video: h264, yuv420p, １２８０x７２０, 25 fps\n", false},
      {"Arabic-Indic digits in the size", "Stream #0:0: Video: h264, yuv420p, ١٢٨٠x٧٢٠, 25 fps\n", false},
      {"a codec name in another script", "Stream #0:0: Video: 编码器, yuv420p, 1280x720, 25 fps\n", false},
      {"full-width digits in the rate", "Stream #0:0: Video: h264, yuv420p, 1280x720, ２５ fps\n", false},
      {"ASCII throughout", "Stream #0:0: Video: h264, yuv420p, 1280x720, 25 fps\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(parse_probe_output(c.text).details.has_value(), c.has_details);
  }
  // Other scripts elsewhere in the line do not disturb ASCII fields, and a pixel format keeps them.
  const FfmpegProbe probe = parse_probe_output(
      "Stream #0:0(中文): Video: h264 (高), 像素, 1280x720 [SAR ٣:٤ DAR 16:9], 25 fps\n"
      "Stream #0:1: Audio: aac, ٤٤١٠٠ Hz, stereo\n");
  ASSERT_TRUE(probe.details);
  EXPECT_EQ(probe.details->pixel_format, "像素");
  EXPECT_EQ(probe.details->sample_aspect_ratio, "1:1") << "a SAR in other digits is no SAR";
  EXPECT_FALSE(probe.details->audio) << "a sample rate in other digits is no sample rate";
  EXPECT_TRUE(probe.has_audio);
}

// ---- error output and concat lists --------------------------------------------------------------

TEST(FfmpegText, TailCharsCountsCharactersNotBytes) {
  std::string chinese;
  for (int i = 0; i < 250; ++i) chinese += (i < 50 ? "甲" : "乙");
  std::string last_200;
  for (int i = 0; i < 200; ++i) last_200 += "乙";
  std::string exactly_200;
  for (int i = 0; i < 200; ++i) exactly_200 += "a";
  struct Case {
    std::string text;
    std::size_t n;
    std::string expected;
  };
  const Case cases[] = {
      {chinese, 200, last_200},
      {exactly_200, 200, exactly_200},
      {"x" + exactly_200, 200, exactly_200},
      {"", 200, ""},
      {"abc", 0, ""},
      {"a中b", 2, "中b"},
      {"😀end", 4, "😀end"},
      {"😀end", 3, "end"},
  };
  for (const Case& c : cases) EXPECT_EQ(tail_chars(c.text, c.n), c.expected) << c.text.size() << " bytes, n " << c.n;
}

TEST(FfmpegText, LossyUtf8ReplacesEachIllFormedSequence) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"中文 ok", "中文 ok"},
      {"a\xff"
       "b",
       "a\uFFFD"
       "b"},
      {"\xe4\xb8", "\uFFFD"},  // a cut three-byte sequence: one replacement
      {"\xe4\xb8"
       "x",
       "\uFFFD"
       "x"},
      {"\xc0\xaf", "\uFFFD\uFFFD"},                      // an overlong form
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},            // a surrogate
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xf0\x9f\x98\x80", "😀"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lossy_utf8(c.bytes), c.text);
    EXPECT_EQ(db::is_valid_utf8(c.bytes), c.bytes == c.text) << c.bytes;  // the check agrees with the repair
  }
  EXPECT_EQ(tail_chars(lossy_utf8("error: \xff\xfe"), 2), "\uFFFD\uFFFD");
}

TEST(FfmpegText, ConcatListLineQuotesThePath) {
  struct Case {
    fs::path path;
    std::string line;
  };
  const Case cases[] = {
      {"C:\\a'b\\c.mp4", "file 'C:\\a'\\''b\\c.mp4'"},   {"/tmp/plain/seg_0001.mp4", "file '/tmp/plain/seg_0001.mp4'"},
      {"/tmp/''/x.mp4", "file '/tmp/'\\'''\\''/x.mp4'"}, {"/tmp/片段 1.mp4", "file '/tmp/片段 1.mp4'"},
      {"/tmp/\xff.mp4", "file '/tmp/\uFFFD.mp4'"},
  };
  for (const Case& c : cases) EXPECT_EQ(concat_list_line(c.path), c.line);
}

}  // namespace
}  // namespace drawlark
