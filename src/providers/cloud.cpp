/*
 * Builds the requests that every cloud call shares and turns failed answers into AppErrors.
 * fetch_account sends GET base + "/auth/me" with the bearer header and reads id and phone through
 * a record spec. CloudClient::post_json sends a POST with the same header and a JSON body under
 * the client's time-out. map_cloud_error reads only a failed answer's body: an authorization code
 * wins over any message, and a message wins over the fallback sentence.
 */
#include "providers/cloud.h"

#include <utility>

#include <fmt/format.h>

#include "base/json_errors.h"
#include "models/record.h"

namespace drawlark {

namespace {

constexpr std::string_view kLoginExpired = "登录已过期，请重新登录";

// Field order matters: fetch_account takes the read record's [0] as id and [1] as phone.
const records::RecordSpec kVerifiedAccount{"VerifiedUser",
                                           {{"id", records::FieldType::Text}, {"phone", records::FieldType::Text}}};

}  // namespace

std::string bearer_authorization(std::string_view token) { return "Bearer " + std::string(token); }

AppError map_cloud_error(std::uint16_t status, std::string_view body, std::string_view fallback_message,
                         ErrorCode fallback_code) {
  // A body that is not JSON, or too large for the bounded parse, becomes a null Json, which is not
  // an object, so it falls through to the fallback sentence.
  auto read = parse_json_bounded(body);
  const Json parsed = read ? std::move(*read) : Json();
  std::string_view code;
  std::optional<std::string> message;
  if (parsed.is_object()) {
    // code is a view into parsed, which lives until the function returns.
    if (auto c = parsed.find("code"); c != parsed.end() && c->is_string()) code = c->get_ref<const std::string&>();
    if (auto m = parsed.find("message");
        m != parsed.end() && m->is_string() && !m->get_ref<const std::string&>().empty())
      message = m->get<std::string>();
  }
  // Checked before the message: {"code":"invalid_token","message":"x"} gives invalid_token with
  // "x", while "x" without that code keeps fallback_code.
  if (code == "unauthorized" || code == "invalid_token")
    return AppError::with_code(message ? std::move(*message) : std::string(kLoginExpired), ErrorCode::InvalidToken);
  if (message) return AppError::with_code(std::move(*message), fallback_code);
  // For example, status 502 gives the fallback message followed by （502）.
  return AppError::with_code(fmt::format("{}（{}）", fallback_message, status), fallback_code);
}

Result<VerifiedAccount> fetch_account(const std::string& base, const std::string& token,
                                      std::chrono::milliseconds timeout) {
  if (base.empty()) return fail("暂时无法验证账号，请检查网络后重试", ErrorCode::Error);
  HttpRequest request;
  request.url = base + "/auth/me";
  request.headers = {{"Authorization", bearer_authorization(token)}};
  request.timeout = timeout;
  auto result = http_send(request);
  if (!result.ok()) return fail("暂时无法验证账号，请检查网络后重试", ErrorCode::Error);
  const auto& response = *result.response;
  // 401 is tested before the 400–599 range, so it gives invalid_token instead of
  // workspace_unavailable. Statuses outside that range go on to body parsing.
  if (response.status == 401) return fail("登录已失效，请重新登录", ErrorCode::InvalidToken);
  if (response.status >= 400 && response.status <= 599) return fail(workspace_unavailable());
  const auto body = parse_json_bounded(response.body);
  if (!body) return fail(workspace_unavailable());
  auto read = records::read_record(kVerifiedAccount, *body);
  if (!read) return fail(workspace_unavailable());
  return VerifiedAccount{(*read)[0].text(), (*read)[1].text()};
}

CloudClient::CloudClient(std::string base, std::chrono::milliseconds timeout)
    : base_(std::move(base)), timeout_(timeout) {}

HttpResult CloudClient::post_json(std::string_view path, std::string_view token, const std::string& body,
                                  std::size_t max_body) const {
  if (base_.empty()) {
    HttpResult refused;
    refused.failure = HttpFailure{HttpFailureKind::NotSent, "no usable cloud base address"};
    return refused;
  }
  HttpRequest request;
  request.method = "POST";
  request.url = base_ + std::string(path);
  request.headers = {{"Authorization", bearer_authorization(token)}, {"Content-Type", "application/json"}};
  request.body = body;
  request.timeout = timeout_;
  request.max_body = max_body;
  return http_send(request);
}

}  // namespace drawlark
