// Importing a source video into a new clip folder: the picked file checked and probed, normalised
// by FFmpeg to 24 frames a second at the working size, analysed by the local model worker, its first
// frame kept as the cover, and the staging folder published under the new clip id by one rename.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "models/replacement_draft.h"
#include "models/replacement_records.h"
#include "services/replacement/replacement_runtime.h"

namespace drawlark {

class HostHandle;
struct WorkspaceSession;

inline constexpr std::uint64_t kImportSizeLimit = 209'715'200;  // bytes; a file of exactly this size passes
inline constexpr double kImportMinimumSeconds = 5.0;
inline constexpr std::uint32_t kImportMinimumFrames = 120;
// The largest clip.json read: a cut at every frame of an hour-long clip fits several times over.
inline constexpr std::uint64_t kClipRecordLimit = 1 << 20;

// What follows FFmpeg's hardened start to normalise `source` into `output`: the first video and
// audio stream, no metadata or chapters, 24 frames a second at the working size, H.264 and AAC.
std::vector<std::string> normalise_arguments(const std::filesystem::path& source, const std::filesystem::path& output);

// The seconds of the first "Duration: H:M:S.ss" in FFmpeg's input summary; none without one.
std::optional<double> parse_ffmpeg_duration(std::string_view text);

// The Clip of clip.json in `folder` (the worker's file or the import's rewritten one), read the
// guarded way. A file that cannot be read: replacement_file_error; one over kClipRecordLimit, one
// that is no Clip, or whose cuts are not strictly ascending frames of the clip (each below
// `frames`): "参考视频信息损坏，请重新选择".
Result<models::Clip> load_clip_info(const std::filesystem::path& folder);

// The import of a picked file (an absolute path or a file URL of this machine), without the dialog.
Result<models::ImportedClip> import_replacement_file(const WorkspaceSession& session, const ModelRuntimePlace& runtime,
                                                     std::string_view picked);

// The command: the file dialog, then import_replacement_file. None: the dialog was cancelled.
Result<std::optional<models::ImportedClip>> import_replacement_video(HostHandle& host, const WorkspaceSession& session,
                                                                     const ModelRuntimePlace& runtime);

}  // namespace drawlark
