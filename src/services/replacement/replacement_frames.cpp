/*
 * Grabs one frame of an imported clip's source.mp4 as JPEG bytes with FFmpeg. replacement_frame
 * checks the index against the frame count in clip.json. It opens source.mp4 the guarded way and
 * gives FFmpeg the descriptor's reopen path instead of the file's own. The import's cover grab
 * uses the same arguments with frame 0.
 */
#include "services/replacement/replacement_frames.h"

#include <chrono>

#include "models/replacement_records.h"
#include "providers/ffmpeg.h"
#include "services/replacement/replacement_folders.h"
#include "services/runtime/sessions.h"

namespace drawlark {
namespace {

constexpr std::uint32_t kFramesPerSecond = 24;
constexpr auto kGrabTimeout = std::chrono::seconds(20);

}  // namespace

// Splits the index at 24 frames a second: frame 50 seeks to second 2 (50 / 24) and then selects
// frame 2 (50 % 24) after the seek. The comma inside eq() is escaped for the filter graph. The
// scale keeps the width at 960 or less, and -2 gives an even height that keeps the aspect.
std::vector<std::string> frame_grab_arguments(const std::filesystem::path& source, std::uint32_t frame) {
  return {"-loglevel",
          "error",
          "-threads",
          "4",
          "-ss",
          std::to_string(frame / kFramesPerSecond),
          "-i",
          source.string(),
          "-an",
          "-vf",
          "select=eq(n\\," + std::to_string(frame % kFramesPerSecond) + "),scale='min(iw,960)':-2",
          "-frames:v",
          "1",
          "-q:v",
          "3",
          "-f",
          "image2pipe",
          "-vcodec",
          "mjpeg",
          "pipe:1"};
}

Result<std::string> replacement_frame(const WorkspaceSession& session, std::string_view draft_id, std::uint32_t frame) {
  const std::filesystem::path clip_dir = TRY(resolve_import_dir(session, draft_id));
  const std::string text = TRY(read_clip_file(clip_dir / "clip.json"));
  const auto clip = models::read_clip(text);
  if (!clip) return fail("参考视频信息损坏，请重新选择", ErrorCode::Error);
  // Frames count from 0, so the last valid index is frames - 1.
  if (frame >= clip->frames) return fail("请选择参考视频范围内的画面", ErrorCode::Error);

  const FileBeneath source = open_clip_file(clip_dir / "source.mp4");
  if (!source.is_open()) return fail("无法读取所选画面，请选择其它帧", ErrorCode::Error);
  ChildOptions options = TRY(ffmpeg_command());
  for (std::string& a : frame_grab_arguments(source.reopen_path(), frame)) options.argv.push_back(std::move(a));
  options.timeout = kGrabTimeout;
  auto run = run_child(options);
  if (!run) return fail("无法启动视频处理组件", ErrorCode::Error);
  if (run->timed_out) return fail("视频处理超时，请检查素材后重试", ErrorCode::Error);
  // Empty output counts as a failure even when FFmpeg exits successfully.
  if (!run->succeeded() || run->stdout_text.empty()) return fail("无法读取所选画面，请选择其它帧", ErrorCode::Error);
  return std::move(run->stdout_text);
}

}  // namespace drawlark
