// Stored documents of replacement projects and their clip folders: the part that deleting a
// project needs. The stored document (column projects.replacement_draft) is read here only as far
// as clip.id, submission and batch.paused; every other field is passed over. The full document
// record extends ProjectDraft in place.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.h"

namespace drawlark {

class DbPool;
struct WorkspaceSession;

// A process-wide lock of the replacement commands: waiters are served in arrival order, and the
// holder may release it from any thread (a command may end on another thread than it began).
class ReplacementLock {
 public:
  void lock();
  void unlock();
  bool try_lock();

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

// Taken by every command that creates, changes or removes files of clip folders.
ReplacementLock& replacement_file_lock();
// Taken by every command that changes stored documents or the adoption table.
ReplacementLock& replacement_draft_lock();

// Both locks for one operation: the file lock first, then the draft lock; released in the opposite
// order (draft lock first).
class ReplacementLocks {
 public:
  ReplacementLocks() : files_(replacement_file_lock()), drafts_(replacement_draft_lock()) {}

 private:
  std::unique_lock<ReplacementLock> files_;   // destroyed last
  std::unique_lock<ReplacementLock> drafts_;  // destroyed first
};

// The imported clip a document names; `id` names its folder (any text is accepted here).
struct ImportedClip {
  std::string id;
};

// The segment-by-segment generation of a long clip.
struct ReplacementBatch {
  bool paused = false;  // the user paused it
};

struct ProjectDraft {
  ImportedClip clip;
  // A single submission awaiting its result (its content is not read here).
  std::optional<Json> submission;
  std::optional<ReplacementBatch> batch;
};

// Reads the stored document: one JSON value (object or array form) with only spaces, tabs, CR and
// LF around it, nested less than 128 levels, no key twice in the objects read. clip (an object
// with a text id) is required; submission and batch are optional (null = none); a batch whose
// paused flag is missing or cannot be read here (array form) counts as not paused. The error is
// the reader's description, for logs only.
std::expected<ProjectDraft, std::string> read_project_draft(std::string_view text);

// None in, none out. Unreadable text: "视频换人项目的数据无法读取" (code error).
Result<std::optional<ProjectDraft>> decode_project_draft(const std::optional<std::string>& text);

// The replacement_draft text of the replacement project `project_id` (none when NULL). No
// replacement project with that id (a project of another type included): "视频换人项目不存在"
// (code not_found); a database failure: draft_storage_error.
Result<std::optional<std::string>> load_replacement_draft(DbPool& pool, std::string_view project_id);

// Logs the database failure as a warning and answers "暂时无法读取或保存视频换人项目，请重试"
// (code error); the failure itself does not reach the page.
AppError draft_storage_error(std::string_view failure);

// Removes <video_replacement_dir>/<clip id as lowercase hyphenated UUID> with everything in it. A
// clip id that is not a UUID does nothing; a missing folder is ignored silently; any other failure
// is logged as a warning. Never fails; a link of that name is removed, not followed.
void remove_import_dir(const WorkspaceSession& session, std::string_view clip_id);

}  // namespace drawlark
