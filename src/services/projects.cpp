/*
 * Reads project rows and derives each project's summary. The pool overloads lease a connection and
 * delegate to the connection-level code, reporting a failed lease with the same message prefix a
 * failed query would give. ProjectSummaries keeps one lazily prepared statement per query in its
 * Statements holder, so repeated summary calls on one connection prepare each query only once.
 * summary starts from the project's own fields and then chooses a branch by type: image projects
 * count their outputs, replacement projects run no query, and the rest count shots with a usable
 * selected image. Video projects instead check stored segments against the storyboard's segment
 * plan.
 */
#include "services/projects.h"

#include <optional>

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>

#include "base/text_codec.h"
#include "db/sql.h"
#include "models/video.h"
#include "services/storyboard.h"

namespace drawlark {

namespace {

constexpr const char* kLoadProject = "SELECT * FROM projects WHERE id = ?";

}  // namespace

// A read failure is returned before the not-found check, so a failing query is never reported as a
// missing project.
Result<models::Project> load_project(SQLite::Database& db, std::string_view project_id) {
  std::optional<models::Project> found;
  try {
    SQLite::Statement q(db, kLoadProject);
    q.bind(1, std::string(project_id));
    if (q.executeStep()) found = models::read_project(q);
  } catch (const std::exception& e) {
    return fail(db_failure("查询项目失败", e.what()));
  }
  if (!found) return fail("项目不存在", ErrorCode::NotFound);
  return std::move(*found);
}

Result<models::Project> load_project(DbPool& pool, std::string_view project_id) {
  auto lease = pool.acquire();
  // A connection that cannot be leased is reported with the same prefix as a failed query.
  if (!lease) return fail(db_failure("查询项目失败", lease.error().message));
  return load_project(lease->db(), project_id);
}

Result<std::string> load_project_style_prompt(DbPool& pool, std::string_view project_id) {
  struct Row {
    bool exists = false;
    std::optional<std::string> prompt;
  };
  // The LEFT JOIN keeps the project row even when its style is missing, not active or has a blank
  // prompt, in which case the column is NULL. So no row means the project is missing, while a row
  // with NULL means the style is unusable: a project whose style is still generating gives exists
  // true, no prompt, and InvalidStyle.
  auto row = TRY(with_db(pool, "查询项目画风失败", [&](SQLite::Database& db) {
    SQLite::Statement q(db,
                        "SELECT s.prompt FROM projects p\n"
                        "         LEFT JOIN styles s ON s.id = p.style_id AND s.status = 'active' AND trim(s.prompt) <> ''\n"
                        "         WHERE p.id = ?");
    q.bind(1, std::string(project_id));
    Row r;
    if (q.executeStep()) {
      r.exists = true;
      if (!q.getColumn(0).isNull()) r.prompt = q.getColumn(0).getString();
    }
    return r;
  }));
  if (!row.exists) return fail("项目不存在", ErrorCode::NotFound);
  if (!row.prompt) return fail("请先到「脚本分镜」选择项目画风", ErrorCode::InvalidStyle);
  return std::move(*row.prompt);
}

namespace {

// Whether every planned segment has a finished, matching segment. Only the grouping of the plan
// matters here (the prompts are not compared), so the storyboard is read without its characters.
Result<bool> segments_complete(StoryboardReader& storyboard, std::optional<SQLite::Statement>& segments_query,
                               SQLite::Database& db, std::string_view project_id) {
  std::vector<StoryboardShot> shots;
  // sqlite3_get_autocommit returns 0 while a transaction is open on the connection; SQLite refuses
  // a BEGIN inside one, so the caller's transaction is reused and a new one is opened only
  // otherwise.
  if (sqlite3_get_autocommit(db.getHandle()) == 0) {
    shots = TRY(storyboard.read(project_id, false));  // the caller's read transaction holds one state
  } else {
    // One read transaction for the storyboard, as the plan must see one state of it.
    std::optional<SQLite::Transaction> tx;
    try {
      // If the read fails and TRY returns early, the uncommitted Transaction rolls back when the
      // optional is destroyed.
      tx.emplace(db);
    } catch (const std::exception& e) {
      return fail(db_failure("读取分镜失败", e.what()));
    }
    shots = TRY(storyboard.read(project_id, false));
    try {
      tx->commit();
    } catch (const std::exception& e) {
      return fail(db_failure("读取分镜失败", e.what()));
    }
  }
  // A project with no shots has no plan, so it counts as incomplete rather than as complete with
  // nothing to do.
  if (shots.empty()) return false;
  const auto groups = plan_segment_groups(shots);
  std::vector<models::VideoSegment> stored;
  try {
    // Prepared on first use into the caller's slot, so summaries of many projects share it.
    // Resetting before binding clears any earlier run, and resetting afterwards leaves the
    // statement idle. Rows with a negative group_index are not loaded.
    if (!segments_query) segments_query.emplace(db, "SELECT * FROM video_segments WHERE project_id = ? AND group_index >= 0");
    auto& q = *segments_query;
    q.reset();
    q.bind(1, std::string(project_id));
    while (q.executeStep()) stored.push_back(models::read_video_segment(q));
    q.reset();
  } catch (const std::exception& e) {
    return fail(db_failure("查询视频完成进度失败", e.what()));
  }
  // The counts must match exactly: with 3 planned groups and 4 stored rows the answer is false,
  // even if each group could find a match.
  if (stored.size() != groups.size()) return false;
  // Each group needs at least one stored segment that is done, matches that group's index and
  // shots, and has a storage key that is not blank.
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

Result<bool> video_segments_complete(SQLite::Database& db, std::string_view project_id) {
  StoryboardReader storyboard(db);
  std::optional<SQLite::Statement> segments;
  return segments_complete(storyboard, segments, db, project_id);
}

// One empty slot per query until the first use prepares it, plus a storyboard reader bound to the
// same connection.
struct ProjectSummaries::Statements {
  explicit Statements(SQLite::Database& db) : storyboard(db) {}
  std::optional<SQLite::Statement> style_name, image_outputs, shot_progress, first_selected, segments;
  StoryboardReader storyboard;
};

// Statements is complete only in this file, so the destructor of the unique_ptr has to be defined
// here as well.
ProjectSummaries::ProjectSummaries(SQLite::Database& db) : db_(db), statements_(std::make_unique<Statements>(db)) {}
ProjectSummaries::~ProjectSummaries() = default;

namespace {
// Prepares on first use, then only resets: one project after another reuses the statement.
SQLite::Statement& prepared(std::optional<SQLite::Statement>& slot, SQLite::Database& db, const char* sql) {
  // Later calls reset and clear the bindings so that no value from the previous project carries
  // over.
  if (!slot) {
    slot.emplace(db, sql);
  } else {
    slot->reset();
    slot->clearBindings();
  }
  return *slot;
}
}  // namespace

Result<models::ProjectSummary> ProjectSummaries::summary(const models::Project& project) {
  models::ProjectSummary s = models::summary_of(project);
  auto& st = *statements_;
  if (project.type == "image") {
    try {
      // One aggregate row gives the output count and the newest output's key, and both
      // placeholders take the same id. Three outputs give shot_count 3 and status completed; none
      // give 0, a NULL key (no cover) and draft.
      auto& q = prepared(st.image_outputs, db_,
                         "SELECT COUNT(*), (SELECT storage_key FROM image_project_outputs\n"
                         "             WHERE project_id = ? ORDER BY created_at DESC, rowid DESC LIMIT 1)\n"
                         "             FROM image_project_outputs WHERE project_id = ?");
      q.bind(1, project.id);
      q.bind(2, project.id);
      // An aggregate without GROUP BY always yields a row, so an empty step is treated as a
      // failure.
      if (!q.executeStep()) throw std::runtime_error("no row");
      s.shot_count = q.getColumn(0).getInt64();
      s.cover_storage_key = q.getColumn(1).isNull() ? std::nullopt : std::optional(q.getColumn(1).getString());
      s.status = s.shot_count > 0 ? "completed" : "draft";
      q.reset();
    } catch (const std::exception& e) {
      return fail(AppError::internal(fmt::format("查询项目图片数量失败：{}", e.what())));
    }
  } else if (project.type == "replacement") {
    // No query is run here: the cover comes from the project row, and the status stays as
    // summary_of set it.
    s.shot_count = 0;
    s.cover_storage_key = project.cover_storage_key;
  } else {
    std::int64_t shots = 0, with_image = 0;
    try {
      // COUNT(*) counts shots. COUNT(si.id) counts only the shots whose selected image exists,
      // belongs to that shot and has a key that is not blank, because an unmatched LEFT JOIN row
      // gives a NULL id.
      auto& q = prepared(st.shot_progress, db_,
                         "SELECT COUNT(*), COUNT(si.id) FROM shots s LEFT JOIN shot_images si ON si.id = "
                         "s.selected_image_id AND si.shot_id = s.id AND trim(si.storage_key) <> '' WHERE s.project_id = ?");
      q.bind(1, project.id);
      if (!q.executeStep()) throw std::runtime_error("no row");
      shots = q.getColumn(0).getInt64();
      with_image = q.getColumn(1).getInt64();
      q.reset();
    } catch (const std::exception& e) {
      return fail(db_failure("查询分镜完成进度失败", e.what()));
    }
    s.shot_count = shots;
    bool complete = false;
    if (project.type == "video") {
      complete = TRY(segments_complete(st.storyboard, st.segments, db_, project.id));
    } else {
      // With 5 shots and 5 usable images the project is complete; with 0 shots it stays a draft.
      complete = shots > 0 && with_image == shots;
    }
    // A stored cover wins; otherwise the first shot by index that has a selected image, since the
    // inner join drops shots without one.
    if (project.cover_storage_key) {
      s.cover_storage_key = project.cover_storage_key;
    } else {
      try {
        auto& q = prepared(st.first_selected, db_,
                           "SELECT si.storage_key\n"
                           "           FROM shots s JOIN shot_images si ON si.id = s.selected_image_id\n"
                           "           WHERE s.project_id = ?\n"
                           "           ORDER BY s.\"index\" LIMIT 1");
        q.bind(1, project.id);
        // With no matching row the cover stays unset.
        if (q.executeStep()) s.cover_storage_key = q.getColumn(0).getString();
        q.reset();
      } catch (const std::exception&) {
        s.cover_storage_key = std::nullopt;  // a cover that cannot be read is no cover
      }
    }
    s.status = complete ? "completed" : "draft";
  }
  if (project.style_id) {
    try {
      auto& q = prepared(st.style_name, db_, "SELECT name FROM styles WHERE id = ?");
      q.bind(1, *project.style_id);
      // A style id with no row leaves the name as summary_of gave it.
      if (q.executeStep()) s.style_name = q.getColumn(0).getString();
      q.reset();
    } catch (const std::exception&) {
      s.style_name = std::nullopt;  // the name is only shown; a failed look-up leaves it out
    }
  }
  return s;
}

Result<models::ProjectSummary> project_summary(DbPool& pool, const models::Project& project) {
  auto lease = pool.acquire();
  if (!lease) {
    // Without a connection no statement of the summary can run; report it as the first one would.
    const char* action = project.type == "image" ? "查询项目图片数量失败：" : "查询分镜完成进度失败: ";
    return fail(AppError::internal(fmt::format("{}{}", action, lease.error().message)));
  }
  // Built per call, so its statements serve this one project only.
  ProjectSummaries summaries(lease->db());
  return summaries.summary(project);
}

}  // namespace drawlark
