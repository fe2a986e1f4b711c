/*
 * Turns a media path "/<session id>_<name>" into an open file and the answer built around it.
 * resolve_asset parses the session id and finds the session, then opens either a storage key from
 * the session's storage folder or "<import id>_<clip file>" from that import's folder, each
 * through open_media_file after the folder is checked to lie below the data folder by name. Only
 * clip files ending in ".mp4" honour a Range, cut to at most 2 MiB. serve_media turns the result
 * into status and headers. MediaFile owns the descriptor and reads its slice with pread.
 */
#include "host/media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/core.h"
#include "base/uuid_text.h"
#include "services/runtime/storage.h"

namespace drawlark {

namespace {

// The most bytes one range answer carries; "bytes=0-" on a 10 MiB clip is answered with 0-2097151.
constexpr std::uint64_t kMaxRangeBytes = 2 * 1024 * 1024;

// Only these names can be served from a clip folder: five fixed ones, or person-<uuid>.jpg and
// result-<uuid>.mp4.
bool is_clip_file_name(std::string_view name) {
  for (auto fixed : {"depth.mp4", "cover.jpg", "source.mp4", "person.jpg", "result.mp4"})
    if (name == fixed) return true;
  auto middle_is_uuid = [&](std::string_view prefix, std::string_view suffix) {
    // The middle must be non-empty, so "person-.jpg" is refused before Uuid::parse is asked.
    if (name.size() <= prefix.size() + suffix.size()) return false;
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
    return Uuid::parse(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size())).has_value();
  };
  return middle_is_uuid("person-", ".jpg") || middle_is_uuid("result-", ".mp4");
}

// An unsigned decimal with an optional leading "+"; nothing else, at most 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Refuses before n * 10 + d could pass 64 bits, so "18446744073709551616" gives nothing rather
    // than a wrapped value.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// The path of `dir` below `root` (plain names only, possibly none), or nothing when `dir` is not
// lexically inside `root`.
std::optional<std::filesystem::path> path_below(const std::filesystem::path& root, const std::filesystem::path& dir) {
  // Drops empty and "." parts after normalising, so "/d/s/" and "/d/./s" both compare as d, s.
  auto parts = [](const std::filesystem::path& p) {
    std::vector<std::filesystem::path> out;
    for (const auto& part : p.lexically_normal())
      if (!part.empty() && part != ".") out.push_back(part);
    return out;
  };
  const auto base = parts(root);
  const auto full = parts(dir);
  // The root's parts must open dir's parts. With root "/d", dir "/d/s/x" gives "s/x" and "/e"
  // gives nothing. No link is followed here.
  if (full.size() < base.size() || !std::equal(base.begin(), base.end(), full.begin())) return std::nullopt;
  std::filesystem::path out;
  for (auto it = full.begin() + static_cast<std::ptrdiff_t>(base.size()); it != full.end(); ++it) {
    if (*it == "..") return std::nullopt;
    out /= *it;
  }
  return out;
}

// Only tab and printable ASCII pass; any other Range value is ignored and the whole file is
// served.
bool usable_range_value(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

}  // namespace

// One range only: "bytes=0-1,5-6" fails because "1,5-6" is not a number. On 1000 bytes, "-100"
// gives 900-999, "-5000" gives 0-999, "500-9999" is clamped to 500-999, and "1200-" gives nothing
// because first exceeds last.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(std::string_view value, std::uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!value.starts_with(kUnit)) return std::nullopt;
  auto spec = value.substr(kUnit.size());
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto start_text = spec.substr(0, dash);
  auto end_text = spec.substr(dash + 1);
  // An empty file has no byte to name, so every range on it is refused.
  if (size == 0) return std::nullopt;
  std::uint64_t first, last;
  if (start_text.empty()) {
    auto n = parse_number(end_text);
    if (!n || *n == 0) return std::nullopt;
    first = *n >= size ? 0 : size - *n;
    last = size - 1;
  } else {
    auto start = parse_number(start_text);
    if (!start) return std::nullopt;
    first = *start;
    if (end_text.empty()) {
      last = size - 1;
    } else {
      auto end = parse_number(end_text);
      if (!end) return std::nullopt;
      last = std::min(*end, size - 1);
    }
  }
  if (first > last) return std::nullopt;
  return std::make_pair(first, last);
}

// The text after the last dot, matched case-sensitively: "a.PNG" gets application/octet-stream.
std::string asset_mime_type(std::string_view name) {
  auto dot = name.rfind('.');
  auto ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "webp") return "image/webp";
  if (ext == "mp4") return "video/mp4";
  return "application/octet-stream";
}

std::optional<ResolvedAsset> resolve_asset(const AppState& state, std::string_view path,
                                           const std::optional<std::string>& range) {
  // An empty path becomes "/" and is then refused for having no "_".
  if (path.empty()) path = "/";
  if (path.front() != '/') return std::nullopt;
  auto rest = path.substr(1);
  auto underscore = rest.find('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  auto session_id = Uuid::parse(rest.substr(0, underscore));
  if (!session_id) return std::nullopt;
  auto session = state.find_session(*session_id);
  if (!session) return std::nullopt;
  // The name keeps everything after the first "_", underscores included.
  const std::string name(rest.substr(underscore + 1));

  ResolvedAsset out;
  out.name = name;
  std::uint64_t size = 0;
  // Every file is opened in its own folder, as every other reader opens it: the storage folder or
  // the clip's folder may be reached through a link (the user may have placed it elsewhere), the
  // file itself never. The session's folders must still lie below the data folder by name.
  const auto& root = state.data_dir();
  // Storage files are always sent whole; the Range is not read on this branch.
  if (is_storage_key(name)) {
    if (!path_below(root, session->storage_dir)) return std::nullopt;
    int fd = open_media_file(session->storage_dir, name, size);
    if (fd < 0) return std::nullopt;
    out.file = std::make_shared<MediaFile>(fd, 0, size);
  } else {
    auto sep = name.find('_');
    if (sep == std::string::npos) return std::nullopt;
    auto import_id = Uuid::parse(std::string_view(name).substr(0, sep));
    auto file_name = std::string_view(name).substr(sep + 1);
    if (!import_id || !is_clip_file_name(file_name)) return std::nullopt;
    if (!path_below(root, session->video_replacement_dir)) return std::nullopt;
    int fd = open_media_file(session->video_replacement_dir / import_id->str(), std::string(file_name), size);
    if (fd < 0) return std::nullopt;
    // A usable Range that fails to parse refuses the request, and the descriptor is closed here
    // because no MediaFile owns it yet.
    if (range && usable_range_value(*range) && path.ends_with(".mp4")) {
      auto r = parse_range(*range, size);
      if (!r) {
        ::close(fd);
        return std::nullopt;
      }
      auto [first, last] = *r;
      // Cuts the range to 2 MiB: first 1000000 and last 9999999 give last 3097151. Content-Range
      // still names the full size.
      last = std::min(last, first + kMaxRangeBytes - 1);
      out.file = std::make_shared<MediaFile>(fd, first, last - first + 1);
      out.content_range = fmt::format("bytes {}-{}/{}", first, last, size);
    } else {
      out.file = std::make_shared<MediaFile>(fd, 0, size);
    }
  }
  // The session may have been closed while the file was read.
  if (!state.find_session(*session_id)) return std::nullopt;
  return out;
}

MediaResponse serve_media(Core& core, const MediaRequest& request) {
  MediaResponse r;
  std::string_view path = request.path;
  if (auto query = path.find_first_of("?#"); query != std::string_view::npos) path = path.substr(0, query);
  auto resolved = resolve_asset(core.state(), path, request.range);
  if (!resolved) {
    r.status = 404;
    r.body = "not found";
    r.headers = {{"Cache-Control", "no-store"}, {"Access-Control-Allow-Origin", "*"}};
    return r;
  }
  // 206 exactly when the range branch set a Content-Range.
  r.status = resolved->content_range ? 206 : 200;
  r.headers.emplace_back("Content-Type", asset_mime_type(resolved->name));
  r.headers.emplace_back("Content-Length", std::to_string(resolved->file->length()));
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("Access-Control-Allow-Origin", "*");
  // Mirrors the range branch: only clip files, the names with "_", ending in ".mp4".
  if (resolved->name.ends_with(".mp4") && resolved->name.find('_') != std::string::npos)
    r.headers.emplace_back("Accept-Ranges", "bytes");
  if (resolved->content_range) {
    r.headers.emplace_back("Content-Range", *resolved->content_range);
    r.headers.emplace_back("Access-Control-Expose-Headers", "Content-Range, Accept-Ranges");
  }
  // Clears the default "not found" so the file alone is the body.
  r.body.clear();
  r.file = std::move(resolved->file);
  return r;
}

MediaFile::~MediaFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The copy is close-on-exec and shares the file offset, which read never uses since it reads with
// pread.
int MediaFile::duplicate() const { return ::fcntl(fd_, F_DUPFD_CLOEXEC, 0); }

std::size_t MediaFile::read(std::uint64_t position, char* out, std::size_t size) const {
  if (position >= length_) return 0;
  // Never reads past the slice: with length 100, position 90 and size 50, it asks for 10.
  size = static_cast<std::size_t>(std::min<std::uint64_t>(size, length_ - position));
  for (;;) {
    // pread reads at offset_ + position without moving the shared offset. EINTR is retried, and a
    // short count is returned as is.
    ssize_t n = ::pread(fd_, out, size, static_cast<off_t>(offset_ + position));
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? 0 : static_cast<std::size_t>(n);
  }
}

std::string MediaResponse::read_body() const {
  if (!file) return body;
  std::string out(file->length(), '\0');
  std::uint64_t done = 0;
  // Stops at the first zero read, and the string is cut to the bytes that arrived.
  while (done < out.size()) {
    auto n = file->read(done, out.data() + done, out.size() - done);
    if (n == 0) break;
    done += n;
  }
  out.resize(done);
  return out;
}

}  // namespace drawlark
