// The image upload service that hosts the person reference images of a replacement submission.
//
//   POST {base}/api/v2/upload/temp-image   multipart: one file part "image" (reference.jpeg,
//                                          image/jpeg)  -> {"code": 200, "data": {"url": ...}}
//
// The base is an origin fixed in the program; DRAWLARK_MXAPI_BASE replaces it (https, or plain http
// for a loopback host). Requests carry no authorization, follow no redirect and run within 30 s
// each. An address is taken only when its text is its own normalised form, so the text checked is
// the text handed on.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"

namespace drawlark {

inline constexpr std::chrono::seconds kMxapiUploadTimeout{30};
inline constexpr std::string_view kMxapiUploadPath = "/api/v2/upload/temp-image";
inline constexpr std::string_view kMxapiUploadsPrefix = "/tmp/uploads/";
// The longest answer read from the service: its JSON carries one address and a few words; the
// reading ends past this, and the upload fails.
inline constexpr std::size_t kMxapiAnswerLimit = 64 * 1024;
inline constexpr std::string_view kMxapiUploadFailed = "人物参考图上传 MXAPI 失败，请检查网络后重试";

// The built-in origin (a build setting).
std::string_view default_mxapi_base();

// An absolute http or https address whose text equals its normalised form and that names no user,
// holds no backslash and no dot segment ("." or "..", plain or with %2e): its origin
// ("scheme://host[:port]", the scheme's own port left out), else none.
std::optional<std::string> clean_address_origin(std::string_view text);

// The upload base the environment value gives: none or empty text gives the built-in origin;
// otherwise the value without trailing "/", accepted when it is a clean address (above) without
// query or fragment, of scheme https, or http for a loopback host. A refused value gives none
// (logged), so that every upload fails without touching the network.
std::optional<std::string> resolve_mxapi_base(const char* env_value);
// resolve_mxapi_base of DRAWLARK_MXAPI_BASE, fixed on first use.
const std::optional<std::string>& mxapi_base();

// Uploads each JPEG in order, one request after the answer of the previous one, and answers their
// addresses as received. Any failure (no base, not sent, no answer in time, status 400 to 599, an
// unreadable answer, a code other than 200, no data, an address that is not clean, of another
// origin than the base or outside /tmp/uploads/) ends it with kMxapiUploadFailed
// (video_provider_error); the images after it are not sent.
Result<std::vector<std::string>> upload_person_images(const std::optional<std::string>& base,
                                                      const std::vector<std::string>& images);

}  // namespace drawlark
