// The updater: asks the update endpoint for a newer release, downloads its package, checks the
// package's minisign signature (Ed25519) against the built-in public key, unpacks the program from
// the package (a zip archive) and puts it in place of the running program; restart runs it.
//
// The exchange with the endpoint:
//   GET <endpoint>   Accept: application/json, User-Agent: drawlark-updater/<version>
//   204                      no update
//   200 {version, notes?, pub_date?, url, signature}
//       or {version, notes?, pub_date?, platforms: {<target>: {url, signature}}}
//   any other status         the check fails
// "signature" is the Base64 of the whole minisign signature file of the package. The package is a
// zip archive holding the program under its file name ("drawlark") at the top level.
//
// Nothing is replaced unless every step before the replacement succeeded: the download stayed
// within the size bound, the signature verifies with the configured key (same key id), the offered
// version is newer than the running one, and the program was unpacked in full. The replacement
// itself is one rename(2) over the program's path, so the old program stays whole until then.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace drawlark::updater {

inline constexpr std::string_view kTarget = "linux-x86_64";
inline constexpr std::uint64_t kDefaultMaxPackageBytes = 512ull * 1024 * 1024;

struct UpdaterConfig {
  std::string endpoint;       // https, or http to a loopback host
  std::string pubkey_base64;  // Base64 of the two-line minisign public key text
  std::string current_version;
  std::string target = std::string(kTarget);  // the member of "platforms" read
  std::uint64_t max_package_bytes = kDefaultMaxPackageBytes;
  std::filesystem::path program_path;  // the file replaced; empty: the running program (/proc/self/exe)
};

// The configuration the program is built with: the cloud service's built-in address followed by
// "/app/latest", the DRAWLARK_UPDATER_PUBKEY build setting, the program's version. The cloud
// address override of the environment does not change it. Only a build with
// DRAWLARK_TEST_UPDATE_KEYS reads DRAWLARK_TEST_UPDATER_ENDPOINT and DRAWLARK_TEST_UPDATER_PUBKEY.
UpdaterConfig built_in_config();

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;  // the pre-release part after "-", empty for a release
};
// Semantic version text "MAJOR.MINOR.PATCH[-PRE][+BUILD]", a leading "v" allowed.
std::optional<Version> parse_version(std::string_view text);
// True when candidate is a later version than current (semantic version precedence; a release is
// later than its pre-releases). False when either does not parse.
bool is_newer(std::string_view candidate, std::string_view current);

struct UpdateOffer {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // Base64 of the minisign signature file
};

// Reads an endpoint's success body. Fails when it does not have the documented form.
std::expected<UpdateOffer, std::string> parse_manifest(std::string_view body, std::string_view target);

// A minisign public key: key id and Ed25519 key.
struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};
// From the Base64 of the two-line key text ("untrusted comment: ...", then the key line), or from
// the key line alone.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);

// Checks data against a minisign signature (the Base64 of its file text, or the file text itself):
// the key id must be the key's, the signature (of the data, or of its BLAKE2b-512 hash for the
// prehashed form) must verify, and so must the global signature over the trusted comment.
std::expected<void, std::string> verify_signature(std::string_view data, std::string_view signature,
                                                  const PublicKey& key);

// GET the endpoint; none when there is no update (204, or a version not newer than current).
std::expected<std::optional<UpdateOffer>, std::string> check(const UpdaterConfig& config);

// A downloaded package: a file in a temporary folder of its own, both removed when the value goes.
class DownloadedPackage {
 public:
  DownloadedPackage(DownloadedPackage&& other) noexcept;
  DownloadedPackage& operator=(DownloadedPackage&&) = delete;
  ~DownloadedPackage();

  // The folder that holds the package; what is unpacked from it goes here too.
  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& path() const { return path_; }
  // The package's bytes, read from the file (mapped, not copied into memory).
  std::string_view bytes() const;

 private:
  friend std::expected<DownloadedPackage, std::string> download(const UpdaterConfig&, const std::string&);
  DownloadedPackage() = default;
  std::filesystem::path folder_;
  std::filesystem::path path_;
  void* mapping_ = nullptr;
  std::size_t size_ = 0;
};

// Downloads url into a temporary folder with the configured bound: refused as soon as the
// announced or received size is above max_package_bytes.
std::expected<DownloadedPackage, std::string> download(const UpdaterConfig& config, const std::string& url);

// Writes the entry named program_name of a zip archive into folder/program_name, executable.
std::expected<std::filesystem::path, std::string> unpack_program(std::string_view archive,
                                                                 const std::filesystem::path& folder,
                                                                 const std::string& program_name);

// Copies new_program next to target (same folder, a hidden temporary name), makes it executable
// with target's permission bits and renames it over target. On any failure the temporary copy is
// removed and target is unchanged.
std::expected<void, std::string> replace_program(const std::filesystem::path& new_program,
                                                 const std::filesystem::path& target);

// Refuses an offer that is not newer; then download into a temporary folder, verify, unpack there,
// replace. The temporary folder is removed in every case.
std::expected<void, std::string> download_and_install(const UpdaterConfig& config, const UpdateOffer& offer);

// The path of the running program, from /proc/self/exe.
std::expected<std::filesystem::path, std::string> running_program_path();

// Runs the program at the running program's path again with the same arguments (from
// /proc/self/cmdline), in place of this process. Returns only when that fails.
std::string restart();

// What the window's updater built-ins use: remembers the offer of the last check, so that
// download-and-install installs exactly what the check found (never an address from the page).
class UpdateSession {
 public:
  explicit UpdateSession(UpdaterConfig config) : config_(std::move(config)) {}

  std::expected<std::optional<UpdateOffer>, std::string> check();
  // Fails when no check has offered an update.
  std::expected<void, std::string> download_and_install();

 private:
  std::mutex mutex_;
  std::mutex install_mutex_;  // one install at a time
  UpdaterConfig config_;
  std::optional<UpdateOffer> offer_;
};

// The program's one session over built_in_config().
UpdateSession& program_session();

}  // namespace drawlark::updater
