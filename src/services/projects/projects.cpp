/*
 * Creates, lists, edits and deletes projects of every type, and builds the summaries the project
 * list shows. A summary depends on the type. Image projects count their outputs and use the newest
 * one as cover. Replacement projects keep their stored cover. Video projects compare the stored
 * segments with the storyboard's plan. Every other project needs a selected image on each shot.
 * ProjectSummaries prepares each statement once per connection and reuses it across projects.
 * Deletion dispatches on the type, always deletes rows before removing files, and does image
 * deletions under the project's image lock.
 */
#include "services/projects/projects.h"
#include "services/projects/projects_db.h"

#include <array>
#include <optional>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "base/text_codec.h"
#include "db/sql.h"
#include "models/rows.h"
#include "models/video.h"
#include "services/library/style_checks.h"
#include "services/projects/image_project_lock.h"
#include "services/replacement/replacement_drafts.h"
#include "services/runtime/sessions.h"
#include "services/runtime/storage.h"
#include "services/runtime/task_pool.h"
#include "services/storyboard/script_limits.h"
#include "services/storyboard/storyboard.h"
#include "services/storyboard/storyboard_db.h"
#include "services/video/video_cover.h"

namespace drawlark {

namespace {

const std::string kLoadProject = select_from(models::kProjectColumns, "projects WHERE id = ?");
// julianday orders by time rather than by text. Without it, "…:05.123Z" (from image drafts) would
// sort before "…:05Z" (from edits), because '.' comes before 'Z'.
const std::string kAllProjects = select_from(models::kProjectColumns, "projects ORDER BY julianday(updated_at) DESC");
// Segments with a negative group_index take no part in the completeness check.
const std::string kPlannedSegments =
    select_from(models::kVideoSegmentColumns, "video_segments WHERE project_id = ? AND group_index >= 0");
// Every new project starts with status 'draft'.
constexpr const char* kInsertProject =
    "INSERT INTO projects (id, name, script, status, type, aspect_ratio) VALUES (?, ?, ?, 'draft', ?, ?)";
constexpr const char* kProjectScript = "SELECT script FROM projects WHERE id = ?";
constexpr const char* kAnyShot = "SELECT 1 FROM shots WHERE project_id = ? LIMIT 1";
constexpr const char* kImageOutputKeys = "SELECT storage_key FROM image_project_outputs WHERE project_id = ?";
// With the type condition, the delete removes nothing if the project changed to another type in
// the meantime.
constexpr const char* kDeleteProjectOfType = "DELETE FROM projects WHERE id = ? AND type = ?";
constexpr const char* kDeleteProject = "DELETE FROM projects WHERE id = ?";
// The LEFT JOIN keeps exactly one row for an existing project. Its prompt is NULL when the project
// has no style, the style is not active, or the prompt is blank, which lets the caller tell a
// missing project from a missing style.
constexpr const char* kStylePromptOfProject =
    "SELECT s.prompt FROM projects p\n"
    "         LEFT JOIN styles s ON s.id = p.style_id AND s.status = 'active' AND trim(s.prompt) <> ''\n"
    "         WHERE p.id = ?";
// COUNT(*) without GROUP BY answers one row even when there are no outputs; in that case the
// newest key is NULL. The project id is bound twice.
constexpr const char* kImageOutputCount =
    "SELECT COUNT(*), (SELECT storage_key FROM image_project_outputs\n"
    "             WHERE project_id = ? ORDER BY created_at DESC, rowid DESC LIMIT 1)\n"
    "             FROM image_project_outputs WHERE project_id = ?";
// COUNT(si.id) counts only the shots whose selected image exists, belongs to that shot and has a
// non-blank key.
constexpr const char* kShotProgress =
    "SELECT COUNT(*), COUNT(si.id) FROM shots s LEFT JOIN shot_images si ON si.id = "
    "s.selected_image_id AND si.shot_id = s.id AND trim(si.storage_key) <> '' WHERE s.project_id = ?";
// The inner join skips shots that have no selected image, so this finds the lowest-indexed shot
// that has one.
constexpr const char* kFirstSelectedImage =
    "SELECT si.storage_key\n"
    "           FROM shots s JOIN shot_images si ON si.id = s.selected_image_id\n"
    "           WHERE s.project_id = ?\n"
    "           ORDER BY s.\"index\" LIMIT 1";
constexpr const char* kStyleName = "SELECT name FROM styles WHERE id = ?";
// The project id is bound five times. UNION ALL keeps duplicate keys, and segment keys may be
// NULL.
constexpr const char* kProjectFileKeys =
    "SELECT storage_key FROM shot_images si JOIN shots s ON si.shot_id = s.id WHERE s.project_id = ? "
    "UNION ALL SELECT storage_key FROM audio_tracks WHERE project_id = ? "
    "UNION ALL SELECT storage_key FROM video_clips WHERE project_id = ? "
    "UNION ALL SELECT storage_key FROM video_segments WHERE project_id = ? "
    "UNION ALL SELECT cover_storage_key FROM projects WHERE id = ? AND cover_storage_key IS NOT NULL";

// The actions whose texts the page sees; the image ones join their text after a full-width colon.
constexpr std::string_view kLoadFailed = "查询项目失败";
constexpr std::string_view kImageCountFailed = "查询项目图片数量失败：";
constexpr std::string_view kShotProgressFailed = "查询分镜完成进度失败";
constexpr std::string_view kImageKeysFailed = "读取项目图片失败：";
constexpr std::string_view kImageDeleteFailed = "删除图片项目失败：";
constexpr std::string_view kNoCountRow = "no row";  // a count that answers no row

// A NULL column becomes nullopt instead of an empty string.
std::optional<std::string> optional_text(SQLite::Statement& row, int column) {
  if (row.getColumn(column).isNull()) return std::nullopt;
  return row.getColumn(column).getString();
}

std::string first_text(SQLite::Statement& row) { return row.getColumn(0).getString(); }

constexpr std::array<std::string_view, 8> kAspectRatios = {"1:1", "3:2", "2:3", "4:3", "3:4", "16:9", "9:16", "21:9"};

}  // namespace

Result<models::Project> load_project(SQLite::Database& db, std::string_view project_id) {
  auto found = TRY(with_db(db, kLoadFailed, [&](SQLite::Database& conn) {
    return query_row(conn, kLoadProject, models::read_project, std::string(project_id));
  }));
  if (!found) return fail("项目不存在", ErrorCode::NotFound);
  return std::move(*found);
}

Result<models::Project> load_project(DbPool& pool, std::string_view project_id) {
  return with_db(pool, kLoadFailed, [&](SQLite::Database& db) { return load_project(db, project_id); });
}

// Row tells "no row" (the project is missing) apart from "row with NULL prompt" (no usable style).
Result<std::string> load_project_style_prompt(DbPool& pool, std::string_view project_id) {
  struct Row {
    bool exists = false;
    std::optional<std::string> prompt;
  };
  auto row = TRY(with_db(pool, "查询项目画风失败", [&](SQLite::Database& db) {
    auto found = query_row(
        db, kStylePromptOfProject, [](SQLite::Statement& q) { return optional_text(q, 0); }, std::string(project_id));
    return found ? Row{true, std::move(*found)} : Row{};
  }));
  if (!row.exists) return fail("项目不存在", ErrorCode::NotFound);
  if (!row.prompt) return fail("请先到「脚本分镜」选择项目画风", ErrorCode::InvalidStyle);
  return std::move(*row.prompt);
}

namespace {

// Prepares on first use, then only resets: one project after another reuses the statement.
SQLite::Statement& prepared(std::optional<SQLite::Statement>& slot, SQLite::Database& db, const char* sql) {
  // After the first call the db argument is not used, so a slot must stay with the connection it
  // was first prepared on. reset and clearBindings keep the previous project's step position and
  // values from leaking into the next one.
  if (!slot) {
    slot.emplace(db, sql);
  } else {
    slot->reset();
    slot->clearBindings();
  }
  return *slot;
}

// Whether every planned segment has a finished, matching segment. Only the grouping of the plan
// matters here (the prompts are not compared), so the storyboard is read without its characters.
Result<bool> segments_complete(StoryboardReader& storyboard, std::optional<SQLite::Statement>& segments_query,
                               SQLite::Database& db, std::string_view project_id) {
  // One read transaction for the storyboard, as the plan must see one state of it (the caller's,
  // when it holds one).
  const std::vector<StoryboardShot> shots =
      TRY(read_transaction(db, "读取分镜失败", [&](SQLite::Database&) { return storyboard.read(project_id, false); }));
  // A project without shots is never complete.
  if (shots.empty()) return false;
  const auto groups = plan_segment_groups(shots);
  const std::vector<models::VideoSegment> stored = TRY(with_db(db, "查询视频完成进度失败", [&](SQLite::Database& conn) {
    return query_rows(prepared(segments_query, conn, kPlannedSegments.c_str()), models::read_video_segment,
                      std::string(project_id));
  }));
  // The stored count must equal the planned count exactly. Then every group needs at least one
  // segment that is done, matches the group and has a non-blank key.
  if (stored.size() != groups.size()) return false;
  for (const auto& group : groups) {
    bool done = false;
    for (const auto& segment : stored) {
      if (segment.status == "done" && segment_matches_group(segment.group_index, segment.shot_ids, group) &&
          segment.storage_key && !is_blank(*segment.storage_key)) {
        done = true;
        break;
      }
    }
    if (!done) return false;
  }
  return true;
}

}  // namespace

// There is one slot per query, each prepared on first use; the storyboard reader is also built on
// the same connection.
struct ProjectSummaries::Statements {
  explicit Statements(SQLite::Database& db) : storyboard(db) {}
  std::optional<SQLite::Statement> style_name, image_outputs, shot_progress, first_selected, segments;
  StoryboardReader storyboard;
};

// db_ is a reference, so the connection must outlive this object.
ProjectSummaries::ProjectSummaries(SQLite::Database& db) : db_(db), statements_(std::make_unique<Statements>(db)) {}
ProjectSummaries::~ProjectSummaries() = default;

Result<models::ProjectSummary> ProjectSummaries::summary(const models::Project& project) {
  models::ProjectSummary s = models::summary_of(project);
  auto& st = *statements_;
  // For image projects, shot_count holds the output count and the cover is the newest output's
  // key. For example, two outputs give shot_count 2 and the status "completed".
  if (project.type == "image") {
    struct Outputs {
      std::int64_t count;
      std::optional<std::string> newest;
    };
    const auto outputs = TRY(with_db(db_, kImageCountFailed, [&](SQLite::Database& db) -> Result<Outputs> {
      auto row = query_row(
          prepared(st.image_outputs, db, kImageOutputCount),
          [](SQLite::Statement& q) {
            return Outputs{q.getColumn(0).getInt64(), optional_text(q, 1)};
          },
          project.id, project.id);
      // A missing row is reported as a database failure with the text "no row".
      if (!row) return fail(db_failure(kImageCountFailed, kNoCountRow));
      return std::move(*row);
    }));
    s.shot_count = outputs.count;
    s.cover_storage_key = outputs.newest;
    s.status = s.shot_count > 0 ? "completed" : "draft";
  } else if (project.type == "replacement") {
    s.shot_count = 0;
    s.cover_storage_key = project.cover_storage_key;
  } else {
    using Progress = std::pair<std::int64_t, std::int64_t>;
    const auto [shots, with_image] =
        TRY(with_db(db_, kShotProgressFailed, [&](SQLite::Database& db) -> Result<Progress> {
          auto row = query_row(
              prepared(st.shot_progress, db, kShotProgress),
              [](SQLite::Statement& q) {
                return Progress{q.getColumn(0).getInt64(), q.getColumn(1).getInt64()};
              },
              project.id);
          if (!row) return fail(db_failure(kShotProgressFailed, kNoCountRow));
          return *row;
        }));
    s.shot_count = shots;
    bool complete = false;
    if (project.type == "video") {
      complete = TRY(segments_complete(st.storyboard, st.segments, db_, project.id));
    } else {
      // For example, 5 shots with 4 selected images give "draft"; all 5 give "completed".
      complete = shots > 0 && with_image == shots;
    }
    if (project.cover_storage_key) {
      s.cover_storage_key = project.cover_storage_key;
    } else {
      // A failure here is ignored rather than returned, which leaves the cover empty.
      auto cover = with_db(db_, kShotProgressFailed, [&](SQLite::Database& db) {
        return query_row(prepared(st.first_selected, db, kFirstSelectedImage), first_text, project.id);
      });
      if (cover) s.cover_storage_key = *cover;  // a cover that cannot be read is no cover
    }
    s.status = complete ? "completed" : "draft";
  }
  if (project.style_id) {
    auto name = with_db(db_, "查询画风失败", [&](SQLite::Database& db) {
      return query_row(prepared(st.style_name, db, kStyleName), first_text, *project.style_id);
    });
    if (name) s.style_name = *name;  // the name is only shown; a failed look-up leaves it out
  }
  return s;
}

Result<models::ProjectSummary> project_summary(DbPool& pool, const models::Project& project) {
  // Without a connection no statement of the summary can run; report it as the first one would.
  const DbAction first_read = project.type == "image" ? kImageCountFailed : kShotProgressFailed;
  return with_db(pool, first_read, [&](SQLite::Database& db) {
    // Each call prepares its statements anew; only a reused ProjectSummaries saves that work.
    ProjectSummaries summaries(db);
    return summaries.summary(project);
  });
}

// ---- creating, editing and deleting ------------------------------------------------------------

namespace {

// The match is exact and case-sensitive, so "Video", a missing type or any unknown type all become
// "comic".
std::string normalise_type(const std::optional<std::string>& type) {
  if (type && (*type == "replacement" || *type == "video" || *type == "image")) return *type;
  return "comic";
}

// The ratio is trimmed before comparing: " 16:9 " gives "16:9", while "5:4" or a missing value
// gives "1:1".
std::string normalise_aspect_ratio(const std::optional<std::string>& ratio) {
  if (!ratio) return "1:1";
  std::string_view trimmed = trim_white_space(*ratio);
  for (auto r : kAspectRatios)
    if (trimmed == r) return std::string(trimmed);
  return "1:1";
}

Result<void> remove_image_project(const WorkspaceSession& session, const std::string& project_id) {
  auto uuid = Uuid::parse(project_id);
  if (!uuid) return fail("图片项目不存在", ErrorCode::NotFound);
  // The lock is held until the function returns, so the files are removed while other image
  // operations are still kept out.
  auto lock = TRY(lock_image_project(session.storage_dir, *uuid));
  // Collected and deleted in one write transaction, as every project's files are.
  auto keys = TRY(write_transaction(*session.pool, TxActions{kImageKeysFailed, kImageDeleteFailed},
                                    [&](DbTx& tx) -> Result<std::vector<std::string>> {
                                      auto found = TRY(tx.step(kImageKeysFailed, [&](SQLite::Database& db) {
                                        return query_rows(db, kImageOutputKeys, first_text, project_id);
                                      }));
                                      TRY(tx.exec(kImageDeleteFailed, kDeleteProjectOfType, project_id, "image"));
                                      return found;
                                    }));
  // Files are removed only after the transaction commits. If the commit fails, TRY returns before
  // any file is touched.
  for (const auto& key : keys) remove_storage_file(session.storage_dir, key);
  return {};
}

Result<void> remove_replacement_project(const WorkspaceSession& session, const std::string& project_id) {
  ReplacementLocks locks(session);
  auto stored = TRY(load_replacement_draft(*session.pool, project_id));
  auto draft = TRY(decode_project_draft(stored));
  // Deletion is refused while a submission is recorded or a batch is running unpaused; a missing
  // draft does not block it.
  if (draft && (draft->submission || (draft->batch && !draft->batch->paused)))
    return fail("请先打开项目确认提交结果，再删除项目", ErrorCode::Error);
  auto removed = write_transaction(*session.pool, kDraftStorageFailed, [&](DbTx& tx) {
    return tx.exec(kDraftStorageFailed, kDeleteProjectOfType, project_id, "replacement");
  });
  if (!removed) return fail(hide_draft_storage_failure(removed.error()));
  // The import folder is known only from a decoded draft, so without a draft none is removed.
  if (draft) remove_import_dir(session, draft->clip.id);
  return {};
}

Result<void> remove_other_project(const WorkspaceSession& session, const std::string& project_id) {
  // The keys are collected and the rows deleted under one write lock, so an image that a running
  // batch stores in between cannot lose its row without its file being removed: it commits
  // before (and is collected) or finds its shot gone (and keeps nothing).
  auto keys = TRY(write_transaction(
      *session.pool, TxActions{"收集项目产物失败", "删除项目失败"}, [&](DbTx& tx) -> Result<std::vector<std::string>> {
        auto found = TRY(tx.step("收集项目产物失败", [&](SQLite::Database& db) {
          return query_rows(
              db, kProjectFileKeys,
              [](SQLite::Statement& row) { return row.getColumn(0).isNull() ? std::string() : first_text(row); },
              project_id, project_id, project_id, project_id, project_id);
        }));
        TRY(tx.exec("删除项目失败", kDeleteProject, project_id));
        return found;
      }));
  // Rows first, files after; a key that is no stored key (an unfinished segment's NULL, say) is
  // skipped by the removal itself.
  for (const auto& key : keys) remove_storage_file(session.storage_dir, key);
  return {};
}

}  // namespace

Result<models::ProjectSummary> add_project(DbPool& pool, const models::ProjectCreate& create) {
  // The id is a fresh random UUID, so two creations never share a row.
  const std::string id = Uuid::random_v4().str();
  const std::string script = create.script.value_or("");
  const std::string type = normalise_type(create.type);
  if (type == "image") {
    // Only blankness is checked; the name is stored as given, including its surrounding spaces.
    if (trim_white_space(create.name).empty()) return fail("请填写项目名称", ErrorCode::Error);
    if (char_count(script) > 8000) return fail("生图指令最多支持 8000 字", ErrorCode::Error);
  } else {
    TRY(check_script_length(script));
  }
  const std::string ratio = normalise_aspect_ratio(create.aspect_ratio);
  TRY(with_db(pool, "创建项目失败",
              [&](SQLite::Database& db) { exec_bound(db, kInsertProject, id, create.name, script, type, ratio); }));
  // The row is read back so that the summary carries the values the database actually stored.
  auto project = TRY(load_project(pool, id));
  // A new project has no style, cover, shots or outputs: its summary needs no further reads.
  return models::summary_of(project);
}

Result<models::ProjectSummary> project_summary_by_id(DbPool& pool, std::string_view project_id) {
  auto project = TRY(load_project(pool, project_id));
  return project_summary(pool, project);
}

Result<std::vector<models::ProjectSummary>> list_project_summaries(DbPool& pool) {
  // One read transaction for the whole list: every summary sees the same state, and the database
  // file is locked once instead of once per statement. A video project without a stored cover has
  // none here; list_projects starts the attempts that grab one (the overload below).
  return read_transaction(pool, "查询项目列表失败",
                          [&](SQLite::Database& db) -> Result<std::vector<models::ProjectSummary>> {
                            const auto projects = query_rows(db, kAllProjects, models::read_project);
                            std::vector<models::ProjectSummary> summaries;
                            summaries.reserve(projects.size());
                            ProjectSummaries reader(db);
                            for (const auto& project : projects) summaries.push_back(TRY(reader.summary(project)));
                            return summaries;
                          });
}

Result<std::vector<models::ProjectSummary>> list_project_summaries(TaskPool& tasks, const WorkspaceSession& session) {
  // The listing is returned at once; covers found by the background tasks appear only in later
  // listings.
  auto summaries = TRY(list_project_summaries(*session.pool));
  // A video project without a cover gets one attempt at it per listing, in the background; the
  // cover shows in a later listing. Overlapping attempts record one cover (ensure_project_cover).
  for (const models::ProjectSummary& summary : summaries) {
    if (summary.type != "video" || summary.cover_storage_key) continue;
    // Each task captures its own copy of the pool handle, the storage path and the id rather than
    // the session, and it discards the outcome.
    tasks.post([pool = session.pool, storage = session.storage_dir, id = summary.id] {
      (void)ensure_project_cover(*pool, storage, id);
    });
  }
  return summaries;
}

Result<models::ProjectSummary> save_project_edit(DbPool& pool, std::string_view project_id_text,
                                                 const models::ProjectUpdate& edit) {
  const std::string project_id(project_id_text);
  auto project = TRY(load_project(pool, project_id));
  if (project.type == "image") return fail("请在「图片创作」中编辑项目", ErrorCode::Error);
  if (edit.script) TRY(check_script_length(*edit.script));

  // One leased connection serves the style check, the update, the reload and the summary, so all
  // of them see the same database.
  auto lease = pool.acquire();
  if (!lease) return fail(db_failure("更新项目失败", lease.error().message));
  SQLite::Database& db = lease->db();
  std::optional<std::string> style_id;
  // A style id is written only after require_style accepts it on this connection.
  if (auto given = edit.style_id.change()) style_id = TRY(require_style(db, *given));

  // The SQL lists only the fields the edit carries, with the values bound by position. For
  // example, a name and a status give "…, name = ?, status = ? WHERE id = ?" with three values.
  std::string sql = "UPDATE projects SET updated_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now')";
  std::vector<std::optional<std::string>> values;
  auto set = [&](const char* column, std::optional<std::string> value) {
    sql += fmt::format(", {} = ?", column);
    values.push_back(std::move(value));
  };
  if (edit.name) set("name", edit.name);
  if (edit.script) set("script", edit.script);
  if (edit.status) set("status", edit.status);
  if (edit.aspect_ratio) set("aspect_ratio", edit.aspect_ratio);
  if (style_id) set("style_id", style_id);
  if (auto voice = edit.narrator_voice_id.change()) set("narrator_voice_id", *voice);
  sql += " WHERE id = ?";
  values.push_back(project_id);
  TRY(with_db(db, "更新项目失败", [&](SQLite::Database& conn) {
    SQLite::Statement update(conn, sql);
    for (std::size_t i = 0; i < values.size(); ++i) bind_or_null(update, static_cast<int>(i + 1), values[i]);
    update.exec();
  }));
  auto fresh = TRY(load_project(db, project_id));
  ProjectSummaries reader(db);
  return reader.summary(fresh);
}

Result<void> remove_project(const WorkspaceSession& session, std::string_view project_id_text) {
  const std::string project_id(project_id_text);
  auto project = TRY(load_project(*session.pool, project_id));
  // Each project type has its own removal path, with its own lock and its own file cleanup.
  if (project.type == "image") return remove_image_project(session, project_id);
  if (project.type == "replacement") return remove_replacement_project(session, project_id);
  return remove_other_project(session, project_id);
}

Result<std::string> load_project_script(DbPool& pool, std::string_view project_id) {
  auto stored = TRY(with_db(pool, "查询项目失败", [&](SQLite::Database& db) {
    return query_row(db, kProjectScript, first_text, std::string(project_id));
  }));
  if (!stored) return fail("项目不存在", ErrorCode::NotFound);
  return std::move(*stored);
}

// The project is not checked, so an unknown id answers false.
Result<bool> project_has_shots(DbPool& pool, std::string_view project_id) {
  return with_db(pool, "查询分镜失败", [&](SQLite::Database& db) {
    SQLite::Statement q(db, kAnyShot);
    q.bind(1, std::string(project_id));
    return q.executeStep();
  });
}

}  // namespace drawlark
