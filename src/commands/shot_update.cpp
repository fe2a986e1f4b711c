#include "commands/shot_update.h"

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>

#include "commands/style_checks.h"
#include "db/pool.h"
#include "db/sql.h"
#include "services/act_limits.h"
#include "services/shot_lookups.h"

namespace drawlark {

namespace {

constexpr const char* kUpdatePrefix = "UPDATE shots SET updated_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now')";
// A character may be bound when it is active, and a product only in a video project.
constexpr const char* kUsableCharacter =
    "SELECT 1 FROM characters c JOIN projects p ON p.id = ?\n"
    "  WHERE c.id = ? AND c.status = 'active'\n"
    "  AND (p.type = 'video' OR c.kind = 'person')";
constexpr const char* kClearBindings = "DELETE FROM shot_characters WHERE shot_id = ?";
constexpr const char* kBind = "INSERT INTO shot_characters (shot_id, character_id) VALUES (?, ?)";

// A parameter of a statement built at run time: a text, NULL or an act number.
struct Param {
  std::optional<std::string> text;
  std::optional<std::int64_t> number;
};

// "UPDATE shots SET updated_at = …" followed by the given columns and a WHERE clause, all bound.
class ShotUpdateSql {
 public:
  void set(std::string_view column, std::optional<std::string> value) {
    sql_ += fmt::format(", {} = ?", column);
    params_.push_back({std::move(value), std::nullopt});
  }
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
  std::string sql_ = kUpdatePrefix;
  std::vector<Param> params_;
};

Result<void> check_characters(DbPool& pool, const std::string& project_id, const std::vector<std::string>& ids) {
  auto lease = pool.acquire();
  if (!lease) return fail(db_failure("校验角色失败", lease.error().message));
  for (const std::string& id : ids) {
    bool usable = false;
    TRY(db_step("校验角色失败", [&] {
      SQLite::Statement q(lease->db(), kUsableCharacter);
      q.bind(1, project_id);
      q.bind(2, id);
      usable = q.executeStep();
    }));
    if (!usable) return fail("包含无效角色", ErrorCode::InvalidCharacter);
  }
  return {};
}

Result<void> rebind_characters(SQLite::Database& db, const models::Shot& shot, const std::vector<std::string>& ids) {
  const std::vector<ActCharacter> before = TRY(load_act_characters(db, shot.project_id, shot.id));
  TRY(db_step("清理角色绑定失败", [&] { exec_bound(db, kClearBindings, shot.id); }));
  TRY(db_step("绑定角色失败", [&] {
    SQLite::Statement bind(db, kBind);
    for (const std::string& id : ids) {
      bind.reset();
      bind.bind(1, shot.id);
      bind.bind(2, id);
      bind.exec();
    }
  }));
  const std::vector<ActCharacter> after = TRY(load_act_characters(db, shot.project_id, shot.id));
  return check_act_character_limits(before, after);
}

}  // namespace

Result<OJson> update_shot(CommandContext& ctx) {
  auto body = models::read_shot_update(ctx.value("body"));
  if (!body) return fail(AppError::internal(body.error()));  // the dispatcher has read it already
  DbPool& pool = *ctx.workspace().pool;
  const std::string& shot_id = ctx.text("shotId");
  const models::Shot shot = TRY(load_shot(pool, shot_id));

  if (auto style = body->style_id.change()) {
    auto lease = pool.acquire();
    if (!lease) return fail(db_failure("校验画风失败", lease.error().message));
    TRY(validate_style_id(lease->db(), *style));
  }
  if (body->character_ids) TRY(check_characters(pool, shot.project_id, *body->character_ids));

  auto lease = pool.acquire();
  if (!lease) return fail(db_failure("开启事务失败", lease.error().message));
  SQLite::Database& db = lease->db();
  std::optional<SQLite::Transaction> tx;
  TRY(db_step("开启事务失败", [&] { tx.emplace(db); }));  // deferred: the first UPDATE takes the write lock

  ShotUpdateSql fields;
  if (body->content) fields.set("content", body->content);
  if (auto v = body->prompt.change()) fields.set("prompt", *v);
  if (auto v = body->style_hint.change()) fields.set("style_hint", *v);
  if (auto v = body->style_id.change()) fields.set("style_id", *v);
  if (body->shot_size) fields.set("shot_size", normalize_optional_text(body->shot_size));
  if (body->camera) fields.set("camera", normalize_optional_text(body->camera));
  if (body->audio) fields.set("audio", normalize_optional_text(body->audio));
  if (body->act_scene) fields.set("act_scene", normalize_optional_text(body->act_scene));
  if (body->act_mood) fields.set("act_mood", normalize_optional_text(body->act_mood));
  fields.where(" WHERE id = ?", shot_id);
  TRY(db_step("更新分镜失败", [&] { fields.run(db); }));

  if (body->act_title) {
    // Every shot of the act carries the title; a shot without an act changes alone.
    ShotUpdateSql title;
    title.set("act_title", normalize_optional_text(body->act_title));
    title.where(" WHERE project_id = ?", shot.project_id);
    if (shot.act_index) {
      title.where(" AND act_index = ?", *shot.act_index);
    } else {
      title.where(" AND id = ?", shot_id);
    }
    TRY(db_step("更新幕信息失败", [&] { title.run(db); }));
  }

  if (body->character_ids) TRY(rebind_characters(db, shot, *body->character_ids));

  TRY(db_step("提交分镜失败", [&] { tx->commit(); }));
  const models::Shot saved = TRY(load_shot(db, shot_id));
  const models::ShotView view = TRY(load_shot_view(db, saved));
  return models::write_view(view);
}

}  // namespace drawlark
