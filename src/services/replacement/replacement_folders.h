// Clip folders of replacement projects: turning an id into a folder, the error of every failed local
// file operation in them, and the temporary files their writers publish by a rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/app_error.h"
#include "base/file_beneath.h"
#include "base/uuid_text.h"
#include "models/replacement_draft.h"

namespace drawlark {

class DbPool;
struct WorkspaceSession;

// An id that names a file or folder (clip, person, batch, task, result): any accepted UUID form.
// Not a UUID: "视频换人任务不存在" (code not_found).
Result<Uuid> parse_replacement_id(std::string_view text);

// <video_replacement_dir>/<the id's lowercase hyphenated text>; the folder must hold clip.json as a
// regular file, else "本地参考视频已丢失，请重新选择" (code not_found).
Result<std::filesystem::path> resolve_import_dir(const WorkspaceSession& session, std::string_view clip_id);

// The clip as its import described it in clip.json. Besides resolve_import_dir's failures: an
// unreadable file is replacement_file_error; text that is no ImportedClip "参考视频信息损坏，请重新
// 选择" (code error); a clip.json naming another id (another spelling of the same one included) or a
// folder without source.mp4 "本地参考视频已丢失，请重新选择" (code not_found).
Result<models::ImportedClip> read_import(const WorkspaceSession& session, std::string_view clip_id);

// The most that read_clip_file reads of a file unless its caller says otherwise.
inline constexpr std::uint64_t kClipFileReadLimit = 64ull << 20;

// A whole file of a clip folder, opened the guarded way (open_file_beneath in the file's own folder:
// no link, a regular file only, nothing waits) and read no further than its size at the open; a
// refused or failed open, a read past `limit` or a failed read is replacement_file_error.
Result<std::string> read_clip_file(const std::filesystem::path& path, std::uint64_t limit = kClipFileReadLimit);

// The same read, for a file whose absence is an ordinary answer: none for everything refused.
std::optional<std::string> read_clip_file_if_there(const std::filesystem::path& path,
                                                   std::uint64_t limit = kClipFileReadLimit);

// A clip file opened the guarded way, for a reader that takes a path (FFmpeg): hand it the
// descriptor's reopen_path(), never the file's own path. Not open when refused or missing.
FileBeneath open_clip_file(const std::filesystem::path& path);

// Logs the failure as a warning and answers "无法读写视频换人素材，请检查可用磁盘空间和目录权限"
// (code error); the failure itself does not reach the page.
AppError replacement_file_error(std::string_view failure);
AppError replacement_file_error(const std::error_code& failure);

// Whether `path` is an existing regular file reached without a link in its last component (a link,
// a FIFO or a device is not); no failure is reported.
bool is_regular_file_at(const std::filesystem::path& path);

// A new empty file in `folder` named ".tmp" and six random letters or digits (and `suffix`), created
// exclusively: a name that exists is never reused. With a ledger (the workspace's pool), the name is
// recorded there before the file is made (see leftovers.h): the caller forgets it once the file is
// gone or renamed, and a kill in between leaves it to the next open's sweep. The error is the
// system's (a ledger that cannot record is EIO).
std::expected<std::filesystem::path, std::error_code> create_temp_file(const std::filesystem::path& folder,
                                                                       std::string_view suffix = {},
                                                                       DbPool* ledger = nullptr);

// `bytes` as the file `path`: written to a new file of create_temp_file's kind in the same folder
// (created exclusively, never through a link), then renamed over `path`, so that a link, FIFO or
// device in `path`'s place is replaced and never written through or waited on. With a ledger the
// temporary name is recorded as create_temp_file does. The error is the system's; on failure the
// temporary file is gone and `path` is as it was.
std::expected<void, std::error_code> write_clip_file(const std::filesystem::path& path, std::string_view bytes,
                                                     DbPool* ledger = nullptr);

// A file of create_temp_file, removed when this goes unless kept (renamed to its final name); its
// record in the ledger goes either way.
struct ClipTempFile {
  std::filesystem::path path;
  DbPool* ledger = nullptr;
  bool keep = false;
  ClipTempFile(std::filesystem::path p, DbPool* l) : path(std::move(p)), ledger(l) {}
  ClipTempFile(const ClipTempFile&) = delete;
  ClipTempFile& operator=(const ClipTempFile&) = delete;
  ~ClipTempFile();
};

// A download into a file named by the caller, recorded in the ledger as a leftover before it starts
// (see leftovers.h): the file goes, and its record, when this goes.
struct RecordedDownload {
  DbPool& ledger;
  std::filesystem::path path;
  RecordedDownload(DbPool& l, std::filesystem::path p) : ledger(l), path(std::move(p)) {}
  RecordedDownload(const RecordedDownload&) = delete;
  RecordedDownload& operator=(const RecordedDownload&) = delete;
  ~RecordedDownload();
};

}  // namespace drawlark
