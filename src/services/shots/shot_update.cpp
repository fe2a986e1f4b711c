/*
 * Saves an edit to one shot. The shot is loaded and any new style and characters are checked on
 * pooled connections first. One write transaction then updates the edited columns, spreads an act
 * title across the shot's act and rebinds characters within the act character limits. The saved
 * row is read back on the same connection and returned as its view.
 */
#include "services/shots/shot_update.h"

#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "db/pool.h"
#include "db/sql.h"
#include "services/library/style_checks.h"
#include "services/shots/shot_lookups.h"
#include "services/shots/shot_lookups_db.h"
#include "services/shots/shot_writes.h"
#include "services/video/act_limits.h"

namespace drawlark {

namespace {

// A character may be bound when it is active, and a product only in a video project.
constexpr const char* kUsableCharacter =
    "SELECT 1 FROM characters c JOIN projects p ON p.id = ?\n"
    "  WHERE c.id = ? AND c.status = 'active'\n"
    "  AND (p.type = 'video' OR c.kind = 'person')";
// Rebinding replaces the whole set: every row of the shot is deleted, then each id is inserted.
constexpr const char* kClearBindings = "DELETE FROM shot_characters WHERE shot_id = ?";
constexpr const char* kBind = "INSERT INTO shot_characters (shot_id, character_id) VALUES (?, ?)";

// A parameter of a statement built at run time: a text, NULL or an act number.
struct Param {
  // At most one of the two is set, and a parameter with neither is bound as NULL.
  std::optional<std::string> text;
  std::optional<std::int64_t> number;
};

// "UPDATE shots SET updated_at = …" followed by the given columns and a WHERE clause, all bound.
class ShotUpdateSql {
 public:
  // Column names are formatted into the SQL text, so callers pass fixed names, while values are
  // bound. The placeholder and its parameter are added together, so the bind numbers follow the
  // text.
  void set(std::string_view column, std::optional<std::string> value) {
    sql_ += fmt::format(", {} = ?", column);
    params_.push_back({std::move(value), std::nullopt});
  }
  // Conditions are added as raw text and must follow every set call, since they end the SET list.
  void where(std::string_view condition, std::string value) {
    sql_ += condition;
    params_.push_back({std::move(value), std::nullopt});
  }
  void where(std::string_view condition, std::int64_t value) {
    sql_ += condition;
    params_.push_back({std::nullopt, value});
  }
  void run(SQLite::Database& db) const {
    SQLite::Statement s(db, sql_);
    for (std::size_t i = 0; i < params_.size(); ++i) {
      const int n = static_cast<int>(i + 1);
      if (params_[i].number) {
        s.bind(n, *params_[i].number);
      } else if (params_[i].text) {
        s.bind(n, *params_[i].text);
      } else {
        s.bind(n);
      }
    }
    s.exec();
  }

 private:
  // The prefix means each run writes updated_at, even when no column is set.
  std::string sql_ = kUpdateShotPrefix;
  std::vector<Param> params_;
};

// Runs outside the write transaction; the first unusable id stops with InvalidCharacter, and an
// empty list passes.
Result<void> check_characters(DbPool& pool, const std::string& project_id, const std::vector<std::string>& ids) {
  return with_db(pool, "校验角色失败", [&](SQLite::Database& db) -> Result<void> {
    for (const std::string& id : ids) {
      SQLite::Statement q(db, kUsableCharacter);
      q.bind(1, project_id);
      q.bind(2, id);
      if (!q.executeStep()) return fail("包含无效角色", ErrorCode::InvalidCharacter);
    }
    return {};
  });
}

Result<void> rebind_characters(DbTx& tx, const models::Shot& shot, const std::vector<std::string>& ids) {
  // Both reads run inside the caller's transaction, so the limit check sees the bindings just
  // written; a violation returns its error from there.
  const std::vector<ActCharacter> before = TRY(load_act_characters(tx.db(), shot.project_id, shot.id));
  TRY(tx.exec("清理角色绑定失败", kClearBindings, shot.id));
  TRY(tx.step("绑定角色失败", [&](SQLite::Database& db) {
    SQLite::Statement bind(db, kBind);
    for (const std::string& id : ids) {
      bind.reset();
      bind.bind(1, shot.id);
      bind.bind(2, id);
      bind.exec();
    }
  }));
  const std::vector<ActCharacter> after = TRY(load_act_characters(tx.db(), shot.project_id, shot.id));
  return check_act_character_limits(before, after);
}

}  // namespace

Result<models::ShotView> save_shot_edit(DbPool& pool, std::string_view shot_id_text, const models::ShotUpdate& edit) {
  const std::string shot_id(shot_id_text);
  const models::Shot shot = TRY(load_shot(pool, shot_id));

  // Validation comes before the transaction, so an invalid style or character fails without
  // opening it.
  if (auto style = edit.style_id.change())
    TRY(with_db(pool, "校验画风失败", [&](SQLite::Database& db) { return validate_style_id(db, *style); }));
  if (edit.character_ids) TRY(check_characters(pool, shot.project_id, *edit.character_ids));

  auto lease = pool.acquire();
  if (!lease) return fail(db_failure("开启事务失败", lease.error().message));
  SQLite::Database& db = lease->db();
  TRY(write_transaction(db, TxActions{"开启事务失败", "提交分镜失败"}, [&](DbTx& tx) -> Result<void> {
    ShotUpdateSql fields;
    // Only the fields the edit carries join the SET list, and the rest keep their stored values.
    if (edit.content) fields.set("content", edit.content);
    if (auto v = edit.prompt.change()) fields.set("prompt", *v);
    if (auto v = edit.style_hint.change()) fields.set("style_hint", *v);
    if (auto v = edit.style_id.change()) fields.set("style_id", *v);
    if (edit.shot_size) fields.set("shot_size", normalize_optional_text(edit.shot_size));
    if (edit.camera) fields.set("camera", normalize_optional_text(edit.camera));
    if (edit.audio) fields.set("audio", normalize_optional_text(edit.audio));
    if (edit.act_scene) fields.set("act_scene", normalize_optional_text(edit.act_scene));
    if (edit.act_mood) fields.set("act_mood", normalize_optional_text(edit.act_mood));
    fields.where(" WHERE id = ?", shot_id);
    TRY(tx.step("更新分镜失败", [&](SQLite::Database& conn) { fields.run(conn); }));

    if (edit.act_title) {
      // Every shot of the act carries the title; a shot without an act changes alone.
      ShotUpdateSql title;
      title.set("act_title", normalize_optional_text(edit.act_title));
      title.where(" WHERE project_id = ?", shot.project_id);
      // act_index is the value read before the transaction, so the title goes to the act the shot
      // had then.
      if (shot.act_index) {
        title.where(" AND act_index = ?", *shot.act_index);
      } else {
        title.where(" AND id = ?", shot_id);
      }
      TRY(tx.step("更新幕信息失败", [&](SQLite::Database& conn) { title.run(conn); }));
    }

    // Rebinding comes last, after the column and title writes, in the same transaction.
    if (edit.character_ids) TRY(rebind_characters(tx, shot, *edit.character_ids));
    return {};
  }));
  // Read again after the commit, so the view shows the saved values, including updated_at.
  const models::Shot saved = TRY(load_shot(db, shot_id));
  return load_shot_view(db, saved);
}

}  // namespace drawlark
