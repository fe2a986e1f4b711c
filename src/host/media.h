// The "vexa-asset" media scheme, answered the same way by both hosts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file_beneath.h"

namespace drawlark {

class Core;

struct MediaRequest {
  std::string path;                  // "/<session id>_<name>"; a query is ignored
  std::optional<std::string> range;  // the Range header, when sent
};

// An open file and the bytes of it that make an answer's body; streamed by the hosts, never read
// whole into memory.
class MediaFile {
 public:
  MediaFile(int fd, std::uint64_t offset, std::uint64_t length) : fd_(fd), offset_(offset), length_(length) {}
  ~MediaFile();
  MediaFile(const MediaFile&) = delete;
  MediaFile& operator=(const MediaFile&) = delete;

  std::uint64_t length() const { return length_; }
  std::uint64_t offset() const { return offset_; }
  // A new descriptor of the same open file (for hosts that stream through their own readers).
  int duplicate() const;
  // Reads up to `size` bytes at `position` (0 = the first byte of the slice); 0 at the end or on error.
  std::size_t read(std::uint64_t position, char* out, std::size_t size) const;

 private:
  int fd_;
  std::uint64_t offset_;
  std::uint64_t length_;
};

struct MediaResponse {
  int status = 404;
  std::string body = "not found";                            // used when `file` is not set
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type among them
  std::shared_ptr<const MediaFile> file;                     // the body, when set

  // The whole body as bytes (for small answers and tests).
  std::string read_body() const;
};

class AppState;

// The answer to a media request: 404 "not found" for everything refused, else the bytes with
// their headers (a byte range of at most 2 MiB for the videos of an imported clip).
MediaResponse serve_media(Core& core, const MediaRequest& request);

struct ResolvedAsset {
  std::shared_ptr<const MediaFile> file;
  std::string name;                          // the text after the session id's "_"
  std::optional<std::string> content_range;  // "bytes first-last/size" for a range
};

std::optional<ResolvedAsset> resolve_asset(const AppState& state, std::string_view path,
                                           const std::optional<std::string>& range);
// First and last byte (inclusive) of a "bytes=" range against a file of `size` bytes.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(std::string_view value, std::uint64_t size);
std::string asset_mime_type(std::string_view name);

// How open_media_file walks the path (see file_beneath.h).
using MediaPathWalk = PathWalk;

// The guarded open of every stored file (open_file_beneath), as the media scheme uses it: a
// regular file below `root` reached by plain names and no link; -1 for everything refused or missing.
inline int open_media_file(const std::filesystem::path& root, const std::filesystem::path& relative,
                           std::uint64_t& size, MediaPathWalk walk = MediaPathWalk::Best) {
  return open_file_beneath(root, relative, size, walk);
}

}  // namespace drawlark
