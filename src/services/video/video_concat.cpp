/*
 * Joins stored video files with FFmpeg. Each input is first probed from FFmpeg's error output.
 * When the probes disagree or cannot be read, every input is re-encoded into a private folder to
 * one picture size and frame rate. The list of files is then written beside the output and a
 * stream-copy concat run is tried, with a re-encoding concat run when the copy fails. Every run is
 * built by ffmpeg_run (standard output discarded, a bounded error tail, a time-out,
 * die_with_parent). WorkingFiles removes the list and the folder on every return of
 * concat_segments.
 */
#include "services/video/video_concat.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/diagnostic_line.h"
#include "services/runtime/private_files.h"

namespace drawlark {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "services.video_concat";
// Both whitelists are built from this; the list's whitelist adds "concat" so the list file itself
// can be read.
constexpr std::string_view kStoredFormats = "mov,mp4,m4a,3gp,3g2,mj2";
// Enough of FFmpeg's error output for a probe's stream summary and for the tails of messages.
constexpr std::size_t kProbeOutputLimit = 1 << 20;
constexpr std::size_t kErrorTail = 64 * 1024;

// Every join failure carries ErrorCode::Error, whatever its cause.
AppError concat_error(std::string message) { return AppError(std::move(message), ErrorCode::Error); }

// The program path goes first in argv, then the arguments moved in. Only a tail of the error
// output, bounded by stderr_tail, is kept for messages and probes.
ChildOptions ffmpeg_run(const fs::path& ffmpeg, std::vector<std::string> arguments, std::chrono::milliseconds limit,
                        std::size_t stderr_tail = kErrorTail) {
  ChildOptions options;
  options.argv.reserve(arguments.size() + 1);
  options.argv.push_back(ffmpeg.string());
  for (std::string& a : arguments) options.argv.push_back(std::move(a));
  options.stdout_mode = ChildOutput::Discard;
  options.stderr_tail = stderr_tail;
  options.timeout = limit;
  options.die_with_parent = true;
  return options;
}

// How a run ended, for a message: its error output's tail, or the time-out.
std::string failure_text(const ChildResult& r, std::size_t chars) {
  // The bytes are made valid UTF-8 before tail_chars cuts them, so the cut never splits a broken
  // sequence; with 200 the message keeps the end of FFmpeg's output.
  std::string text = tail_chars(lossy_utf8(r.stderr_tail), chars);
  // A timed-out run may have written nothing useful, so the status description is added to show
  // the time-out.
  if (r.timed_out) text = fmt::format("{} (超时, {})", text, r.status.describe());
  return text;
}

// Parses "29.97" and the like; none for anything else.
std::optional<double> read_number(std::string_view text) {
  double value = 0;
  // The whole text must be consumed. "30000/1001" stops at '/' and gives none, as does "29.97
  // fps"; "inf" parses but fails isfinite. normalisation_target then falls back to 30.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

bool details_agree(const ProbeDetails& a, const ProbeDetails& b) {
  // Exact field-by-field equality, frame_rate compared as text: "25" and "25.000" count as
  // different and force a re-encode.
  return a.width == b.width && a.height == b.height && a.video_codec == b.video_codec &&
         a.pixel_format == b.pixel_format && a.frame_rate == b.frame_rate &&
         a.sample_aspect_ratio == b.sample_aspect_ratio && a.audio == b.audio;
}

bool has_control_character(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Only C0 controls and DEL match; bytes from 0x80 up, as in UTF-8 names, pass.
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

// Removes the list and the normalisation folder however the join ends.
struct WorkingFiles {
  fs::path list;
  // Set only once normalisation is chosen, so a stream-copy join removes just the list; removal
  // errors are ignored.
  std::optional<fs::path> norm_dir;
  ~WorkingFiles() {
    std::error_code ignored;
    fs::remove(list, ignored);
    if (norm_dir) fs::remove_all(*norm_dir, ignored);
  }
};

// replace_extension swaps the last extension: "out/final.mp4" with "concat.txt" gives
// "out/final.concat.txt", with "norm" gives "out/final.norm".
fs::path with_extension(const fs::path& output, std::string_view extension) {
  fs::path p = output;
  p.replace_extension(std::string(extension));
  return p;
}

}  // namespace

std::vector<std::string> stored_media_input_options() {
  return {"-nostdin", "-protocol_whitelist", "file,pipe", "-format_whitelist", std::string(kStoredFormats)};
}

// Unlike stored-media options, "pipe" is left out: the list and the files it names are opened only
// through the file protocol.
std::vector<std::string> concat_list_input_options() {
  return {"-nostdin", "-protocol_whitelist", "file", "-format_whitelist", fmt::format("concat,{}", kStoredFormats)};
}

Result<fs::path> locate_video_ffmpeg() {
  fs::path ffmpeg = locate_ffmpeg();
  std::error_code ec;
  // The error_code overload makes an unreadable or absent path read as false, reported as
  // kVideoJoinMissing instead of throwing.
  if (!fs::is_regular_file(ffmpeg, ec)) return fail(std::string(kVideoJoinMissing), ErrorCode::Error);
  return ffmpeg;
}

FfmpegProbe probe_stored_video(const fs::path& ffmpeg, const fs::path& file) {
  std::vector<std::string> arguments = {"-hide_banner"};
  for (std::string& a : stored_media_input_options()) arguments.push_back(std::move(a));
  arguments.insert(arguments.end(), {"-i", file.string()});
  auto r = run_child(ffmpeg_run(ffmpeg, std::move(arguments), kProbeTimeout, kProbeOutputLimit));
  // Without an output FFmpeg always ends with a failure status; only a run that could not be
  // started or waited for reads as nothing.
  if (!r || r->timed_out || r->cancelled) return FfmpegProbe{};
  // The stream summary is parsed from the captured error tail, which kProbeOutputLimit keeps large
  // enough.
  return parse_probe_output(lossy_utf8(r->stderr_tail));
}

bool needs_normalisation(std::span<const FfmpegProbe> probes) {
  // Any unreadable probe forces re-encoding, even for a single input.
  for (const FfmpegProbe& p : probes)
    if (!p.details) return true;
  // Neighbours only: equality chains, so all agreeing neighbours means all inputs agree.
  for (std::size_t i = 1; i < probes.size(); ++i) {
    // Sound on one side only: a copy would keep one input's track layout and lose the other's sound.
    if (probes[i - 1].has_audio != probes[i].has_audio) return true;
    if (!details_agree(*probes[i - 1].details, *probes[i].details)) return true;
  }
  return false;
}

NormaliseTarget normalisation_target(std::span<const FfmpegProbe> probes) {
  const ProbeDetails* best = nullptr;
  std::uint64_t best_area = 0;
  for (const FfmpegProbe& p : probes) {
    if (!p.details) continue;
    // Widened to 64 bits before multiplying so a large width × height cannot wrap.
    const std::uint64_t area = std::uint64_t(p.details->width) * std::uint64_t(p.details->height);
    // The >= lets a later equal area replace an earlier one: 1920×1080 then 1080×1920 picks the
    // second.
    if (!best || area >= best_area) {
      best = &*p.details;
      best_area = area;
    }
  }
  if (!best) return {};
  return {.width = best->width, .height = best->height, .fps = read_number(best->frame_rate).value_or(30.0)};
}

std::string normalisation_filter(const NormaliseTarget& t) {
  // Scales down to fit keeping its aspect, then pads centred with black. With target 1280×720, a
  // 720×1280 input becomes 405×720 with side bars; fps 29.97 is written "29.970".
  return fmt::format("scale={0}:{1}:force_original_aspect_ratio=decrease,pad={0}:{1}:-1:-1:color=black,fps={2:.3f}",
                     t.width, t.height, t.fps);
}

std::vector<std::string> normalisation_arguments(const fs::path& input, const FfmpegProbe& probe,
                                                 const NormaliseTarget& target, const fs::path& output) {
  std::vector<std::string> a = {"-y"};
  for (std::string& o : stored_media_input_options()) a.push_back(std::move(o));
  a.insert(a.end(), {"-i", input.string()});
  // Input without sound gets a second, lavfi input of stereo silence, mapped as audio; -shortest
  // ends it with the video.
  if (probe.has_audio)
    a.insert(a.end(), {"-map", "0:v:0", "-map", "0:a:0"});
  else
    a.insert(a.end(),
             {"-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo", "-map", "0:v:0", "-map", "1:a:0", "-shortest"});
  // Every normalised file gets the same codecs, pixel format, sample rate, channel count and track
  // timescale, so the following stream-copy join sees matching streams.
  a.insert(a.end(),
           {"-vf", normalisation_filter(target), "-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-pix_fmt",
            "yuv420p", "-c:a", "aac", "-ar", "44100", "-ac", "2", "-video_track_timescale", "90000", output.string()});
  return a;
}

Result<std::string> concat_list_text(std::span<const fs::path> paths) {
  std::string text;
  for (const fs::path& p : paths) {
    // A line feed or the like in a name would start another directive of the list.
    if (has_control_character(p.native())) return fail(concat_error("写入拼接清单失败: 路径含有控制字符"));
    // A separator only between entries, so the text never ends with a line feed.
    if (!text.empty()) text.push_back('\n');
    text += concat_list_line(p);
  }
  return text;
}

Result<ChildResult> run_concat(const fs::path& ffmpeg, const fs::path& list, const std::vector<std::string>& extra,
                               const fs::path& output) {
  std::vector<std::string> a = {"-y"};
  for (std::string& o : concat_list_input_options()) a.push_back(std::move(o));
  // -safe 0 lets the list name absolute paths; the whitelist before -i still limits what those
  // files may be.
  a.insert(a.end(), {"-f", "concat", "-safe", "0", "-i", list.string()});
  // Placed after the input, so the extra arguments act as output options.
  a.insert(a.end(), extra.begin(), extra.end());
  a.push_back(output.string());
  return run_child(ffmpeg_run(ffmpeg, std::move(a), kJoinTimeout));
}

Result<std::string> concat_segments(std::span<const fs::path> inputs, const fs::path& output,
                                    const ConcatSeams& seams) {
  if (inputs.empty()) return fail("没有可拼接的视频分段", ErrorCode::Error);
  const fs::path ffmpeg = TRY(locate_video_ffmpeg());

  std::vector<FfmpegProbe> probes;
  probes.reserve(inputs.size());
  // Probes keep input order, so probes[i], inputs[i] and joined[i] always describe the same
  // segment.
  for (const fs::path& input : inputs) probes.push_back(probe_stored_video(ffmpeg, input));

  // Declared before any working file exists, so every return below removes what was made.
  WorkingFiles work{.list = with_extension(output, "concat.txt"), .norm_dir = std::nullopt};
  std::vector<fs::path> joined(inputs.begin(), inputs.end());
  std::string mode = "concat_copy";

  if (needs_normalisation(probes)) {
    const NormaliseTarget target = normalisation_target(probes);
    const fs::path norm_dir = with_extension(output, "norm");
    // Recorded before the folder is created, so a folder left half-made by a failed creation is
    // removed too.
    work.norm_dir = norm_dir;
    if (auto ec = create_private_folders(norm_dir))
      return fail(concat_error(fmt::format("创建规格化目录失败: {}", ec.message())));
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      // Zero-padded index names keep input order: input 12 becomes "0012.mp4".
      fs::path normalised = norm_dir / fmt::format("{:04}.mp4", i);
      auto r = run_child(
          ffmpeg_run(ffmpeg, normalisation_arguments(inputs[i], probes[i], target, normalised), kNormaliseTimeout));
      if (!r) return fail(concat_error(fmt::format("视频规格化启动失败: {}", r.error().message)));
      // The first failing input ends the join; normalised files already written go with the
      // folder.
      if (!r->succeeded()) return fail(concat_error(fmt::format("视频规格化失败: {}", failure_text(*r, 200))));
      joined[i] = std::move(normalised);
    }
    mode = "concat_normalize";
  }

  const std::string list_text = TRY(concat_list_text(joined));
  {
    // Binary mode writes the line feeds unchanged; trunc replaces a leftover list.
    std::ofstream list(work.list, std::ios::binary | std::ios::trunc);
    if (list) list << list_text;
    if (list) list.close();
    if (!list) {
      // errno may be 0 after a stream failure; EIO then gives a generic message.
      const std::error_code ec(errno ? errno : EIO, std::generic_category());
      return fail(concat_error(fmt::format("写入拼接清单失败: {}", ec.message())));
    }
  }

  std::vector<std::string> copy = {"-c", "copy"};
  copy.insert(copy.end(), seams.copy_join_extra.begin(), seams.copy_join_extra.end());
  auto first = run_concat(ffmpeg, work.list, copy, output);
  if (!first) return fail(concat_error(fmt::format("视频拼接启动失败: {}", first.error().message)));
  // Answers "concat_normalize" when normalised files were joined by copy.
  if (first->succeeded()) return mode;
  // The copy failure is only logged; the caller sees it solely through the "concat_encode" mode.
  const std::string fallback = fmt::format("ffmpeg concat -c copy 失败,降级重编码: {}", failure_text(*first, 400));
  write_diagnostic_line(fallback);
  spdlog::debug("[{}] {}", kLog, fallback);

  // Reuses the same list, so normalised files are re-encoded again when normalisation ran; -y
  // overwrites any partial output of the first run.
  auto second = run_concat(
      ffmpeg, work.list,
      {"-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-c:a", "aac", "-movflags", "+faststart"}, output);
  if (!second) return fail(concat_error(fmt::format("视频拼接启动失败: {}", second.error().message)));
  if (!second->succeeded()) return fail(concat_error(fmt::format("视频拼接失败: {}", failure_text(*second, 200))));
  return std::string("concat_encode");
}

}  // namespace drawlark
