// What the whole program shares about FFmpeg, which always runs as a child process: where the
// executable is, the hardened command that every run on stored or outside media starts from, the
// reading of the stream summary FFmpeg prints for an input, and two small text helpers for its
// error output and its concat lists.
//
//   ChildOptions options = TRY(ffmpeg_command());
//   options.argv.insert(options.argv.end(), {"-i", input.string(), "-c", "copy", output.string()});
//   options.stdout_mode = ChildOutput::Discard;
//   options.timeout = std::chrono::minutes(5);
//   options.cancel = stop;
//   ChildResult r = TRY(run_child(options));
//   if (!r.succeeded()) return fail(tail_chars(lossy_utf8(r.stderr_tail), 200), ErrorCode::Error);
//
// The command is a ChildOptions for run_child (or ChildProcess::start): the caller adds its
// arguments, picks the standard streams and sets its own time-out and stop; the wrapper runs it
// without a shell, with standard input on /dev/null, drains both pipes, and ends the whole process
// group on a time-out, a stop, or when a ChildProcess is dropped. The child is also killed when this
// program dies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.h"
#include "providers/child_process.h"

namespace drawlark {

// The last candidate of locate_ffmpeg: the system's own FFmpeg.
inline constexpr std::string_view kFfmpegFallback = "/usr/bin/ffmpeg";

// The message when the located FFmpeg is not an existing file.
inline constexpr std::string_view kFfmpegMissing = "视频处理组件缺失，请重新安装应用";

// What locate_ffmpeg looks at, in its order.
struct FfmpegCandidates {
  // The value of FFMPEG_PATH; none when unset.
  std::optional<std::string> env_path;
  // The folder of the running executable; none when it cannot be determined.
  std::optional<std::filesystem::path> program_folder;
  std::filesystem::path fallback{kFfmpegFallback};

  // FFMPEG_PATH and the folder of /proc/self/exe as they are now.
  static FfmpegCandidates current();
};

// The first of: FFMPEG_PATH when it is valid UTF-8 and names an existing regular file (links
// followed); "ffmpeg" in the program's folder when that is an existing regular file; the fallback,
// unchecked. Never fails.
std::filesystem::path locate_ffmpeg(const FfmpegCandidates& candidates);
std::filesystem::path locate_ffmpeg();

// The hardened start of an FFmpeg run: the located program followed by exactly
//   -hide_banner -nostdin -protocol_whitelist file,pipe -format_whitelist mov,mp4,m4a,3gp,3g2,mj2
//   -max_pixels 16777216
// (no banner, never reads standard input, local files and pipes only, the MP4/QuickTime family only
// as input, no picture above 16,777,216 pixels), standard input on /dev/null, and the child killed
// when this program dies. No time-out: the caller sets its own. Fails with kFfmpegMissing (code
// error) when the program is not an existing regular file.
Result<ChildOptions> ffmpeg_command();
Result<ChildOptions> ffmpeg_command(const std::filesystem::path& program);

// The first video stream of a probe, and the first audio stream as far as it could be read.
struct ProbeAudio {
  std::string codec;           // aac
  std::string sample_rate;     // digits only: 44100
  std::string channel_layout;  // mono, stereo, or "<n> channels"

  bool operator==(const ProbeAudio&) const = default;
};

struct ProbeDetails {
  std::string video_codec;   // h264
  std::string pixel_format;  // yuv420p, or a cut one such as "yuv420p(tv"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string frame_rate;           // as printed: 25, 29.97
  std::string sample_aspect_ratio;  // 1:1 when the video line has none
  std::optional<ProbeAudio> audio;

  bool operator==(const ProbeDetails&) const = default;
};

// What `ffmpeg -hide_banner -i FILE` (no output) prints about FILE on standard error.
struct FfmpegProbe {
  std::optional<ProbeDetails> details;  // none when the output could not be read
  bool has_audio = false;               // a line contains ": Audio:"

  bool operator==(const FfmpegProbe&) const = default;
};

// Reads the stream summary: the first line holding ": Video:" and the first holding ": Audio:"
// (lines cut at line feeds; a carriage return stays in its line). The patterns run with RE2, where
// \d and \w are ASCII only; FFmpeg writes these lines in ASCII. Never fails.
FfmpegProbe parse_probe_output(std::string_view text);

// "1:1".
std::string default_sample_aspect_ratio();

// The bytes as UTF-8 text, each ill-formed sequence replaced by U+FFFD (FFmpeg's error output
// before it goes into a message).
std::string lossy_utf8(std::string_view bytes);

// The last `count` characters (code points) of UTF-8 text; shorter text whole.
std::string tail_chars(std::string_view text, std::size_t count);

// One entry of an FFmpeg concat list, without a line end: file '<path>', with each ' written as '\''
// and bytes that are no UTF-8 as U+FFFD.
std::string concat_list_line(const std::filesystem::path& path);

}  // namespace drawlark
