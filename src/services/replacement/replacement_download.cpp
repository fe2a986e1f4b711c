#include "services/replacement/replacement_download.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/config.h"
#include "base/uuid_text.h"
#include "models/replacement_records.h"
#include "providers/cloud_video.h"
#include "providers/ffmpeg.h"
#include "services/replacement/replacement_drafts.h"
#include "services/replacement/replacement_folders.h"
#include "services/replacement/replacement_import.h"
#include "services/replacement/replacement_video_steps.h"
#include "services/runtime/leftovers.h"
#include "services/runtime/sessions.h"

namespace drawlark {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSourceGone = "本地参考视频已丢失，无法恢复原视频音轨";
constexpr std::string_view kMuxFailed = "无法合成原视频音轨，请重试下载";
constexpr std::uint64_t kMuxTimeoutSecs = 120;

// The whole text of `path`; none when it cannot be read.
std::optional<std::string> read_whole(const fs::path& path) { return read_clip_file_if_there(path); }

// `text` as the file `path`, through a temporary file of its folder (recorded in the ledger) and a
// rename.
Result<void> write_through_rename(const fs::path& path, const std::string& text, DbPool* ledger) {
  auto temp = create_temp_file(path.parent_path(), {}, ledger);
  if (!temp) return fail(replacement_file_error(temp.error()));
  ClipTempFile guard(*temp, ledger);
  std::error_code ec;
  {
    std::ofstream out(*temp, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) ec = std::make_error_code(std::errc::io_error);
  }
  if (!ec) fs::rename(*temp, path, ec);
  if (ec) return fail(replacement_file_error(ec));
  guard.keep = true;
  return {};
}

}  // namespace

std::vector<std::string> result_download_arguments(const std::string& cloud_result, const std::string& source,
                                                   const std::string& working, std::optional<std::uint32_t> frames) {
  std::vector<std::string> args = {"-loglevel", "error",         "-y",        "-i",   cloud_result, "-i",
                                   source,      "-map",          "0:V:0",     "-map", "1:a:0?",     "-map_metadata",
                                   "-1",        "-map_chapters", "-1",        "-c:a", "aac",        "-af",
                                   "apad",      "-movflags",     "+faststart"};
  if (frames) {
    args.insert(args.end(), {"-vf",
                             fmt::format("setpts=PTS-STARTPTS,fps={},tpad=stop_mode=clone:stop={},trim=end_frame={}",
                                         kClipFps, *frames, *frames),
                             "-c:v", "libx264", "-preset", "fast", "-crf", "16", "-pix_fmt", "yuv420p", "-threads", "4",
                             "-t", fmt::format("{:.6f}", static_cast<double>(*frames) / kClipFps)});
  } else {
    args.insert(args.end(), {"-shortest", "-c:v", "copy"});
  }
  args.push_back(working);
  return args;
}

Result<void> download_replacement_video(const WorkspaceSession& session, const ResultDownloadRequest& request,
                                        std::optional<std::string> base) {
  const Uuid task = TRY(parse_replacement_id(request.task_id));
  const std::string task_text = task.str();
  std::lock_guard files(replacement_file_lock(session));
  const Uuid clip = TRY(parse_replacement_id(request.draft_id));
  const fs::path clip_dir = session.video_replacement_dir / clip.str();
  const fs::path result = clip_dir / "result.mp4";
  const fs::path marker = clip_dir / "result-task";
  if (is_regular_file_at(result) && read_whole(marker) == task_text) return {};
  // FFmpeg reads the source through its opened descriptor, never by the name in the folder.
  const FileBeneath source = open_clip_file(clip_dir / "source.mp4");
  if (!source.is_open()) return fail(kSourceGone, ErrorCode::Error);
  std::optional<std::uint32_t> frames;
  if (request.match_source_duration) frames = TRY(load_clip_info(clip_dir)).frames;

  AuthSession auth(request.refresh_token);
  // The cloud's file and the muxed result are working files of the clip folder, each recorded in the
  // ledger before it is made: a kill during the download or the mux leaves them to the next open's sweep.
  const std::string download_name = ".download-" + random_hex_text(8) + ".mp4";
  const fs::path cloud_result = clip_dir / download_name;
  TRY(record_leftover(*session.pool, LeftoverKind::Download, cloud_result));
  const RecordedDownload remove_download{*session.pool, cloud_result};
  auto made = create_temp_file(clip_dir, ".mp4", session.pool.get());
  if (!made) return fail(replacement_file_error(made.error()));
  ClipTempFile working(std::move(*made), session.pool.get());
  // A result that is no video would fail the mux below: it answers as the mux does.
  TRY(download_task_video(base ? *base : cloud_api_base(), auth, request.token, task_text, clip_dir, download_name,
                          AppError::make(kMuxFailed, ErrorCode::Error)));

  ChildOptions command = TRY(ffmpeg_command());
  for (std::string& argument :
       result_download_arguments(cloud_result.string(), source.reopen_path().string(), working.path.string(), frames))
    command.argv.push_back(std::move(argument));
  const ToolOutput out = TRY(run_with_timeout(std::move(command), kMuxTimeoutSecs));
  if (out.exit_code != 0) return fail(kMuxFailed, ErrorCode::Error);

  // The old marker goes first: from here on a failure leaves no marker at all.
  std::error_code ec;
  fs::remove(marker, ec);
  if (ec) return fail(replacement_file_error(ec));
  fs::rename(working.path, result, ec);
  if (ec) return fail(replacement_file_error(ec));
  working.keep = true;
  return write_through_rename(marker, task_text, session.pool.get());
}

}  // namespace drawlark
