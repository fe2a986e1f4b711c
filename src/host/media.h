// The "vexa-asset" media scheme, answered the same way by both hosts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

namespace drawlark {

class Core;

struct MediaRequest {
  std::string path;                  // "/<session id>_<name>"; a query is ignored
  std::optional<std::string> range;  // the Range header, when sent
};

struct MediaResponse {
  int status = 404;
  std::string body = "not found";
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type among them
};

class AppState;

// The answer to a media request: 404 "not found" for everything refused, else the bytes with
// their headers (a byte range of at most 2 MiB for the videos of an imported clip).
MediaResponse serve_media(Core& core, const MediaRequest& request);

struct ResolvedAsset {
  std::string body;
  std::string name;                          // the text after the session id's "_"
  std::optional<std::string> content_range;  // "bytes first-last/size" for a range
};

std::optional<ResolvedAsset> resolve_asset(const AppState& state, std::string_view path,
                                           const std::optional<std::string>& range);
// First and last byte (inclusive) of a "bytes=" range against a file of `size` bytes.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(std::string_view value, std::uint64_t size);
std::string asset_mime_type(std::string_view name);

}  // namespace drawlark
