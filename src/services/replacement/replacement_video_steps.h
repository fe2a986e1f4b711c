// The FFmpeg steps that the replacement commands share: a run under a time-out, a run that checks
// the final frame count from FFmpeg's progress output, the frame-timing probe of a grey reference
// video (30 frames a second), the re-encoding of a result video onto an exact window of the clip
// (24 frames a second), the working-scale rule for platform copies of the grey reference, and the
// entries of a concat list.
//
// Every command starts from ffmpeg_command() (providers/ffmpeg.h) and runs through run_child: the
// calling thread waits, the child's whole process group is ended on a time-out or a stop request.
//
//   ChildOptions command = TRY(ffmpeg_command());
//   command.argv.insert(command.argv.end(), {"-i", input, "-c", "copy", output});
//   ToolOutput out = TRY(run_with_timeout(std::move(command), 60));
//   if (out.exit_code != 0) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "providers/child_process.h"

namespace drawlark {

class DbPool;

// Frames a second of the clip and of every result video the native core writes.
inline constexpr std::uint32_t kClipFps = 24;
// Frames a second of the grey reference videos.
inline constexpr std::uint32_t kReferenceFps = 30;

inline constexpr std::string_view kVideoToolTimeout = "视频处理超时，请检查素材后重试";
inline constexpr std::string_view kVideoToolStartFailed = "无法启动视频处理组件";
inline constexpr std::string_view kAlignFailed = "无法对齐成片画面，请重试";

// What a finished tool run gave: its exit code (a death by a signal counts as 128 + the signal) and
// everything it wrote to standard output and standard error.
struct ToolOutput {
  std::int32_t exit_code = -1;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// The answer of count_stream_frames: the size of the probed video stream and whether its frame
// timing passed parse_framecrc_lines.
struct FrameProbe {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool timing_ok = false;

  bool operator==(const FrameProbe&) const = default;
};

// One entry of a concat list: the file text (written unchanged) and the clip window it covers, in
// clip frames at 24 frames a second, the end exclusive.
struct ConcatEntry {
  std::string file;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

// The most of a tool's standard output kept (more counts as a failed run, exit code -1), and of
// the end of its standard error.
inline constexpr std::size_t kToolOutputLimit = std::size_t{64} << 20;
inline constexpr std::size_t kToolErrorTail = std::size_t{1} << 20;

// Runs a command prepared by ffmpeg_command (with all its arguments) with standard output and
// error captured, for at most `timeout_secs` seconds (a limit too large to represent waits without
// one). Answers the output whatever the exit code. Fails with kVideoToolTimeout when the time
// passes (the child is ended), kVideoToolStartFailed when it cannot be started; a stop request
// ends the child and fails like a time-out.
Result<ToolOutput> run_with_timeout(ChildOptions command, std::uint64_t timeout_secs, std::stop_token stop = {});

// Appends "-nostats -progress pipe:1" after the caller's arguments and runs the command; true when
// it exits with 0 and the last "frame=" line of its standard output reads as `expected_frames`.
// Failures of run_with_timeout pass through; any other outcome answers false.
Result<bool> run_ffmpeg_with_progress(ChildOptions command, std::uint64_t timeout_secs, std::uint64_t expected_frames,
                                      std::stop_token stop = {});

// The last "frame=" line of FFmpeg's progress output read as a number; none without a usable one.
std::optional<std::uint64_t> last_progress_frame(std::string_view progress_output);

// Probes the first video stream of `path` as framecrc (packets copied, at most 451): its size and
// whether its timing fits `expected_clip_frames` clip frames at 30 frames a second. Nothing when the
// tool fails or prints no usable dimensions line.
Result<std::optional<FrameProbe>> count_stream_frames(const std::filesystem::path& path,
                                                      std::uint32_t expected_clip_frames);

// Whether framecrc text shows 150 to 450 packets of exactly one 30-frames-a-second tick each, pts
// 0, 1, 2... ticks in some order, their count within one of ceil(expected × 30 / 24).
bool parse_framecrc_lines(std::string_view text, std::uint32_t expected_clip_frames);

// count_stream_frames and its timing_ok; false when the probe gave nothing.
Result<bool> frames_match(const std::filesystem::path& path, std::uint32_t expected_clip_frames);

// Re-encodes `input` into `output` as exactly `frames` frames at 24 frames a second from clip frame
// `start`, at width × height with square pixels, no audio and no B-frames (last frame cloned when
// the input is short). Written through a ".tmp" file in the output's folder (recorded in the ledger
// when one is given, see create_temp_file), then renamed; on any failure the output is untouched and
// the temporary file removed. Fails with kAlignFailed.
Result<void> align_result_frames(const std::filesystem::path& input, const std::filesystem::path& output,
                                 std::uint32_t width, std::uint32_t height, std::uint32_t start, std::uint32_t frames,
                                 std::stop_token stop = {}, DbPool* ledger = nullptr);

// Extends `filter` with ",scale=W:H" unless width × height already lies in the working range.
void append_working_scale(std::uint32_t width, std::uint32_t height, std::string& filter);

// Appends "file <file>\nduration <(end-start)/24 with six decimals>\n" for each entry.
void write_concat_entries(const std::vector<ConcatEntry>& entries, std::string& text);

}  // namespace drawlark
