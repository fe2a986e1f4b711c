// Running database work with the error the page sees: "<action>: <database error>" (or as the
// action says, see DbAction).
//
// The one idiom for database work:
//   - reads: `with_db(pool, action, [&](SQLite::Database& db) { ... })`, or `read_transaction`
//     when several statements must see one state;
//   - writes: `write_transaction(pool, action, [&](DbTx& tx) -> Result<T> { ... })`: BEGIN
//     IMMEDIATE, the steps, COMMIT; any failure rolls back and becomes "<action>: <text>" (a step
//     may name its own action);
//   - statements: `exec_bound` / `tx.exec(action, sql, values...)` with bound values only; rows
//     come back through `query_rows` / `query_row` with a row reader.
// Row readers select their record's named column list (models/*.h, `select_from`), never `SELECT *`.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "base/app_error.h"
#include "db/pool.h"

namespace drawlark {

// What a failing step is called, and how its error text is formed from the database's own text:
//   "查询画风失败"               -> "查询画风失败: <text>";
//   "查询项目图片数量失败："     -> "查询项目图片数量失败：<text>" (ending in a full-width colon, the
//                                   text follows it directly);
//   DbAction::fixed("保存失败")  -> "保存失败" alone; the text goes to the debug log.
// Every failure has code error.
class DbAction {
 public:
  template <class Text>
  requires std::convertible_to<const Text&, std::string_view> DbAction(const Text& text)  // NOLINT: texts convert
      : text_(text) {}
  static DbAction fixed(std::string_view text) {
    DbAction action(text);
    action.fixed_ = true;
    return action;
  }
  std::string_view text() const { return text_; }
  AppError failure(std::string_view detail) const;

 private:
  std::string_view text_;
  bool fixed_ = false;
};

inline AppError db_failure(const DbAction& action, std::string_view detail) { return action.failure(detail); }

// Binds the value, or NULL for an empty optional.
template <class T>
void bind_or_null(SQLite::Statement& statement, int index, const std::optional<T>& value) {
  if (value)
    statement.bind(index, *value);
  else
    statement.bind(index);
}
template <class T>
void bind_or_null(SQLite::Statement& statement, int index, const T& value) {
  statement.bind(index, value);
}

// The text of a statement: a literal, or a string built once (which must outlive the call).
class SqlText {
 public:
  SqlText(const char* text) : text_(text) {}                 // NOLINT: literals convert
  SqlText(const std::string& text) : text_(text.c_str()) {}  // NOLINT: built texts convert
  const char* c_str() const { return text_; }

 private:
  const char* text_;
};

// "SELECT <columns> FROM <rest>": a statement over a record's column list, built once.
inline std::string select_from(std::string_view columns, std::string_view rest) {
  return fmt::format("SELECT {} FROM {}", columns, rest);
}

// Binds the values to the statement's placeholders from 1 in order (an empty optional as NULL).
template <class... Values>
void bind_all(SQLite::Statement& statement, const Values&... values) {
  int index = 0;
  (bind_or_null(statement, ++index, values), ...);
}

// Prepares `sql`, binds the values and runs it; answers the number of rows it changed. SQLite
// errors are thrown.
template <class... Values>
int exec_bound(SQLite::Database& db, SqlText sql, const Values&... values) {
  SQLite::Statement statement(db, sql.c_str());
  bind_all(statement, values...);
  return statement.exec();
}

// Runs a statement with the values bound and reads each row with `read` (a function of
// SQLite::Statement&, a row reader of models/ say). Errors, the reader's included, are thrown.
template <class Read, class... Values>
auto query_rows(SQLite::Statement& statement, Read&& read, const Values&... values)
    -> std::vector<std::invoke_result_t<Read&, SQLite::Statement&>> {
  std::vector<std::invoke_result_t<Read&, SQLite::Statement&>> rows;
  statement.reset();
  bind_all(statement, values...);
  while (statement.executeStep()) rows.push_back(read(statement));
  statement.reset();  // a statement kept for reuse holds no read lock between uses
  return rows;
}
template <class Read, class... Values>
auto query_rows(SQLite::Database& db, SqlText sql, Read&& read, const Values&... values) {
  SQLite::Statement statement(db, sql.c_str());
  return query_rows(statement, read, values...);
}

// The first row read with `read`, or nothing without a row.
template <class Read, class... Values>
auto query_row(SQLite::Statement& statement, Read&& read, const Values&... values)
    -> std::optional<std::invoke_result_t<Read&, SQLite::Statement&>> {
  std::optional<std::invoke_result_t<Read&, SQLite::Statement&>> row;
  statement.reset();
  bind_all(statement, values...);
  if (statement.executeStep()) row.emplace(read(statement));
  statement.reset();
  return row;
}
template <class Read, class... Values>
auto query_row(SQLite::Database& db, SqlText sql, Read&& read, const Values&... values) {
  SQLite::Statement statement(db, sql.c_str());
  return query_row(statement, read, values...);
}

namespace detail {

template <class T>
struct IsResult : std::false_type {
  using Value = T;
};
template <class T>
struct IsResult<Result<T>> : std::true_type {
  using Value = T;
};

// The value type of what a step answers: T for T or Result<T>.
template <class R>
using StepValue = typename IsResult<R>::Value;

// Runs f, turning an exception into "<action>: <text>"; a Result that f answers is passed on as it is.
template <class F, class... Args>
auto guarded(const DbAction& action, F&& f, Args&&... args) -> Result<StepValue<std::invoke_result_t<F, Args...>>> {
  using R = std::invoke_result_t<F, Args...>;
  try {
    if constexpr (IsResult<R>::value) {
      return std::forward<F>(f)(std::forward<Args>(args)...);
    } else if constexpr (std::is_void_v<R>) {
      std::forward<F>(f)(std::forward<Args>(args)...);
      return {};
    } else {
      return std::forward<F>(f)(std::forward<Args>(args)...);
    }
  } catch (const std::exception& e) {
    return fail(db_failure(action, e.what()));
  }
}

}  // namespace detail

// Runs f() (reading the current row of a statement the caller holds, say); any SQLite error
// becomes "<action>: <text>" with code error. f answers a value or a Result.
template <class F>
auto db_step(const DbAction& action, F&& f) -> Result<detail::StepValue<std::invoke_result_t<F>>> {
  return detail::guarded(action, std::forward<F>(f));
}

// Runs f(db) on a connection the caller holds (inside its transaction, say); any SQLite error
// becomes "<action>: <text>" with code error. f answers a value or a Result.
template <class F>
auto with_db(SQLite::Database& db, const DbAction& action, F&& f)
    -> Result<detail::StepValue<std::invoke_result_t<F, SQLite::Database&>>> {
  return detail::guarded(action, std::forward<F>(f), db);
}

// Runs f(db) on a connection of the pool. `action` names the step ("查询画风失败"); a failure to
// get a connection or any SQLite error becomes "<action>: <text>" with code error. f answers a
// value or a Result.
template <class F>
auto with_db(DbPool& pool, const DbAction& action, F&& f)
    -> Result<detail::StepValue<std::invoke_result_t<F, SQLite::Database&>>> {
  auto lease = pool.acquire();
  if (!lease) return fail(db_failure(action, lease.error().message));
  return detail::guarded(action, std::forward<F>(f), lease->db());
}

// What a transaction's failures are called: taking a connection and BEGIN, and COMMIT.
struct TxActions {
  DbAction begin;
  DbAction commit;
  template <class Text>
  requires std::convertible_to<const Text&, DbAction> TxActions(const Text& action)
      : begin(action), commit(action) {}  // NOLINT: one name for both
  TxActions(DbAction begin_action, DbAction commit_action) : begin(begin_action), commit(commit_action) {}
};

// An open write transaction: its connection and its steps.
class DbTx {
 public:
  explicit DbTx(SQLite::Database& db) : db_(db) {}
  SQLite::Database& db() { return db_; }

  // One step: f(db) may answer a value or a Result; an exception becomes "<action>: <text>".
  template <class F>
  auto step(const DbAction& action, F&& f) {
    return detail::guarded(action, std::forward<F>(f), db_);
  }
  // One statement with bound values (an empty optional as NULL); the number of rows it changed.
  template <class... Values>
  Result<int> exec(const DbAction& action, SqlText sql, const Values&... values) {
    return step(action, [&](SQLite::Database& db) { return exec_bound(db, sql, values...); });
  }

 private:
  SQLite::Database& db_;
};

// Runs f(tx) in a BEGIN IMMEDIATE transaction on a connection the caller holds. f answers a value
// or a Result; on success the transaction commits, on an error or exception it rolls back. A
// failure of BEGIN, of COMMIT or an exception of f becomes "<action>: <text>" with code error; an
// error f answers is passed on unchanged.
template <class F>
auto write_transaction(SQLite::Database& db, TxActions actions, F&& f)
    -> Result<detail::StepValue<std::invoke_result_t<F, DbTx&>>> {
  using T = detail::StepValue<std::invoke_result_t<F, DbTx&>>;
  const WriterTurn turn(db);  // declared first: released after the transaction has ended
  std::optional<SQLite::Transaction> tx;
  TRY(detail::guarded(actions.begin, [&] { tx.emplace(db, SQLite::TransactionBehavior::IMMEDIATE); }));
  DbTx work(db);
  auto result = detail::guarded(actions.begin, std::forward<F>(f), work);
  if (!result) return result;  // the transaction rolls back as it goes
  TRY(detail::guarded(actions.commit, [&] { tx->commit(); }));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

// The same on a connection of the pool; failing to get one is "<begin action>: <text>".
template <class F>
auto write_transaction(DbPool& pool, TxActions actions, F&& f)
    -> Result<detail::StepValue<std::invoke_result_t<F, DbTx&>>> {
  auto lease = pool.acquire();
  if (!lease) return fail(db_failure(actions.begin, lease.error().message));
  return write_transaction(lease->db(), actions, std::forward<F>(f));
}

// Runs f(db) inside one read transaction (BEGIN DEFERRED), so that every statement sees the same
// state; ending it cannot lose anything, so a failing COMMIT is ignored. On a connection already
// inside a transaction (the caller's), f runs in that one. Errors as in with_db.
template <class F>
auto read_transaction(SQLite::Database& db, const DbAction& action, F&& f)
    -> Result<detail::StepValue<std::invoke_result_t<F, SQLite::Database&>>> {
  if (sqlite3_get_autocommit(db.getHandle()) == 0) return detail::guarded(action, std::forward<F>(f), db);
  std::optional<SQLite::Transaction> snapshot;
  TRY(detail::guarded(action, [&] { snapshot.emplace(db); }));
  auto result = detail::guarded(action, std::forward<F>(f), db);
  if (result) {
    try {
      snapshot->commit();
    } catch (const std::exception&) {
      // Only reads happened.
    }
  }
  return result;
}

template <class F>
auto read_transaction(DbPool& pool, const DbAction& action, F&& f)
    -> Result<detail::StepValue<std::invoke_result_t<F, SQLite::Database&>>> {
  auto lease = pool.acquire();
  if (!lease) return fail(db_failure(action, lease.error().message));
  return read_transaction(lease->db(), action, std::forward<F>(f));
}

}  // namespace drawlark
