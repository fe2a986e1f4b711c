/*
 * Submits one replacement request to the cloud service. Under the submit and file locks, prepare
 * checks the stored draft against the page's request id, duration and price. It makes sure the
 * grey preview is current and picks the video to send: a timed reference cut for a batch segment,
 * or depth.mp4 or its platform copy for the whole clip. It then reuses recorded image URLs or
 * reads the people's images. The file lock is released for any image upload and taken again only
 * to write the upload record. The submission itself runs after both locks are released.
 */
#include "services/replacement/replacement_submit.h"

#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/config.h"
#include "providers/cloud_replacement.h"
#include "providers/ffmpeg.h"
#include "providers/mxapi_upload.h"
#include "services/replacement/replacement_checks.h"
#include "services/replacement/replacement_drafts.h"
#include "services/replacement/replacement_folders.h"
#include "services/replacement/replacement_import.h"
#include "services/replacement/replacement_uploads.h"
#include "services/replacement/replacement_video_steps.h"
#include "services/runtime/sessions.h"

namespace drawlark {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxVideoBytes = 16'777'216;
constexpr std::uint64_t kMaxImageBytes = 2'097'152;
constexpr std::uint64_t kToolTimeoutSecs = 120;
constexpr std::uint64_t kMinPixels = 409'600;
constexpr std::uint64_t kMaxPixels = 927'408;

constexpr std::string_view kPreviewOutdated = "灰度预览需要更新，请再次点击生成成片";
constexpr std::string_view kVideoSizeRefused = "灰度参考视频过大或为空，请重新生成灰度预览";
constexpr std::string_view kCutFailed = "无法准备云端参考片段，请重试";
constexpr std::string_view kCopyFailed = "无法将灰度参考视频转为平台支持的规格，请重新生成灰度预览";

// The shorter side must be more than 2/5 of the longer. 1080×1920 passes (5400 > 3840), while
// 400×1000 sits exactly at 2:5 (2000 = 2000) and is refused.
bool ratio_ok(const FrameProbe& probe) {
  const std::uint64_t longer = std::max(probe.width, probe.height);
  const std::uint64_t shorter = std::min(probe.width, probe.height);
  return 5 * shorter > 2 * longer;
}
bool pixels_ok(const FrameProbe& probe) {
  // The product is taken in 64 bits, so large sides cannot overflow. 640×640 = 409600 is the
  // smallest count accepted.
  const std::uint64_t pixels = std::uint64_t{probe.width} * probe.height;
  return pixels >= kMinPixels && pixels <= kMaxPixels;
}

// The grey reference cut of the window [w0, w1) in the batch folder, made again unless its frame
// timing still passes; FFmpeg reads depth.mp4 through `depth`, its opened descriptor.
Result<fs::path> reference_cut(const fs::path& dir, const FileBeneath& depth, const models::ReplacementBatch& batch,
                               std::uint32_t w0, std::uint32_t w1, const models::Clip& clip, DbPool* ledger) {
  const fs::path batch_dir = dir / ("batch-" + batch.id.str());
  std::error_code ec;
  fs::create_directories(batch_dir, ec);
  if (ec) return fail(replacement_file_error(ec));
  const fs::path target = batch_dir / fmt::format("reference-{}-{}-v2.mp4", w0, w1);
  // The cut lasts whole seconds, rounded up, and never less than 5. A window shorter than 5
  // seconds is padded to 5.
  const std::uint32_t secs = std::max<std::uint32_t>(5, (w1 - w0 + kClipFps - 1) / kClipFps);
  // An existing cut is reused only while its frame count still matches the expected length;
  // otherwise it is made again.
  if (is_regular_file_at(target) && TRY(frames_match(target, secs * kClipFps))) return target;

  auto temp = create_temp_file(batch_dir, ".mp4", ledger);
  if (!temp) return fail(kCutFailed, ErrorCode::Error);
  ClipTempFile guard(*temp, ledger);
  // The seek is to whole seconds of the window start. The trim frames are then counted from that
  // second.
  const std::uint64_t ss = w0 / kClipFps;
  // Window frames are scaled by 30/24 and rounded to the nearest, then made relative to the seek
  // point. For w0 = 48 that is (1440 + 12) / 24 = 60, minus ss × 30.
  const std::uint64_t sf = (std::uint64_t{w0} * 30 + 12) / 24 - ss * 30;
  const std::uint64_t ef = (std::uint64_t{w1} * 30 + 12) / 24 - ss * 30;
  const std::uint64_t n = std::uint64_t{secs} * 30;
  // After the window is cut, the last frame is cloned to reach n frames and the result is trimmed
  // to exactly n. The output always has secs × 30 frames.
  std::string filter =
      fmt::format("trim=start_frame={}:end_frame={},setpts=PTS-STARTPTS,tpad=stop_mode=clone:stop={},trim=end_frame={}",
                  sf, ef, n, n);
  append_working_scale(clip.width, clip.height, filter);
  filter += ",setsar=1";
  ChildOptions command = TRY(ffmpeg_command());
  command.argv.insert(command.argv.end(), {"-loglevel",  "error",
                                           "-xerror",    "-y",
                                           "-ss",        std::to_string(ss),
                                           "-i",         depth.reopen_path().string(),
                                           "-map",       "0:V:0",
                                           "-an",        "-vf",
                                           filter,       "-c:v",
                                           "libx264",    "-preset",
                                           "fast",       "-crf",
                                           "17",         "-maxrate",
                                           "6M",         "-bufsize",
                                           "8M",         "-threads",
                                           "4",          "-pix_fmt",
                                           "yuv420p",    "-movflags",
                                           "+faststart", temp->string()});
  const ToolOutput out = TRY(run_with_timeout(std::move(command), kToolTimeoutSecs));
  if (out.exit_code != 0) return fail(kCutFailed, ErrorCode::Error);
  // The exit code alone is not trusted: the new file must also match the expected frame count
  // before it replaces the target.
  if (!TRY(frames_match(*temp, secs * kClipFps))) return fail(kCutFailed, ErrorCode::Error);
  // The temp file lives in the batch folder, so the rename does not cross folders. keep is set
  // only after it succeeds, so every failure removes the temp file.
  fs::rename(*temp, target, ec);
  if (ec) return fail(kCutFailed, ErrorCode::Error);
  guard.keep = true;
  return target;
}

// depth.mp4 itself when the service takes its size and timing, else the platform copy. FFmpeg
// reads depth.mp4 through `depth_file`, its opened descriptor.
Result<fs::path> platform_video(const fs::path& dir, const FileBeneath& depth_file, const models::Clip& clip,
                                DbPool* ledger) {
  const fs::path depth = depth_file.reopen_path();
  const auto probe = TRY(count_stream_frames(depth, clip.frames));
  if (!probe) return fail("无法读取灰度参考视频，请重新生成灰度预览", ErrorCode::Error);
  if (!ratio_ok(*probe)) return fail("灰度参考视频宽高比需在 2:5 和 5:2 之间，请重新选择视频", ErrorCode::Error);
  // depth.mp4 is sent unchanged when its timing and pixel count pass. A ratio outside the range is
  // refused outright, since no copy would fix it.
  if (probe->timing_ok && pixels_ok(*probe)) return dir / "depth.mp4";

  const auto usable = [](const std::optional<FrameProbe>& p) {
    return p && p->timing_ok && ratio_ok(*p) && pixels_ok(*p);
  };
  const fs::path mini = dir / "depth-mini.mp4";
  // An earlier platform copy is reused when it still passes every check. A stale or broken one is
  // made again from depth.mp4.
  if (is_regular_file_at(mini) && usable(TRY(count_stream_frames(mini, clip.frames)))) return mini;

  // The copy is forced to constant 30 fps and rescaled by append_working_scale from depth's own
  // size. It must pass the same checks afterwards, else the copy fails.
  std::string filter = "fps=30";
  append_working_scale(probe->width, probe->height, filter);
  filter += ",setsar=1";
  auto temp = create_temp_file(dir, ".mp4", ledger);
  if (!temp) return fail(kCopyFailed, ErrorCode::Error);
  ClipTempFile guard(*temp, ledger);
  ChildOptions command = TRY(ffmpeg_command());
  command.argv.insert(
      command.argv.end(),
      {"-loglevel", "error",    "-xerror", "-y",       "-threads", "4",         "-i",         depth.string(),
       "-map",      "0:V:0",    "-an",     "-vf",      filter,     "-fps_mode", "cfr",        "-c:v",
       "libx264",   "-preset",  "fast",    "-crf",     "17",       "-maxrate",  "6M",         "-bufsize",
       "8M",        "-threads", "4",       "-pix_fmt", "yuv420p",  "-movflags", "+faststart", temp->string()});
  const ToolOutput out = TRY(run_with_timeout(std::move(command), kToolTimeoutSecs));
  if (out.exit_code != 0) return fail(kCopyFailed, ErrorCode::Error);
  if (!usable(TRY(count_stream_frames(*temp, clip.frames)))) return fail(kCopyFailed, ErrorCode::Error);
  std::error_code ec;
  fs::rename(*temp, mini, ec);
  if (ec) return fail(kCopyFailed, ErrorCode::Error);
  guard.keep = true;
  return mini;
}

// What the locked part of the submission hands to the unlocked one.
struct Prepared {
  ReplacementRequest request;
  fs::path record;
  std::optional<std::vector<std::string>> images;  // set when the images must be uploaded
};

Result<Prepared> prepare(const WorkspaceSession& workspace, std::string_view project_id, const Uuid& request_id,
                         std::uint32_t duration, std::uint32_t expected_price) {
  const auto text = TRY(load_replacement_draft(*workspace.pool, project_id));
  const auto document = TRY(decode_project_draft(text));
  if (!document) return fail("请先导入参考视频", ErrorCode::NotFound);
  const ProjectDraft& draft = *document;

  const models::Submission* request = nullptr;
  const models::ReplacementSegment* segment = nullptr;
  // A batch segment whose request carries the id is looked for first; segment stays null for a
  // whole-clip submission.
  if (draft.batch)
    for (const auto& s : draft.batch->segments)
      if (s.request && s.request->id == request_id) {
        request = &*s.request;
        segment = &s;
        break;
      }
  // Without a matching segment the draft's own submission is used. The id is compared again below,
  // since the fallback may carry another id.
  if (!request && draft.submission) request = &*draft.submission;
  // The page's duration and price must equal the stored ones, so a request changed since the page
  // showed its price is never submitted.
  if (!request || request->id != request_id || request->duration != duration || request->price != expected_price)
    return fail("成片提交记录已更改，请重新提交", ErrorCode::Error);
  if (draft.people.empty() || draft.people.size() > 5)
    return fail("请选择 1–5 张新人物参考图", ErrorCode::InvalidImage);

  const fs::path dir = TRY(resolve_import_dir(workspace, draft.clip.id));
  // A draft without a depth version, or whose selection.json no longer matches the shots and
  // people count, needs a new grey preview.
  if (!draft.depth_version || !selection_is_current(dir, draft.shots, draft.people.size()))
    return fail(kPreviewOutdated, ErrorCode::ReplacementPreviewOutdated);
  TRY(require_marked_person(draft.clip, draft.shots, draft.people.size()));

  const std::uint32_t w0 = segment ? segment->start : 0;
  // Without a segment the window is the whole clip, [0, clip frames).
  const std::uint32_t w1 = segment ? segment->end : draft.clip.frames;

  Prepared out;
  out.request.request_id = request_id;
  out.request.duration = duration;
  out.request.expected_price = expected_price;
  // Role cues are written only for two or more people. Tracked positions are read only for a
  // segment, and an unreadable file leaves them empty.
  if (draft.people.size() >= 2) {
    std::vector<models::TrackedPosition> positions;
    if (segment) {
      if (const auto json = read_clip_file_if_there(dir / "track-positions.json"))
        if (auto read = models::read_tracked_positions(*json)) positions = std::move(*read);
    }
    out.request.role_cues = models::write_role_cues(plan_role_cues(draft.shots, w0, w1, positions));
  }

  const FileBeneath depth = open_clip_file(dir / "depth.mp4");
  if (!depth.is_open()) return fail("请先生成灰度参考视频", ErrorCode::Error);
  const std::uint64_t depth_size = depth.size();
  // An empty depth.mp4 is refused either way. The size limit applies here only to the whole clip,
  // since a segment sends its own shorter cut.
  if (depth_size == 0 || (!segment && depth_size > kMaxVideoBytes)) return fail(kVideoSizeRefused, ErrorCode::Error);

  const models::Clip clip = TRY(load_clip_info(dir));
  // The working files made here are recorded in the ledger while they exist: a kill mid-way leaves
  // nothing in the clip folder that the next open of the workspace does not sweep.
  DbPool* ledger = workspace.pool.get();
  const fs::path video = segment ? TRY(reference_cut(dir, depth, *draft.batch, w0, w1, clip, ledger))
                                 : TRY(platform_video(dir, depth, clip, ledger));
  // A segment's upload record is named by its request id, while the whole clip shares
  // person-upload.json.
  out.record = dir / (segment ? "upload-" + request_id.str() + ".json" : std::string("person-upload.json"));

  auto video_bytes = read_file_beneath(video.parent_path(), video.filename(), kMaxVideoBytes);
  // The read stops at the video size limit: a larger file answers as the size refusal, other read
  // errors as file errors.
  if (!video_bytes && video_bytes.error() == std::errc::file_too_large)
    return fail(kVideoSizeRefused, ErrorCode::Error);
  if (!video_bytes) return fail(replacement_file_error(video_bytes.error()));
  out.request.video = std::move(*video_bytes);
  if (out.request.video.empty()) return fail(kVideoSizeRefused, ErrorCode::Error);

  // When the record holds URLs for this request id and people count, the images are not read or
  // uploaded again.
  if (auto urls = reusable_upload(out.record, request_id, draft.people.size())) {
    out.request.image_urls = std::move(*urls);
    return out;
  }
  std::vector<std::string> images;
  for (const models::ReplacementPerson& person : draft.people) {
    const fs::path file = dir / (person.id ? "person-" + person.id->str() + ".jpg" : std::string("person.jpg"));
    std::optional<std::string> image = read_clip_file_if_there(file, kMaxImageBytes);
    // A missing, empty or oversized image names the person in the error; nothing is uploaded until
    // all images are read.
    if (!image || image->empty())
      return fail(fmt::format("{}：参考图丢失或损坏，请重新添加", person.name), ErrorCode::InvalidImage);
    images.push_back(std::move(*image));
  }
  out.images = std::move(images);
  return out;
}

}  // namespace

SubmitTargets default_submit_targets() { return {cloud_api_base(), mxapi_base()}; }

Result<models::Started> submit_replacement_video(const WorkspaceSession& workspace, std::string_view project_id,
                                                 std::string_view request_id_text, std::uint32_t duration,
                                                 std::uint32_t expected_price, std::string_view token,
                                                 const SubmitTargets& targets) {
  const Uuid request_id = TRY(parse_replacement_id(request_id_text));
  ReplacementRequest request;
  {
    // The submit lock is held across the image upload, so a second submission of the workspace
    // waits rather than uploading the same images again.
    std::unique_lock submit(replacement_locks(workspace).submit);
    std::unique_lock files(replacement_file_lock(workspace));
    Prepared prepared = TRY(prepare(workspace, project_id, request_id, duration, expected_price));
    // The file lock is dropped for the network upload and retaken only for writing the record.
    files.unlock();
    if (prepared.images) {
      prepared.request.image_urls = TRY(upload_person_images(targets.mxapi_base, *prepared.images));
      files.lock();
      TRY(write_upload_record(prepared.record, request_id, prepared.request.image_urls, workspace.pool.get()));
      files.unlock();
    }
    request = std::move(prepared.request);
  }
  // The cloud submission runs with no lock held; the request was moved out of the locked block
  // beforehand.
  return submit_replacement(targets.cloud_base, token, request);
}

}  // namespace drawlark
