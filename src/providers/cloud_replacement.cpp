/*
 * Builds the multipart body for a replacement submission and sends it with a streamed send that
 * records whether a status line arrived. It then turns the outcome into a Started or a failure
 * code. When no answer is readable, the failure text depends on whether a head came before the
 * transfer broke. For statuses of 400 and above, replacement_failure_code picks the code that is
 * handed to map_cloud_error.
 */
#include "providers/cloud_replacement.h"

#include <spdlog/spdlog.h>

#include "providers/cloud.h"
#include "providers/http_client.h"

namespace drawlark {

// The order of the checks matters. A 503 whose body contains "replacement_unavailable" gives
// ReplacementUnavailable, while any other 503 falls into the 500–504 range and gives
// ReplacementSubmitUnknown. A 404 or a 505 gives VideoProviderError.
ErrorCode replacement_failure_code(long status, std::string_view body) {
  if (status == 409) return ErrorCode::ReplacementConflict;
  if (status == 413) return ErrorCode::InvalidReplacementMedia;
  if (status == 503 && body.find("replacement_unavailable") != std::string_view::npos)
    return ErrorCode::ReplacementUnavailable;
  if (status >= 500 && status <= 504) return ErrorCode::ReplacementSubmitUnknown;
  return ErrorCode::VideoProviderError;
}

Result<models::Started> submit_replacement(const std::string& base, std::string_view token,
                                           const ReplacementRequest& request) {
  // An empty base fails before any part is built or any bytes are sent.
  if (base.empty()) return fail("无法连接视频服务", ErrorCode::VideoProviderError);
  std::vector<HttpFormPart> parts;
  // The parts go in a fixed order: the video first, then one image_url per URL in vector order,
  // then role_cues only when present.
  parts.push_back({"video", request.video, "video.mp4", "video/mp4"});
  for (const std::string& url : request.image_urls) parts.push_back({"image_url", url, std::nullopt, std::nullopt});
  if (request.role_cues) parts.push_back({"role_cues", *request.role_cues, std::nullopt, std::nullopt});
  const HttpFormBody form = multipart_form(parts);

  HttpRequest http;
  http.method = "POST";
  http.url = base + "/videos/replacement?client_request_id=" + request.request_id.str() +
             "&duration=" + std::to_string(request.duration) +
             "&expected_price=" + std::to_string(request.expected_price);
  http.headers = {{"Authorization", bearer_authorization(token)}, {"Content-Type", form.content_type}};
  http.body = form.body;
  http.timeout = kReplacementSubmitTimeout;

  // The handler captures this flag by reference, so it is read only after http_send_streamed has
  // returned.
  bool head_arrived = false;
  HttpBodyHandlers handlers;
  handlers.on_head = [&](const HttpResponse&) {
    head_arrived = true;
    return HttpBodyRoute::Keep;
  };
  const HttpResult result = http_send_streamed(http, handlers);
  if (!result.ok()) {
    spdlog::warn("providers.cloud_replacement: submission not confirmed: {}",
                 result.failure ? result.failure->text : "no answer");
    // An answer whose status arrived but whose body broke off was received, yet cannot be read.
    if (head_arrived) return fail("未能确认是否提交成功，请重试", ErrorCode::ReplacementSubmitUnknown);
    return fail("未能确认是否提交成功，请点重试查询同一次请求", ErrorCode::ReplacementSubmitUnknown);
  }
  const HttpResponse& response = *result.response;
  if (response.status >= 400)
    return fail(map_cloud_error(static_cast<std::uint16_t>(response.status), response.body,
                                "视频换人提交失败，请稍后重试",
                                replacement_failure_code(response.status, response.body)));
  auto started = models::read_started(response.body);
  // An answer with a good status but no readable Started, or whose id is no UUID, counts as
  // unconfirmed rather than failed.
  if (!started || !Uuid::parse(started->id))
    return fail("未能确认是否提交成功，请重试", ErrorCode::ReplacementSubmitUnknown);
  return *started;
}

}  // namespace drawlark
