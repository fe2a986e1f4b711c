#include "services/settlements.h"

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <type_traits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/config.h"
#include "services/task_pool.h"
#include "db/pool.h"
#include "db/sql.h"
#include "providers/cloud.h"
#include "providers/http_client.h"
#include "services/jobs.h"

namespace drawlark {

namespace {

constexpr std::string_view kLog = "app_lib::services::jobs";
constexpr std::string_view kNetworkMessage = "分镜积分结算网络异常，请稍后重试";
constexpr std::string_view kUnavailableMessage = "分镜积分结算暂时不可用";
constexpr ErrorCode kErrorCode = ErrorCode::LlmProviderError;

// Voids an open marker when forced or when it is at least a minute old.
constexpr const char* kVoidOpenMarker =
    "UPDATE storyboard_settlements SET committed = -1\n"
    "         WHERE request_id = ? AND committed = 0\n"
    "           AND (? OR created_at <= datetime('now', '-1 minute'))";
constexpr const char* kReadMarker = "SELECT committed FROM storyboard_settlements WHERE request_id = ?";
constexpr const char* kDeleteMarker = "DELETE FROM storyboard_settlements WHERE request_id = ?";
constexpr const char* kListMarkers = "SELECT request_id FROM storyboard_settlements";

constexpr int kRecoveryPasses = 3;

// Runs f on a connection of the pool; a failure gives the database's own text.
template <class F>
auto on_connection(DbPool& pool, F&& f) -> std::expected<std::invoke_result_t<F, SQLite::Database&>, std::string> {
  using T = std::invoke_result_t<F, SQLite::Database&>;
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(lease.error().message);
  try {
    if constexpr (std::is_void_v<T>) {
      f(lease->db());
      return {};
    } else {
      return f(lease->db());
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Voids the marker if due and reads it back, in one write transaction. Nothing: no row.
std::optional<std::int64_t> void_if_due_and_read(SQLite::Database& db, const std::string& id, bool force) {
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  exec_bound(db, kVoidOpenMarker, id, force ? 1 : 0);
  std::optional<std::int64_t> committed;
  SQLite::Statement read(db, kReadMarker);
  read.bind(1, id);
  if (read.executeStep()) committed = read.getColumn(0).getInt64();
  read.reset();
  tx.commit();
  return committed;
}

// Wakes the pauses between recovery passes; never destroyed, so a pause may outlive every owner.
struct RecoveryWake {
  std::mutex mutex;
  std::condition_variable wake;
  std::uint64_t interruptions = 0;
};

RecoveryWake& recovery_wake() {
  static RecoveryWake* wake = new RecoveryWake;
  return *wake;
}

std::uint64_t current_interruptions() {
  RecoveryWake& w = recovery_wake();
  std::lock_guard lock(w.mutex);
  return w.interruptions;
}

// Waits the pause; false when interrupt_settlement_recoveries was called since `seen`.
bool pause_between_passes(std::chrono::milliseconds pause, std::uint64_t seen) {
  RecoveryWake& w = recovery_wake();
  std::unique_lock lock(w.mutex);
  return !w.wake.wait_for(lock, pause, [&] { return w.interruptions != seen; });
}

}  // namespace

std::string_view settlement_action_word(SettlementAction action) {
  switch (action) {
    case SettlementAction::Charge: return "charge";
    case SettlementAction::Finish: return "finish";
    case SettlementAction::Void: return "void";
  }
  return "void";
}

SettlementSettings default_settlement_settings() { return SettlementSettings{cloud_api_base()}; }

Result<void> post_storyboard_settlement(const Uuid& request_id, std::string_view token, SettlementAction action,
                                        const SettlementSettings& settings) {
  // A refused base address reaches no server: the same as no connection, twice.
  if (settings.base.empty()) return fail(AppError::with_code(std::string(kNetworkMessage), kErrorCode));
  HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("{}/llm/storyboard/{}/{}", settings.base, request_id.str(), settlement_action_word(action));
  request.headers = {{"Authorization", bearer_authorization(token)}};
  request.body = std::string();  // sent with Content-Length: 0
  request.timeout = settings.timeout;
  for (int attempt = 1;; ++attempt) {
    const HttpResult result = http_send(request);
    const bool last = attempt == 2;
    if (!result.ok()) {
      if (last) return fail(AppError::with_code(std::string(kNetworkMessage), kErrorCode));
      continue;
    }
    const long status = result.response->status;
    if (status >= 200 && status <= 299) return {};
    if (status >= 500 && status <= 599 && !last) continue;
    return fail(map_cloud_error(static_cast<std::uint16_t>(status), result.response->body, kUnavailableMessage,
                                kErrorCode));
  }
}

bool settle_storyboard(const Uuid& request_id, std::string_view token, DbPool& pool, bool force,
                       const SettlementSettings& settings) {
  const std::string id = request_id.str();
  // Step one: void if due and read back, in one transaction that a failure rolls back whole.
  auto committed = on_connection(pool, [&](SQLite::Database& db) { return void_if_due_and_read(db, id, force); });
  if (!committed) {
    spdlog::warn("[{}] 读取分镜结算标记失败 {}: {}", kLog, id, committed.error());
    return false;
  }
  SettlementAction action;
  if (*committed == 1) {
    action = SettlementAction::Finish;
  } else if (*committed == -1) {
    action = SettlementAction::Void;
  } else {
    return true;  // open and not due, an unknown value, or no row: nothing to send now
  }
  if (auto sent = post_storyboard_settlement(request_id, token, action, settings); !sent) {
    spdlog::warn("[{}] 分镜结算待同步 {}: {}", kLog, id, sent.error().message);
    return false;
  }
  // Only after the service accepted the action; a failure leaves the row, and the same action is
  // sent again by a later settlement.
  auto removed = on_connection(pool, [&](SQLite::Database& db) {
    exec_bound(db, kDeleteMarker, id);
  });
  if (!removed) {
    spdlog::warn("[{}] 清理分镜结算标记失败 {}: {}", kLog, id, removed.error());
    return false;
  }
  return true;
}

RecoverySettings default_recovery_settings() {
  RecoverySettings settings;
  if (const char* v = std::getenv("DRAWLARK_SETTLEMENT_PASS_PAUSE_MS"); v && *v) {
    char* end = nullptr;
    const long long ms = std::strtoll(v, &end, 10);
    if (end && *end == '\0' && ms > 0) settings.pass_pause = std::chrono::milliseconds(ms);
  }
  return settings;
}

void recover_storyboard_settlements(std::string_view token, DbPool& pool, const RecoverySettings& settings) {
  const std::uint64_t interruptions = current_interruptions();
  for (int pass = 1; pass <= kRecoveryPasses; ++pass) {
    auto listed = on_connection(pool, [](SQLite::Database& db) {
      std::vector<std::string> ids;
      SQLite::Statement list(db, kListMarkers);
      while (list.executeStep()) ids.push_back(list.getColumn(0).getString());
      return ids;
    });
    if (!listed || listed->empty()) return;
    for (const std::string& text : *listed) {
      const auto request_id = Uuid::parse(text);
      if (!request_id) continue;  // never settled by this program
      if (job_is_active(request_id->str())) continue;  // its split settles it itself
      (void)settle_storyboard(*request_id, token, pool, /*force=*/false, settings.settlement);
    }
    if (pass < kRecoveryPasses && !pause_between_passes(settings.pass_pause, interruptions)) return;
  }
}

void settlement_recovery_task(TaskPool& tasks, std::string token, std::shared_ptr<DbPool> pool,
                              RecoverySettings settings) {
  tasks.post([token = std::move(token), pool = std::move(pool), settings = std::move(settings)] {
    recover_storyboard_settlements(token, *pool, settings);
  });
}

void interrupt_settlement_recoveries() {
  RecoveryWake& w = recovery_wake();
  {
    std::lock_guard lock(w.mutex);
    ++w.interruptions;
  }
  w.wake.notify_all();
}

}  // namespace drawlark
