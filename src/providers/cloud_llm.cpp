/*
 * Sends a chat to the cloud service and returns the text of the answer's content.
 * chat_request_body builds the JSON. cloud_llm_chat checks the token, picks the path by whether a
 * settlement is present, and posts through a CloudClient built for this one call. A transport
 * failure, an unparsable body, or a body without a text content each gives the chat network
 * message. A status of 400 or above goes through map_cloud_error instead. Each failure is logged
 * with at most kLoggedChars characters of the body.
 */
#include "providers/cloud_llm.h"

#include <algorithm>
#include <cstdint>

#include <spdlog/spdlog.h>

#include "base/config.h"
#include "base/json_errors.h"
#include "base/text_codec.h"
#include "providers/cloud.h"

namespace drawlark {

namespace {

constexpr std::string_view kLog = "providers.cloud_llm";
constexpr std::string_view kNotSignedIn = "请先登录后使用智能分镜";
constexpr double kDefaultTemperature = 0.6;
constexpr std::size_t kLoggedChars = 600;

AppError network_failure() { return AppError::make(kChatOperation.network_message, kChatOperation.code); }

}  // namespace

ChatSettings default_chat_settings() { return ChatSettings{cloud_api_base(), kChatOperation.timeout}; }

std::string chat_request_body(const std::vector<ChatMessage>& messages, const ChatOptions& options) {
  Json list = Json::array();
  for (const ChatMessage& m : messages) list.push_back({{"content", m.content}, {"role", m.role}});
  // Only an explicit Text gives "text"; both an absent format and JsonObject give "json_object".
  const bool text = options.response_format == ChatResponseFormat::Text;
  Json body = {
      {"messages", std::move(list)},
      {"temperature", options.temperature.value_or(kDefaultTemperature)},
      {"response_format", text ? "text" : "json_object"},
  };
  if (options.settlement) {
    body["request_id"] = options.settlement->request_id.str();
    body["project_id"] = options.settlement->project_id.str();
  }
  // Compact output. replace turns invalid UTF-8 in message content into replacement characters
  // instead of throwing.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);  // Json keeps its keys in ascending order
}

Result<std::string> cloud_llm_chat(std::string_view token, const std::vector<ChatMessage>& messages,
                                   const ChatOptions& options) {
  // Checked here as well, so an unsigned call returns before default_chat_settings reads
  // cloud_api_base().
  if (token.empty()) return fail(kNotSignedIn, ErrorCode::ModelNotConfigured);
  return cloud_llm_chat(token, messages, options, default_chat_settings());
}

Result<std::string> cloud_llm_chat(std::string_view token, const std::vector<ChatMessage>& messages,
                                   const ChatOptions& options, const ChatSettings& settings) {
  if (token.empty()) return fail(kNotSignedIn, ErrorCode::ModelNotConfigured);
  const std::string body = chat_request_body(messages, options);
  // A settled storyboard run goes to its own path, so the service can charge it under request_id
  // and project_id.
  const std::string_view path = options.settlement ? "/llm/storyboard" : "/llm/chat";
  const CloudClient client(settings.base, settings.timeout);

  HttpResult sent = client.post_json(path, token, body);
  if (!sent.ok()) {
    spdlog::warn("[{}] LLM 请求失败(传输层): {}", kLog, sent.failure ? sent.failure->text : std::string());
    return fail(network_failure());
  }
  const HttpResponse& answer = *sent.response;
  if (answer.status >= 400) {
    spdlog::warn("[{}] LLM 云端返回 {}: {}", kLog, answer.status, utf8_prefix(answer.body, kLoggedChars));
    // answer.status is a long and is clamped before the narrowing cast, so 70000 becomes 65535
    // instead of wrapping.
    const auto status = static_cast<std::uint16_t>(std::min(answer.status, 65535L));
    return fail(map_cloud_error(status, answer.body, kChatOperation.fallback_message, kChatOperation.code));
  }

  auto read = parse_json_bounded(answer.body);
  if (!read) {
    spdlog::warn("[{}] LLM 响应体反序列化失败: {}", kLog, describe(read.error()));
    return fail(network_failure());
  }
  const Json& parsed = *read;
  // An answer below 400 whose top level is not an object, or whose content is missing or not a
  // string, falls through to the logged failure below.
  if (parsed.is_object()) {
    if (auto content = parsed.find("content"); content != parsed.end() && content->is_string())
      return content->get<std::string>();
  }
  // The parsed answer is dumped again compactly for the log, so its structure shows instead of the
  // raw bytes.
  const std::string compact = parsed.dump(-1, ' ', false, Json::error_handler_t::replace);
  spdlog::warn("[{}] LLM 响应缺 content 字段,原始结构: {}", kLog, utf8_prefix(compact, kLoggedChars));
  return fail(network_failure());
}

}  // namespace drawlark
