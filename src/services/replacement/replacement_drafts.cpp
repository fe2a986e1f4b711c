/*
 * Reads, decodes, checks and encodes the stored replacement document of a project, and orders
 * replacement commands with ticket locks. A load runs one SELECT through with_db and query_row. A
 * missing row becomes not_found, and a database failure becomes a logged, generic error through
 * hide_storage_failure. decode_project_draft then parses and migrates the text, and
 * reconcile_draft_files trims the in-memory document to what the clip folder still holds.
 * encode_project_draft goes the other way and produces the column text, the derived status and the
 * cover key. The locks come from the session's lock set; a session without one throws.
 */
#include "services/replacement/replacement_drafts.h"

#include <exception>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/json_errors.h"
#include "base/uuid_text.h"
#include "db/pool.h"
#include "db/sql.h"
#include "services/replacement/replacement_checks.h"
#include "services/replacement/replacement_folders.h"
#include "services/runtime/sessions.h"

namespace drawlark {
namespace {

constexpr std::string_view kLog = "services.replacement_drafts";

// Both selects filter on type, so an id that belongs to a project of another type finds no row and
// is answered as not found.
constexpr char kSelectDraft[] = "SELECT replacement_draft FROM projects WHERE id = ? AND type = ?";
constexpr char kSelectProject[] = "SELECT name, replacement_draft FROM projects WHERE id = ? AND type = ?";
// The clip a stored draft holds is written beside it (replacement_clip_id) with every save.
constexpr char kClipNamed[] = "SELECT EXISTS(SELECT 1 FROM projects WHERE replacement_clip_id = ?)";
// The header's step name under a local alias, so with_db failures here and draft_storage_error
// carry the same action text.
constexpr std::string_view kStorageFailed = kDraftStorageFailed;

// A failure of the project's storage reaches the log ("<action>: <database error>"), never the page.
AppError hide_storage_failure(const AppError& failure) {
  spdlog::warn("[{}] {}", kLog, failure.message);
  // The page gets this same text and code whatever the database reported.
  return AppError::make("暂时无法读取或保存视频换人项目，请重试", ErrorCode::Error);
}

}  // namespace

// A ticket lock. Each caller takes the next ticket under the mutex and sleeps until serving_
// reaches it, so callers enter in the order they took tickets. The mutex guards only the counters
// and is not held while the lock is held, which lets unlock run on any thread. Example: tickets 0,
// 1 and 2 are taken; with serving_ at 0 the first caller enters, and each unlock lets exactly the
// next one in.
void ReplacementLock::lock() {
  std::unique_lock guard(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  turn_.wait(guard, [&] { return serving_ == ticket; });
}

void ReplacementLock::unlock() {
  {
    std::lock_guard guard(mutex_);
    // serving_ is advanced under the mutex so that a waiter cannot check its predicate and then
    // miss the change before it sleeps.
    ++serving_;
  }
  // notify_all rather than notify_one: each waiter waits for its own ticket, and waking a single
  // thread could wake the wrong one and leave the next holder asleep.
  turn_.notify_all();
}

bool ReplacementLock::try_lock() {
  std::lock_guard guard(mutex_);
  if (serving_ != next_ticket_) return false;  // held, or others wait before us
  // The ticket taken here equals serving_, so the caller holds the lock at once without waiting.
  ++next_ticket_;
  return true;
}

ReplacementLockSet& replacement_locks(const WorkspaceSession& session) {
  if (!session.replacement_locks) throw std::logic_error("a workspace session without the core's replacement locks");
  return *session.replacement_locks;
}

ReplacementLock& replacement_file_lock(const WorkspaceSession& session) { return replacement_locks(session).files; }

ReplacementLock& replacement_draft_lock(const WorkspaceSession& session) { return replacement_locks(session).drafts; }

// A parse failure is a code Error result. A parsed draft always passes through
// migrate_legacy_person before it is returned, so callers never see the legacy shape.
Result<std::optional<ProjectDraft>> decode_project_draft(const std::optional<std::string>& text) {
  if (!text) return std::optional<ProjectDraft>();
  auto draft = read_project_draft(*text);
  if (!draft) return fail("视频换人项目的数据无法读取", ErrorCode::Error);
  models::migrate_legacy_person(*draft);
  return std::optional<ProjectDraft>(std::move(*draft));
}

// The status is derived from the draft on every encode. The cover key is set only when a
// replacement folder is configured and <dir>/<clip id>/cover.jpg is a regular file that is not a
// link. The clip id is used as stored, without parsing.
Result<EncodedDraft> encode_project_draft(const WorkspaceSession& session, const ProjectDraft& draft) {
  EncodedDraft encoded{models::write_project_draft(draft), std::string(models::derive_project_status(draft)), {}};
  if (!session.video_replacement_dir.empty() &&
      is_regular_file_at(session.video_replacement_dir / draft.clip.id / "cover.jpg"))
    encoded.cover_key = models::replacement_cover_key(draft.clip.id);
  return encoded;
}

Result<std::optional<std::string>> load_replacement_draft(DbPool& pool, std::string_view project_id) {
  // Outer: a row; inner: the column.
  auto found = with_db(pool, kStorageFailed, [&](SQLite::Database& db) {
    const auto read_draft = [](SQLite::Statement& q) {
      const SQLite::Column column = q.getColumn(0);
      return column.isNull() ? std::nullopt : std::optional<std::string>(column.getString());
    };
    return query_row(db, kSelectDraft, read_draft, std::string(project_id), "replacement");
  });
  // There are three outcomes, checked in order: a database failure becomes the logged generic
  // error, no row becomes NotFound, and a row yields its column, which may be none.
  if (!found) return fail(hide_storage_failure(found.error()));
  if (!*found) return fail("视频换人项目不存在", ErrorCode::NotFound);
  return std::move(**found);
}

// Only the in-memory draft changes; nothing is written back. The clip id is parsed first so the
// folder name is the canonical UUID text even when the draft spells it differently. A non-UUID id
// fails before any file is looked at.
Result<bool> reconcile_draft_files(const WorkspaceSession& session, ProjectDraft& draft) {
  const Uuid clip = TRY(parse_replacement_id(draft.clip.id));
  const std::filesystem::path folder = session.video_replacement_dir / clip.str();
  // Only a draft with exactly one person and no submission is checked. Its picture is
  // person-<id>.jpg when the person has an id, otherwise person.jpg, and the person is dropped if
  // that file is missing. Drafts with several people, or with a submission, keep their list.
  if (!draft.submission && draft.people.size() == 1) {
    const models::ReplacementPerson& person = draft.people.front();
    const std::string image = person.id ? "person-" + person.id->str() + ".jpg" : "person.jpg";
    if (!is_regular_file_at(folder / image)) draft.people.clear();
  }
  // The people count passed here is taken after the trimming above, so dropping the single person
  // can also invalidate the grey preview.
  if (draft.depth_version &&
      (!is_regular_file_at(folder / "depth.mp4") || !selection_is_current(folder, draft.shots, draft.people.size())))
    draft.depth_version.reset();
  // Source availability is only reported; a missing source.mp4 or clip.json changes nothing in the
  // draft.
  return is_regular_file_at(folder / "source.mp4") && is_regular_file_at(folder / "clip.json");
}

Result<ReplacementProjectState> load_replacement_project(const WorkspaceSession& session, std::string_view project_id) {
  struct Row {
    std::string name;
    std::optional<std::string> draft;
  };
  auto found = with_db(*session.pool, kStorageFailed, [&](SQLite::Database& db) {
    const auto read_row = [](SQLite::Statement& q) {
      const SQLite::Column name = q.getColumn(0);
      const SQLite::Column draft = q.getColumn(1);
      // This reader also checks the column types: a name that is not text, or a draft that is
      // neither NULL nor text, throws out of the reader inside with_db.
      if (!name.isText() || !(draft.isNull() || draft.isText()))
        throw std::runtime_error("a column of the project is not text");
      return Row{name.getString(), draft.isNull() ? std::nullopt : std::optional<std::string>(draft.getString())};
    };
    return query_row(db, kSelectProject, read_row, std::string(project_id), "replacement");
  });
  if (!found) return fail(hide_storage_failure(found.error()));
  if (!*found) return fail("视频换人项目不存在", ErrorCode::NotFound);
  // source_available starts true and is replaced only when there is a draft, so a project without
  // a document reports its source as available. A decode error returns through TRY before any
  // reconciliation.
  ReplacementProjectState state{std::move((*found)->name), TRY(decode_project_draft((*found)->draft)), true};
  if (state.draft) state.source_available = TRY(reconcile_draft_files(session, *state.draft));
  return state;
}

// The id is parsed before the comparison, and Uuid values are compared, so any accepted spelling
// matches. The returned pointer points into `draft` and stays valid only while that draft lives
// and its batch is unchanged.
Result<const ReplacementBatch*> find_draft_batch(const ProjectDraft& draft, std::string_view batch_id) {
  const Uuid id = TRY(parse_replacement_id(batch_id));
  if (!draft.batch || draft.batch->id != id) return fail("当前项目没有这条生成记录", ErrorCode::NotFound);
  return &*draft.batch;
}

Result<void> discard_import_if_unused(const WorkspaceSession& session, std::string_view clip_id) {
  auto named = with_db(*session.pool, kStorageFailed, [&](SQLite::Database& db) {
    // The EXISTS query compares replacement_clip_id as text with the raw clip_id across projects
    // of every type. A folder is kept only when some row stores exactly this spelling.
    SQLite::Statement q(db, kClipNamed);
    q.bind(1, std::string(clip_id));
    q.executeStep();
    return q.getColumn(0).getInt() != 0;
  });
  if (!named) return fail(hide_storage_failure(named.error()));
  // The folder is removed only after the query succeeds; a database failure leaves it in place.
  if (!*named) remove_import_dir(session, clip_id);
  return {};
}

AppError draft_storage_error(std::string_view failure) {
  // Wraps a raw failure text the way a with_db failure is built, under the storage step name, and
  // then hides it.
  return hide_storage_failure(db_failure(kStorageFailed, failure));
}

AppError hide_draft_storage_failure(const AppError& failure) { return hide_storage_failure(failure); }

void remove_import_dir(const WorkspaceSession& session, std::string_view clip_id) {
  const auto id = Uuid::parse(clip_id);
  // A non-UUID id or an unset folder returns without touching the disk. With an empty
  // video_replacement_dir the path would be relative to the working directory.
  if (!id || session.video_replacement_dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(session.video_replacement_dir / id->str(), ec);
  // A folder that is already gone counts as removed. Any other error is only logged, because the
  // function reports nothing to its caller.
  if (ec && ec != std::errc::no_such_file_or_directory)
    spdlog::warn("[{}] 删除视频换人素材失败: {}", kLog, ec.message());
}

}  // namespace drawlark
