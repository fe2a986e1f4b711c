// Checks of a style reference.
#include <gtest/gtest.h>

#include "db/migrations.h"
#include "db/pool.h"
#include "services/library/style_checks.h"
#include "support/core_fixture.h"

namespace drawlark {
namespace {

// Seeds six styles and runs a set of ids through both validate_style_id and require_style. Only an
// active row whose prompt holds a non-blank character passes: a prompt of a tab and a line feed
// passes, but a prompt of three spaces does not.
TEST(StyleChecks, OnlyActiveStylesWithAPromptPass) {
  testing::TempDir dir;
  auto pool = DbPool::open(dir.path() / "vexa.db");
  ASSERT_TRUE(migrate_database(*pool));
  auto lease = pool->acquire();
  ASSERT_TRUE(lease);
  auto& db = lease->db();
  db.exec(
      "INSERT INTO styles (id, name, prompt, preview_storage_key, status) VALUES "
      "('ok', 'a', 'ink', '', 'active'), ('spaces', 'b', '   ', '', 'active'), "
      "('tabs', 'c', '\t\n', '', 'active'), ('gen', 'd', 'p', '', 'generating'), "
      "('pend', 'e', 'p', '', 'pending'), ('bad', 'f', 'p', '', 'failed')");
  struct Case {
    std::optional<std::string> id;
    bool passes;
  };
  const Case cases[] = {
      {"ok", true},   {"tabs", true}, {"spaces", false}, {"gen", false}, {"pend", false},
      {"bad", false}, {"OK", false},  {" ok", false},    {"", false},    {"missing", false},
  };
  for (const auto& c : cases) {
    auto v = validate_style_id(db, c.id);
    EXPECT_EQ(v.has_value(), c.passes) << *c.id;
    if (!v) {
      EXPECT_EQ(v.error(), AppError::make("画风不存在", "invalid_style")) << *c.id;
    } else {
      EXPECT_EQ(*v, c.id);
    }
    auto r = require_style(db, c.id);
    EXPECT_EQ(r.has_value(), c.passes) << *c.id;
  }
  // An absent id is accepted by validate_style_id as "no style", while require_style refuses it
  // with its own message.
  auto none = validate_style_id(db, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto required = require_style(db, std::nullopt);
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error(), AppError::make("请选择画风", "invalid_style"));

  // Dropping the table makes the lookup fail as a database error, which is reported with code
  // "error" and a prefixed message instead of the not-found error.
  db.exec("PRAGMA foreign_keys = OFF");
  db.exec("DROP TABLE styles");
  auto broken = validate_style_id(db, std::string("ok"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, "error");
  EXPECT_TRUE(broken.error().message.starts_with("校验画风失败: ")) << broken.error().message;
}

}  // namespace
}  // namespace drawlark
