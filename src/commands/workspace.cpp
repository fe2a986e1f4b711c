#include "commands/workspace.h"

#include <chrono>
#include <cstdlib>

#include "base/config.h"
#include "app/core.h"
#include "services/workspace.h"
#include "db/sql.h"
#include "models/record.h"
#include "providers/http_client.h"
#include "services/settlements.h"

namespace drawlark {

namespace {

const records::RecordSpec kVerifiedUser{"VerifiedUser",
                                        {{"id", records::FieldType::Text}, {"phone", records::FieldType::Text}}};

// The account check waits 15 s for the whole exchange; tests may shorten it.
std::chrono::milliseconds account_check_timeout() {
  if (const char* v = std::getenv("DRAWLARK_ACCOUNT_CHECK_TIMEOUT_MS"); v && *v) {
    char* end = nullptr;
    long ms = std::strtol(v, &end, 10);
    if (end && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
  return std::chrono::seconds(15);
}

// Asks the cloud service whose token this is.
Result<VerifiedUser> verify_account(const std::string& token) {
  HttpRequest request;
  request.url = cloud_api_base() + "/auth/me";
  request.headers = {{"Authorization", "Bearer " + token}};
  request.timeout = account_check_timeout();
  if (cloud_api_base().empty()) return fail("暂时无法验证账号，请检查网络后重试", ErrorCode::Error);
  auto result = http_send(request);
  if (!result.ok()) return fail("暂时无法验证账号，请检查网络后重试", ErrorCode::Error);
  const auto& response = *result.response;
  if (response.status == 401) return fail("登录已失效，请重新登录", ErrorCode::InvalidToken);
  if (response.status >= 400 && response.status <= 599) return fail(workspace_unavailable());
  Json body = Json::parse(response.body, nullptr, false);
  if (body.is_discarded()) return fail(workspace_unavailable());
  auto read = records::read_record(kVerifiedUser, body);
  if (!read) return fail(workspace_unavailable());
  return VerifiedUser{(*read)[0].text(), (*read)[1].text()};
}

}  // namespace

Result<OJson> open_workspace(CommandContext& ctx) {
  AppState& state = ctx.state();
  auto generation = TRY(state.current_generation());
  auto user = TRY(verify_account(ctx.text("token")));
  auto user_id = Uuid::parse(user.id);
  if (!user_id) return fail(workspace_unavailable());
  auto expected = Uuid::parse(ctx.text("expectedUserId"));
  if (!expected || *expected != *user_id) return fail("登录账号已切换", ErrorCode::Cancelled);
  auto opened = TRY(open_account_workspace(state, *user_id, user, generation, ctx.opt_bool("importLegacy")));
  // Every successful open settles what earlier runs left unsettled, in a task nothing waits for.
  // The import offer has no session, and a session a reload already cleared starts nothing.
  if (opened.session_id)
    if (auto id = Uuid::parse(*opened.session_id))
      if (auto session = state.find_session(*id))
        settlement_recovery_task(ctx.core.tasks(), ctx.text("token"), session->pool);
  return open_workspace_result_json(opened);
}

Result<OJson> ping_db(CommandContext& ctx) {
  auto value = TRY(with_db(*ctx.workspace().pool, "db 自检失败", [](SQLite::Database& db) -> std::int64_t {
    SQLite::Statement q(db, "SELECT foreign_keys FROM pragma_foreign_keys");
    if (!q.executeStep()) throw std::runtime_error("no row");
    return q.getColumn(0).getInt64();
  }));
  return OJson(value);
}

}  // namespace drawlark
