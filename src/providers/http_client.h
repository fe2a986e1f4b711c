// One small RAII HTTP client over libcurl for the cloud service and downloads.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace drawlark {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{0};  // the whole exchange, connect to last byte; 0: none
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
};

enum class HttpFailureKind {
  NotSent,   // no connection, TLS failure, refused request (bad URL or header value)
  TimedOut,  // the time-out ran out before the whole answer arrived
};

struct HttpFailure {
  HttpFailureKind kind;
  std::string text;
};

struct HttpResult {
  std::optional<HttpResponse> response;
  std::optional<HttpFailure> failure;
  bool ok() const { return response.has_value(); }
};

// Sends the request and reads the whole answer. Never throws. Only http and https URLs are used.
HttpResult http_send(const HttpRequest& request);

}  // namespace drawlark
