// Joining MP4 files into one with FFmpeg. Inputs that agree in their stream parameters are joined by
// stream copy ("concat_copy"); inputs that differ, that cannot be read, or of which only some carry
// sound are first re-encoded to one common format ("concat_normalize"); when the stream-copy join
// fails the join is done again with re-encoding ("concat_encode").
//
// Every FFmpeg run here reads stored files, which may be anything: each probe and normalisation
// puts the stored-media whitelist before the file's -i (local files and pipes, MP4/QuickTime
// containers only), each join puts the list whitelist before the concat list's -i, and every run
// has a time-out that ends its whole process group. So a stored "segment" that is a playlist or a
// concat script never makes FFmpeg read other files.
//
// Working files sit beside the output: <output stem>.concat.txt and the folder <output stem>.norm;
// both are removed before concat_segments returns, whatever the outcome. The output file itself is
// the caller's, also after a failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "providers/child_process.h"
#include "providers/ffmpeg.h"

namespace drawlark {

// The message when the located FFmpeg is not an existing file, for the cover and the join.
inline constexpr std::string_view kVideoJoinMissing = "视频合成组件缺失，请重新安装应用";

inline constexpr std::chrono::seconds kProbeTimeout{60};
inline constexpr std::chrono::minutes kNormaliseTimeout{30};
inline constexpr std::chrono::minutes kJoinTimeout{30};

// Placed before the -i of a stored file: -nostdin -protocol_whitelist file,pipe -format_whitelist
// mov,mp4,m4a,3gp,3g2,mj2.
std::vector<std::string> stored_media_input_options();
// Placed before the -i of a concat list: -nostdin -protocol_whitelist file -format_whitelist
// concat,mov,mp4,m4a,3gp,3g2,mj2.
std::vector<std::string> concat_list_input_options();

// The located FFmpeg when it is an existing regular file; else kVideoJoinMissing (code error).
Result<std::filesystem::path> locate_video_ffmpeg();

// Reads what FFmpeg reports about a stored file (`-hide_banner <whitelist> -i FILE`, no output,
// within kProbeTimeout). A run that cannot be started or does not end in time gives no details and
// no audio.
FfmpegProbe probe_stored_video(const std::filesystem::path& ffmpeg, const std::filesystem::path& file);

// Whether the inputs must be re-encoded before a join: some probe without details, some inputs with
// and some without an audio line, or two neighbours that differ in size, codec, pixel format, frame
// rate text, sample aspect ratio or readable audio. A single readable input never is.
bool needs_normalisation(std::span<const FfmpegProbe> probes);

// The common format of a normalisation.
struct NormaliseTarget {
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  double fps = 30.0;
};

// The largest picture (width × height) among the readable probes, the last of equals winning, with
// its frame rate (30 when the text is no number); 1280 × 720 at 30 without a readable probe.
NormaliseTarget normalisation_target(std::span<const FfmpegProbe> probes);

// scale=W:H:force_original_aspect_ratio=decrease,pad=W:H:-1:-1:color=black,fps=F (F with three
// decimals).
std::string normalisation_filter(const NormaliseTarget& target);

// The arguments (after the program) that re-encode one input to the target: the whitelist and the
// input, a silent stereo track when the input has no audio line, the filter, H.264/AAC settings and
// the output.
std::vector<std::string> normalisation_arguments(const std::filesystem::path& input, const FfmpegProbe& probe,
                                                 const NormaliseTarget& target, const std::filesystem::path& output);

// The concat list: one concat_list_line per path, joined by line feeds, none after the last. A path
// holding a control character is refused ("写入拼接清单失败: {}", code error).
Result<std::string> concat_list_text(std::span<const std::filesystem::path> paths);

// One join: -y, the list whitelist, -f concat -safe 0 -i LIST, the extra arguments, the output;
// within kJoinTimeout. Fails only when FFmpeg cannot be started.
Result<ChildResult> run_concat(const std::filesystem::path& ffmpeg, const std::filesystem::path& list,
                               const std::vector<std::string>& extra, const std::filesystem::path& output);

// Ways for tests to reach paths that real inputs rarely take.
struct ConcatSeams {
  // Appended to the stream-copy join's arguments (an unknown bitstream filter makes it fail).
  std::vector<std::string> copy_join_extra;
};

// Joins the inputs (at least one, in order) into `output` (overwritten) and answers the mode word:
// "concat_copy", "concat_normalize" or "concat_encode". Errors (code error): "没有可拼接的视频分段",
// kVideoJoinMissing, "创建规格化目录失败: {}", "视频规格化启动失败: {}", "视频规格化失败: {}",
// "写入拼接清单失败: {}", "视频拼接启动失败: {}", "视频拼接失败: {}". Blocking; runs its FFmpeg
// processes one after another.
Result<std::string> concat_segments(std::span<const std::filesystem::path> inputs, const std::filesystem::path& output,
                                    const ConcatSeams& seams = {});

}  // namespace drawlark
