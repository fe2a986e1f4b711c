// The account database's schema scripts and the runner that applies them, all in one write
// transaction: a database either reaches the full schema or stays exactly as it was.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/app_error.h"

namespace drawlark {

class DbPool;

struct EmbeddedMigration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;  // the script's full text, byte for byte
};

// The scripts, in version order (embedded at build time from migrations/).
std::span<const EmbeddedMigration> embedded_migrations();

using Sha384 = std::array<std::uint8_t, 48>;
Sha384 sha384(std::string_view text);

// The ledger of applied scripts.
inline constexpr std::string_view kMigrationLedger = "_migrations";
// CREATE TABLE IF NOT EXISTS of the ledger.
std::string migration_ledger_ddl();

// Two early releases shipped shorter versions of scripts 12 and 13; databases made by them are
// recognised by these texts and repaired in place.
std::string_view early_script_12();
std::string_view early_script_13();

// Fails with a text naming what failed; the database is then unchanged.
Result<void> migrate_database(DbPool& pool);

}  // namespace drawlark
