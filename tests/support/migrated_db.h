// A freshly migrated account database in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "db/migrations.h"
#include "db/pool.h"
#include "support/core_fixture.h"

namespace drawlark::testing {

class MigratedDb {
 public:
  MigratedDb() : pool_(DbPool::open(dir_.path() / "account.db")) {
    auto migrated = migrate_database(*pool_);
    EXPECT_TRUE(migrated) << (migrated ? "" : migrated.error().message);
  }
  DbPool& pool() { return *pool_; }

 private:
  TempDir dir_;
  std::shared_ptr<DbPool> pool_;
};

}  // namespace drawlark::testing
