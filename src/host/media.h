// The "vexa-asset" media scheme, answered the same way by both hosts.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace drawlark {

class Core;

struct MediaRequest {
  std::string path;                  // "/<session id>_<name>", query already removed
  std::optional<std::string> range;  // the Range header, when sent
};

struct MediaResponse {
  int status = 404;
  std::string body = "not found";
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type among them
};

MediaResponse serve_media(Core& core, const MediaRequest& request);

}  // namespace drawlark
