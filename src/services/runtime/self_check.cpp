#include "services/runtime/self_check.h"

#include <stdexcept>

#include <SQLiteCpp/Statement.h>

#include "db/sql.h"

namespace drawlark {

Result<std::int64_t> check_database(DbPool& pool) {
  return with_db(pool, "db 自检失败", [](SQLite::Database& db) -> std::int64_t {
    SQLite::Statement q(db, "SELECT foreign_keys FROM pragma_foreign_keys");
    if (!q.executeStep()) throw std::runtime_error("no row");
    return q.getColumn(0).getInt64();
  });
}

}  // namespace drawlark
