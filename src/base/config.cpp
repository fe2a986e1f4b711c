#include "base/config.h"

#include <cstdlib>

#include <spdlog/spdlog.h>

#include "base/settings.h"
#include "base/text_codec.h"
#include "base/url.h"

#ifndef DRAWLARK_DEFAULT_CLOUD_API_BASE
#define DRAWLARK_DEFAULT_CLOUD_API_BASE "https://api.vexa-creator.com/api/v1"
#endif

namespace drawlark {

std::string_view default_cloud_api_base() { return DRAWLARK_DEFAULT_CLOUD_API_BASE; }

std::string resolve_cloud_api_base(const char* env_value) {
  std::string_view value = env_value ? trim_white_space(env_value) : std::string_view{};
  while (!value.empty() && value.back() == '/') value.remove_suffix(1);
  if (value.empty()) return std::string(default_cloud_api_base());
  auto parsed = parse_absolute_url(value);
  // A backslash before the path is a slash to the URL parser but part of the user name or host to
  // the HTTP client: the host checked here would not be the host the token goes to.
  if (const std::size_t start = value.find("://"); parsed && start != std::string_view::npos) {
    const std::string_view rest = value.substr(start + 3);
    if (rest.substr(0, rest.find_first_of("/?#")).find('\\') != std::string_view::npos) {
      spdlog::error("NEXT_PUBLIC_CLOUD_API_BASE refused: a backslash before the path");
      return {};
    }
  }
  if (parsed && parsed->scheme == "http" && !is_loopback_host(parsed->host)) {
    spdlog::error("NEXT_PUBLIC_CLOUD_API_BASE refused: plain http is allowed only for a loopback host");
    return {};
  }
  return std::string(value);
}

const std::string& cloud_api_base() { return Settings::of_process().cloud_api_base; }

std::filesystem::path default_data_dir() { return Settings::of_process().default_data_dir; }

}  // namespace drawlark
