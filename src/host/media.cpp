#include "host/media.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/core.h"
#include "base/uuid_text.h"
#include "services/storage.h"

namespace drawlark {

namespace {

constexpr std::uint64_t kMaxRangeBytes = 2 * 1024 * 1024;

bool is_clip_file_name(std::string_view name) {
  for (auto fixed : {"depth.mp4", "cover.jpg", "source.mp4", "person.jpg", "result.mp4"})
    if (name == fixed) return true;
  auto middle_is_uuid = [&](std::string_view prefix, std::string_view suffix) {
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
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Closes a descriptor when it goes out of scope.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// The names of `relative`, or nothing when any of them is not a plain name.
std::optional<std::vector<std::string>> plain_names(const std::filesystem::path& relative) {
  if (relative.empty() || relative.has_root_path()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& part : relative) {
    const std::string name = part.string();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    names.push_back(name);
  }
  return names;
}

// The path of `dir` below `root` (plain names only, possibly none), or nothing when `dir` is not
// lexically inside `root`.
std::optional<std::filesystem::path> path_below(const std::filesystem::path& root, const std::filesystem::path& dir) {
  auto parts = [](const std::filesystem::path& p) {
    std::vector<std::filesystem::path> out;
    for (const auto& part : p.lexically_normal())
      if (!part.empty() && part != ".") out.push_back(part);
    return out;
  };
  const auto base = parts(root);
  const auto full = parts(dir);
  if (full.size() < base.size() || !std::equal(base.begin(), base.end(), full.begin())) return std::nullopt;
  std::filesystem::path out;
  for (auto it = full.begin() + static_cast<std::ptrdiff_t>(base.size()); it != full.end(); ++it) {
    if (*it == "..") return std::nullopt;
    out /= *it;
  }
  return out;
}

constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// The kernel's own walk: -1 with errno set; ENOSYS, EPERM or E2BIG mean "not available here".
int open_by_kernel(int root_fd, const std::filesystem::path& relative) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(kFileFlags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, root_fd, relative.c_str(), &how, sizeof how);
    if (fd < 0 && errno == EINTR) continue;
    return static_cast<int>(fd);
  }
}

int open_by_component(int root_fd, const std::vector<std::string>& names) {
  FdGuard dir;
  int at = root_fd;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    int next = ::openat(at, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    if (dir.fd >= 0) ::close(dir.fd);
    dir.fd = at = next;
  }
  return ::openat(at, names.back().c_str(), kFileFlags);
}

bool usable_range_value(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

}  // namespace

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(std::string_view value, std::uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!value.starts_with(kUnit)) return std::nullopt;
  auto spec = value.substr(kUnit.size());
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto start_text = spec.substr(0, dash);
  auto end_text = spec.substr(dash + 1);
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

int open_media_file(const std::filesystem::path& root, const std::filesystem::path& relative, std::uint64_t& size,
                    MediaPathWalk walk) {
  auto names = plain_names(relative);
  if (!names) return -1;
  // The data folder itself may be reached through a link; nothing below it may.
  FdGuard root_fd{::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (root_fd.fd < 0) return -1;
  FdGuard file;
  if (walk == MediaPathWalk::Best) {
    file.fd = open_by_kernel(root_fd.fd, relative);
    if (file.fd < 0 && errno != ENOSYS && errno != EPERM && errno != E2BIG) return -1;
  }
  if (file.fd < 0) file.fd = open_by_component(root_fd.fd, *names);
  if (file.fd < 0) return -1;
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  // Reads of a regular file never wait anyway; the descriptor is handed to readers that expect
  // ordinary blocking reads.
  int flags = ::fcntl(file.fd, F_GETFL);
  if (flags < 0 || ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
  size = static_cast<std::uint64_t>(st.st_size);
  return file.release();
}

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
  if (path.empty()) path = "/";
  if (path.front() != '/') return std::nullopt;
  auto rest = path.substr(1);
  auto underscore = rest.find('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  auto session_id = Uuid::parse(rest.substr(0, underscore));
  if (!session_id) return std::nullopt;
  auto session = state.find_session(*session_id);
  if (!session) return std::nullopt;
  const std::string name(rest.substr(underscore + 1));

  ResolvedAsset out;
  out.name = name;
  std::uint64_t size = 0;
  // Every file is opened below the data folder, through plain folders only.
  const auto& root = state.data_dir();
  if (is_storage_key(name)) {
    auto folder = path_below(root, session->storage_dir);
    if (!folder) return std::nullopt;
    int fd = open_media_file(root, *folder / name, size);
    if (fd < 0) return std::nullopt;
    out.file = std::make_shared<MediaFile>(fd, 0, size);
  } else {
    auto sep = name.find('_');
    if (sep == std::string::npos) return std::nullopt;
    auto import_id = Uuid::parse(std::string_view(name).substr(0, sep));
    auto file_name = std::string_view(name).substr(sep + 1);
    if (!import_id || !is_clip_file_name(file_name)) return std::nullopt;
    auto clips = path_below(root, session->video_replacement_dir);
    if (!clips) return std::nullopt;
    int fd = open_media_file(root, *clips / import_id->str() / std::string(file_name), size);
    if (fd < 0) return std::nullopt;
    if (range && usable_range_value(*range) && path.ends_with(".mp4")) {
      auto r = parse_range(*range, size);
      if (!r) {
        ::close(fd);
        return std::nullopt;
      }
      auto [first, last] = *r;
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
  r.status = resolved->content_range ? 206 : 200;
  r.headers.emplace_back("Content-Type", asset_mime_type(resolved->name));
  r.headers.emplace_back("Content-Length", std::to_string(resolved->file->length()));
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("Access-Control-Allow-Origin", "*");
  if (resolved->name.ends_with(".mp4") && resolved->name.find('_') != std::string::npos)
    r.headers.emplace_back("Accept-Ranges", "bytes");
  if (resolved->content_range) {
    r.headers.emplace_back("Content-Range", *resolved->content_range);
    r.headers.emplace_back("Access-Control-Expose-Headers", "Content-Range, Accept-Ranges");
  }
  r.body.clear();
  r.file = std::move(resolved->file);
  return r;
}

MediaFile::~MediaFile() {
  if (fd_ >= 0) ::close(fd_);
}

int MediaFile::duplicate() const { return ::fcntl(fd_, F_DUPFD_CLOEXEC, 0); }

std::size_t MediaFile::read(std::uint64_t position, char* out, std::size_t size) const {
  if (position >= length_) return 0;
  size = static_cast<std::size_t>(std::min<std::uint64_t>(size, length_ - position));
  for (;;) {
    ssize_t n = ::pread(fd_, out, size, static_cast<off_t>(offset_ + position));
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? 0 : static_cast<std::size_t>(n);
  }
}

std::string MediaResponse::read_body() const {
  if (!file) return body;
  std::string out(file->length(), '\0');
  std::uint64_t done = 0;
  while (done < out.size()) {
    auto n = file->read(done, out.data() + done, out.size() - done);
    if (n == 0) break;
    done += n;
  }
  out.resize(done);
  return out;
}

}  // namespace drawlark
