// Running database work with the error the page sees: "<action>: <database error>".
#pragma once

#include <string_view>
#include <type_traits>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "app/app_error.h"
#include "db/pool.h"

namespace drawlark {

inline AppError db_failure(std::string_view action, std::string_view detail) {
  return AppError::internal(fmt::format("{}: {}", action, detail));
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
