// What the pages learn from the host at run time, served as the script "/host-config.js":
// window.__DRAWLARK_HOST__ = {"kind": "window"|"headless", "cloudApiBase": ..., "mediaBase": ..., "videoBase": ...}
#pragma once

#include <string>

#include "base/app_error.h"

namespace drawlark {

struct HostConfig {
  std::string kind;            // "window" or "headless"
  std::string cloud_api_base;  // the effective cloud address ("" when refused)
  std::string media_base;      // prefix of media URLs; the name "<session>_<key>" is appended
  std::string video_base;      // the same for videos (the window host plays them over loopback HTTP)
};

std::string host_config_script(const HostConfig& config);

// The Content-Security-Policy both hosts send with every page: scripts only from the app origin
// or by hash; connections only to the app origin, the host and the cloud address.
std::string content_security_policy(const HostConfig& config, const std::string& extra_connect_sources = {});

}  // namespace drawlark
