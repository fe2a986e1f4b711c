// Decoding one result row by column name: every field type against every storage class it can
// meet, on a connection to a migrated account database.
#include <gtest/gtest.h>

#include <functional>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db/migrations.h"
#include "db/pool.h"
#include "db/row.h"
#include "db/sql.h"
#include "support/core_fixture.h"
#include "support/migrated_db.h"

namespace drawlark::db {
namespace {

using testing::MigratedDb;

// Runs `select` (one row, one column named v) and decodes v with `read`; the decoded value as
// JSON text, or the error text.
std::string decode(DbPool& pool, const std::string& select, const std::function<Json(const Row&)>& read) {
  // with_db runs the lambda on a connection from the pool and turns any exception into an error
  // whose text is the context string, ": " and the exception's message, as the expected strings in
  // the tests below show.
  auto r = with_db(pool, "查询失败", [&](SQLite::Database& db) {
    SQLite::Statement q(db, select);
    // If the select yields no row, the statement is never read, and the error text comes back in
    // place of a value.
    if (!q.executeStep()) throw std::runtime_error("no row");
    // dump gives compact JSON, so text comes back quoted: '分镜' yields "\"分镜\"" and the integer 15
    // read as f64 yields "15.0".
    return read(Row(q)).dump();
  });
  // Success and failure both become one string, so each case needs only one expected value.
  return r ? *r : r.error().message;
}

// An absent text or integer maps to JSON null.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt(const std::optional<Json>& v) { return v ? *v : Json("<none>"); }

TEST(ModelsRow, FieldTypesAgainstStorageClasses) {
  MigratedDb m;
  // Each lambda reads column v through one Row accessor, so the table can pair any storage class
  // with any field type.
  const auto text = [](const Row& r) { return Json(r.text("v")); };
  const auto opt_text = [](const Row& r) { return opt(r.opt_text("v")); };
  const auto i32 = [](const Row& r) { return Json(r.i32("v")); };
  const auto i64 = [](const Row& r) { return Json(r.i64("v")); };
  const auto opt_i64 = [](const Row& r) { return opt(r.opt_i64("v")); };
  const auto f64 = [](const Row& r) { return Json(r.f64("v")); };
  const auto boolean = [](const Row& r) { return Json(r.boolean("v")); };
  const auto json = [](const Row& r) { return r.json("v"); };
  const auto opt_json = [](const Row& r) { return opt(r.opt_json("v")); };
  // Every decoding failure starts with this prefix, the query context followed by the column
  // wrapper, and the reader's own message follows it.
  const std::string bad = "查询失败: error occurred while decoding column \"v\": ";
  struct Case {
    const char* why;
    std::string select;
    std::function<Json(const Row&)> read;
    std::string expected;
  };
  // Together the cases give these rules: text needs TEXT and valid UTF-8 and may hold NUL; i32
  // rejects values outside 32 bits; integers never come from TEXT or REAL; f64 widens INTEGER;
  // boolean is any nonzero integer; optional readers treat NULL as none but still type-check every
  // other value.
  const Case cases[] = {
      {"text", "SELECT '分镜' AS v", text, "\"分镜\""},
      {"text keeps an embedded NUL", "SELECT CAST(X'610062' AS TEXT) AS v", text, "\"a\\u0000b\""},
      {"text that is not UTF-8", "SELECT CAST(X'C328' AS TEXT) AS v", text, bad + "invalid utf-8 sequence"},
      {"a lone surrogate is not UTF-8", "SELECT CAST(X'EDA080' AS TEXT) AS v", text, bad + "invalid utf-8 sequence"},
      {"an overlong form is not UTF-8", "SELECT CAST(X'C0AF' AS TEXT) AS v", text, bad + "invalid utf-8 sequence"},
      {"text from an integer", "SELECT 5 AS v", text, bad + "mismatched types; expected TEXT, found INTEGER"},
      {"text from a blob", "SELECT X'61' AS v", text, bad + "mismatched types; expected TEXT, found BLOB"},
      {"NULL in a required text", "SELECT NULL AS v", text, bad + "mismatched types; expected TEXT, found NULL"},
      {"optional text NULL", "SELECT NULL AS v", opt_text, "null"},
      {"optional text from a real", "SELECT 1.5 AS v", opt_text, bad + "mismatched types; expected TEXT, found REAL"},
      {"32-bit top", "SELECT 2147483647 AS v", i32, "2147483647"},
      {"32-bit bottom", "SELECT -2147483648 AS v", i32, "-2147483648"},
      {"32-bit overflow", "SELECT 2147483648 AS v", i32,
       bad + "out of range integral type conversion attempted (2147483648)"},
      {"32-bit underflow", "SELECT -2147483649 AS v", i32,
       bad + "out of range integral type conversion attempted (-2147483649)"},
      {"64-bit keeps its range", "SELECT 9223372036854775807 AS v", i64, "9223372036854775807"},
      {"an integer from text", "SELECT '5' AS v", i64, bad + "mismatched types; expected INTEGER, found TEXT"},
      {"an integer from a real", "SELECT 5.0 AS v", i64, bad + "mismatched types; expected INTEGER, found REAL"},
      {"optional integer NULL", "SELECT NULL AS v", opt_i64, "null"},
      {"optional integer zero is not none", "SELECT 0 AS v", opt_i64, "0"},
      {"float", "SELECT 12.5 AS v", f64, "12.5"},
      {"float from an integer", "SELECT 15 AS v", f64, "15.0"},
      {"float from text", "SELECT '1' AS v", f64, bad + "mismatched types; expected REAL, found TEXT"},
      {"boolean 0", "SELECT 0 AS v", boolean, "false"},
      {"boolean 1", "SELECT 1 AS v", boolean, "true"},
      {"boolean 2 reads true", "SELECT 2 AS v", boolean, "true"},
      {"boolean -1 reads true", "SELECT -1 AS v", boolean, "true"},
      {"boolean from text", "SELECT 'true' AS v", boolean, bad + "mismatched types; expected INTEGER, found TEXT"},
      {"JSON document", R"(SELECT '{"b":[1,2.5],"a":null}' AS v)", json, R"({"a":null,"b":[1,2.5]})"},
      {"JSON text that does not parse", "SELECT '{\"a\":' AS v", json, ""},
      {"optional JSON NULL", "SELECT NULL AS v", opt_json, "\"<none>\""},
      {"optional JSON holding null", "SELECT 'null' AS v", opt_json, "null"},
  };
  for (const auto& c : cases) {
    const std::string got = decode(m.pool(), c.select, c.read);
    // An empty expected string marks the one case whose parser message is not pinned; rfind(bad,
    // 0) == 0 is a starts-with test on the decoding prefix.
    if (c.expected.empty()) {
      EXPECT_EQ(got.rfind(bad, 0), 0u) << c.why << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.why;
    }
  }
}

TEST(ModelsRow, ColumnsAreFoundByNameNotPosition) {
  MigratedDb m;
  // v is the third column, so a read by position 0 would meet the integer 1 and fail; getting "x"
  // shows that lookup is by name.
  EXPECT_EQ(decode(m.pool(), "SELECT 1 AS a, 'x' AS v, 2 AS b", [](const Row& r) { return Json(r.text("v")); }),
            "\"x\"");
  // A missing column fails before any decoding, so its message has the context prefix but no
  // column-decoding wrapper.
  EXPECT_EQ(decode(m.pool(), "SELECT 1 AS a", [](const Row& r) { return Json(r.i64("v")); }),
            "查询失败: no column found for name: v");
}

TEST(ModelsRow, Utf8Validator) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"ascii", true},
      {"画风", true},
      {"\xF0\x9F\x98\x80", true},   // U+1F600
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x82", false},          // cut short
      {"\x80", false},              // stray continuation byte
      {"\xE0\x80\xAF", false},      // overlong
      {"\xFF", false},
  };
  // PrintToString escapes the bytes so that invalid sequences still show readably in a failure
  // message.
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
}

}  // namespace
}  // namespace drawlark::db
