// Small writes of callers that arrive together, committed together. With the database's full
// synchronous writes a commit's flushes are most of what a small write costs, so thirty creates
// sent at once would otherwise wait for thirty commits in a row.
//
// Each caller's steps run inside a savepoint of their own within one BEGIN IMMEDIATE ... COMMIT:
// a caller whose steps fail (an error answered or thrown) is rolled back to its savepoint and
// leaves the others alone. A failure to take a connection, of BEGIN or of COMMIT fails every
// caller of the group, each named by its own actions, and commits nothing. A caller returns once
// its group has committed or failed; the first caller to find no group running runs the next one,
// with every caller waiting at that moment.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/sql.h"

namespace drawlark {

class WriteGroup {
 public:
  using Work = std::function<Result<void>(DbTx&)>;

  // Runs `work` in the next group of `pool`'s writes (this group serves one pool).
  Result<void> run(DbPool& pool, TxActions actions, const Work& work);

 private:
  struct Entry {
    TxActions actions;
    const Work* work;
    std::optional<Result<void>> outcome;  // set under mutex_ once its group has ended
  };
  void lead(DbPool& pool, std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<Entry*> waiting_;
  bool leading_ = false;
};

// As write_transaction(pool, actions, f), with f's steps committed in a group with other callers'
// (see above). f answers a value or a Result, which is answered once the group has committed.
template <class F>
auto grouped_write(DbPool& pool, TxActions actions, F&& f)
    -> Result<detail::StepValue<std::invoke_result_t<F, DbTx&>>> {
  using T = detail::StepValue<std::invoke_result_t<F, DbTx&>>;
  if constexpr (std::is_void_v<T>) {
    return pool.write_group().run(pool, actions,
                                  [&](DbTx& tx) -> Result<void> { return detail::guarded(actions.begin, f, tx); });
  } else {
    std::optional<T> value;
    TRY(pool.write_group().run(pool, actions, [&](DbTx& tx) -> Result<void> {
      auto answer = detail::guarded(actions.begin, f, tx);
      if (!answer) return std::unexpected(std::move(answer).error());
      value.emplace(std::move(*answer));
      return {};
    }));
    return std::move(*value);
  }
}

}  // namespace drawlark
