/*
 * Checks for, verifies and installs new versions of the program. check fetches a JSON manifest
 * over https, or plain http to this machine, parse_manifest takes the url and signature for the
 * target platform, and is_newer compares semantic versions. download_and_install downloads the
 * package into a temporary folder and maps it into memory, then verifies its signature against the
 * configured Ed25519 key. It then unpacks each file and renames it into place beside the target,
 * companions before the main program. UpdateSession keeps the config and the last offer under a
 * mutex, so an install uses the offer a check found, and a second mutex serialises installs.
 */
#include "host/updater.h"

#include "base/config.h"
#include "base/json_errors.h"
#include "base/settings.h"
#include "base/text_codec.h"
#include "base/url.h"
#include "providers/http_client.h"

#include <fcntl.h>
#include <sodium.h>
#include <spdlog/spdlog.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <array>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

// The release key; a build sets it with -DDRAWLARK_UPDATER_PUBKEY=... (cmake/updater.cmake).
#ifndef DRAWLARK_UPDATER_PUBKEY
#define DRAWLARK_UPDATER_PUBKEY                                                                         \
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IEVBQ0Y3MjRGQTYzQ0UwQzgKUldUSTREeW1UM0xQNmtadm9" \
  "GWUMxVzZSSWVtNk5tRkFmQW5IQVpCUGdPcVpTS2F2bmlTRlpOWGsK"
#endif

namespace drawlark::updater {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The entry name inside the package and the file name replaced on disk; both must match exactly.
constexpr std::string_view kProgramFileName = "drawlark";
// The files that run beside it: the window program that `drawlark` starts, and the picture module
// loaded on first use. A package carries each one it updates; all of them sit in one folder.
constexpr std::array<std::string_view, 2> kCompanionFileNames = {"drawlark-window", "libdrawlark-images.so"};
// Limits the whole manifest request; package downloads use their own connect and stall timeouts
// instead.
constexpr std::chrono::seconds kCheckTimeout{30};
// The first line of every signature text begins with this. The first line of a key text may begin
// with it too, in which case the key is on the second line.
constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
// The trailing space is part of the prefix, so only the comment text after it goes into the global
// signature check.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// A function-local static runs sodium_init once per process, even across threads. sodium_init
// returns 1 when already initialised, hence the >= 0 test.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

std::optional<std::string> base64_decode(std::string_view text) {
  return decode_base64_padded(trim(text), Base64Alphabet::Standard);
}

// The text's lines without the blank ones at its end.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines = split_lines(text);
  while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
  return lines;
}

// Prints the eight id bytes in reverse order as hex. The bytes 01 02 03 04 05 06 07 08 print as
// "0807060504030201", the id read as a little-endian number.
std::string key_id_text(const std::array<unsigned char, 8>& id) {
  std::string out;
  for (int i = 7; i >= 0; --i) out += fmt::format("{:02X}", id[static_cast<std::size_t>(i)]);
  return out;
}

// https anywhere; plain http only to this machine.
std::expected<void, std::string> check_transport(const std::string& url) {
  const auto parsed = parse_absolute_url(url);
  // Anything other than an absolute http or https URL is refused. For plain http, the host must
  // also be a loopback host.
  if (!parsed || (parsed->scheme != "https" && parsed->scheme != "http")) return fail("not an http(s) address: " + url);
  if (parsed->scheme == "http" && !is_loopback_host(parsed->host))
    return fail("plain http is refused for " + parsed->host);
  return {};
}

// A member that is present but not a string gives nullopt, the same as a missing one, so callers
// report both as absent.
std::optional<std::string> text_member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A folder made for this install under the system's temporary folder, removed when it goes.
class TempFolder {
 public:
  // When the system gives no temp folder, /tmp is used. If mkdtemp fails, path_ stays empty, and
  // callers check path() before using it.
  TempFolder() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "drawlark-update-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }
  // Hands the folder over: it is no longer removed here.
  fs::path release() { return std::exchange(path_, fs::path()); }

 private:
  fs::path path_;
};

// Loops until every byte is written, because write may take only part of the buffer. EINTR
// retries, and any other error stops with its text.
std::expected<void, std::string> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("write failed: ") + std::strerror(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Orders pre-release tags by semantic-version rules. Dot-separated parts are compared in turn, and
// a numeric part sorts before an alphanumeric one. When all shared parts are equal, the shorter
// tag sorts first, so "alpha" < "alpha.1". An empty tag means a release, which sorts after any of
// its pre-releases.
int compare_pre(const std::string& a, const std::string& b) {
  if (a == b) return 0;
  if (a.empty()) return 1;  // a release follows its pre-releases
  if (b.empty()) return -1;
  auto split = [](const std::string& s) {
    std::vector<std::string> parts(1);
    for (char c : s) {
      if (c == '.')
        parts.emplace_back();
      else
        parts.back().push_back(c);
    }
    return parts;
  };
  const auto pa = split(a), pb = split(b);
  auto numeric = [](const std::string& s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
  };
  for (std::size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) {
    if (pa[i] == pb[i]) continue;
    const bool na = numeric(pa[i]), nb = numeric(pb[i]);
    if (na && nb) {
      // Numeric parts compare by length first, then as text, which orders digit strings
      // numerically with no overflow. For example, "2" < "10" because 1 < 2 digits.
      if (pa[i].size() != pb[i].size()) return pa[i].size() < pb[i].size() ? -1 : 1;
      return pa[i] < pb[i] ? -1 : 1;
    }
    if (na != nb) return na ? -1 : 1;
    return pa[i] < pb[i] ? -1 : 1;
  }
  return pa.size() < pb.size() ? -1 : pa.size() > pb.size() ? 1 : 0;
}

}  // namespace

// A test build may replace the endpoint and key from the process settings; other builds always use
// the compiled-in values.
UpdaterConfig built_in_config() {
  UpdaterConfig config;
  config.endpoint = std::string(default_cloud_api_base()) + "/app/latest";
  config.pubkey_base64 = DRAWLARK_UPDATER_PUBKEY;
  config.current_version = std::string(kVersion);
#if defined(DRAWLARK_TEST_UPDATE_KEYS) && DRAWLARK_TEST_UPDATE_KEYS
  const Settings& settings = Settings::of_process();
  if (settings.test_updater_endpoint) config.endpoint = *settings.test_updater_endpoint;
  if (settings.test_updater_pubkey) config.pubkey_base64 = *settings.test_updater_pubkey;
#endif
  return config;
}

std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  if (const auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  Version v;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
    if (v.pre.empty()) return std::nullopt;
  }
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(first, last, *fields[i]);
    // A number field must have at least one digit, and any leading zero is refused unless the
    // field is just "0".
    if (ec != std::errc() || end == first || (end - first > 1 && *first == '0')) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - first));
    if (i < 2) {
      if (!text.starts_with('.')) return std::nullopt;
      text.remove_prefix(1);
    }
  }
  if (!text.empty()) return std::nullopt;
  return v;
}

// Either version failing to parse gives false, so an offer with a bad version is never taken as
// newer. Major, minor and patch decide first, then the pre-release tag. For example, 1.2.3 is
// newer than 1.2.3-rc.1, but not newer than 1.2.4-rc.1.
bool is_newer(std::string_view candidate, std::string_view current) {
  const auto a = parse_version(candidate), b = parse_version(current);
  if (!a || !b) return false;
  if (const auto c = std::tie(a->major, a->minor, a->patch) <=> std::tie(b->major, b->minor, b->patch); c != 0)
    return c > 0;
  return compare_pre(a->pre, b->pre) > 0;
}

// notes and pub_date may be absent or null, but any other non-string value is an error. When a
// platforms object exists, the url and signature are read only from the target's entry. Otherwise
// they are read from the top level.
std::expected<UpdateOffer, std::string> parse_manifest(std::string_view body, std::string_view target) {
  const auto read = parse_json_bounded(body);
  // Depth is checked first so a too-deep answer gets its own message; any other parse failure
  // falls through to the "not a JSON object" text.
  if (!read && read.error() == JsonParseFailure::TooDeep) return fail("the update answer " + describe(read.error()));
  if (!read || !read->is_object()) return fail("the update answer is not a JSON object");
  const json& doc = *read;
  UpdateOffer offer;
  const auto version = text_member(doc, "version");
  if (!version || !parse_version(*version)) return fail("the update answer has no valid version");
  offer.version = *version;
  for (auto [key, slot] : {std::pair{"notes", &offer.notes}, std::pair{"pub_date", &offer.pub_date}}) {
    if (!doc.contains(key) || doc[key].is_null()) continue;
    if (!doc[key].is_string()) return fail(std::string("the update answer's ") + key + " is not a text");
    *slot = doc[key].get<std::string>();
  }
  const json* source = &doc;
  if (auto platforms = doc.find("platforms"); platforms != doc.end()) {
    if (!platforms->is_object()) return fail("the update answer's platforms is not an object");
    auto entry = platforms->find(std::string(target));
    if (entry == platforms->end() || !entry->is_object())
      return fail("the update answer lists no package for " + std::string(target));
    source = &*entry;
  }
  const auto url = text_member(*source, "url");
  const auto signature = text_member(*source, "signature");
  if (!url || url->empty() || !signature || signature->empty())
    return fail("the update answer has no url and signature");
  offer.url = *url;
  offer.signature = *signature;
  return offer;
}

// Accepts a bare key line starting "RW", a two-line text whose first line is the untrusted
// comment, or Base64 of either form. Key text that starts neither way is Base64-decoded once, then
// read as one of the first two forms.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  if (!sodium_ready()) return fail("libsodium did not start");
  std::string decoded_text;
  text = trim(text);
  std::string_view key_line = text;
  if (!text.starts_with(kUntrustedPrefix) && !text.starts_with("RW")) {
    auto decoded = base64_decode(text);
    if (!decoded) return fail("the public key is not Base64 text");
    decoded_text = std::move(*decoded);
    text = decoded_text;
  }
  if (text.starts_with(kUntrustedPrefix)) {
    const auto lines = lines_of(text);
    if (lines.size() != 2) return fail("the public key text does not have two lines");
    key_line = lines[1];
  }
  const auto blob = base64_decode(key_line);
  // The decoded key is 42 bytes: the two-byte algorithm "Ed", an eight-byte key id, then the
  // 32-byte Ed25519 public key.
  if (!blob || blob->size() != 42 || blob->substr(0, 2) != "Ed")
    return fail("the public key line is not an Ed25519 key");
  PublicKey key;
  std::memcpy(key.key_id.data(), blob->data() + 2, 8);
  std::memcpy(key.key.data(), blob->data() + 10, 32);
  return key;
}

// Verifies a four-line signature text, which may arrive Base64-wrapped as a whole. Line two
// decodes to 74 bytes: the algorithm, the key id, then a 64-byte signature. Line three holds the
// trusted comment, and line four holds a global signature over the signature bytes followed by
// that comment. Every check must pass, and the key id must match before any cryptography runs.
std::expected<void, std::string> verify_signature(std::string_view data, std::string_view signature,
                                                  const PublicKey& key) {
  if (!sodium_ready()) return fail("libsodium did not start");
  std::string decoded_text;
  signature = trim(signature);
  if (!signature.starts_with(kUntrustedPrefix)) {
    auto decoded = base64_decode(signature);
    if (!decoded) return fail("the signature is not Base64 text");
    decoded_text = std::move(*decoded);
    signature = decoded_text;
  }
  const auto lines = lines_of(signature);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
    return fail("the signature does not have the four lines of a minisign signature");
  const auto sig = base64_decode(lines[1]);
  if (!sig || sig->size() != 74) return fail("the signature line is malformed");
  const std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return fail("the signature's algorithm is not Ed25519");
  std::array<unsigned char, 8> key_id{};
  std::memcpy(key_id.data(), sig->data() + 2, 8);
  if (key_id != key.key_id)
    return fail("the package is signed with key " + key_id_text(key_id) + ", not with the configured key " +
                key_id_text(key.key_id));
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  int verified = -1;
  // With "ED", the signature covers the 64-byte BLAKE2b hash of the data, not the data itself;
  // with "Ed", it covers the data directly.
  if (algorithm == "ED") {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(sig_bytes, hash, sizeof hash, key.key.data());
  } else {
    verified = crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                           key.key.data());
  }
  if (verified != 0) return fail("the package's signature does not verify");

  const auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return fail("the signature's global signature is malformed");
  // The global signature covers the 64 signature bytes followed by the trusted comment text, so
  // the comment cannot be swapped without the key.
  std::string signed_comment(sig->substr(10, 64));
  signed_comment += lines[2].substr(kTrustedPrefix.size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key.data()) != 0)
    return fail("the signature's trusted comment does not verify");
  return {};
}

// A 204 status, or a manifest version that is not newer, gives an empty success, meaning no
// update. Any transport failure, any other non-2xx status, or a bad manifest gives error text.
std::expected<std::optional<UpdateOffer>, std::string> check(const UpdaterConfig& config) {
  if (auto ok = check_transport(config.endpoint); !ok) return std::unexpected(ok.error());
  HttpRequest request;
  request.url = config.endpoint;
  request.headers = {{"Accept", "application/json"}, {"User-Agent", "drawlark-updater/" + config.current_version}};
  request.timeout = kCheckTimeout;
  const HttpResult result = http_send(request);
  if (!result.ok()) return fail("the update check failed: " + result.failure->text);
  const HttpResponse& response = *result.response;
  if (response.status == 204) return std::nullopt;
  if (response.status < 200 || response.status > 299)
    return fail(fmt::format("the update check was answered with status {}", response.status));
  auto offer = parse_manifest(response.body, config.target);
  if (!offer) return std::unexpected(offer.error());
  if (!is_newer(offer->version, config.current_version)) return std::nullopt;
  return std::optional<UpdateOffer>(std::move(*offer));
}

// Emptying the source's folder and mapping keeps its destructor from unmapping or deleting what
// this object now owns.
DownloadedPackage::DownloadedPackage(DownloadedPackage&& other) noexcept
    : folder_(std::exchange(other.folder_, fs::path())),
      path_(std::move(other.path_)),
      mapping_(std::exchange(other.mapping_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

// Unmaps first, then removes the folder with the package and any unpacked files, so every failure
// after download() returns leaves nothing behind.
DownloadedPackage::~DownloadedPackage() {
  if (mapping_) ::munmap(mapping_, size_);
  std::error_code ec;
  if (!folder_.empty()) fs::remove_all(folder_, ec);
}

// Gives an empty view when nothing was mapped, such as for a zero-byte download.
std::string_view DownloadedPackage::bytes() const {
  return mapping_ ? std::string_view(static_cast<const char*>(mapping_), size_) : std::string_view();
}

// Once the TempFolder is released into the package, the package's destructor removes the folder on
// every later error return. Only the first URL passes check_transport here; redirects are then
// followed by the download, up to the configured size limit.
std::expected<DownloadedPackage, std::string> download(const UpdaterConfig& config, const std::string& url) {
  if (auto ok = check_transport(url); !ok) return std::unexpected(ok.error());
  DownloadedPackage package;
  {
    TempFolder folder;
    if (folder.path().empty()) return fail("cannot make a temporary folder for the update");
    package.folder_ = folder.release();
  }
  package.path_ = package.folder_ / "package.zip";

  HttpDownloadRequest request;
  request.url = url;
  request.destination = package.path_;
  request.headers = {{"User-Agent", "drawlark-updater/" + config.current_version}};
  request.max_bytes = config.max_package_bytes;
  request.follow_redirects = true;
  request.connect_timeout = std::chrono::seconds(30);
  request.stall_timeout = std::chrono::seconds(60);
  const HttpDownloadResult result = http_download(request);
  if (!result.ok()) {
    switch (result.failure->kind) {
      case HttpDownloadFailureKind::TooLarge:
        return fail(fmt::format("the package is larger than {} bytes", config.max_package_bytes));
      case HttpDownloadFailureKind::Status:
        return fail(fmt::format("the download was answered with status {}", result.status));
      case HttpDownloadFailureKind::Cancelled:
        return fail("the download failed: cancelled");
      default:
        return fail("the download failed: " + result.failure->text);
    }
  }

  // Read from the file from here on: the package need not fit in memory beside everything else.
  const int fd = ::open(package.path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("cannot read the downloaded package: " + std::string(std::strerror(errno)));
  struct stat st {};
  // mmap is not attempted for a zero-length file, because a zero-length mapping fails.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    void* mapping = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapping != MAP_FAILED) {
      package.mapping_ = mapping;
      package.size_ = static_cast<std::size_t>(st.st_size);
    }
  }
  // errno is saved before close, which may overwrite it, so the message names the fstat or mmap
  // error.
  const int map_error = errno;
  ::close(fd);
  // A download of zero bytes is returned without a mapping rather than failing here.
  if (!package.mapping_ && result.bytes > 0)
    return fail("cannot read the downloaded package: " + std::string(std::strerror(map_error)));
  return package;
}

// Extracts one named entry from the zip held in memory to folder/program_name with mode 0700. The
// archive bytes must outlive the zip handle, since the buffer source does not copy them. It copies
// in 64 KiB reads and checks the running total against the entry's recorded size in both
// directions. On any failure, the partly written file is removed.
std::expected<fs::path, std::string> unpack_program(std::string_view archive, const fs::path& folder,
                                                    const std::string& program_name) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (!source) {
    zip_error_fini(&error);
    return fail("the package cannot be read");
  }
  // Once opened, the zip owns the source and frees it with zip_discard, so the source is freed by
  // hand only when opening fails.
  zip_t* zip = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!zip) {
    zip_source_free(source);
    std::string text = std::string("the package is not a zip archive: ") + zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(text);
  }
  zip_error_fini(&error);
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive_handle(zip, &zip_discard);

  // Without flags, the lookup is case-sensitive on the full entry name, so the file must sit at
  // the archive's top level under exactly this name.
  const zip_int64_t index = zip_name_locate(zip, program_name.c_str(), 0);
  if (index < 0) return fail("the package holds no " + program_name);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip, static_cast<zip_uint64_t>(index), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
    return fail("the package's " + program_name + " cannot be read");
  zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(index), 0);
  if (!file) return fail(std::string("the package's program cannot be opened: ") + zip_strerror(zip));
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file_handle(file, &zip_fclose);

  const fs::path out = folder / program_name;
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
  if (fd < 0) return fail("cannot write " + out.string() + ": " + std::strerror(errno));
  std::vector<char> buffer(1 << 16);
  std::uint64_t total = 0;
  std::expected<void, std::string> written;
  for (;;) {
    const zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
    if (n < 0) {  // includes a CRC mismatch at the end of the entry
      written = fail(std::string("the package's program is damaged: ") + zip_file_strerror(file));
      break;
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // Stops as soon as the data runs past the entry's stated size, before those extra bytes are
    // written.
    if (total > st.size) {
      written = fail("the package's program is longer than its entry says");
      break;
    }
    written = write_all(fd, buffer.data(), static_cast<std::size_t>(n));
    if (!written) break;
  }
  if (written && total != st.size) written = fail("the package's program is shorter than its entry says");
  // A close error is reported only when nothing failed earlier, so the first error's text is kept.
  if (::close(fd) != 0 && written) written = fail(std::string("cannot write the program: ") + std::strerror(errno));
  if (!written) {
    std::error_code ec;
    fs::remove(out, ec);
    return std::unexpected(written.error());
  }
  return out;
}

namespace {

// Only checks whether the entry exists, without consistency checks; zip_discard also frees the
// source, and any open failure counts as absent.
bool package_holds(std::string_view archive, std::string_view name) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  zip_error_fini(&error);
  if (!source) return false;
  zip_t* zip = zip_open_from_source(source, ZIP_RDONLY, nullptr);
  if (!zip) {
    zip_source_free(source);
    return false;
  }
  const bool found = zip_name_locate(zip, std::string(name).c_str(), 0) >= 0;
  zip_discard(zip);
  return found;
}

// Makes an empty file with the program's permission bits, because replace_program stats its target
// and copies that mode. A file that already exists is left as it is.
std::expected<void, std::string> create_beside(const fs::path& file, const fs::path& program) {
  struct stat program_stat {};
  if (::stat(program.c_str(), &program_stat) != 0)
    return fail("the program " + program.string() + " cannot be found: " + std::strerror(errno));
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, program_stat.st_mode & 07777);
  if (fd < 0 && errno != EEXIST) return fail("cannot write beside the program: " + std::string(std::strerror(errno)));
  if (fd >= 0) ::close(fd);
  return {};
}

}  // namespace

// Copies the new file into a hidden staged file in the target's own folder, named like
// ".drawlark.update-1a2b3c4d". It gives the copy the target's permission bits plus owner-execute,
// syncs it, and renames it over the target. Because the rename stays within one folder, the target
// is either the old file or the new one, never a partial copy. A process already running keeps its
// old file open.
std::expected<void, std::string> replace_program(const fs::path& new_program, const fs::path& target) {
  struct stat target_stat {};
  if (::stat(target.c_str(), &target_stat) != 0)
    return fail("the program " + target.string() + " cannot be found: " + std::strerror(errno));
  std::ifstream in(new_program, std::ios::binary);
  if (!in) return fail("cannot read " + new_program.string());

  std::random_device random;
  const fs::path staged = target.parent_path() / fmt::format(".{}.update-{:08x}", target.filename().string(), random());
  // O_EXCL refuses an existing staged name instead of writing into it.
  const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  if (fd < 0) return fail("cannot write beside the program: " + std::string(std::strerror(errno)));

  std::expected<void, std::string> ok;
  std::vector<char> buffer(1 << 16);
  while (ok && in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0) ok = write_all(fd, buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (ok && in.bad()) ok = fail("cannot read " + new_program.string());
  if (ok && ::fchmod(fd, (target_stat.st_mode & 07777) | S_IXUSR) != 0)
    ok = fail(std::string("cannot make the new program executable: ") + std::strerror(errno));
  if (ok && ::fsync(fd) != 0) ok = fail(std::string("cannot write the new program: ") + std::strerror(errno));
  if (::close(fd) != 0 && ok) ok = fail(std::string("cannot write the new program: ") + std::strerror(errno));
  if (ok && ::rename(staged.c_str(), target.c_str()) != 0)
    ok = fail(std::string("cannot put the new program in place: ") + std::strerror(errno));
  if (!ok) {
    std::error_code ec;
    fs::remove(staged, ec);
    return ok;
  }
  // Make the rename itself durable.
  if (const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// After the program file is replaced, /proc/self/exe reads "<path> (deleted)". Trimming the suffix
// gives the path where the new file now is.
std::expected<fs::path, std::string> running_program_path() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot find the running program: " + ec.message());
  // A program replaced while it runs reads as "<path> (deleted)".
  std::string text = path.string();
  constexpr std::string_view deleted = " (deleted)";
  if (text.ends_with(deleted)) text.resize(text.size() - deleted.size());
  return fs::path(text);
}

// The version is rechecked, and the key parsed, before anything is downloaded, so a stale offer or
// an unusable key costs no download. The whole package must verify before any file is unpacked.
// With no program_path set, the target is "drawlark" beside the running executable.
std::expected<void, std::string> download_and_install(const UpdaterConfig& config, const UpdateOffer& offer) {
  if (!is_newer(offer.version, config.current_version))
    return fail("version " + offer.version + " is not newer than " + config.current_version);
  const auto key = parse_public_key(config.pubkey_base64);
  if (!key) return fail("the configured public key is unusable: " + key.error());
  fs::path target = config.program_path;
  if (target.empty()) {
    // The window runs as drawlark-window; the program users start is `drawlark` beside it.
    auto running = running_program_path();
    if (!running) return std::unexpected(running.error());
    target = running->parent_path() / kProgramFileName;
  }

  auto package = download(config, offer.url);
  if (!package) return std::unexpected(package.error());
  if (auto verified = verify_signature(package->bytes(), offer.signature, *key); !verified) {
    spdlog::warn("update {} refused: {}", offer.version, verified.error());
    return std::unexpected(verified.error());
  }

  auto program = unpack_program(package->bytes(), package->folder(), std::string(kProgramFileName));
  if (!program) return std::unexpected(program.error());
  // The companions first, each renamed into place whole, then the program that starts them.
  for (std::string_view name : kCompanionFileNames) {
    // A companion the package does not carry is left as installed.
    if (!package_holds(package->bytes(), name)) continue;
    auto companion = unpack_program(package->bytes(), package->folder(), std::string(name));
    if (!companion) return std::unexpected(companion.error());
    const fs::path companion_target = target.parent_path() / name;
    std::error_code ec;
    // A companion that is missing is created first, because replace_program needs an existing
    // target to stat.
    if (!fs::exists(companion_target, ec)) {
      // A companion the installation lacks is written new, with the program's own mode.
      if (auto created = create_beside(companion_target, target); !created) return created;
    }
    if (auto replaced = replace_program(*companion, companion_target); !replaced) return replaced;
  }
  // The main program goes in last, so when it starts it finds companions of the new version.
  if (auto replaced = replace_program(*program, target); !replaced) return replaced;
  spdlog::info("updated {} to version {}", target.string(), offer.version);
  return {};
}

// Rebuilds argv from the NUL-separated /proc/self/cmdline. For example, "drawlark\0--serve\0"
// gives {"drawlark", "--serve"}. It then execs the program at its current path, and returns error
// text only when exec fails. The log is flushed first, because exec discards anything still
// buffered.
std::string restart() {
  auto program = running_program_path();
  if (!program) return program.error();
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    const auto end = all.find('\0', start);
    args.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (args.empty()) args.push_back(program->string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  spdlog::info("restarting {}", program->string());
  spdlog::default_logger()->flush();
  ::execv(program->c_str(), argv.data());
  return std::string("cannot restart: ") + std::strerror(errno);
}

// The network check runs without the lock, on a copy of the config. On success, offer_ takes the
// result, so a check that finds nothing new clears an earlier offer; a failed check leaves offer_
// unchanged.
std::expected<std::optional<UpdateOffer>, std::string> UpdateSession::check() {
  UpdaterConfig config;
  {
    std::lock_guard lock(mutex_);
    config = config_;
  }
  auto offer = updater::check(config);
  std::lock_guard lock(mutex_);
  if (offer) offer_ = *offer;
  return offer;
}

// install_mutex_ is held for the whole install so two installs never overlap. The offer used is
// the one the last successful check stored.
std::expected<void, std::string> UpdateSession::download_and_install() {
  std::lock_guard install(install_mutex_);
  UpdaterConfig config;
  std::optional<UpdateOffer> offer;
  {
    std::lock_guard lock(mutex_);
    config = config_;
    offer = offer_;
  }
  if (!offer) return fail("no update has been offered");
  return updater::download_and_install(config, *offer);
}

// One session per process, built from the built-in config on first use, with thread-safe
// construction.
UpdateSession& program_session() {
  static UpdateSession session(built_in_config());
  return session;
}

}  // namespace drawlark::updater
