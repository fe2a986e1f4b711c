/*
 * Imports a user-picked MP4 or MOV into a new clip folder. import_replacement_file holds the file
 * lock throughout and builds everything in a private staging folder. It checks the size and probed
 * duration, normalises the video, runs the model worker's analyze step, grabs a cover if it can
 * and writes clip.json. It then renames the staging folder to the clip's UUID. The staging and
 * published folders are both recorded as leftovers before they exist, and Staging removes an
 * unpublished folder on every early return.
 */
#include "services/replacement/replacement_import.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <system_error>

#include <re2/re2.h>

#include "base/uuid_text.h"
#include "db/pool.h"
#include "providers/ffmpeg.h"
#include "services/replacement/replacement_drafts.h"
#include "services/replacement/replacement_folders.h"
#include "services/replacement/replacement_frames.h"
#include "services/replacement/replacement_video_steps.h"
#include "services/runtime/file_dialogs.h"
#include "services/runtime/host_handle.h"
#include "services/runtime/leftovers.h"
#include "services/runtime/local_files.h"
#include "services/runtime/sessions.h"

namespace drawlark {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTooLarge = "请选择不超过 200 MB 的 MP4 或 MOV 视频";
constexpr std::string_view kTooShort = "参考视频时长至少为 5 秒";
constexpr std::uint64_t kProbeSeconds = 20;
constexpr std::uint64_t kCoverSeconds = 20;

// Landscape or square video (dar >= 1) gets width 1280 and portrait gets 720; the height is
// derived from the display aspect and rounded to an even number, at least 2. Example: 1920x1080 at
// dar 16/9 gives 1280 x round(1280/1.778/2)*2 = 1280x720, and 1080x1920 gives 720x1280. setsar=1
// makes the pixels square.
const char* const kNormaliseFilter =
    "fps=24,scale='if(gte(dar,1),1280,720)':'if(gte(dar,1),max(2,round(1280/dar/2)*2),max(2,round(720/dar/2)*2))',"
    "setsar=1";

Result<void> write_staged_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail(replacement_file_error(std::error_code(errno, std::generic_category())));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // A write error may show only once the stream is closed, hence this second check.
  if (!out) return fail(replacement_file_error("clip.json 写入失败"));
  return {};
}

// The staging folder, removed with everything in it unless it was published.
struct Staging {
  DbPool& pool;
  fs::path path;
  bool published = false;
  // Runs on every return path of the import. Publishing only stops the removal; the ledger record
  // is dropped either way.
  ~Staging() {
    if (path.empty()) return;
    if (!published) {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
    forget_leftover(pool, LeftoverKind::ImportStaging, path);
  }
};

// A new private folder "import-XXXXXX" in `root`, recorded as a leftover before it is made, so
// that a kill while the clip is prepared leaves nothing for ever.
Result<fs::path> make_staging_folder(DbPool& pool, const fs::path& root) {
  // Twelve hex digits are read from random_hex_text(6), two per character, and each byte is mapped
  // onto the 62 letters and digits by modulo. For example "3f" is 63, 63 % 62 is 1, and that gives
  // 'B'.
  static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // At most 100 names are tried, and only EEXIST moves on to another. Running out fails as
  // file_exists.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string hex = random_hex_text(6);
    std::string suffix;
    for (std::size_t i = 0; i < 6; ++i)
      suffix += kLetters[std::stoul(hex.substr(2 * i, 2), nullptr, 16) % kLetters.size()];
    const fs::path path = root / ("import-" + suffix);
    TRY(record_leftover(pool, LeftoverKind::ImportStaging, path));
    // mkdir fails with EEXIST on a name that is taken instead of reusing it, so the folder is
    // always new and readable only by its owner.
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    const int error = errno;
    forget_leftover(pool, LeftoverKind::ImportStaging, path);
    if (error != EEXIST) return fail(replacement_file_error(std::error_code(error, std::generic_category())));
  }
  return fail(replacement_file_error(std::make_error_code(std::errc::file_exists)));
}

// The first frame as JPEG, at most 960 pixels wide; none on any failure.
std::optional<std::string> grab_cover(const fs::path& source) {
  // Every failure here gives none, and the import goes on without a cover.
  auto command = ffmpeg_command();
  if (!command) return std::nullopt;
  // The same grab as a frame picture of the clip: frame 0.
  for (std::string& arg : frame_grab_arguments(source, 0)) command->argv.push_back(std::move(arg));
  auto out = run_with_timeout(std::move(*command), kCoverSeconds);
  if (!out || out->exit_code != 0 || out->stdout_bytes.empty()) return std::nullopt;
  return std::move(out->stdout_bytes);
}

}  // namespace

// -xerror stops at the first decoding error. 0:V:0 takes the first video stream that is not an
// attached picture, and 0:a:0? takes the first audio stream only when there is one. Metadata and
// chapters are dropped, and +faststart moves the index to the front of the file.
std::vector<std::string> normalise_arguments(const fs::path& source, const fs::path& output) {
  return {"-loglevel",
          "error",
          "-xerror",
          "-y",
          "-threads",
          "4",
          "-i",
          source.string(),
          "-map",
          "0:V:0",
          "-map",
          "0:a:0?",
          "-map_metadata",
          "-1",
          "-map_chapters",
          "-1",
          "-vf",
          kNormaliseFilter,
          "-c:v",
          "libx264",
          "-preset",
          "fast",
          "-crf",
          "16",
          "-pix_fmt",
          "yuv420p",
          "-threads",
          "4",
          "-c:a",
          "aac",
          "-movflags",
          "+faststart",
          output.string()};
}

// Reads the first "Duration: HH:MM:SS.ss" that FFmpeg prints. For example "Duration: 00:01:05.50"
// gives 60 + 5.5 = 65.5 seconds. A fractional part is required, so "Duration: N/A" does not match
// and gives none.
std::optional<double> parse_ffmpeg_duration(std::string_view text) {
  static const RE2 pattern(R"(Duration: (\d+):(\d+):(\d+\.\d+))");
  std::string hours, minutes, seconds;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern, &hours, &minutes, &seconds))
    return std::nullopt;
  char* end = nullptr;
  const double h = std::strtod(hours.c_str(), &end);
  const double m = std::strtod(minutes.c_str(), &end);
  const double s = std::strtod(seconds.c_str(), &end);
  return h * 3600 + m * 60 + s;
}

Result<models::Clip> load_clip_info(const fs::path& folder) {
  constexpr std::string_view kBroken = "参考视频信息损坏，请重新选择";
  auto text = read_file_beneath(folder, "clip.json", kClipRecordLimit);
  // An oversized clip.json counts as a broken clip; any other read error is a file failure.
  if (!text && text.error() == std::errc::file_too_large) return fail(kBroken, ErrorCode::Error);
  if (!text) return fail(replacement_file_error("clip.json: " + text.error().message()));
  auto clip = models::read_clip(*text);
  if (!clip) return fail(kBroken, ErrorCode::Error);
  // The shots are cut at these frames: each must start a shot of its own inside the clip.
  const auto& cuts = clip->cuts;
  // adjacent_find with greater_equal finds any cut that is not strictly above the one before it,
  // and the last cut must also lie below the frame count. With 100 frames, [10, 40] passes, while
  // [10, 10] and [10, 100] fail.
  if (std::ranges::adjacent_find(cuts, std::greater_equal<>()) != cuts.end() ||
      (!cuts.empty() && cuts.back() >= clip->frames))
    return fail(kBroken, ErrorCode::Error);
  return std::move(*clip);
}

Result<models::ImportedClip> import_replacement_file(const WorkspaceSession& session, const ModelRuntimePlace& runtime,
                                                     std::string_view picked) {
  const fs::path source = TRY(resolve_local_file_path(picked));
  // The path is resolved before the file lock is taken. The lock is then held for the rest of the
  // import, through both FFmpeg runs and the model worker.
  std::unique_lock files(replacement_file_lock(session));

  const fs::path& root = session.video_replacement_dir;
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail(replacement_file_error(ec));
  // The clip id is drawn now, but its folder appears only at the final rename.
  const std::string clip_id = Uuid::random_v4().str();
  Staging staging{*session.pool, TRY(make_staging_folder(*session.pool, root))};

  const fs::file_status status = fs::status(source, ec);
  if (ec) return fail("无法读取所选视频", ErrorCode::Error);
  // fs::status follows links, so a link to a regular file passes. A directory, FIFO or device gets
  // the size message.
  if (!fs::is_regular_file(status)) return fail(kTooLarge, ErrorCode::Error);
  const std::uintmax_t size = fs::file_size(source, ec);
  if (ec) return fail("无法读取所选视频", ErrorCode::Error);
  if (size > kImportSizeLimit) return fail(kTooLarge, ErrorCode::Error);

  ChildOptions probe = TRY(ffmpeg_command());
  probe.argv.insert(probe.argv.end(), {"-i", source.string()});
  // With only -i, FFmpeg prints the input's details to stderr, which is all that is read here; its
  // exit code is not checked.
  const ToolOutput probed = TRY(run_with_timeout(std::move(probe), kProbeSeconds));
  const std::optional<double> duration = parse_ffmpeg_duration(lossy_utf8(probed.stderr_bytes));
  if (!duration) return fail("无法读取视频时长，请提供有效的 MP4 或 MOV 视频", ErrorCode::Error);
  if (*duration < kImportMinimumSeconds) return fail(kTooShort, ErrorCode::Error);

  const fs::path normalised = staging.path / "source.mp4";
  ChildOptions normalise = TRY(ffmpeg_command());
  for (std::string& arg : normalise_arguments(source, normalised)) normalise.argv.push_back(std::move(arg));
  // Rounded up to whole seconds: 65.5 s gives 66, a normalise timeout of 120 + 132 = 252 seconds,
  // and 66 × 24 = 1584 frames for the worker.
  const auto whole_seconds = static_cast<std::uint64_t>(std::ceil(*duration));
  const ToolOutput normalised_run = TRY(run_with_timeout(std::move(normalise), 120 + 2 * whole_seconds));
  if (normalised_run.exit_code != 0) return fail("视频无法解码，请另存为 MP4 后重试", ErrorCode::Error);

  // The normalised clip runs at 24 frames a second.
  TRY(run_model_worker(runtime, "analyze", staging.path, std::nullopt, whole_seconds * 24));

  // A failed grab or write leaves no cover.jpg, and encode_project_draft then sets no cover key.
  if (std::optional<std::string> cover = grab_cover(normalised)) {
    std::ofstream out(staging.path / "cover.jpg", std::ios::binary | std::ios::trunc);
    out.write(cover->data(), static_cast<std::streamsize>(cover->size()));
    out.close();
    if (!out) fs::remove(staging.path / "cover.jpg", ec);
  }

  // This reads the clip.json that is already in the staging folder, before this function writes
  // its own ImportedClip form over it below.
  const models::Clip clip = TRY(load_clip_info(staging.path));
  // A video track shorter than its sound can pass the probe's length and still be too short.
  if (clip.frames < kImportMinimumFrames) return fail(kTooShort, ErrorCode::Error);
  // The display name is the picked file's name, while the folder is named by the new UUID.
  models::ImportedClip imported{clip_id,  lossy_path_text(source.filename()), clip.frames, clip.width, clip.height,
                                clip.cuts};
  TRY(write_staged_file(staging.path / "clip.json", models::write_imported_clip(imported)));

  // Recorded before it has its name: a clip that no draft or batch takes up before the program ends
  // (the page reloaded during the import, say) is reachable by nobody and goes at the next open.
  const fs::path published = root / clip_id;
  TRY(record_leftover(*session.pool, LeftoverKind::ImportedClip, published));
  // One rename moves the whole staging folder, so the clip folder appears complete or not at all.
  fs::rename(staging.path, published, ec);
  if (ec) {
    forget_leftover(*session.pool, LeftoverKind::ImportedClip, published);
    return fail(replacement_file_error(ec));
  }
  // Set only after the rename succeeds, so the destructor stops removing the folder but still
  // forgets the staging record. The ImportedClip record stays in the ledger.
  staging.published = true;
  return imported;
}

Result<std::optional<models::ImportedClip>> import_replacement_video(HostHandle& host, const WorkspaceSession& session,
                                                                     const ModelRuntimePlace& runtime) {
  OpenFileDialog dialog{"选择参考视频", {{"支持的文件", {"mp4", "mov"}}}, /*multiple=*/false};
  FilesAnswer picked = open_files(host, dialog);
  if (picked.kind == FilesAnswer::Kind::Undelivered) return fail("无法打开文件选择器", ErrorCode::Error);
  // A cancelled dialog, or an answer without paths, is none rather than an error; only the first
  // path is used.
  if (picked.kind == FilesAnswer::Kind::Cancelled || picked.paths.empty()) return std::optional<models::ImportedClip>{};
  return TRY(import_replacement_file(session, runtime, picked.paths.front().string()));
}

}  // namespace drawlark
