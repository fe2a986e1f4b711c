/*
 * Validates web addresses and uploads person reference images to the upload service.
 * resolve_mxapi_base turns the environment value into a base, and mxapi_base fixes that base once
 * per process. upload_person_images posts each image to the base plus the upload path, streams the
 * answer under a size limit and parses it. It accepts the returned address only when
 * clean_address_origin gives it the base's origin and its path starts with the uploads prefix.
 * clean_address_origin judges both the base and the answers, so both pass the same rule.
 */
#include "providers/mxapi_upload.h"

#include <algorithm>
#include <cstdlib>

#include <spdlog/spdlog.h>

#include "base/settings.h"
#include "base/text_codec.h"
#include "base/url.h"
#include "models/replacement_records.h"
#include "providers/http_client.h"

#ifndef DRAWLARK_DEFAULT_MXAPI_BASE
#define DRAWLARK_DEFAULT_MXAPI_BASE "https://mxapi.org"
#endif

namespace drawlark {

namespace {

// "." or "..", each dot possibly written as %2e.
bool is_dot_segment(std::string_view segment) {
  // Lowercased first, so "%2E" counts too. For example, "%2E%2e" becomes "%2e%2e" and then "..".
  std::string s = ascii_lower(segment);
  for (std::size_t at; (at = s.find("%2e")) != std::string::npos;) s.replace(at, 3, ".");
  return s == "." || s == "..";
}

}  // namespace

std::string_view default_mxapi_base() { return DRAWLARK_DEFAULT_MXAPI_BASE; }

std::optional<std::string> clean_address_origin(std::string_view text) {
  if (text.find('\\') != std::string_view::npos) return std::nullopt;
  const auto parsed = parse_absolute_url(text);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return std::nullopt;
  // Requires the text to already be the parser's normalised form, so the text checked is exactly
  // the text used later.
  if (parsed->serialized != text) return std::nullopt;
  // Skips the scheme and "://"; for "https" the authority starts at index 8.
  const std::size_t authority_at = parsed->scheme.size() + 3;
  const std::string_view rest = std::string_view(parsed->serialized).substr(authority_at);
  const std::size_t path_at = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, path_at);
  // An "@" in the authority means user information, which is refused.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view path = rest.substr(path_at);
  path = path.substr(0, std::min(path.find_first_of("?#"), path.size()));
  while (!path.empty()) {
    // Every segment follows a "/". An empty path skips the loop, and a path of "/" yields one
    // empty segment, which passes.
    path.remove_prefix(1);  // the "/" in front of each segment
    const std::size_t end = std::min(path.find('/'), path.size());
    if (is_dot_segment(path.substr(0, end))) return std::nullopt;
    path.remove_prefix(end);
  }
  return parsed->serialized.substr(0, authority_at + path_at);
}

std::optional<std::string> resolve_mxapi_base(const char* env_value) {
  std::string_view value = env_value ? std::string_view(env_value) : std::string_view{};
  if (value.empty()) return std::string(default_mxapi_base());
  while (!value.empty() && value.back() == '/') value.remove_suffix(1);
  const std::string text(value);
  // A bare origin reads back with the root path "/".
  const auto parsed = parse_absolute_url(text);
  const bool clean = clean_address_origin(text) || clean_address_origin(text + "/");
  // A query or fragment is refused because the upload path is appended directly to the base.
  if (!parsed || !clean || text.find_first_of("?#") != std::string::npos) {
    spdlog::error("DRAWLARK_MXAPI_BASE refused: not a clean web address");
    return std::nullopt;
  }
  if (parsed->scheme != "https" && !(parsed->scheme == "http" && is_loopback_host(parsed->host))) {
    spdlog::error("DRAWLARK_MXAPI_BASE refused: plain http is allowed only for a loopback host");
    return std::nullopt;
  }
  return text;
}

const std::optional<std::string>& mxapi_base() {
  const auto& variable = Settings::of_process().mxapi_base_variable;
  // A function-local static: the setting seen on the first call decides the base for the rest of
  // the process.
  static const std::optional<std::string> base = resolve_mxapi_base(variable ? variable->c_str() : nullptr);
  return base;
}

Result<std::vector<std::string>> upload_person_images(const std::optional<std::string>& base,
                                                      const std::vector<std::string>& images) {
  const auto failed = [](std::string_view why) {
    spdlog::warn("providers.mxapi: upload failed: {}", why);
    return fail(kMxapiUploadFailed, ErrorCode::VideoProviderError);
  };
  if (!base) return failed("no upload address");
  // Computed once, with the same slash retry as resolve_mxapi_base, to compare each returned
  // address against.
  const auto base_origin = clean_address_origin(*base).or_else([&] { return clean_address_origin(*base + "/"); });
  if (!base_origin) return failed("no upload address");

  std::vector<std::string> urls;
  for (const std::string& image : images) {
    const HttpFormBody form = multipart_form({{"image", image, "reference.jpeg", "image/jpeg"}});
    HttpRequest request;
    request.method = "POST";
    request.url = *base + std::string(kMxapiUploadPath);
    request.headers = {{"Content-Type", form.content_type}};
    request.body = form.body;
    request.timeout = kMxapiUploadTimeout;
    // The answer's body is read only up to the limit: an endless or huge answer ends the transfer.
    std::string body;
    bool oversized = false;
    HttpBodyHandlers handlers;
    // Each new head resets the body, so only the body that follows the last head is kept.
    handlers.on_head = [&](const HttpResponse&) {
      body.clear();
      oversized = false;
      return HttpBodyRoute::Stream;
    };
    handlers.on_body = [&](std::string_view bytes) {
      // With the limit of 65536 bytes, a body at 60000 receiving 8000 more stops here, and
      // returning false ends the transfer.
      if (body.size() + bytes.size() > kMxapiAnswerLimit) {
        oversized = true;
        return false;
      }
      body.append(bytes);
      return true;
    };
    const HttpResult result = http_send_streamed(request, handlers);
    // Checked before result.ok(), since stopping the transfer may itself show up as a failure; the
    // log then names the size limit.
    if (oversized) return failed("an answer over " + std::to_string(kMxapiAnswerLimit) + " bytes");
    if (!result.ok()) return failed(result.failure ? result.failure->text : "no answer");
    const HttpResponse& response = *result.response;
    // Statuses outside 400 to 599 go on to have their body parsed.
    if (response.status >= 400 && response.status <= 599) return failed("status " + std::to_string(response.status));
    const auto answer = models::read_mxapi_upload_response(body);
    if (!answer) return failed("unreadable answer: " + answer.error());
    if (answer->code != 200 || !answer->data) return failed("refused by the service");
    const std::string& url = answer->data->url;
    const auto origin = clean_address_origin(url);
    if (!origin || *origin != *base_origin) return failed("an address of another origin, or not clean");
    const std::size_t path_at = origin->size();
    if (url.compare(path_at, kMxapiUploadsPrefix.size(), kMxapiUploadsPrefix) != 0)
      return failed("an address outside the upload folder");
    urls.push_back(url);
  }
  return urls;
}

}  // namespace drawlark
