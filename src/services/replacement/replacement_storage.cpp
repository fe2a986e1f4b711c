/*
 * Keeps a replacement project's document in the projects table and tidies the clip folders around
 * it. Adoption runs in one write transaction under the draft lock and records the clip in
 * video_replacement_imports, so a clip is adopted at most once. A save settles the clip against
 * the stored document, encodes and updates the row, and only then deletes files. The old batch
 * folder is removed under the file lock and the old clip's folder under ReplacementLocks, each
 * after the draft lock is released. Database failures are turned into the storage error through
 * storage_or_own.
 */
#include "services/replacement/replacement_storage.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/text_codec.h"
#include "base/uuid_text.h"
#include "db/pool.h"
#include "db/sql.h"
#include "services/replacement/replacement_checks.h"
#include "services/replacement/replacement_folders.h"
#include "services/runtime/leftovers.h"
#include "services/runtime/sessions.h"

namespace drawlark {
namespace {

constexpr std::string_view kLog = "services.replacement_storage";
constexpr std::string_view kStorageFailed = "视频换人项目存储失败";
constexpr std::string_view kNoProject = "视频换人项目不存在";

// The LEFT JOIN keeps an adoption row whose project was deleted, giving a null id. Such a clip
// answers "none" rather than being adopted again.
constexpr char kFindAdoption[] =
    "SELECT p.id FROM video_replacement_imports i LEFT JOIN projects p ON p.id = i.project_id WHERE i.clip_id = ?";
constexpr char kInsertProject[] =
    "INSERT INTO projects (id, name, type, script, status, cover_storage_key, replacement_draft, replacement_clip_id) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
constexpr char kInsertAdoption[] = "INSERT INTO video_replacement_imports (clip_id, project_id) VALUES (?, ?)";
constexpr char kUpdateDraft[] =
    "UPDATE projects SET replacement_draft = ?, replacement_clip_id = ?, status = ?, script = ?, "
    "cover_storage_key = ?, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ? AND type = ?";

// The document's text, bound where it stands rather than copied: it outlives the statement, and a
// large document is then held once while the database writes it.
struct DocumentText {
  // A reference, not a copy: the DocumentText must not outlive the encoded text it was made from.
  const std::string& text;
};
void bind_or_null(SQLite::Statement& statement, int index, const DocumentText& document) {
  // bindNoCopy leaves the statement pointing into the string, so the string must stay alive until
  // the statement has run. Both callers keep encoded.text alive for the whole call.
  statement.bindNoCopy(index, document.text);
}

// Database failures carry the action's prefix ("视频换人项目存储失败: <text>"); they reach the log and
// the page sees the storage error. Every other failure passes as it is.
AppError storage_or_own(const AppError& failure) {
  // The prefix is followed by ": ", hence the extra 2 characters. "<prefix>: disk I/O error"
  // passes "disk I/O error" to draft_storage_error.
  if (failure.message.starts_with(kStorageFailed))
    return draft_storage_error(failure.message.substr(kStorageFailed.size() + 2));
  return failure;
}

// What a save tidies once the document is stored.
struct CleanUp {
  std::filesystem::path clip_dir;
  std::vector<std::string> removed_images;
  std::optional<Uuid> old_batch;
  std::optional<std::string> old_clip;
};

// Settles the clip of the page's document against the stored one and notes what the save leaves
// behind.
Result<CleanUp> settle_clip(const WorkspaceSession& session, const std::optional<ProjectDraft>& stored,
                            ProjectDraft& draft) {
  CleanUp clean_up;
  // A new document, or a switch to another clip, reads the clip's description afresh from its
  // import folder. After a switch, the stored clip is noted for discarding.
  if (!stored || stored->clip.id != draft.clip.id) {
    draft.clip = TRY(read_import(session, draft.clip.id));
    if (stored) clean_up.old_clip = stored->clip.id;
    return clean_up;
  }
  // For the same clip the stored description overrides whatever the page sent; clip_dir is only
  // set on this path.
  draft.clip = stored->clip;
  clean_up.clip_dir = session.video_replacement_dir / stored->clip.id;
  // A batch dropped or replaced on the page leaves its batch folder to be removed after the save.
  if (stored->batch && (!draft.batch || draft.batch->id != stored->batch->id)) clean_up.old_batch = stored->batch->id;
  for (const models::ReplacementPerson& before : stored->people) {
    const bool kept = std::ranges::any_of(draft.people, [&](const auto& now) { return now.id == before.id; });
    // A person without an id maps to person.jpg, with an id to person-<id>.jpg. This is the same
    // naming the submission reads from.
    if (!kept) clean_up.removed_images.push_back(before.id ? "person-" + before.id->str() + ".jpg" : "person.jpg");
  }
  return clean_up;
}

}  // namespace

std::string adopted_project_name(std::string_view clip_name) {
  // Only the last path component's stem is used. "/a/b/My Clip.mp4" gives "My Clip", and a blank
  // stem gives the fixed draft name.
  std::string stem = std::filesystem::path(clip_name).filename().stem().string();
  if (is_blank(stem)) return "视频换人草稿";
  return stem;
}

Result<std::optional<std::string>> adopt_replacement_draft(const WorkspaceSession& session, ProjectDraft draft) {
  std::unique_lock drafts(replacement_draft_lock(session));
  // The clip id is parsed and written back in canonical form, so the adoption lookup and the
  // folder name use one spelling.
  const std::string clip = TRY(parse_replacement_id(draft.clip.id)).str();
  const std::filesystem::path folder = session.video_replacement_dir / clip;

  auto adopted = write_transaction(*session.pool, kStorageFailed, [&](DbTx& tx) -> Result<std::optional<std::string>> {
    // Outer: an adoption row; inner: its project, when that still exists.
    auto earlier = TRY(tx.step(kStorageFailed, [&](SQLite::Database& db) {
      return query_row(
          db, kFindAdoption,
          [](SQLite::Statement& q) {
            const SQLite::Column id = q.getColumn(0);
            return id.isNull() ? std::nullopt : std::optional<std::string>(id.getString());
          },
          clip);
    }));
    // Any earlier adoption row decides the answer, even when its project is gone (inner value
    // none). A clip is never adopted twice.
    if (earlier) return std::move(*earlier);
    // A folder without both clip.json and source.mp4 is not adopted, and nothing is written.
    if (!is_regular_file_at(folder / "clip.json") || !is_regular_file_at(folder / "source.mp4"))
      return std::optional<std::string>();

    models::migrate_legacy_person(draft);
    draft.clip = TRY(read_import(session, clip));
    TRY(validate_project_draft(draft));
    const EncodedDraft encoded = TRY(encode_project_draft(session, draft));
    // swap with an empty vector frees the shots' memory, not just their size, before the insert
    // binds the large text.
    std::vector<models::ShotSelection>().swap(draft.shots);  // written into the text; gone before the database's turn
    std::string id = Uuid::random_v4().str();
    TRY(tx.exec(kStorageFailed, kInsertProject, id, adopted_project_name(draft.clip.name), "replacement",
                draft.clip.name, encoded.status, encoded.cover_key, DocumentText{encoded.text}, draft.clip.id));
    TRY(tx.exec(kStorageFailed, kInsertAdoption, clip, id));
    return std::optional<std::string>(std::move(id));
  });
  if (!adopted) return fail(storage_or_own(adopted.error()));
  // Runs after the commit and only when an id is answered, including an earlier adoption's id. The
  // clip folder then stops counting as a leftover.
  if (*adopted) forget_leftover(*session.pool, LeftoverKind::ImportedClip, folder);  // a draft names it now
  return std::move(*adopted);
}

Result<void> save_replacement_project(const WorkspaceSession& session, std::string_view project_id,
                                      ProjectDraft draft) {
  CleanUp clean_up;
  {
    // Loading, settling, validating and writing all happen under the draft lock, so two saves
    // cannot interleave between read and write.
    std::unique_lock drafts(replacement_draft_lock(session));
    models::migrate_legacy_person(draft);
    const std::optional<std::string> text = TRY(load_replacement_draft(*session.pool, project_id));
    const std::optional<ProjectDraft> stored = TRY(decode_project_draft(text));
    clean_up = TRY(settle_clip(session, stored, draft));
    TRY(validate_project_draft(draft));
    const EncodedDraft encoded = TRY(encode_project_draft(session, draft));
    std::vector<models::ShotSelection>().swap(draft.shots);  // written into the text; gone before the database's turn
    auto changed = with_db(*session.pool, kStorageFailed, [&](SQLite::Database& db) {
      return exec_bound(db, kUpdateDraft, DocumentText{encoded.text}, draft.clip.id, encoded.status, draft.clip.name,
                        encoded.cover_key, std::string(project_id), "replacement");
    });
    if (!changed) return fail(storage_or_own(changed.error()));
    // Exactly one row must change. A wrong id, or a project of another type, changes none and is
    // not-found.
    if (*changed != 1) return fail(kNoProject, ErrorCode::NotFound);
    // A clip id that does not parse as a UUID is simply not forgotten; the save itself has already
    // succeeded.
    if (const auto clip = Uuid::parse(draft.clip.id))  // a draft names it now
      forget_leftover(*session.pool, LeftoverKind::ImportedClip, session.video_replacement_dir / clip->str());

    // The document is stored: from here on nothing fails the save.
    for (const std::string& image : clean_up.removed_images) {
      std::error_code ignored;
      std::filesystem::remove(clean_up.clip_dir / image, ignored);
    }
  }
  // The draft lock is released before taking the file lock, so the two are never held together
  // here.
  if (clean_up.old_batch) {
    std::unique_lock files(replacement_file_lock(session));
    std::error_code ignored;
    std::filesystem::remove_all(clean_up.clip_dir / ("batch-" + clean_up.old_batch->str()), ignored);
  }
  if (clean_up.old_clip) {
    ReplacementLocks locks(session);
    // A failed discard is only logged with its error code; the save still succeeds.
    if (auto discarded = discard_import_if_unused(session, *clean_up.old_clip); !discarded)
      spdlog::warn("[{}] 清理视频换人旧素材失败: {}", kLog, error_code_text(discarded.error().code));
  }
  return {};
}

Result<void> discard_replacement_draft(const WorkspaceSession& session, std::string_view draft_id) {
  ReplacementLocks locks(session);
  // Only a valid UUID reaches discard_import_if_unused, so the folder path is built from a
  // canonical id.
  const Uuid clip = TRY(parse_replacement_id(draft_id));
  return discard_import_if_unused(session, clip.str());
}

}  // namespace drawlark
