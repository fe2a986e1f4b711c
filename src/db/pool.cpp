#include "db/pool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cstdint>
#include <thread>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include "db/write_group.h"

namespace drawlark {

using Clock = std::chrono::steady_clock;

namespace {

// Waits for a lock held by another connection in short steps, so a writer gets its turn soon after
// the lock is freed (SQLite's own handler backs off to 100 ms sleeps); gives up after the time-out
// in milliseconds that `arg` carries.
int wait_for_lock(void* arg, int tries) {
  const auto timeout_ms = static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(arg));
  // The first 200 tries wait 0.5 ms each, later ones 5 ms.
  constexpr int kShortTries = 200;
  const std::int64_t waited_us =
      tries <= kShortTries ? tries * 500LL : kShortTries * 500LL + (tries - kShortTries) * 5000LL;
  if (waited_us >= timeout_ms * 1000) return 0;
  std::this_thread::sleep_for(std::chrono::microseconds(tries < kShortTries ? 500 : 5000));
  return 1;
}

// One turn per database file, kept for the life of the process (a handful of accounts at most).
std::shared_ptr<std::recursive_timed_mutex> turn_of(const std::string& file) {
  static std::mutex registry_mutex;
  static std::unordered_map<std::string, std::shared_ptr<std::recursive_timed_mutex>> registry;
  std::lock_guard lock(registry_mutex);
  auto& turn = registry[file];
  if (!turn) turn = std::make_shared<std::recursive_timed_mutex>();
  return turn;
}

}  // namespace

WriterTurn::WriterTurn(SQLite::Database& db) : mutex_(turn_of(db.getFilename())) {
  held_ = mutex_->try_lock_for(kBusyTimeout);
}

WriterTurn::~WriterTurn() {
  if (held_) mutex_->unlock();
}

DbLease::DbLease(std::shared_ptr<DbPool> pool, std::unique_ptr<SQLite::Database> connection, Clock::time_point born)
    : pool_(std::move(pool)), connection_(std::move(connection)), born_(born) {}

DbLease::DbLease(DbLease&& other) noexcept
    : pool_(std::move(other.pool_)), connection_(std::move(other.connection_)), born_(other.born_) {}

DbLease::~DbLease() {
  if (pool_ && connection_) pool_->give_back(std::move(connection_), born_);
}

std::shared_ptr<DbPool> DbPool::open(std::filesystem::path path, PoolSettings settings) {
  return std::shared_ptr<DbPool>(new DbPool(std::move(path), settings));
}

DbPool::DbPool(std::filesystem::path path, PoolSettings settings)
    : path_(std::move(path)), settings_(settings), write_group_(std::make_unique<WriteGroup>()) {}

DbPool::~DbPool() = default;

std::unique_ptr<SQLite::Database> DbPool::connect() {
  // A new database is the user's alone: made empty with mode 0600 before SQLite opens it (SQLite
  // gives its journal files the database's mode). An existing file is left as it is.
  if (const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
  }
  auto db = std::make_unique<SQLite::Database>(
      path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX);  // one borrower at a time
  sqlite3_busy_handler(db->getHandle(), wait_for_lock,
                       reinterpret_cast<void*>(static_cast<std::intptr_t>(settings_.busy_timeout.count())));
  db->exec("PRAGMA foreign_keys = ON");
  return db;
}

Result<DbLease> DbPool::acquire() {
  std::unique_lock lock(mutex_);
  if (waiting_.empty()) {
    // Nobody is ahead: an idle connection, else a new one within the bound. Connections that sat
    // idle or lived too long are dropped first.
    const auto now = Clock::now();
    while (!idle_.empty()) {
      Idle& back = idle_.back();
      if (now - back.idle_since < settings_.idle_timeout && now - back.born < settings_.max_lifetime) break;
      idle_.pop_back();
      --open_;
    }
    if (!idle_.empty()) {
      Idle slot = std::move(idle_.back());
      idle_.pop_back();
      return DbLease(shared_from_this(), std::move(slot.connection), slot.born);
    }
    if (open_ < settings_.max_connections) {
      ++open_;
      return open_new(lock);
    }
  }
  // In line behind the others, until a connection (or the right to open one) is handed over.
  Waiter me;
  waiting_.push_back(&me);
  const auto deadline = Clock::now() + settings_.acquire_timeout;
  while (!me.served) {
    if (me.wake.wait_until(lock, deadline) == std::cv_status::timeout && !me.served) {
      std::erase(waiting_, &me);  // those behind move up; nothing was handed to it
      return fail(AppError::internal("pool timed out while waiting for an open connection"));
    }
  }
  if (me.connection) return DbLease(shared_from_this(), std::move(me.connection), me.born);
  return open_new(lock);
}

Result<DbLease> DbPool::open_new(std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  try {
    auto db = connect();
    return DbLease(shared_from_this(), std::move(db), Clock::now());
  } catch (const std::exception& e) {
    lock.lock();
    if (!hand_to_first(nullptr, {})) --open_;  // the slot goes to the next in line, who tries in turn
    return fail(AppError::internal(e.what()));
  }
}

bool DbPool::hand_to_first(std::unique_ptr<SQLite::Database> connection, Clock::time_point born) {
  if (waiting_.empty()) return false;
  Waiter* first = waiting_.front();
  waiting_.pop_front();
  first->served = true;
  first->connection = std::move(connection);
  first->born = born;
  first->wake.notify_one();  // under the lock: the waiter cannot return and end `wake` meanwhile
  return true;
}

void DbPool::give_back(std::unique_ptr<SQLite::Database> connection, Clock::time_point born) {
  std::unique_ptr<SQLite::Database> retired;  // closed after the lock is let go
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  if (now - born >= settings_.max_lifetime) {
    retired = std::move(connection);
    if (!hand_to_first(nullptr, {})) --open_;  // the first in line opens a new one in its place
  } else if (waiting_.empty()) {
    idle_.push_back(Idle{std::move(connection), born, now});
  } else {
    hand_to_first(std::move(connection), born);
  }
}

std::size_t DbPool::open_connections() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t DbPool::waiting_borrowers() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

}  // namespace drawlark
