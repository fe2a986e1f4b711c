// Settlement of charged storyboard runs. A split reports its run to the cloud service three ways:
// "charge" while the new storyboard is being stored, then "finish" once it is stored or "void" when
// the run was given up. A run ends finished or voided, never both and never neither, also when the
// program stops or the network fails half-way: the marker row of the run (table
// storyboard_settlements: 0 open, 1 saved, -1 voided) outlives the process, and a row whose
// settlement failed is settled again by the recovery that runs after every workspace opening and
// after a split whose own settlement failed.
//
// Only two statements change a marker, both only while it is open: the split's "saved" update
// inside its storage transaction (kMarkSettlementSaved) and the voiding step of settle_storyboard.
// Both run under "BEGIN IMMEDIATE", so exactly one of them wins. A row is removed only after its
// finish or void was accepted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/app_error.h"
#include "base/settings.h"
#include "base/uuid_text.h"

namespace drawlark {

class DbPool;
class JobRegistry;
class TaskPool;

// The marker statements the split job runs: before it touches the storyboard, and inside its
// storage transaction.
inline constexpr const char* kInsertSettlementMarker = "INSERT INTO storyboard_settlements (request_id) VALUES (?)";
inline constexpr const char* kMarkSettlementSaved =
    "UPDATE storyboard_settlements SET committed = 1 WHERE request_id = ? AND committed = 0";

enum class SettlementAction { Charge, Finish, Void };

// "charge", "finish" or "void".
std::string_view settlement_action_word(SettlementAction action);

// Where settlement requests go and how long one may take.
struct SettlementSettings {
  std::string base;                                            // the cloud base address
  std::chrono::milliseconds timeout{std::chrono::seconds(4)};  // one attempt, connect to last byte
};

// cloud_api_base() and 4 s.
SettlementSettings default_settlement_settings();

// POST <base>/llm/storyboard/<request id>/<action> with the bearer token and an empty body; a
// transport failure or a 5xx answer is repeated once at once. Failures: "分镜积分结算网络异常，请稍后
// 重试" (llm_provider_error) when no answer came twice; map_cloud_error with "分镜积分结算暂时不可用"
// for a 5xx twice or any other status outside 2xx (a 4xx after one request). Writes no log record.
Result<void> post_storyboard_settlement(const Uuid& request_id, std::string_view token, SettlementAction action,
                                        const SettlementSettings& settings = default_settlement_settings());

// Settles one marker: voids it first when it is open and force is set or it is at least a minute
// old, then sends "finish" for a saved marker and "void" for a voided one and removes the row once
// the service accepted it. True: nothing is left to send now (settled, no row, or open and not
// due). False: a step failed (logged at warning level); the row stays for a later attempt.
bool settle_storyboard(const Uuid& request_id, std::string_view token, DbPool& pool, bool force,
                       const SettlementSettings& settings = default_settlement_settings());

struct RecoverySettings {
  SettlementSettings settlement = default_settlement_settings();
  std::chrono::milliseconds pass_pause = Settings{}.settlement_pass_pause;  // between two passes
};

// default_settlement_settings() and the given pause (Settings::settlement_pass_pause).
RecoverySettings default_recovery_settings(std::chrono::milliseconds pass_pause);

// Ends the pauses between recovery passes. The core owns one; it must outlive every recovery that
// uses it (the core's shutdown interrupts them and waits for its tasks).
class RecoveryWake {
 public:
  // A mark to pass to pause: interruptions before it do not end the pause.
  std::uint64_t mark() const;
  // Waits `length`; false when interrupt was called since `since` (at once if it already was).
  bool pause(std::chrono::milliseconds length, std::uint64_t since);
  // Ends the pauses of every recovery running now: each one returns instead of starting its next
  // pass (what is left stays in the table for the next opening). Recoveries started later are not
  // affected.
  void interrupt();

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t interruptions_ = 0;
};

// Up to three passes over the table, pass_pause apart, each settling every listed row (force off)
// except rows whose request id is no UUID and rows of a split job `jobs` shows as pending or
// running. Ends at once when the table is empty or cannot be read, and instead of its next pass
// once `wake` was interrupted. Never fails.
void recover_storyboard_settlements(std::string_view token, DbPool& pool, const JobRegistry& jobs, RecoveryWake& wake,
                                    const RecoverySettings& settings);

// Starts recover_storyboard_settlements as a detached task of the pool; the task owns the token
// copy and the database handle and releases both when the recovery ends. Nothing waits for it.
void settlement_recovery_task(TaskPool& tasks, const JobRegistry& jobs, RecoveryWake& wake, std::string token,
                              std::shared_ptr<DbPool> pool, RecoverySettings settings);

}  // namespace drawlark
