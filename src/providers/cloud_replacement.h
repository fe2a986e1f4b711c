// The cloud replacement service's submission:
//
//   POST {base}/videos/replacement?client_request_id=<id>&duration=<s>&expected_price=<p>   140 s
//        multipart: "video" (video.mp4, video/mp4), one "image_url" per person in order, and
//        "role_cues" (JSON) when there are role cues                         -> {id, status}
//
// The request carries "Authorization: Bearer <token>". The service makes one task per
// client_request_id, so a repeated send of one request answers the task it made.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "base/uuid_text.h"
#include "models/replacement_records.h"

namespace drawlark {

inline constexpr std::chrono::seconds kReplacementSubmitTimeout{140};

struct ReplacementRequest {
  Uuid request_id;
  std::uint32_t duration = 0;
  std::uint32_t expected_price = 0;
  std::string video;  // the MP4 bytes
  std::vector<std::string> image_urls;
  std::optional<std::string> role_cues;  // JSON text
};

// The code a failed answer of this status is reported with (the body is looked at only for 503).
ErrorCode replacement_failure_code(long status, std::string_view body);

// Sends the request to `base` and reads the answer. No base (an address the program refused):
// "无法连接视频服务" (video_provider_error); not sent or no status: "未能确认是否提交成功，请点重试
// 查询同一次请求"; an answer broken off, or a status below 400 whose body is no Started with a UUID id:
// "未能确认是否提交成功，请重试" (both replacement_submit_unknown); a status of 400 or above:
// map_cloud_error with "视频换人提交失败，请稍后重试" and replacement_failure_code.
Result<models::Started> submit_replacement(const std::string& base, std::string_view token,
                                           const ReplacementRequest& request);

}  // namespace drawlark
