/*
 * Finds the FFmpeg executable (FFMPEG_PATH, then the folder of the running program, then a fixed
 * fallback), puts it in front of the fixed arguments every run starts with, and reads the stream
 * lines FFmpeg prints about an input with RE2 patterns. The UTF-8 walker utf8_step is shared by
 * three callers: the validity check on FFMPEG_PATH, the lossy conversion of FFmpeg's output, and
 * concat_list_line, which converts a path lossily before quoting it.
 */
#include "providers/ffmpeg.h"

#include "base/settings.h"

#include <charconv>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <re2/re2.h>

namespace drawlark {

namespace {

namespace fs = std::filesystem;

// The length of the well-formed UTF-8 sequence at s[i] (ok = true), or of its longest ill-formed
// start, at least one byte (ok = false): the unit that one U+FFFD replaces.
std::size_t utf8_step(std::string_view s, std::size_t i, bool& ok) {
  // at(k) does no bounds check of its own; it is reached only for k = 0 with i < s.size(), or
  // after the loop below has checked i + k < s.size().
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char b = at(0);
  ok = true;
  if (b < 0x80) return 1;
  std::size_t need = 0;
  // Four leads narrow the second byte's range: E0 needs A0..BF (no overlong forms), ED needs
  // 80..9F (no surrogates), F0 needs 90..BF (no overlong forms) and F4 needs 80..8F (nothing past
  // U+10FFFF). Later bytes only need the 10xxxxxx form.
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    ok = false;
    return 1;
  }
  // The first bad byte ends the ill-formed unit without being part of it. For E2 82 41, k = 2
  // fails on 41, so E2 82 becomes one U+FFFD and 41 is read next. A sequence cut off by the end of
  // the text fails the same way.
  for (std::size_t k = 1; k <= need; ++k) {
    const bool in_range = i + k < s.size() && (k == 1 ? at(k) >= low && at(k) <= high : (at(k) & 0xC0) == 0x80);
    if (!in_range) {
      ok = false;
      return k;
    }
  }
  return need + 1;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    bool ok = false;
    i += utf8_step(s, i, ok);
    if (!ok) return false;
  }
  return true;
}

bool is_existing_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);  // follows links
}

// The eight patterns, each compiled on first use and kept. RE2's \d and \w are ASCII.
const RE2& video_codec_re() {
  static const RE2 re(R"(Video: (\w+))");
  return re;
}
const RE2& pixel_format_re() {
  // Skips the codec name and any parenthesised groups after it, then takes the text up to the next
  // comma, so "yuv420p(tv, bt709)" gives "yuv420p(tv".
  static const RE2 re(R"(Video: \w+(?: \([^)]*\))*, ([^,]+),)");
  return re;
}
const RE2& frame_size_re() {
  // Width and height are two to five digits each and must be followed by a comma, a space or a
  // bracket, so both "1920x1080," and "1920x1080 [SAR" match.
  static const RE2 re(R"(, (\d{2,5})x(\d{2,5})[, \]\[])");
  return re;
}
const RE2& frame_rate_re() {
  static const RE2 re(R"(([\d.]+) fps)");
  return re;
}
const RE2& sar_re() {
  static const RE2 re(R"(SAR (\d+:\d+))");
  return re;
}
const RE2& audio_codec_re() {
  static const RE2 re(R"(Audio: (\w+))");
  return re;
}
const RE2& sample_rate_re() {
  static const RE2 re(R"((\d+) Hz)");
  return re;
}
const RE2& channel_layout_re() {
  static const RE2 re(R"((mono|stereo|\d+ channels))");
  return re;
}

// Only text that is all digits and fits in 32 bits gives a value. The frame size pattern captures
// at most five digits, so parse_probe_output never reaches the overflow case.
std::optional<std::uint32_t> read_u32(const std::string& digits) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// All three parts are required. A line missing any one of them gives no audio details, while the
// caller still sets has_audio from the line alone.
std::optional<ProbeAudio> read_audio(std::string_view line) {
  ProbeAudio audio;
  if (!RE2::PartialMatch(line, audio_codec_re(), &audio.codec)) return std::nullopt;
  if (!RE2::PartialMatch(line, sample_rate_re(), &audio.sample_rate)) return std::nullopt;
  if (!RE2::PartialMatch(line, channel_layout_re(), &audio.channel_layout)) return std::nullopt;
  return audio;
}

}  // namespace

FfmpegCandidates FfmpegCandidates::current() {
  FfmpegCandidates candidates;
  candidates.env_path = ffmpeg_path_variable();
  std::error_code ec;
  // On failure ec is set and program_folder stays none, so locate_ffmpeg skips straight to the
  // fallback.
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && program.has_parent_path()) candidates.program_folder = program.parent_path();
  return candidates;
}

fs::path locate_ffmpeg(const FfmpegCandidates& candidates) {
  // An FFMPEG_PATH that is empty, not valid UTF-8, missing or not a regular file is passed over in
  // silence.
  if (const auto& env = candidates.env_path; env && !env->empty() && is_valid_utf8(*env) && is_existing_file(*env))
    return fs::path(*env);
  if (candidates.program_folder) {
    const fs::path beside = *candidates.program_folder / "ffmpeg";
    if (is_existing_file(beside)) return beside;
  }
  return candidates.fallback;
}

fs::path locate_ffmpeg() { return locate_ffmpeg(FfmpegCandidates::current()); }

Result<ChildOptions> ffmpeg_command() { return ffmpeg_command(locate_ffmpeg()); }

Result<ChildOptions> ffmpeg_command(const fs::path& program) {
  // The check is made here rather than in locate_ffmpeg, so an absent fallback fails with
  // kFfmpegMissing instead of at spawn time.
  if (!is_existing_file(program)) return fail(kFfmpegMissing, ErrorCode::Error);
  ChildOptions options;
  options.argv = {program.string(),          "-hide_banner", "-nostdin",
                  "-protocol_whitelist",     "file,pipe",    "-format_whitelist",
                  "mov,mp4,m4a,3gp,3g2,mj2", "-max_pixels",  "16777216"};
  options.die_with_parent = true;
  return options;
}

FfmpegProbe parse_probe_output(std::string_view text) {
  FfmpegProbe probe;
  std::optional<std::string_view> video_line, audio_line;
  // Scanning stops as soon as both lines are found, and each keeps its first match. A last line
  // without a line feed still counts.
  for (std::size_t start = 0; start < text.size() && (!video_line || !audio_line);) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (!video_line && line.find(": Video:") != std::string_view::npos) video_line = line;
    if (!audio_line && line.find(": Audio:") != std::string_view::npos) audio_line = line;
    start = end + 1;
  }
  probe.has_audio = audio_line.has_value();
  if (!video_line) return probe;

  // The frame size is read first, then codec, width and height, pixel format and frame rate. The
  // first of these that fails to read returns the probe with has_audio only and no details. Only
  // the sample aspect ratio falls back, to 1:1.
  std::string width_text, height_text;
  if (!RE2::PartialMatch(*video_line, frame_size_re(), &width_text, &height_text)) return probe;
  std::optional<ProbeAudio> audio;
  if (audio_line) audio = read_audio(*audio_line);

  ProbeDetails details;
  if (!RE2::PartialMatch(*video_line, video_codec_re(), &details.video_codec)) return probe;
  const auto width = read_u32(width_text);
  const auto height = read_u32(height_text);
  if (!width || !height) return probe;
  details.width = *width;
  details.height = *height;
  if (!RE2::PartialMatch(*video_line, pixel_format_re(), &details.pixel_format)) return probe;
  if (!RE2::PartialMatch(*video_line, frame_rate_re(), &details.frame_rate)) return probe;
  if (!RE2::PartialMatch(*video_line, sar_re(), &details.sample_aspect_ratio))
    details.sample_aspect_ratio = default_sample_aspect_ratio();
  details.audio = std::move(audio);
  probe.details = std::move(details);
  return probe;
}

std::string default_sample_aspect_ratio() { return "1:1"; }

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    bool ok = false;
    const std::size_t n = utf8_step(bytes, i, ok);
    // A valid sequence is copied as it is; each ill-formed unit becomes EF BF BD, the UTF-8 form
    // of U+FFFD. For example, "a\xFFb" turns into a, U+FFFD, b.
    if (ok)
      out.append(bytes, i, n);
    else
      out += "\xEF\xBF\xBD";
    i += n;
  }
  return out;
}

std::string tail_chars(std::string_view text, std::size_t count) {
  if (count == 0) return {};
  // Walk back over `count` lead bytes (a continuation byte belongs to the character before it).
  std::size_t start = text.size();
  std::size_t seen = 0;
  // For "aé" (61 C3 A9) and count 1, start steps to 2 (A9, a continuation) and then to 1 (C3, a
  // lead, seen = 1), giving "é". Text with fewer than count characters runs the loop down to 0 and
  // is returned whole.
  while (start > 0) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80 && ++seen == count) break;
  }
  return std::string(text.substr(start));
}

std::string concat_list_line(const fs::path& path) {
  const std::string text = lossy_utf8(path.native());
  std::string out = "file '";
  out.reserve(text.size() + 8);
  for (const char c : text) {
    // A quote cannot be escaped inside single quotes, so each ' closes the quoted run, adds an
    // escaped \' and reopens it: it's becomes file 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace drawlark
