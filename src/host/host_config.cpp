/*
 * Builds, from a HostConfig, the script that hands pages a frozen object with the host's kind and
 * base addresses, and the Content-Security-Policy value whose connect and media lists take in the
 * origins of those addresses.
 */
#include "host/host_config.h"

#include <fmt/format.h>

#include "host/assets.h"

namespace drawlark {

std::string host_config_script(const HostConfig& config) {
  OJson j = OJson::object();
  j["kind"] = config.kind;
  j["cloudApiBase"] = config.cloud_api_base;
  j["mediaBase"] = config.media_base;
  j["videoBase"] = config.video_base;
  // Escape "<" so the text can never close a script element.
  std::string text = j.dump(-1, ' ', true, OJson::error_handler_t::replace);
  return fmt::format("window.__DRAWLARK_HOST__ = Object.freeze({});\n", text);
}

namespace {
// The origin part (scheme://host[:port]) of an address, for a policy source list.
std::string origin_of(const std::string& url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return {};
  auto path = url.find('/', scheme_end + 3);
  return path == std::string::npos ? url : url.substr(0, path);
}
}  // namespace

std::string content_security_policy(const HostConfig& config, const std::string& extra_connect_sources) {
  std::string scripts = "'self'";
  for (auto hash : assets::inline_script_hashes()) {
    scripts += ' ';
    scripts += hash;
  }
  std::string connect = "'self'";
  if (auto cloud = origin_of(config.cloud_api_base); !cloud.empty()) connect += " " + cloud;
  if (auto video = origin_of(config.video_base); !video.empty()) connect += " " + video;
  // The caller's extra sources go in as given, unparsed.
  if (!extra_connect_sources.empty()) connect += " " + extra_connect_sources;
  // One list serves both img-src and media-src, since both slots below take it.
  std::string media = "'self' blob: data:";
  if (auto m = origin_of(config.media_base); !m.empty()) media += " " + m;
  if (auto v = origin_of(config.video_base); !v.empty()) media += " " + v;
  if (auto cloud = origin_of(config.cloud_api_base); !cloud.empty()) media += " " + cloud;
  return fmt::format(
      "default-src 'self'; script-src {}; connect-src {}; img-src {}; media-src {}; "
      "style-src 'self' 'unsafe-inline'; font-src 'self' data:; object-src 'none'; base-uri 'none'; "
      "frame-ancestors 'none'; form-action 'self'",
      scripts, connect, media, media);
}

}  // namespace drawlark
