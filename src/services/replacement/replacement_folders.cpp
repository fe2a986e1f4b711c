/*
 * Maps replacement ids to clip folders and does the guarded file work inside them. Ids are parsed
 * to Uuid and written out canonically, so folder names never depend on how a caller spelled an id.
 * Reads go through read_file_beneath in the file's own folder. Writes go to an exclusively created
 * temporary file that is then renamed over the target. Temporary names are recorded in the
 * leftovers ledger before the file exists and forgotten by ClipTempFile or RecordedDownload when
 * those go, so a crash in between leaves a record for the next sweep.
 */
#include "services/replacement/replacement_folders.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include <spdlog/spdlog.h>

#include "base/file_copy.h"
#include "services/runtime/leftovers.h"
#include "services/runtime/sessions.h"

namespace drawlark {
namespace {

constexpr std::string_view kLog = "services.replacement_folders";
constexpr std::string_view kNoTask = "视频换人任务不存在";
constexpr std::string_view kClipLost = "本地参考视频已丢失，请重新选择";
constexpr std::string_view kFileFailed = "无法读写视频换人素材，请检查可用磁盘空间和目录权限";

std::string random_name_chars(std::size_t count) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // A per-thread engine, seeded once from random_device, so threads share no state. The names are
  // not secret: a clash is caught by O_EXCL and retried. Six of 62 symbols give about 5.7e10
  // names.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(kAlphabet[pick(engine)]);
  return out;
}

// A new file ".tmp" + six letters + `suffix` in `folder`, created exclusively and never through a
// link, left open for writing in `fd`; recorded in the ledger (when given) before it is made.
std::expected<std::filesystem::path, std::error_code> open_temp_file(const std::filesystem::path& folder,
                                                                     std::string_view suffix, DbPool* ledger, int& fd) {
  // Loops until a fresh name is created: EEXIST draws a new name, and any other open error ends
  // the loop. The record is made before the open so a crash right after it still leaves a record.
  // After a failed open the record is forgotten before the next try, so each attempt leaves at
  // most one record.
  for (;;) {
    std::filesystem::path path = folder / (".tmp" + random_name_chars(6) + std::string(suffix));
    if (ledger && !record_leftover(*ledger, LeftoverKind::ClipTemporary, path))
      return std::unexpected(std::make_error_code(std::errc::io_error));
    // O_EXCL refuses any existing entry, a dangling link included. O_NOFOLLOW refuses a link, and
    // O_CLOEXEC keeps the descriptor out of child processes.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) return path;
    // errno is saved before forget_leftover, whose database work may change it.
    const int err = errno;
    if (ledger) forget_leftover(*ledger, LeftoverKind::ClipTemporary, path);
    if (err != EEXIST) return std::unexpected(std::error_code(err, std::generic_category()));
  }
}

}  // namespace

Result<Uuid> parse_replacement_id(std::string_view text) {
  auto id = Uuid::parse(text);
  if (!id) return fail(kNoTask, ErrorCode::NotFound);
  return *id;
}

Result<std::filesystem::path> resolve_import_dir(const WorkspaceSession& session, std::string_view clip_id) {
  const Uuid id = TRY(parse_replacement_id(clip_id));
  // The folder uses the parsed id's str(), not the caller's text, so every spelling of one UUID
  // resolves to the same folder.
  std::filesystem::path folder = session.video_replacement_dir / id.str();
  if (!is_regular_file_at(folder / "clip.json")) return fail(kClipLost, ErrorCode::NotFound);
  return folder;
}

Result<models::ImportedClip> read_import(const WorkspaceSession& session, std::string_view clip_id) {
  const std::filesystem::path folder = TRY(resolve_import_dir(session, clip_id));
  const std::string text = TRY(read_clip_file(folder / "clip.json"));
  auto clip = models::read_imported_clip(text);
  if (!clip) return fail("参考视频信息损坏，请重新选择", ErrorCode::Error);
  // The folder's name is the id's lowercase hyphenated text; the clip must name itself the same way.
  if (clip->id != folder.filename().string() || !is_regular_file_at(folder / "source.mp4"))
    return fail(kClipLost, ErrorCode::NotFound);
  return std::move(*clip);
}

Result<std::string> read_clip_file(const std::filesystem::path& path, std::uint64_t limit) {
  auto text = read_file_beneath(path.parent_path(), path.filename(), limit);
  // Only the file name and the system message reach the log; the page sees the fixed message.
  if (!text) return fail(replacement_file_error(path.filename().string() + ": " + text.error().message()));
  return std::move(*text);
}

std::optional<std::string> read_clip_file_if_there(const std::filesystem::path& path, std::uint64_t limit) {
  auto text = read_file_beneath(path.parent_path(), path.filename(), limit);
  // Every refusal is none, whether the file is missing, a link, too large or unreadable, and
  // nothing is logged.
  if (!text) return std::nullopt;
  return std::move(*text);
}

FileBeneath open_clip_file(const std::filesystem::path& path) {
  return FileBeneath::open(path.parent_path(), path.filename());
}

AppError replacement_file_error(std::string_view failure) {
  spdlog::warn("[{}] 视频换人本地文件操作失败: {}", kLog, failure);
  return AppError::make(kFileFailed, ErrorCode::Error);
}

AppError replacement_file_error(const std::error_code& failure) { return replacement_file_error(failure.message()); }

bool is_regular_file_at(const std::filesystem::path& path) {
  std::error_code ec;
  // symlink_status does not follow a final link, so a link to a regular file answers false. On an
  // error the status is not a regular file, so the answer is false as well.
  return std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec));
}

std::expected<std::filesystem::path, std::error_code> create_temp_file(const std::filesystem::path& folder,
                                                                       std::string_view suffix, DbPool* ledger) {
  int fd = -1;
  auto path = open_temp_file(folder, suffix, ledger, fd);
  // The descriptor is closed at once and only the name is kept; the ledger record stays for the
  // caller to forget.
  if (path) ::close(fd);
  return path;
}

std::expected<void, std::error_code> write_clip_file(const std::filesystem::path& path, std::string_view bytes,
                                                     DbPool* ledger) {
  int fd = -1;
  // The temporary file goes in the target's own folder so the rename stays on one file system and
  // replaces `path` in a single step.
  auto temp = open_temp_file(path.parent_path(), {}, ledger, fd);
  if (!temp) return std::unexpected(temp.error());
  // From here on, any early return removes the temporary file and forgets its record through the
  // guard.
  ClipTempFile guard(*temp, ledger);
  int err = write_all(fd, bytes.data(), bytes.size());
  // close can report a delayed write error. It is kept only when the write itself succeeded, so
  // the first error wins.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return std::unexpected(std::error_code(err, std::generic_category()));
  std::error_code ec;
  // rename replaces whatever entry `path` is, a link included, without opening it.
  std::filesystem::rename(*temp, path, ec);
  if (ec) return std::unexpected(ec);
  // keep stops the destructor from removing the renamed file, but the ledger record is still
  // forgotten.
  guard.keep = true;
  return {};
}

ClipTempFile::~ClipTempFile() {
  if (path.empty()) return;
  if (!keep) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  if (ledger) forget_leftover(*ledger, LeftoverKind::ClipTemporary, path);
}

// Removal errors are ignored; the ledger record goes whether or not the file was there.
RecordedDownload::~RecordedDownload() {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  forget_leftover(ledger, LeftoverKind::Download, path);
}

}  // namespace drawlark
