#include "host/media.h"

#include <fstream>
#include <limits>

#include <fmt/format.h>

#include "app/core.h"
#include "app/uuid_text.h"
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

std::optional<std::string> read_slice(const std::filesystem::path& path, std::uint64_t first, std::uint64_t count) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(static_cast<std::streamoff>(first));
  if (!in) return std::nullopt;
  std::string bytes(count, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(count));
  if (static_cast<std::uint64_t>(in.gcount()) != count) return std::nullopt;
  return bytes;
}

std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return read_slice(path, 0, size);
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
  if (is_storage_key(name)) {
    auto bytes = read_whole(session->storage_dir / name);
    if (!bytes) return std::nullopt;
    out.body = std::move(*bytes);
  } else {
    auto sep = name.find('_');
    if (sep == std::string::npos) return std::nullopt;
    auto import_id = Uuid::parse(std::string_view(name).substr(0, sep));
    auto file_name = std::string_view(name).substr(sep + 1);
    if (!import_id || !is_clip_file_name(file_name)) return std::nullopt;
    const auto file = session->video_replacement_dir / import_id->str() / std::string(file_name);
    if (range && usable_range_value(*range) && path.ends_with(".mp4")) {
      std::error_code ec;
      if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
      auto size = std::filesystem::file_size(file, ec);
      if (ec) return std::nullopt;
      auto r = parse_range(*range, size);
      if (!r) return std::nullopt;
      auto [first, last] = *r;
      last = std::min(last, first + kMaxRangeBytes - 1);
      auto bytes = read_slice(file, first, last - first + 1);
      if (!bytes) return std::nullopt;
      out.body = std::move(*bytes);
      out.content_range = fmt::format("bytes {}-{}/{}", first, last, size);
    } else {
      auto bytes = read_whole(file);
      if (!bytes) return std::nullopt;
      out.body = std::move(*bytes);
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
  r.headers.emplace_back("Content-Length", std::to_string(resolved->body.size()));
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("Access-Control-Allow-Origin", "*");
  if (resolved->name.ends_with(".mp4") && resolved->name.find('_') != std::string::npos)
    r.headers.emplace_back("Accept-Ranges", "bytes");
  if (resolved->content_range) {
    r.headers.emplace_back("Content-Range", *resolved->content_range);
    r.headers.emplace_back("Access-Control-Expose-Headers", "Content-Range, Accept-Ranges");
  }
  r.body = std::move(resolved->body);
  return r;
}

}  // namespace drawlark
