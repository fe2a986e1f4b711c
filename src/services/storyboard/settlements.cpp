#include "services/storyboard/settlements.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/config.h"
#include "db/pool.h"
#include "db/sql.h"
#include "providers/cloud.h"
#include "providers/http_client.h"
#include "services/runtime/jobs.h"
#include "services/runtime/task_pool.h"

namespace drawlark {

namespace {

constexpr std::string_view kLog = "services.settlements";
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

std::int64_t read_committed(SQLite::Statement& q) { return q.getColumn(0).getInt64(); }
std::string read_request_id(SQLite::Statement& q) { return q.getColumn(0).getString(); }

// Voids the marker if due and reads it back, in one write transaction that a failure rolls back
// whole. Nothing: no row. A failure is "<action>: <database error>".
Result<std::optional<std::int64_t>> void_if_due_and_read(DbPool& pool, const std::string& id, bool force,
                                                         std::string_view action) {
  return write_transaction(pool, action, [&](DbTx& tx) -> Result<std::optional<std::int64_t>> {
    TRY(tx.exec(action, kVoidOpenMarker, id, force ? 1 : 0));
    return tx.step(action, [&](SQLite::Database& db) { return query_row(db, kReadMarker, read_committed, id); });
  });
}

}  // namespace

std::string_view settlement_action_word(SettlementAction action) {
  switch (action) {
    case SettlementAction::Charge:
      return "charge";
    case SettlementAction::Finish:
      return "finish";
    case SettlementAction::Void:
      return "void";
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
    return fail(
        map_cloud_error(static_cast<std::uint16_t>(status), result.response->body, kUnavailableMessage, kErrorCode));
  }
}

bool settle_storyboard(const Uuid& request_id, std::string_view token, DbPool& pool, bool force,
                       const SettlementSettings& settings) {
  const std::string id = request_id.str();
  // Step one: void if due and read back, in one transaction that a failure rolls back whole.
  auto committed = void_if_due_and_read(pool, id, force, fmt::format("读取分镜结算标记失败 {}", id));
  if (!committed) {
    spdlog::warn("[{}] {}", kLog, committed.error().message);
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
  auto removed = with_db(pool, fmt::format("清理分镜结算标记失败 {}", id),
                         [&](SQLite::Database& db) { exec_bound(db, kDeleteMarker, id); });
  if (!removed) {
    spdlog::warn("[{}] {}", kLog, removed.error().message);
    return false;
  }
  return true;
}

RecoverySettings default_recovery_settings(std::chrono::milliseconds pass_pause) {
  return RecoverySettings{default_settlement_settings(), pass_pause};
}

std::uint64_t RecoveryWake::mark() const {
  std::lock_guard lock(mutex_);
  return interruptions_;
}

bool RecoveryWake::pause(std::chrono::milliseconds length, std::uint64_t since) {
  std::unique_lock lock(mutex_);
  return !wake_.wait_for(lock, length, [&] { return interruptions_ != since; });
}

void RecoveryWake::interrupt() {
  {
    std::lock_guard lock(mutex_);
    ++interruptions_;
  }
  wake_.notify_all();
}

void recover_storyboard_settlements(std::string_view token, DbPool& pool, const JobRegistry& jobs, RecoveryWake& wake,
                                    const RecoverySettings& settings) {
  const std::uint64_t interruptions = wake.mark();
  for (int pass = 1; pass <= kRecoveryPasses; ++pass) {
    auto listed = with_db(pool, "读取分镜结算标记失败",
                          [](SQLite::Database& db) { return query_rows(db, kListMarkers, read_request_id); });
    if (!listed || listed->empty()) return;
    for (const std::string& text : *listed) {
      const auto request_id = Uuid::parse(text);
      if (!request_id) continue;                            // never settled by this program
      if (jobs.job_is_active(request_id->str())) continue;  // its split settles it itself
      (void)settle_storyboard(*request_id, token, pool, /*force=*/false, settings.settlement);
    }
    if (pass < kRecoveryPasses && !wake.pause(settings.pass_pause, interruptions)) return;
  }
}

void settlement_recovery_task(TaskPool& tasks, const JobRegistry& jobs, RecoveryWake& wake, std::string token,
                              std::shared_ptr<DbPool> pool, RecoverySettings settings) {
  tasks.post([&jobs, &wake, token = std::move(token), pool = std::move(pool), settings = std::move(settings)] {
    recover_storyboard_settlements(token, *pool, jobs, wake, settings);
  });
}

}  // namespace drawlark
