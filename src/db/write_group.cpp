#include "db/write_group.h"

#include <SQLiteCpp/Transaction.h>

namespace drawlark {

namespace {

// Runs the group on one connection; answers each entry's outcome in order.
template <class Entries>
std::vector<Result<void>> commit_group(DbPool& pool, const Entries& group) {
  std::vector<Result<void>> outcomes(group.size());
  // Every entry not failed yet fails: those before `first_unrun` under their commit action (their
  // steps ran but are not kept), the others under their begin action.
  const auto fail_all = [&](std::size_t first_unrun, std::string_view detail) {
    for (std::size_t i = 0; i < group.size(); ++i)
      if (outcomes[i])
        outcomes[i] = fail(db_failure(i < first_unrun ? group[i]->actions.commit : group[i]->actions.begin, detail));
  };
  auto lease = pool.acquire();
  if (!lease) {
    fail_all(0, lease.error().message);
    return outcomes;
  }
  SQLite::Database& db = lease->db();
  const WriterTurn turn(db);  // declared first: released after the transaction has ended
  std::optional<SQLite::Transaction> tx;
  try {
    tx.emplace(db, SQLite::TransactionBehavior::IMMEDIATE);
  } catch (const std::exception& e) {
    fail_all(0, e.what());
    return outcomes;
  }
  DbTx steps(db);
  for (std::size_t i = 0; i < group.size(); ++i) {
    try {
      db.exec("SAVEPOINT grouped_write");
      outcomes[i] = detail::guarded(group[i]->actions.begin, *group[i]->work, steps);
      if (!outcomes[i]) db.exec("ROLLBACK TO grouped_write");
      db.exec("RELEASE grouped_write");
    } catch (const std::exception& e) {
      // The savepoint could not be set or undone (an error that ended the whole transaction, say):
      // nothing of the group can be committed. The failed entry keeps its own error.
      fail_all(i, e.what());
      return outcomes;
    }
  }
  try {
    tx->commit();
  } catch (const std::exception& e) {
    fail_all(group.size(), e.what());
  }
  return outcomes;
}

}  // namespace

Result<void> WriteGroup::run(DbPool& pool, TxActions actions, const Work& work) {
  Entry mine{actions, &work, std::nullopt};
  std::unique_lock lock(mutex_);
  waiting_.push_back(&mine);
  for (;;) {
    if (mine.outcome) return std::move(*mine.outcome);
    if (!leading_)
      lead(pool, lock);
    else
      ended_.wait(lock);
  }
}

void WriteGroup::lead(DbPool& pool, std::unique_lock<std::mutex>& lock) {
  leading_ = true;
  const std::vector<Entry*> group = std::exchange(waiting_, {});
  lock.unlock();
  std::vector<Result<void>> outcomes;
  try {
    outcomes = commit_group(pool, group);
  } catch (const std::exception& e) {
    outcomes.assign(group.size(), fail(db_failure(group.front()->actions.begin, e.what())));
  }
  lock.lock();
  for (std::size_t i = 0; i < group.size(); ++i) group[i]->outcome = std::move(outcomes[i]);
  leading_ = false;
  ended_.notify_all();
}

}  // namespace drawlark
