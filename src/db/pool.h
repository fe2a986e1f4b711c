// One account database as a small pool of SQLite connections shared by every command of the
// account: at most five at a time, opened on demand, handed out in arrival order. A borrower that
// has to wait sleeps on a wake-up of its own: a connection given back goes straight to the first
// one in line and wakes only it, so two hundred waiters cost no more per hand-out than two.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "base/app_error.h"

namespace drawlark {

// Longer than a storyboard split holds the write lock (its "charge" request, up to about 8 s).
inline constexpr std::chrono::milliseconds kBusyTimeout{15000};

struct PoolSettings {
  std::size_t max_connections = 5;
  std::chrono::milliseconds busy_timeout{kBusyTimeout};
  std::chrono::milliseconds acquire_timeout{30000};
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(10)};
  std::chrono::milliseconds max_lifetime{std::chrono::minutes(30)};
};

class DbPool;
class WriteGroup;

// Writers of one database file in this process take their turn here before BEGIN IMMEDIATE, in
// place of polling SQLite's lock while another one commits. Reentrant on one thread; a turn that
// does not come within the busy time-out is not taken, and SQLite's own locking decides. Other
// processes still meet SQLite's lock.
class WriterTurn {
 public:
  explicit WriterTurn(SQLite::Database& db);
  ~WriterTurn();
  WriterTurn(const WriterTurn&) = delete;
  WriterTurn& operator=(const WriterTurn&) = delete;

 private:
  std::shared_ptr<std::recursive_timed_mutex> mutex_;
  bool held_ = false;
};

// A connection lent to one borrower; it goes back to the pool when the lease ends.
class DbLease {
 public:
  DbLease(DbLease&& other) noexcept;
  DbLease& operator=(DbLease&&) = delete;
  ~DbLease();

  SQLite::Database& db() { return *connection_; }
  SQLite::Database* operator->() { return connection_.get(); }

 private:
  friend class DbPool;
  DbLease(std::shared_ptr<DbPool> pool, std::unique_ptr<SQLite::Database> connection,
          std::chrono::steady_clock::time_point born);

  std::shared_ptr<DbPool> pool_;
  std::unique_ptr<SQLite::Database> connection_;
  std::chrono::steady_clock::time_point born_;
};

class DbPool : public std::enable_shared_from_this<DbPool> {
 public:
  // Creating a pool touches no file: the first lease opens (and creates) the database.
  static std::shared_ptr<DbPool> open(std::filesystem::path path, PoolSettings settings = {});
  ~DbPool();

  // A connection within the acquire time-out, or the failure (open error, time-out).
  Result<DbLease> acquire();

  const std::filesystem::path& path() const { return path_; }
  std::size_t open_connections() const;
  std::size_t waiting_borrowers() const;  // in line for a connection now

  // The pool's grouped writes (db/write_group.h).
  WriteGroup& write_group() { return *write_group_; }

 private:
  friend class DbLease;
  struct Idle {
    std::unique_ptr<SQLite::Database> connection;
    std::chrono::steady_clock::time_point born;
    std::chrono::steady_clock::time_point idle_since;
  };
  // A borrower in line. Whoever hands it its turn sets `served` (with the connection, or with
  // none: then it may open one) and wakes it alone.
  struct Waiter {
    std::condition_variable wake;
    bool served = false;
    std::unique_ptr<SQLite::Database> connection;
    std::chrono::steady_clock::time_point born;
  };

  DbPool(std::filesystem::path path, PoolSettings settings);
  std::unique_ptr<SQLite::Database> connect();
  Result<DbLease> open_new(std::unique_lock<std::mutex>& lock);  // a slot is counted in open_
  // Hands a connection (or, without one, the right to open one) to the first in line; false when
  // nobody waits. Under mutex_.
  bool hand_to_first(std::unique_ptr<SQLite::Database> connection, std::chrono::steady_clock::time_point born);
  void give_back(std::unique_ptr<SQLite::Database> connection, std::chrono::steady_clock::time_point born);

  const std::filesystem::path path_;
  const PoolSettings settings_;
  mutable std::mutex mutex_;
  std::vector<Idle> idle_;
  std::size_t open_ = 0;         // lent + idle + handed to a waiter that has not woken yet
  std::deque<Waiter*> waiting_;  // in arrival order
  const std::unique_ptr<WriteGroup> write_group_;
};

}  // namespace drawlark
