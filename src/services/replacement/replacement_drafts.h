// Stored documents of replacement projects and their clip folders: the locks, the stored column
// (projects.replacement_draft) and its decoding and encoding, and the removal of a clip folder.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.h"
#include "models/replacement_draft.h"

namespace drawlark {

class DbPool;
struct WorkspaceSession;

// A lock of the replacement commands: waiters are served in arrival order, and the holder may
// release it from any thread (a command may end on another thread than it began).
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

// The locks of the replacement commands, one set for each core: its state makes the set and hands
// it to every session it registers, so the commands of all its workspaces share them.
struct ReplacementLockSet {
  ReplacementLock files;     // see replacement_file_lock
  ReplacementLock drafts;    // see replacement_draft_lock
  ReplacementLock submit;    // taken only by the submission, before the file lock
  std::mutex depth_preview;  // held by one grey preview's preparation; tried, never waited for
};

// The session's lock set. A session the core did not register has none: a programming error.
ReplacementLockSet& replacement_locks(const WorkspaceSession& session);
// Taken by every command that creates, changes or removes files of clip folders.
ReplacementLock& replacement_file_lock(const WorkspaceSession& session);
// Taken by every command that changes stored documents or the adoption table.
ReplacementLock& replacement_draft_lock(const WorkspaceSession& session);

// Both locks for one operation: the file lock first, then the draft lock; released in the opposite
// order (draft lock first).
class ReplacementLocks {
 public:
  explicit ReplacementLocks(const WorkspaceSession& session)
      : files_(replacement_file_lock(session)), drafts_(replacement_draft_lock(session)) {}

 private:
  std::unique_lock<ReplacementLock> files_;   // destroyed last
  std::unique_lock<ReplacementLock> drafts_;  // destroyed first
};

// The document's records (models/replacement_draft.h), named here as the commands use them.
using models::ImportedClip;
using models::ProjectDraft;
using models::read_project_draft;
using models::ReplacementBatch;

// None in, none out. Unreadable text: "视频换人项目的数据无法读取" (code error). A legacy `person`
// is moved into an empty `people` list and dropped.
Result<std::optional<ProjectDraft>> decode_project_draft(const std::optional<std::string>& text);

// What a stored document puts into its projects row.
struct EncodedDraft {
  std::string text;                      // the replacement_draft column
  std::string status;                    // draft, generating, completed or failed
  std::optional<std::string> cover_key;  // "<clip id>_cover.jpg" when the clip folder holds cover.jpg
};
Result<EncodedDraft> encode_project_draft(const WorkspaceSession& session, const ProjectDraft& draft);

// The replacement_draft text of the replacement project `project_id` (none when NULL). No
// replacement project with that id (a project of another type included): "视频换人项目不存在"
// (code not_found); a database failure: draft_storage_error.
Result<std::optional<std::string>> load_replacement_draft(DbPool& pool, std::string_view project_id);

// Logs the database failure as a warning and answers "暂时无法读取或保存视频换人项目，请重试"
// (code error); the failure itself does not reach the page. draft_storage_error(text) is
// hide_draft_storage_failure of a failed step named kDraftStorageFailed.
inline constexpr std::string_view kDraftStorageFailed = "视频换人项目存储失败";
AppError draft_storage_error(std::string_view failure);
AppError hide_draft_storage_failure(const AppError& failure);

// Brings a loaded document up to date with its clip folder, in memory only: a single person whose
// picture is gone (no pending submission) leaves `people` empty; a grey preview that is missing or
// no longer belongs to the marks and people loses `depthVersion`. Answers whether the clip's
// source.mp4 and clip.json are both there. A clip id that is not a UUID: "视频换人任务不存在".
Result<bool> reconcile_draft_files(const WorkspaceSession& session, ProjectDraft& draft);

// A replacement project as the page opens it.
struct ReplacementProjectState {
  std::string name;
  std::optional<ProjectDraft> draft;  // reconciled; none while the project has no document
  bool source_available = true;
};
Result<ReplacementProjectState> load_replacement_project(const WorkspaceSession& session, std::string_view project_id);

// The document's batch when its id is `batch_id` (any UUID form): else "视频换人任务不存在" for a
// text that is no UUID, "当前项目没有这条生成记录" (code not_found) for another or no batch.
Result<const ReplacementBatch*> find_draft_batch(const ProjectDraft& draft, std::string_view batch_id);

// Removes the clip's folder unless a stored document names the clip (exactly this text). Fails
// only with draft_storage_error. The caller holds both locks.
Result<void> discard_import_if_unused(const WorkspaceSession& session, std::string_view clip_id);

// Removes <video_replacement_dir>/<clip id as lowercase hyphenated UUID> with everything in it. A
// clip id that is not a UUID does nothing; a missing folder is ignored silently; any other failure
// is logged as a warning. Never fails; a link of that name is removed, not followed.
void remove_import_dir(const WorkspaceSession& session, std::string_view clip_id);

}  // namespace drawlark
