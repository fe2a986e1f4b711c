#include "services/replacement/replacement_preparation.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/uuid_text.h"
#include "providers/ffmpeg.h"
#include "services/replacement/replacement_checks.h"
#include "services/replacement/replacement_drafts.h"
#include "services/replacement/replacement_folders.h"
#include "services/replacement/replacement_import.h"
#include "services/replacement/replacement_video_steps.h"
#include "services/runtime/sessions.h"

namespace drawlark {
namespace {

constexpr std::uint32_t kShortClipFrames = 360;
constexpr std::uintmax_t kShortDepthLimit = 16'777'216;
constexpr std::string_view kTooLarge = "灰度参考视频过大，请尝试更短的片段";
constexpr std::string_view kFramesWrong = "灰度参考视频画面校验失败，请重新生成灰度预览";
constexpr std::string_view kClipLost = "本地参考视频已丢失，请重新选择";

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// Whether depth.mp4 holds the clip's frames at 30 frames a second: the framecrc timing test for a
// short clip, the decoded frame count for a longer one.
Result<bool> depth_frames_fit(const std::filesystem::path& depth, std::uint32_t frames) {
  if (frames <= kShortClipFrames) return frames_match(depth, frames);
  ChildOptions command = TRY(ffmpeg_command());
  command.argv.insert(command.argv.end(), {"-loglevel", "error", "-xerror", "-i", depth.string(), "-map", "0:V:0",
                                           "-c:v", "copy", "-f", "null", "-"});
  const std::uint64_t expected = (std::uint64_t{frames} * 30 + 12) / 24;
  return run_ffmpeg_with_progress(std::move(command), frames / 24 + 30, expected);
}

}  // namespace

std::string selection_file_text(const std::vector<models::ShotSelection>& shots, std::uint64_t person_count) {
  Json file = Json::object();
  file["numbered"] = false;
  file["personCount"] = person_count;
  Json list = Json::array();
  for (const models::ShotSelection& shot : shots) list.push_back(models::write_shot_selection(shot));
  file["shots"] = std::move(list);
  return file.dump();
}

Result<void> prepare_replacement_video(const WorkspaceSession& session, const ModelRuntimePlace& runtime,
                                       const PrepareRequest& request) {
  std::unique_lock preview(replacement_locks(session).depth_preview, std::try_to_lock);
  if (!preview.owns_lock()) return fail("正在处理另一个灰度参考视频，请稍后重试", ErrorCode::Error);
  std::unique_lock files(replacement_file_lock(session));

  const std::filesystem::path folder = TRY(resolve_import_dir(session, request.draft_id));
  const Uuid operation = TRY(parse_replacement_id(request.operation_id));
  const std::string event = replacement_progress_event(operation.str());
  const models::Clip clip = TRY(load_clip_info(folder));
  const models::ImportedClip frames_only{.frames = clip.frames};
  TRY(require_marked_person(frames_only, *request.shots, request.person_count));
  // The worker reads the source by its name: it must be a regular file of the folder itself, not a
  // link (to anything outside) nor a FIFO or device that would hold the worker, and this lock, for good.
  if (!open_clip_file(folder / "source.mp4").is_open()) return fail(kClipLost, ErrorCode::NotFound);

  // A grey reference that stays behind could pass the checks below as this run's own.
  const std::filesystem::path depth = folder / "depth.mp4";
  std::error_code ec;
  for (const std::filesystem::path& old : {folder / "depth-mini.mp4", depth}) {
    std::filesystem::remove(old, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(replacement_file_error(ec));
  }
  remove_quietly(folder / "track-positions.json");

  std::string text;
  try {
    text = selection_file_text(*request.shots, request.person_count);
  } catch (const std::exception&) {
    return fail("人物选择无效", ErrorCode::Error);
  }
  // Through a new file and a rename: whatever stands at the name (a link, a FIFO) is replaced, never
  // written through or waited on.
  if (auto written = write_clip_file(folder / "selection.json", text, session.pool.get()); !written)
    return fail(replacement_file_error("selection.json: " + written.error().message()));

  TRY(run_model_worker(runtime, "render", folder, event, clip.frames));

  // The worker's output is read through the guarded open: a link or FIFO in its place is refused.
  const FileBeneath depth_file = open_clip_file(depth);
  if (!depth_file.is_open()) {
    remove_quietly(depth);
    return fail(replacement_file_error(std::error_code(depth_file.error(), std::generic_category())));
  }
  const std::uint64_t size = depth_file.size();
  if (size == 0 || (clip.frames <= kShortClipFrames && size > kShortDepthLimit)) {
    remove_quietly(depth);
    return fail(kTooLarge, ErrorCode::Error);
  }
  const Result<bool> fits = depth_frames_fit(depth_file.reopen_path(), clip.frames);
  if (!fits || !*fits) {
    remove_quietly(depth);
    if (!fits) return fail(fits.error());
    return fail(kFramesWrong, ErrorCode::Error);
  }
  return {};
}

}  // namespace drawlark
