/*
 * Caches finished cloud segments as part files of a batch folder, and joins those parts into one
 * result video. cache_replacement_segment checks the stored draft under the file lock and releases
 * the lock for the download. It then locks again, moves the download into a temp file of the batch
 * folder and aligns it to the segment's frame count. assemble_replacement_video holds the file
 * lock throughout. It gathers one file per chosen window, cutting the clip's own picture for
 * windows never submitted, writes concat.txt, merges touching windows into audio windows and runs
 * FFmpeg. Stale results and parts are swept afterwards without failing the call.
 */
#include "services/replacement/replacement_segments.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/config.h"
#include "providers/cloud_video.h"
#include "providers/ffmpeg.h"
#include "services/replacement/replacement_drafts.h"
#include "services/replacement/replacement_folders.h"
#include "services/replacement/replacement_video_steps.h"
#include "services/runtime/leftovers.h"
#include "services/runtime/sessions.h"

namespace drawlark {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoRecord = "当前项目没有这条生成记录";
constexpr std::string_view kNoPart = "成片素材不存在";
constexpr std::string_view kStillGenerating = "成片正在生成";
constexpr std::string_view kNothingToJoin = "尚无可用的换人成片";
constexpr std::string_view kPartChanged = "成片素材已更新，请重试";
constexpr std::string_view kPartMissing = "成片素材未下载完成，请重试";
constexpr std::string_view kJoinFailed = "无法合并成片，请重试";
constexpr std::uint64_t kAudioProbeTimeoutSecs = 20;
constexpr std::uint64_t kJoinExtraSecs = 120;

// The folder name carries the batch id, so a new batch never mixes its parts with those of a
// dropped one.
fs::path batch_folder(const fs::path& clip_dir, const Uuid& batch) { return clip_dir / ("batch-" + batch.str()); }

// The part is named by its cloud task, so a segment that is generated again gets a new file rather
// than overwriting the old one.
std::string part_name(const Uuid& task) { return "part-" + task.str() + "-v2.mp4"; }

// A file of `path` with a size above 0 (links followed); no failure is reported.
bool non_empty_file(const fs::path& path) {
  // Any error (missing file, no permission) counts as "not there", so callers fall back to
  // producing the file.
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return !ec && size > 0;
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Frames are turned into seconds at kClipFps with six decimals for FFmpeg's atrim, so 1.5 ×
// kClipFps frames become "1.500000".
std::string seconds_text(std::uint32_t frames) { return fmt::format("{:.6f}", static_cast<double>(frames) / kClipFps); }

// The UUID between `prefix` and `suffix` of a file name, in any accepted form.
std::optional<Uuid> id_in_name(std::string_view name, std::string_view prefix, std::string_view suffix) {
  // The length check rejects names where prefix and suffix would overlap. With prefix "part-" and
  // suffix "-v2.mp4", "part-v2.mp4" both starts and ends right, but its 11 characters are fewer
  // than 5 + 7, so it is refused. Without the check the substr length below would wrap around.
  if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return std::nullopt;
  return Uuid::parse(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

// Deletes every file of `folder` whose name carries an id between prefix and suffix that `keep`
// refuses. Nothing here fails: an unreadable folder or entry ends the scan, a failed deletion is
// passed over.
template <class Keep>
void remove_stale(const fs::path& folder, std::string_view prefix, std::string_view suffix, Keep&& keep) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  // Paths are collected first and deleted only after the scan, so the directory is never changed
  // while it is being iterated.
  std::vector<fs::path> doomed;
  // increment(ec) is used rather than ++ so that a read error sets ec instead of throwing; the
  // loop then stops at once.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    const auto id = id_in_name(name, prefix, suffix);
    if (id && !keep(*id)) doomed.push_back(it->path());
  }
  // A scan that ended in an error deletes nothing, not even the entries already collected.
  if (ec) return;
  for (const fs::path& path : doomed) remove_quietly(path);
}

// Whether source.mp4 has a sound stream, from FFmpeg's summary of it.
Result<bool> source_has_audio(const fs::path& source) {
  ChildOptions command = TRY(ffmpeg_command());
  // FFmpeg is given only an input, so it prints the stream summary to stderr and exits with an
  // error. That is why the exit code is not looked at, only the "Audio: " text.
  command.argv.insert(command.argv.end(), {"-i", source.string()});
  const ToolOutput out = TRY(run_with_timeout(std::move(command), kAudioProbeTimeoutSecs));
  return lossy_utf8(out.stderr_bytes).find("Audio: ") != std::string::npos;
}

}  // namespace

Result<models::ProjectDraft> load_draft_row(const WorkspaceSession& session, std::string_view project_id) {
  // A missing row and a row without a document both leave draft empty and end as not-found.
  const std::optional<std::string> text = TRY(load_replacement_draft(*session.pool, project_id));
  std::optional<models::ProjectDraft> draft = TRY(decode_project_draft(text));
  if (!draft) return fail(kNoRecord, ErrorCode::NotFound);
  return std::move(*draft);
}

// ---- caching -------------------------------------------------------------------------------------

Result<void> cache_replacement_segment(const WorkspaceSession& session, const SegmentCacheRequest& request,
                                       std::optional<std::string> base) {
  // The lock covers reading the draft and checking the batch folder, so no save can drop the batch
  // between the check and the test for an existing part.
  std::unique_lock files(replacement_file_lock(session));
  const models::ProjectDraft draft = TRY(load_draft_row(session, request.project_id));
  const ReplacementBatch* batch = TRY(find_draft_batch(draft, request.batch_id));
  // index comes from the page: an index outside the batch's segments is not-found rather than an
  // out-of-range read.
  if (request.index >= batch->segments.size()) return fail(kNoPart, ErrorCode::NotFound);
  const models::ReplacementSegment segment = batch->segments[request.index];
  // Only a task whose status is exactly "completed" is downloaded. A segment with no task yet, or
  // any other status, answers as still generating.
  if (!segment.task || segment.task->status != "completed") return fail(kStillGenerating, ErrorCode::Error);
  const Uuid task = segment.task->id;
  const fs::path clip_dir = TRY(resolve_import_dir(session, draft.clip.id));
  const fs::path folder = batch_folder(clip_dir, batch->id);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(replacement_file_error(ec));
  const fs::path part = folder / part_name(task);
  // A part of size above 0 is taken as done. The early return releases the lock through the
  // unique_lock, and nothing is downloaded.
  if (non_empty_file(part)) return {};
  // The lock is let go for the network wait, so other file work on the workspace is not held up by
  // a slow download.
  files.unlock();

  // The download lands beside the clip folders, never inside one: a batch folder removed meanwhile
  // stays removed.
  const std::string download_name = ".download-" + random_hex_text(8) + ".mp4";
  // The name has 8 random hex characters, so two downloads running at once never share a file.
  const fs::path downloaded = session.video_replacement_dir / download_name;
  // Recorded before the download starts, so that a kill meanwhile leaves it to the next open's sweep.
  TRY(record_leftover(*session.pool, LeftoverKind::Download, downloaded));
  const RecordedDownload remove_download{*session.pool, downloaded};
  AuthSession auth(request.refresh_token);
  // A result that is no video would fail the alignment below: it answers as the alignment does.
  TRY(download_task_video(base ? *base : cloud_api_base(), auth, request.token, task.str(),
                          session.video_replacement_dir, download_name,
                          AppError::make(kAlignFailed, ErrorCode::Error)));

  // Relocked before touching the batch folder. While unlocked, save_replacement_project may have
  // removed it as a dropped batch's folder under this same lock, which the next check catches.
  files.lock();
  // A vanished folder means the batch is no longer the draft's: the download is not moved in, and
  // the call answers as if the record were gone.
  if (!fs::is_directory(folder, ec)) return fail(kNoRecord, ErrorCode::NotFound);
  auto temp = create_temp_file(folder, ".mp4", session.pool.get());
  if (!temp) return fail(replacement_file_error(temp.error()));
  const ClipTempFile remove_temp(*temp, session.pool.get());
  // The download is renamed onto a temp file inside the batch folder, so the aligned part is
  // written in the same folder it ends up in.
  fs::rename(downloaded, *temp, ec);
  if (ec) return fail(replacement_file_error(ec));
  // The alignment starts at frame 0 of the download and keeps end − start frames. A segment [48,
  // 96) thus yields a 48-frame part.
  return align_result_frames(*temp, part, draft.clip.width, draft.clip.height, 0, segment.end - segment.start, {},
                             session.pool.get());
}

// ---- assembly ------------------------------------------------------------------------------------

std::vector<std::string> assembly_arguments(const fs::path& concat_list, const fs::path& source,
                                            const std::vector<AudioWindow>& windows, bool source_has_audio,
                                            const fs::path& output) {
  // -xerror stops at the first decoding error rather than writing a damaged result. The format
  // whitelist limits the demuxers the concat list may open to concat and the MP4 family. "0:V:0"
  // picks the first video stream of the joined parts, excluding attached pictures.
  std::vector<std::string> argv = {"-loglevel",
                                   "error",
                                   "-xerror",
                                   "-y",
                                   "-format_whitelist",
                                   "concat,mov,mp4,m4a,3gp,3g2,mj2",
                                   "-f",
                                   "concat",
                                   "-i",
                                   concat_list.string(),
                                   "-i",
                                   source.string(),
                                   "-map",
                                   "0:V:0"};
  for (std::string& argument : assembly_audio_arguments(windows, source_has_audio)) argv.push_back(std::move(argument));
  // Metadata and chapters of the inputs are dropped. The video is copied without re-encoding, so
  // the parts must already agree in size and coding. Only the sound is encoded, as AAC.
  argv.insert(argv.end(), {"-map_metadata", "-1", "-map_chapters", "-1", "-c:v", "copy", "-c:a", "aac",
                           "-movie_timescale", "24000", "-movflags", "+faststart", output.string()});
  return argv;
}

std::vector<std::string> assembly_audio_arguments(const std::vector<AudioWindow>& windows, bool source_has_audio) {
  // For one window the optional map "1:a:0?" lets a silent source give a soundless result without
  // an error. apad then atrim makes the sound exactly the window's length even when the source's
  // sound ends early.
  if (windows.size() == 1) {
    return {"-map", "1:a:0?", "-af",
            fmt::format("apad,atrim=start={}:end={},asetpts=PTS-STARTPTS", seconds_text(windows[0].start),
                        seconds_text(windows[0].end))};
  }
  // With several windows, a missing sound stream would make the filter graph fail. So a silent
  // source, or an empty window list, gets no audio arguments at all.
  if (!source_has_audio || windows.empty()) return {};
  std::string graph;
  std::string labels;
  // Two windows yield
  // "[1:a:0]apad,atrim=...[a0];[1:a:0]apad,atrim=...[a1];[a0][a1]concat=n=2:v=0:a=1[audio]". Each
  // window is cut from the source and then played in order.
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const std::string label = fmt::format("[a{}]", i);
    fmt::format_to(std::back_inserter(graph), "[1:a:0]apad,atrim=start={}:end={},asetpts=PTS-STARTPTS{};",
                   seconds_text(windows[i].start), seconds_text(windows[i].end), label);
    labels += label;
  }
  fmt::format_to(std::back_inserter(graph), "{}concat=n={}:v=0:a=1[audio]", labels, windows.size());
  return {"-filter_complex", graph, "-map", "[audio]"};
}

Result<std::uint32_t> assemble_replacement_video(const WorkspaceSession& session, const AssembleRequest& request) {
  std::unique_lock files(replacement_file_lock(session));
  const models::ProjectDraft draft = TRY(load_draft_row(session, request.project_id));
  const ReplacementBatch* batch = TRY(find_draft_batch(draft, request.batch_id));
  const fs::path clip_dir = TRY(resolve_import_dir(session, draft.clip.id));
  const Uuid result_id = TRY(parse_replacement_id(request.result_id));
  const fs::path output = clip_dir / fmt::format("result-{}.mp4", result_id.str());
  const auto& segments = batch->segments;
  // request.tasks must have one entry per segment, and at least one must name a task. An all-empty
  // list, a length mismatch or an empty batch has nothing to join.
  const bool any_entry = std::ranges::any_of(request.tasks, [](const auto& t) { return t.has_value(); });
  if (segments.empty() || request.tasks.size() != segments.size() || !any_entry)
    return fail(kNothingToJoin, ErrorCode::Error);

  const fs::path folder = batch_folder(clip_dir, batch->id);
  // FFmpeg reads the source through its opened descriptor, never by the name in the folder.
  const FileBeneath source_file = open_clip_file(clip_dir / "source.mp4");
  if (!source_file.is_open()) return fail(kJoinFailed, ErrorCode::Error);
  const fs::path source = source_file.reopen_path();
  std::vector<ConcatEntry> parts;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const models::ReplacementSegment& segment = segments[i];
    std::string name;
    // A segment never submitted uses the clip's own picture, cut once and kept as
    // source-<start>-v2.mp4 for later assemblies.
    if (!segment.request) {
      name = fmt::format("source-{}-v2.mp4", segment.start);
      if (!non_empty_file(folder / name))
        TRY(align_result_frames(source, folder / name, draft.clip.width, draft.clip.height, segment.start,
                                segment.end - segment.start, {}, session.pool.get()));
    } else if (request.tasks[i]) {
      // The page's chosen task must be the one cached for that segment. A task replaced since the
      // page last read the draft refuses the join instead of mixing versions.
      if (segment.cached_task != request.tasks[i]) return fail(kPartChanged, ErrorCode::Error);
      name = part_name(*request.tasks[i]);
    } else {
      // An unchosen submitted segment is left out entirely. Its frames count neither in total nor
      // in the audio windows.
      continue;
    }
    // Every listed file must be a regular file. A part still downloading, or removed, stops the
    // join before FFmpeg runs.
    if (!is_regular_file_at(folder / name)) return fail(kPartMissing, ErrorCode::Error);
    parts.push_back({name, segment.start, segment.end});
  }

  auto temp = create_temp_file(clip_dir, ".mp4", session.pool.get());
  if (!temp) return fail(replacement_file_error(temp.error()));
  ClipTempFile remove_temp(*temp, session.pool.get());

  std::uint32_t total = 0;
  // total is the result's frame count and is answered to the caller. It is also the progress total
  // and sets the timeout.
  for (const ConcatEntry& part : parts) total += part.end - part.start;
  std::string list;
  write_concat_entries(parts, list);
  {
    // concat.txt is rewritten on every assembly with trunc, so no entries from an earlier list
    // survive. A failed write or close stops the join.
    std::ofstream out(folder / "concat.txt", std::ios::binary | std::ios::trunc);
    out << list;
    out.close();
    if (!out) return fail(kJoinFailed, ErrorCode::Error);
  }

  std::vector<AudioWindow> windows;
  // Touching parts share one audio window, so their sound plays without a cut. For example, parts
  // [0,48), [48,96) and [144,192) give the windows [0,96) and [144,192).
  for (const ConcatEntry& part : parts) {
    if (!windows.empty() && windows.back().end == part.start)
      windows.back().end = part.end;
    else
      windows.push_back({part.start, part.end});
  }
  // Only several windows need the probe, because the one-window form maps the sound optionally. In
  // that case has_audio is simply true.
  const bool has_audio = windows.size() > 1 ? TRY(source_has_audio(source)) : true;

  ChildOptions command = TRY(ffmpeg_command());
  for (std::string& argument : assembly_arguments(folder / "concat.txt", source, windows, has_audio, *temp))
    command.argv.push_back(std::move(argument));
  // The timeout is the result's length in seconds plus 120 s. A false answer, without an error,
  // means FFmpeg failed and is reported as a join failure.
  const bool joined = TRY(run_ffmpeg_with_progress(std::move(command), total / kClipFps + kJoinExtraSecs, total));
  if (!joined) return fail(kJoinFailed, ErrorCode::Error);
  std::error_code ec;
  fs::rename(*temp, output, ec);
  if (ec) return fail(replacement_file_error(ec));
  // keep is set only after the rename, so every earlier return still has the temp file removed by
  // ClipTempFile.
  remove_temp.keep = true;

  // Stale results and parts; none of this fails the command.
  remove_stale(clip_dir, "result-", ".mp4",
               [&](const Uuid& id) { return id == result_id || (draft.task && draft.task->id == id); });
  // A part survives while any segment of the batch names its task, as cached or as current. Parts
  // of tasks no longer named are removed.
  remove_stale(folder, "part-", "-v2.mp4", [&](const Uuid& id) {
    return std::ranges::any_of(segments, [&](const models::ReplacementSegment& s) {
      return s.cached_task == id || (s.task && s.task->id == id);
    });
  });
  return total;
}

}  // namespace drawlark
