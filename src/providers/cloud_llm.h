// Language-model chat through the maker's cloud service: the storyboard split and the act rewrite
// post their messages here and get the answer's text back. There is no offline model: every chat is
// a signed-in request. A call blocks its task until the answer arrives (up to 1860 s).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "base/uuid_text.h"

namespace drawlark {

struct ChatMessage {
  std::string role;  // "system" or "user"
  std::string content;
};

enum class ChatResponseFormat { JsonObject, Text };

// The ids of a charged storyboard run, which the cloud service settles later.
struct ChatSettlement {
  Uuid request_id;  // the split job
  Uuid project_id;  // the project being split
};

struct ChatOptions {
  std::optional<double> temperature;                  // absent: 0.6
  std::optional<ChatSettlement> settlement;           // present: POST /llm/storyboard, else /llm/chat
  std::optional<ChatResponseFormat> response_format;  // absent: json_object
};

// Where and how long a chat request goes.
struct ChatSettings {
  std::string base;                                               // the cloud base address
  std::chrono::milliseconds timeout{std::chrono::seconds(1860)};  // the whole exchange
};

// cloud_api_base() and 1860 s.
ChatSettings default_chat_settings();

// The request body: {"messages": [{"content", "role"}...], "project_id"?, "request_id"?,
// "response_format", "temperature"}, keys in ascending order.
std::string chat_request_body(const std::vector<ChatMessage>& messages, const ChatOptions& options);

// The answer's "content" text (possibly empty). An empty token fails with model_not_configured and
// sends nothing; one attempt, never repeated.
Result<std::string> cloud_llm_chat(std::string_view token, const std::vector<ChatMessage>& messages,
                                   const ChatOptions& options);
Result<std::string> cloud_llm_chat(std::string_view token, const std::vector<ChatMessage>& messages,
                                   const ChatOptions& options, const ChatSettings& settings);

}  // namespace drawlark
