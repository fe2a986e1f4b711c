// The database self-check the page runs after opening a workspace.
#pragma once

#include <cstdint>

#include "base/app_error.h"

namespace drawlark {

class DbPool;

// Whether the connection enforces foreign keys (1) or not (0); "db 自检失败: {}" when the database
// cannot answer.
Result<std::int64_t> check_database(DbPool& pool);

}  // namespace drawlark
