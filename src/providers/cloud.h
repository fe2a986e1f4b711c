// What every call of the maker's cloud service shares: the bearer header, one client per
// operation with its total time-out, and the one rule that turns a failed answer into an AppError.
// The base address itself is cloud_api_base() in app/config.h.
//
// The token travels only in the Authorization header of a request to the base address (https, or
// plain http on loopback only) and is never written to a log.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/app_error.h"
#include "providers/http_client.h"

namespace drawlark {

// The fixed traits of one kind of cloud call.
struct CloudOperation {
  std::chrono::milliseconds timeout;  // one request, connecting to the last byte of the answer
  std::string_view network_message;   // no answer: refused, dropped, timed out
  std::string_view fallback_message;  // failed answer without a usable message of its own
  ErrorCode code;                     // the code of both
};

inline constexpr CloudOperation kImageOperation{std::chrono::seconds(600), "生图服务网络异常",
                                                "生图服务暂时不可用，请稍后重试", ErrorCode::ImageProviderError};
inline constexpr CloudOperation kChatOperation{std::chrono::seconds(1860), "文本服务网络异常",
                                               "文本服务暂时不可用，请稍后重试", ErrorCode::LlmProviderError};

// "Bearer " followed by the token exactly as given.
std::string bearer_authorization(std::string_view token);

// The AppError of a failed answer. Reads only the body: {"code": "unauthorized" | "invalid_token"}
// gives invalid_token (with the body's message or the login-expired sentence); otherwise a
// non-empty text "message" with the fallback code; otherwise "<fallback message>（<status>）".
// Never fails; the status never chooses the row.
AppError map_cloud_error(std::uint16_t status, std::string_view body, std::string_view fallback_message,
                         ErrorCode fallback_code);

// Whose token this is, as the cloud service answers GET base + "/auth/me".
struct VerifiedAccount {
  std::string id;
  std::string phone;
};

// Asks the cloud service at `base` whose token this is, within `timeout` for the whole exchange.
// No base, or no answer: "暂时无法验证账号，请检查网络后重试" (error); 401: "登录已失效，请重新登录"
// (invalid_token); any other failed status, or a body without the text fields id and phone:
// workspace_unavailable().
Result<VerifiedAccount> fetch_account(const std::string& base, const std::string& token,
                                      std::chrono::milliseconds timeout);

// The client of one operation (one image with its repetitions, one chat request). Built for the
// operation and dropped with it; never shared between operations.
class CloudClient {
 public:
  CloudClient(std::string base, std::chrono::milliseconds timeout);

  // POST base + path with the bearer token and the JSON body (application/json). An empty base
  // (an address the program refused) fails as not sent, without touching the network. An answer
  // whose body passes max_body fails as too large, read no further.
  HttpResult post_json(std::string_view path, std::string_view token, const std::string& body,
                       std::size_t max_body = kJsonAnswerLimit) const;

  const std::string& base() const { return base_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::string base_;
  std::chrono::milliseconds timeout_;
};

}  // namespace drawlark
