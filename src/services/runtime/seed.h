// Start-up maintenance of an account database, run once per program run on its first open:
// generations cut off by the last exit are ended, and the system styles follow the built-in table.
#pragma once

#include <filesystem>

#include "base/app_error.h"

namespace drawlark {

class DbPool;

Result<void> reset_generating_styles(DbPool& pool);
Result<void> reset_generating_characters(DbPool& pool);
// Segment rows left in generation by an earlier run of the program.
Result<void> reset_interrupted_segments(DbPool& pool);
Result<void> align_system_styles(DbPool& pool, const std::filesystem::path& storage_dir);

// The steps in order; the first failure ends it.
Result<void> run_startup_maintenance(DbPool& pool, const std::filesystem::path& storage_dir);

}  // namespace drawlark
