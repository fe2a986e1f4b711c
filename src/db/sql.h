// Running database work with the error the page sees: "<action>: <database error>".
#pragma once

#include <optional>
#include <string_view>
#include <type_traits>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "base/app_error.h"
#include "db/pool.h"

namespace drawlark {

inline AppError db_failure(std::string_view action, std::string_view detail) {
  return AppError::internal(fmt::format("{}: {}", action, detail));
}

// Binds the value, or NULL for an empty optional.
template <class T>
void bind_or_null(SQLite::Statement& statement, int index, const std::optional<T>& value) {
  if (value)
    statement.bind(index, *value);
  else
    statement.bind(index);
}
template <class T>
void bind_or_null(SQLite::Statement& statement, int index, const T& value) {
  statement.bind(index, value);
}

// Prepares `sql`, binds the values to its placeholders from 1 in order (an empty optional as
// NULL) and runs it; answers the number of rows it changed. SQLite errors are thrown.
template <class... Values>
int exec_bound(SQLite::Database& db, const char* sql, const Values&... values) {
  SQLite::Statement statement(db, sql);
  int index = 0;
  (bind_or_null(statement, ++index, values), ...);
  return statement.exec();
}

// Runs one step of database work on a connection the caller holds; an exception becomes
// "<action>: <text>" with code error.
template <class F>
Result<void> db_step(std::string_view action, F&& f) {
  try {
    f();
    return {};
  } catch (const std::exception& e) {
    return fail(db_failure(action, e.what()));
  }
}

// Runs f(db) on a connection of the pool. `action` names the step ("查询画风失败"); a failure to
// get a connection or any SQLite error becomes "<action>: <text>" with code error.
template <class F>
auto with_db(DbPool& pool, std::string_view action, F&& f) -> Result<std::invoke_result_t<F, SQLite::Database&>> {
  using T = std::invoke_result_t<F, SQLite::Database&>;
  auto lease = pool.acquire();
  if (!lease) return fail(db_failure(action, lease.error().message));
  try {
    if constexpr (std::is_void_v<T>) {
      f(lease->db());
      return {};
    } else {
      return f(lease->db());
    }
  } catch (const std::exception& e) {
    return fail(db_failure(action, e.what()));
  }
}

}  // namespace drawlark
