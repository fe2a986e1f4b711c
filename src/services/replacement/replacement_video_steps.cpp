/*
 * Runs ffmpeg as a child process with captured output and a timeout, and reads what it prints.
 * run_with_timeout is the one launcher. run_ffmpeg_with_progress adds progress output and checks
 * the final frame count, and align_result_frames uses that check to accept a re-encoded window.
 * count_stream_frames copies the first video stream into framecrc text, and parse_framecrc_lines
 * decides from it whether the stream is an evenly timed, gapless run of frames at kReferenceFps
 * whose count fits the clip length.
 */
#include "services/replacement/replacement_video_steps.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <iterator>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "providers/ffmpeg.h"
#include "services/replacement/replacement_folders.h"

namespace drawlark {

namespace {

namespace fs = std::filesystem;

// Packets the framecrc probe reads at most: one more than the largest accepted count.
constexpr std::string_view kProbePacketLimit = "451";
constexpr std::uint64_t kProbeTimeoutSecs = 20;
constexpr std::uint64_t kAlignTimeoutSecs = 120;
constexpr std::uint64_t kFewestReferenceFrames = 150;
constexpr std::uint64_t kMostReferenceFrames = 450;

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// A whole decimal number with an optional leading "+" (and "-" when signed), nothing else.
template <class T>
std::optional<T> read_decimal(std::string_view text) {
  // from_chars takes no '+', so one is stripped here; "++5" and "+-5" are refused, "-5" still
  // fails for unsigned T, and surrounding spaces make the read fail.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The lines of `text`, each without its line feed and a carriage return before it.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  // "a\r\nb\n" gives ["a", "b"], "a\n\nb" keeps the empty middle line, and empty text gives no
  // lines.
  while (at <= text.size()) {
    const auto feed = text.find('\n', at);
    if (feed == std::string_view::npos) {
      if (at < text.size()) lines.push_back(text.substr(at));
      break;
    }
    std::string_view line = text.substr(at, feed - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    at = feed + 1;
  }
  return lines;
}

// "a<sep>b" with both halves read by `read`.
template <class T>
std::optional<std::pair<T, T>> split_pair(std::string_view text, char separator) {
  // Splits at the first separator only, so "30000/1001" gives (30000, 1001) but "1/2/3" fails on
  // its second half.
  const auto at = text.find(separator);
  if (at == std::string_view::npos) return std::nullopt;
  auto a = read_decimal<T>(text.substr(0, at));
  auto b = read_decimal<T>(text.substr(at + 1));
  if (!a || !b) return std::nullopt;
  return std::pair{*a, *b};
}

// The n-th comma-separated field (from 0) of a framecrc packet line, trimmed.
std::optional<std::string_view> field(std::string_view line, std::size_t n) {
  // Skips n commas; in a framecrc packet line, field 2 is the pts and field 3 the duration.
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    at = line.find(',', at);
    if (at == std::string_view::npos) return std::nullopt;
    ++at;
  }
  const auto end = line.find(',', at);
  return trim(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
}

}  // namespace

Result<ToolOutput> run_with_timeout(ChildOptions command, std::uint64_t timeout_secs, std::stop_token stop) {
  command.stdout_mode = ChildOutput::Capture;
  command.stderr_mode = ChildOutput::Capture;
  command.stdout_limit = kToolOutputLimit;
  command.stderr_tail = kToolErrorTail;
  using Millis = std::chrono::milliseconds;
  // A timeout too large for milliseconds runs with no timeout at all instead of overflowing.
  constexpr auto kMostSecs = static_cast<std::uint64_t>(std::numeric_limits<Millis::rep>::max() / 1000);
  if (timeout_secs <= kMostSecs)
    command.timeout = Millis(static_cast<Millis::rep>(timeout_secs) * 1000);
  else
    command.timeout.reset();
  command.cancel = std::move(stop);
  auto run = run_child(command);
  if (!run) return fail(kVideoToolStartFailed, ErrorCode::Error);
  if (run->timed_out || run->cancelled) return fail(kVideoToolTimeout, ErrorCode::Error);
  ToolOutput out;
  out.exit_code = run->status.code ? static_cast<std::int32_t>(*run->status.code) : run->status.shell_code();
  // A cut-off stdout becomes a failing exit code, so the callers here that require exit 0 reject
  // partial output.
  if (run->stdout_truncated) out.exit_code = -1;
  out.stdout_bytes = std::move(run->stdout_text);
  out.stderr_bytes = std::move(run->stderr_tail);
  return out;
}

std::optional<std::uint64_t> last_progress_frame(std::string_view progress_output) {
  const std::string text = lossy_utf8(progress_output);
  const auto lines = split_lines(text);
  // Only the last frame= line counts; an unreadable last value gives none rather than an earlier
  // one.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!it->starts_with("frame=")) continue;
    return read_decimal<std::uint64_t>(trim(it->substr(6)));
  }
  return std::nullopt;
}

Result<bool> run_ffmpeg_with_progress(ChildOptions command, std::uint64_t timeout_secs, std::uint64_t expected_frames,
                                      std::stop_token stop) {
  // -progress pipe:1 sends key=value progress to stdout, where last_progress_frame reads it.
  command.argv.insert(command.argv.end(), {"-nostats", "-progress", "pipe:1"});
  const ToolOutput out = TRY(run_with_timeout(std::move(command), timeout_secs, std::move(stop)));
  // A failed run is false, not an error; errors come only from starting, timing out or cancelling
  // the tool.
  if (out.exit_code != 0) return false;
  const auto frames = last_progress_frame(out.stdout_bytes);
  return frames && *frames == expected_frames;
}

bool parse_framecrc_lines(std::string_view text, std::uint32_t expected_clip_frames) {
  const std::string decoded = lossy_utf8(text);
  const auto lines = split_lines(decoded);
  // Time base: the first readable "#tb 0:" line.
  std::optional<std::pair<std::int64_t, std::int64_t>> base;
  for (std::string_view line : lines) {
    if (!line.starts_with("#tb 0:")) continue;
    // A line whose value does not read is skipped in favour of a later "#tb 0:" line.
    base = split_pair<std::int64_t>(trim(line.substr(6)), '/');
    if (base) break;
  }
  if (!base) return false;
  const auto [num, den] = *base;
  std::int64_t rate = 0;
  // With time base num/den, a frame lasts den / (num × kReferenceFps) ticks, so a rate that does
  // not divide den evenly fails.
  if (__builtin_mul_overflow(num, std::int64_t{kReferenceFps}, &rate)) return false;
  if (rate <= 0 || den < 1 || den % rate != 0) return false;
  const std::int64_t ticks = den / rate;

  std::vector<std::int64_t> pts;
  // An empty last piece after the final line feed is no line; every other line is.
  for (std::string_view line : lines) {
    if (line.starts_with('#')) continue;
    const auto pts_text = field(line, 2);
    const auto duration_text = field(line, 3);
    // Any other line that lacks a pts or duration field fails the whole check, an empty middle
    // line included.
    if (!pts_text || !duration_text) return false;
    const auto p = read_decimal<std::int64_t>(*pts_text);
    const auto d = read_decimal<std::int64_t>(*duration_text);
    if (!p || !d || *d != ticks) return false;
    pts.push_back(*p);
  }
  const std::uint64_t n = pts.size();
  // The probe stops at 451 packets, so a longer stream arrives here as 451 and fails.
  if (n < kFewestReferenceFrames || n > kMostReferenceFrames) return false;
  const std::uint64_t expected =
      (static_cast<std::uint64_t>(expected_clip_frames) * kReferenceFps + kClipFps - 1) / kClipFps;
  if ((n > expected ? n - expected : expected - n) > 1) return false;
  // Packets come in decode order, so they are sorted first; the pts must then be exactly 0, ticks,
  // 2 × ticks and so on, with no gap, repeat or offset start.
  std::ranges::sort(pts);
  for (std::size_t i = 0; i < pts.size(); ++i) {
    std::int64_t at = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(i), ticks, &at) || pts[i] != at) return false;
  }
  return true;
}

Result<std::optional<FrameProbe>> count_stream_frames(const fs::path& path, std::uint32_t expected_clip_frames) {
  ChildOptions command = TRY(ffmpeg_command());
  // The first video stream (0:V:0, which excludes attached pictures) is copied without decoding,
  // and -xerror stops on the first error.
  command.argv.insert(command.argv.end(),
                      {"-loglevel", "error", "-xerror", "-i", path.string(), "-map", "0:V:0", "-c:v", "copy",
                       "-frames:v", std::string(kProbePacketLimit), "-f", "framecrc", "pipe:1"});
  const ToolOutput out = TRY(run_with_timeout(std::move(command), kProbeTimeoutSecs));
  // A failed run, or output with no readable "#dimensions 0:" line, gives none rather than an
  // error.
  if (out.exit_code != 0) return std::optional<FrameProbe>();
  const std::string text = lossy_utf8(out.stdout_bytes);
  for (std::string_view line : split_lines(text)) {
    if (!line.starts_with("#dimensions 0:")) continue;
    const auto size = split_pair<std::uint32_t>(trim(line.substr(14)), 'x');
    if (!size) continue;
    return std::optional<FrameProbe>(
        FrameProbe{size->first, size->second, parse_framecrc_lines(text, expected_clip_frames)});
  }
  return std::optional<FrameProbe>();
}

Result<bool> frames_match(const fs::path& path, std::uint32_t expected_clip_frames) {
  const auto probe = TRY(count_stream_frames(path, expected_clip_frames));
  return probe && probe->timing_ok;
}

Result<void> align_result_frames(const fs::path& input, const fs::path& output, std::uint32_t width,
                                 std::uint32_t height, std::uint32_t start, std::uint32_t frames, std::stop_token stop,
                                 DbPool* ledger) {
  const fs::path folder = output.parent_path();
  if (folder.empty() || !output.has_filename()) return fail(kAlignFailed, ErrorCode::Error);
  auto temp = create_temp_file(folder, ".mp4", ledger);
  if (!temp) return fail(kAlignFailed, ErrorCode::Error);
  const fs::path temp_path = *temp;
  ClipTempFile cleanup(temp_path, ledger);

  // start is split into whole seconds, sought with -ss before the input, and leftover frames that
  // are trimmed after resampling: start = 2 × kClipFps + 5 seeks 2 s and trims 5 frames.
  const std::uint32_t seconds = start / kClipFps;
  const std::uint64_t skip = start % kClipFps;
  // Resets timestamps, resamples to kClipFps and clones the last frame up to frames more times so
  // a short input still fills the window. It then keeps frames [skip, skip + frames) and scales to
  // width × height with square pixels.
  const std::string filter = fmt::format(
      "setpts=PTS-STARTPTS,fps={},tpad=stop_mode=clone:stop={},trim=start_frame={}:end_frame={},setpts=PTS-STARTPTS,"
      "scale={}:{},setsar=1",
      kClipFps, frames, skip, skip + frames, width, height);
  ChildOptions command = TRY(ffmpeg_command());
  command.argv.insert(command.argv.end(), {"-loglevel", "error",
                                           "-xerror",   "-y",
                                           "-ss",       std::to_string(seconds),
                                           "-i",        input.string(),
                                           "-map",      "0:V:0",
                                           "-an",       "-vf",
                                           filter,      "-c:v",
                                           "libx264",   "-bf",
                                           "0",         "-preset",
                                           "fast",      "-crf",
                                           "16",        "-pix_fmt",
                                           "yuv420p",   "-threads",
                                           "4",         "-movie_timescale",
                                           "24000",     temp_path.string()});
  // The encode is accepted only when ffmpeg exits 0 and its last progress frame count equals
  // frames.
  const bool counted = TRY(run_ffmpeg_with_progress(std::move(command), kAlignTimeoutSecs, frames, std::move(stop)));
  if (!counted) return fail(kAlignFailed, ErrorCode::Error);
  std::error_code ec;
  // output is replaced only once the whole encode succeeded, and keep is set only after that.
  fs::rename(temp_path, output, ec);
  if (ec) return fail(kAlignFailed, ErrorCode::Error);
  cleanup.keep = true;
  return {};
}

void append_working_scale(std::uint32_t width, std::uint32_t height, std::string& filter) {
  const std::uint64_t long_side = std::max(width, height);
  const std::uint64_t short_side = std::min(width, height);
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
  // A size whose short side exceeds 0.4 of the long side and whose area lies in [409600, 927408]
  // pixels stays as it is, with nothing appended.
  if (5 * short_side > 2 * long_side && pixels >= 409'600 && pixels <= 927'408) return;
  // Otherwise k scales the area to about 921600 pixels with the aspect kept: 640×360 gives k = 2,
  // short 2 × ceil(360) = 720 and long 2 × floor(640) = 1280, appending ",scale=1280:720".
  const double k = std::sqrt(921'600.0 / (static_cast<double>(short_side) * static_cast<double>(long_side)));
  const auto halved = [](double value) { return static_cast<std::uint64_t>(std::clamp(value, 0.0, 4'294'967'295.0)); };
  // The short side rounds up and the long side rounds down, each to an even number.
  const std::uint64_t new_short = 2 * halved(std::ceil(static_cast<double>(short_side) * k * 0.5));
  const std::uint64_t new_long = 2 * halved(std::floor(static_cast<double>(long_side) * k * 0.5));
  const bool portrait = width < height;
  fmt::format_to(std::back_inserter(filter), ",scale={}:{}", portrait ? new_short : new_long,
                 portrait ? new_long : new_short);
}

void write_concat_entries(const std::vector<ConcatEntry>& entries, std::string& text) {
  for (const ConcatEntry& entry : entries) {
    // Duration in seconds from clip frames: end − start = 3 × kClipFps writes "duration 3.000000".
    const double seconds = (static_cast<double>(entry.end) - static_cast<double>(entry.start)) / kClipFps;
    fmt::format_to(std::back_inserter(text), "file {}\nduration {:.6f}\n", entry.file, seconds);
  }
}

}  // namespace drawlark
