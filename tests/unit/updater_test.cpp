// The updater against the cloud stand-in's update endpoint: packages are zip archives signed at run
// time with keys made here, installed over a small program copied into a temporary folder.
#include <gtest/gtest.h>

#include <httplib.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>
#include <nlohmann/json.hpp>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/config.h"
#include "host/updater.h"
#include "support/standin_process.h"

namespace drawlark {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::StandinProcess;

// Tiny shell scripts whose printed version shows which program is currently in place.
constexpr const char* kOldProgram = "#!/bin/sh\necho drawlark 2.1.1\n";
constexpr const char* kNewProgram = "#!/bin/sh\necho drawlark 2.2.0\n";

// sodium_base64_encoded_len includes room for the terminating zero, so 3 input bytes give a 5-byte
// buffer and 4 characters remain after pop_back.
std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating zero
  return out;
}

// A minisign key pair made for the test.
struct SigningKey {
  // Random eight-byte key id written into both the public key and each signature.
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, 32> pk{};
  std::array<unsigned char, 64> sk{};

  // sodium_init returns 0 on first initialisation and 1 if it was already done, so only a negative
  // result counts as failure.
  static SigningKey make() {
    EXPECT_GE(sodium_init(), 0);
    SigningKey k;
    crypto_sign_keypair(k.pk.data(), k.sk.data());
    randombytes_buf(k.id.data(), k.id.size());
    return k;
  }

  // Base64 of the two-line public key text, the form of the build setting.
  std::string public_text_b64() const {
    // The minisign public key blob is 42 bytes: "Ed", the 8-byte id and the 32-byte Ed25519 key.
    // It is encoded once inside the text, and the whole text is encoded again.
    std::string blob = "Ed";
    blob.append(reinterpret_cast<const char*>(id.data()), id.size());
    blob.append(reinterpret_cast<const char*>(pk.data()), pk.size());
    return b64("untrusted comment: minisign public key\n" + b64(blob) + "\n");
  }

  // Base64 of a minisign signature file of data; claimed_id replaces the key id written into it.
  std::string sign(std::string_view data, bool prehashed = true,
                   std::optional<std::array<unsigned char, 8>> claimed_id = std::nullopt,
                   std::string trusted_comment = "timestamp:1765000000\tfile:drawlark.zip") const {
    std::string signed_data(data);
    if (prehashed) {
      unsigned char hash[crypto_generichash_BYTES_MAX];
      crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                         0);
      signed_data.assign(reinterpret_cast<const char*>(hash), sizeof hash);
    }
    unsigned char sig[64];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(signed_data.data()), signed_data.size(),
                         sk.data());
    // claimed_id lets a case write a key id that does not belong to the key that actually signs.
    const auto& written_id = claimed_id ? *claimed_id : id;
    std::string line = prehashed ? "ED" : "Ed";
    line.append(reinterpret_cast<const char*>(written_id.data()), written_id.size());
    line.append(reinterpret_cast<const char*>(sig), sizeof sig);
    // The global signature covers the 64-byte data signature followed by the trusted comment, so
    // changing the comment afterwards breaks it.
    std::string global_input(reinterpret_cast<const char*>(sig), sizeof sig);
    global_input += trusted_comment;
    unsigned char global[64];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                         global_input.size(), sk.data());
    // Four lines: untrusted comment, signature line, trusted comment and global signature. The
    // whole text is then base64-encoded once more.
    return b64("untrusted comment: signature from minisign secret key\n" + b64(line) + "\ntrusted comment: " +
               trusted_comment + "\n" + b64(std::string_view(reinterpret_cast<const char*>(global), 64)) + "\n");
  }
};

// A zip archive holding the given entries, the program stored without compression.
std::string make_zip(const fs::path& folder, const std::vector<std::pair<std::string, std::string>>& entries) {
  // Every call writes the same package.zip in folder, and truncation starts each archive fresh.
  const fs::path path = folder / "package.zip";
  int error = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(za, nullptr);
  for (const auto& [name, content] : entries) {
    // With 0 for freep, libzip does not own the buffer and reads it at zip_close. The caller's
    // entries outlive that call, so the buffer stays valid.
    zip_source_t* src = zip_source_buffer(za, content.data(), content.size(), 0);
    const zip_int64_t index = zip_file_add(za, name.c_str(), src, ZIP_FL_OVERWRITE);
    EXPECT_GE(index, 0);
    // Stored uncompressed, so the program's bytes appear verbatim in the archive. The refusal test
    // relies on this to find "2.2.0" and "####" in the raw bytes.
    zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  }
  EXPECT_EQ(zip_close(za), 0);
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_program(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
  // Owner rwx plus group r-x, so popen can run the script.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Runs the program and gives what it printed.
std::string run(const fs::path& program) {
  // popen runs the program through the shell; pclose as the deleter waits for it to end.
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(program.c_str(), "r"), &pclose);
  if (!pipe) return {};
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe.get())) out += buffer;
  return out;
}

std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  // Sorted, so comparisons do not depend on the order the directory is listed in.
  std::ranges::sort(names);
  return names;
}

// The kernel gives the arguments NUL-separated, so comparing the two files compares every argument
// exactly.
std::string own_cmdline() { return read_file("/proc/self/cmdline"); }

// The restart test runs this binary again: the new process writes its command line to the file
// named by DRAWLARK_RESTART_PROBE and ends at once, before any test runs.
const bool restart_probe = [] {
  if (const char* out = std::getenv("DRAWLARK_RESTART_PROBE")) {
    std::ofstream(out, std::ios::binary) << own_cmdline();
    _exit(42);
  }
  // False in every normal run; the restart test checks that.
  return false;
}();

// One server process is shared by the whole suite, and its state is reset before every test. Each
// test gets a fresh temporary folder holding the old program, a fresh key and a config pointing at
// both.
class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cloud_ = std::make_unique<StandinProcess>(); }
  static void TearDownTestSuite() { cloud_.reset(); }

  void SetUp() override {
    // Clears requests and any release left by an earlier test, so a check made first in a test
    // finds no update.
    cloud_->reset();
    ASSERT_TRUE(cloud_->client().Delete("/__control/update"));
    // mkdtemp replaces the XXXXXX in place, which is why the pattern is a writable array.
    char pattern[] = "/tmp/drawlark-updater-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "app");
    fs::create_directories(root_ / "work");
    program_ = root_ / "app" / "drawlark";
    write_program(program_, kOldProgram);
    config_.endpoint = cloud_->base_url() + "/app/latest";
    config_.pubkey_base64 = key_.public_text_b64();
    config_.current_version = "2.1.1";
    config_.program_path = program_;
    // The default package: the new program plus an unrelated README.
    package_ = make_zip(root_ / "work", {{"drawlark", kNewProgram}, {"README", "notes"}});
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The server acknowledges a stored release with 204; anything else stops the test.
  void publish(const json& release) {
    auto res = cloud_->client().Post("/__control/update", release.dump(), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 204) << res->body;
  }
  // The package travels inline as base64, and the server offers it at /app/packages/<version>, as
  // CheckOffersOnlyNewerReleases shows.
  json release(const std::string& version, const std::string& package, const std::string& signature) {
    return {
        {"version", version}, {"notes", "修复了若干问题"}, {"package_base64", b64(package)}, {"signature", signature}};
  }
  // Scans the server's request log for any package download.
  bool package_requested() {
    for (const json& r : cloud_->requests())
      if (r["path"].get<std::string>().starts_with("/app/packages/")) return true;
    return false;
  }

  static inline std::unique_ptr<StandinProcess> cloud_;
  // gtest builds a new fixture for each test, so every test signs with its own key.
  SigningKey key_ = SigningKey::make();
  fs::path root_, program_;
  updater::UpdaterConfig config_;
  std::string package_;
};

// Core versions compare numerically (2.10.0 beats 2.9.9), and a prerelease ranks below its
// release. Numeric prerelease identifiers compare as numbers, alphanumeric ones rank above numeric
// ones, and a shorter identifier list ranks lower. A leading "v" is accepted and build metadata is
// ignored. Malformed input on either side is never newer.
TEST(UpdaterVersions, NewerFollowsSemanticVersionPrecedence) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  const Case cases[] = {
      {"2.1.2", "2.1.1", true},
      {"2.1.1", "2.1.1", false},
      {"2.0.9", "2.1.1", false},
      {"2.10.0", "2.9.9", true},
      {"10.0.0", "9.0.0", true},
      {"3.0.0-beta.1", "2.1.1", true},
      {"2.1.1-rc.1", "2.1.1", false},
      {"2.1.1", "2.1.1-rc.1", true},
      {"1.0.0-alpha.10", "1.0.0-alpha.2", true},
      {"1.0.0-alpha.beta", "1.0.0-alpha.1", true},
      {"1.0.0-alpha", "1.0.0-alpha.1", false},
      {"v2.2.0", "2.1.1", true},
      {"2.2.0+build.5", "2.1.1", true},
      {"2.1.1+build.5", "2.1.1", false},
      {"2.2", "2.1.1", false},
      {"02.2.0", "2.1.1", false},
      {"2.2.0-", "2.1.1", false},
      {"2.2.0.1", "2.1.1", false},
      {"", "2.1.1", false},
      {"2.2.0", "nonsense", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(updater::is_newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

// A manifest is accepted in two layouts: a "platforms" map keyed by target, or the fields at top
// level. The platforms case is expected to pick the linux-x86_64 entry, since its url is the one
// checked. Wrong types, a missing signature, an empty url or a non-semantic version are refused.
TEST(UpdaterManifest, ReadsBothLayoutsAndRefusesOtherForms) {
  struct Case {
    const char* name;
    json body;
    bool ok;
    const char* url;
  };
  const json pkg = {{"url", "https://x/p.zip"}, {"signature", "c2ln"}};
  const Case cases[] = {
      {"platforms",
       {{"version", "2.2.0"},
        {"platforms", {{"linux-x86_64", pkg}, {"windows-x86_64", {{"url", "w"}, {"signature", "s"}}}}}},
       true,
       "https://x/p.zip"},
      {"flat",
       {{"version", "2.2.0"},
        {"notes", "n"},
        {"pub_date", "2026-12-01T10:00:00Z"},
        {"url", "https://x/p.zip"},
        {"signature", "c2ln"}},
       true,
       "https://x/p.zip"},
      {"notes null", {{"version", "2.2.0"}, {"notes", nullptr}, {"url", "u"}, {"signature", "s"}}, true, "u"},
      {"other target only", {{"version", "2.2.0"}, {"platforms", {{"windows-x86_64", pkg}}}}, false, ""},
      {"no signature", {{"version", "2.2.0"}, {"url", "u"}}, false, ""},
      {"empty url", {{"version", "2.2.0"}, {"url", ""}, {"signature", "s"}}, false, ""},
      {"version not semantic", {{"version", "latest"}, {"url", "u"}, {"signature", "s"}}, false, ""},
      {"version a number", {{"version", 3}, {"url", "u"}, {"signature", "s"}}, false, ""},
      {"notes a number", {{"version", "2.2.0"}, {"notes", 1}, {"url", "u"}, {"signature", "s"}}, false, ""},
      {"array", json::array({1}), false, ""},
  };
  for (const Case& c : cases) {
    const auto offer = updater::parse_manifest(c.body.dump(), updater::kTarget);
    EXPECT_EQ(offer.has_value(), c.ok) << c.name << (offer ? "" : ": " + offer.error());
    // The url is compared only for cases expected to parse.
    if (offer && c.ok) {
      EXPECT_EQ(offer->url, c.url) << c.name;
    }
  }
  EXPECT_FALSE(updater::parse_manifest("{not json", updater::kTarget));
}

TEST(UpdaterSignature, VerifiesOnlyTheConfiguredKeysSignatureOfTheSameBytes) {
  const SigningKey key = SigningKey::make();
  const SigningKey other = SigningKey::make();
  const auto pub = updater::parse_public_key(key.public_text_b64());
  ASSERT_TRUE(pub) << pub.error();
  const std::string data = "package bytes \x01\x02\x03";
  std::string tampered = data;
  tampered[3] ^= 0x20;

  // The trusted comment of a good signature, changed after signing.
  std::string forged_comment;
  {
    // Oversized buffer; sodium_base642bin reports the decoded length in len, and the string is cut
    // to it.
    std::string text(data.size() + 400, '\0');
    const std::string good = key.sign(data);
    std::size_t len = 0;
    ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(), good.data(), good.size(),
                                nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    text.resize(len);
    const auto at = text.find("timestamp:1765000000");
    ASSERT_NE(at, std::string::npos);
    // The replacement has the same 20-character length, so the rest of the signature file stays
    // intact and only the comment no longer matches the global signature.
    text.replace(at, 20, "timestamp:1999999999");
    forged_comment = b64(text);
  }

  struct Case {
    const char* name;
    std::string data;
    std::string signature;
    bool ok;
  };
  const Case cases[] = {
      {"prehashed", data, key.sign(data, true), true},
      {"legacy", data, key.sign(data, false), true},
      {"empty package", "", key.sign("", true), true},
      {"tampered package", tampered, key.sign(data, true), false},
      {"tampered package, legacy", tampered, key.sign(data, false), false},
      {"another key's signature under our key id", data, other.sign(data, true, key.id), false},
      {"another key id", data, other.sign(data, true), false},
      {"our signature under another key id", data, key.sign(data, true, other.id), false},
      {"trusted comment changed", data, forged_comment, false},
      {"not base64", data, "%%%", false},
      {"empty", data, "", false},
  };
  for (const Case& c : cases) {
    const auto verified = updater::verify_signature(c.data, c.signature, *pub);
    EXPECT_EQ(verified.has_value(), c.ok) << c.name << (verified ? "" : ": " + verified.error());
  }
  // A signature made with another key id is refused with a message that names the key.
  EXPECT_NE(updater::verify_signature(data, other.sign(data), *pub).error().find("key"), std::string::npos);
}

// The built-in key must be 152 base64 characters and must parse. The endpoint is built from
// default_cloud_api_base, not from any cloud override, and must use https.
TEST(UpdaterConfigTest, TheBuiltInKeyParsesAndTheEndpointIgnoresTheCloudOverride) {
  const auto config = updater::built_in_config();
  EXPECT_EQ(config.pubkey_base64.size(), 152u);
  EXPECT_TRUE(updater::parse_public_key(config.pubkey_base64));
  EXPECT_EQ(config.current_version, kVersion);
  EXPECT_EQ(config.endpoint, std::string(default_cloud_api_base()) + "/app/latest");
  EXPECT_TRUE(config.endpoint.starts_with("https://"));
  EXPECT_TRUE(config.endpoint.ends_with("/api/v1/app/latest"));
  EXPECT_FALSE(updater::parse_public_key("not a key"));
}

TEST_F(UpdaterTest, CheckOffersOnlyNewerReleases) {
  // With no release published, the server answers 204 and check succeeds with an empty optional.
  auto none = updater::check(config_);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());  // 204: no release

  struct Case {
    const char* version;
    const char* layout;
    bool offered;
  };
  const Case cases[] = {{"2.2.0", "platforms", true},  {"2.2.0", "flat", true},       {"2.1.1", "platforms", false},
                        {"2.0.0", "platforms", false}, {"2.1.1-rc.2", "flat", false}, {"3.0.0-beta.1", "flat", true}};
  for (const Case& c : cases) {
    json r = release(c.version, package_, key_.sign(package_));
    r["layout"] = c.layout;
    publish(r);
    const auto offer = updater::check(config_);
    ASSERT_TRUE(offer) << c.version << ": " << offer.error();
    ASSERT_EQ(offer->has_value(), c.offered) << c.version;
    if (!c.offered) continue;
    EXPECT_EQ((*offer)->version, c.version);
    EXPECT_EQ((*offer)->notes, "修复了若干问题");
    // The offered url is the server's package path for that version.
    EXPECT_EQ((*offer)->url, cloud_->base_url() + "/app/packages/" + c.version);
  }
  const json log = cloud_->requests();
  ASSERT_FALSE(log.empty());
  // The first request sends JSON as the accepted type and a user agent that carries the current
  // version.
  EXPECT_EQ(log[0]["headers"]["accept"], "application/json");
  EXPECT_EQ(log[0]["headers"]["user-agent"], "drawlark-updater/2.1.1");

  // A server error and a 200 body without url and signature are both errors, not "no update". Each
  // injected failure applies to one request only.
  cloud_->add_fault({{"path", "/app/latest"}, {"status", 500}, {"times", 1}});
  EXPECT_FALSE(updater::check(config_));
  cloud_->add_fault({{"path", "/app/latest"}, {"status", 200}, {"body", "{\"version\":\"9.0.0\"}"}, {"times", 1}});
  EXPECT_FALSE(updater::check(config_));
  auto plain = config_;
  plain.endpoint = "http://updates.example.com/api/v1/app/latest";
  // A plain http endpoint is refused before any offer is read.
  EXPECT_FALSE(updater::check(plain));
}

TEST_F(UpdaterTest, AGoodPackageReplacesTheProgram) {
  ASSERT_EQ(run(program_), "drawlark 2.1.1\n");
  // Both signature forms are installed in turn; the old program is written back before each round.
  for (bool prehashed : {true, false}) {
    write_program(program_, kOldProgram);
    publish(release("2.2.0", package_, key_.sign(package_, prehashed)));
    const auto offer = updater::check(config_);
    ASSERT_TRUE(offer && offer->has_value());
    const auto installed = updater::download_and_install(config_, **offer);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(run(program_), "drawlark 2.2.0\n");
    // Only the program remains afterwards, so no staged or backup file was left beside it.
    EXPECT_EQ(folder_names(root_ / "app"), std::vector<std::string>{"drawlark"});  // nothing staged is left
  }
}

// The window program and the picture module travel in the package beside the program: each one the
// package carries is put in place next to it, and one it does not carry is left as it is.
TEST_F(UpdaterTest, ThePackagesCompanionFilesArePutBesideTheProgram) {
  // An old window program already sits beside the program before the update.
  write_program(root_ / "app" / "drawlark-window", "old window");
  const std::string full =
      make_zip(root_ / "work",
               {{"drawlark", kNewProgram}, {"drawlark-window", "new window"}, {"libdrawlark-images.so", "new module"}});
  publish(release("2.2.0", full, key_.sign(full, false)));
  auto offer = updater::check(config_);
  ASSERT_TRUE(offer && offer->has_value());
  auto installed = updater::download_and_install(config_, **offer);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(run(program_), "drawlark 2.2.0\n");
  EXPECT_EQ(read_file(root_ / "app" / "drawlark-window"), "new window");
  EXPECT_EQ(read_file(root_ / "app" / "libdrawlark-images.so"), "new module");
  EXPECT_EQ(folder_names(root_ / "app"),
            (std::vector<std::string>{"drawlark", "drawlark-window", "libdrawlark-images.so"}));

  // Second round: a package without the companions leaves the window program from the first round
  // untouched.
  write_program(program_, kOldProgram);
  publish(release("2.2.0", package_, key_.sign(package_, false)));
  offer = updater::check(config_);
  ASSERT_TRUE(offer && offer->has_value());
  installed = updater::download_and_install(config_, **offer);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_file(root_ / "app" / "drawlark-window"), "new window") << "a file the package lacks stays";
}

TEST_F(UpdaterTest, RefusedPackagesLeaveTheProgramAsItWas) {
  const SigningKey other = SigningKey::make();
  std::string tampered = package_;
  // The version text is found in the raw archive bytes because entries are stored uncompressed.
  // The same-length replacement keeps the archive's layout, while the signature still covers the
  // original bytes.
  const auto at = tampered.find("2.2.0");
  ASSERT_NE(at, std::string::npos);
  tampered.replace(at, 5, "6.6.6");
  const std::string without_program = make_zip(root_ / "work", {{"README", "notes"}});
  // The program's bytes damaged inside the archive after it was made (its CRC no longer
  // matches), then signed: the signature holds, the unpacking fails half-way.
  std::string damaged = make_zip(root_ / "work", {{"drawlark", std::string(kNewProgram) + std::string(200000, '#')}});
  // Changes one byte 1000 bytes into the run of '#', so the stored CRC no longer matches.
  damaged[damaged.find("####") + 1000] = '!';

  struct Case {
    const char* name;
    std::string package;
    std::string signature;
    const char* reason;
  };
  const Case cases[] = {
      {"tampered package", tampered, key_.sign(package_), "does not verify"},
      {"signed by another key under our key id", package_, other.sign(package_, true, key_.id), "does not verify"},
      {"signed by another key", package_, other.sign(package_), "signed with key"},
      {"signature of another package", package_, key_.sign(without_program), "does not verify"},
      {"archive without the program", without_program, key_.sign(without_program), "holds no drawlark"},
      {"program damaged in the archive", damaged, key_.sign(damaged), "damaged"},
      {"not an archive", std::string(kNewProgram), key_.sign(kNewProgram), "not a zip archive"},
  };
  // Each refusal must name its reason and leave the old program running, with nothing else in the
  // folder.
  for (const Case& c : cases) {
    publish(release("2.2.0", c.package, c.signature));
    const auto offer = updater::check(config_);
    ASSERT_TRUE(offer && offer->has_value()) << c.name;
    const auto installed = updater::download_and_install(config_, **offer);
    ASSERT_FALSE(installed) << c.name;
    EXPECT_NE(installed.error().find(c.reason), std::string::npos) << c.name << ": " << installed.error();
    EXPECT_EQ(read_file(program_), kOldProgram) << c.name;
    EXPECT_EQ(run(program_), "drawlark 2.1.1\n") << c.name;
    EXPECT_EQ(folder_names(root_ / "app"), std::vector<std::string>{"drawlark"}) << c.name;
  }
}

// The offer is built by hand, bypassing check, so the version test inside download_and_install
// itself must stop the download before any package request.
TEST_F(UpdaterTest, AnOfferThatIsNotNewerIsNotEvenDownloaded) {
  for (const char* version : {"2.1.1", "2.0.0", "2.1.1-rc.1", "garbage"}) {
    publish(release(version, package_, key_.sign(package_)));
    // Clears the log so package_requested sees only this attempt.
    cloud_->clear_requests();
    const updater::UpdateOffer offer{version, std::nullopt, std::nullopt,
                                     cloud_->base_url() + "/app/packages/" + version, key_.sign(package_)};
    EXPECT_FALSE(updater::download_and_install(config_, offer)) << version;
    EXPECT_FALSE(package_requested()) << version;
    EXPECT_EQ(read_file(program_), kOldProgram) << version;
  }
}

// The bound is the package size plus a delta: one byte short is refused and an exact fit passes.
// The chunked cases make the server send the package with chunked encoding.
TEST_F(UpdaterTest, DownloadsAboveTheSizeBoundAreRefused) {
  struct Case {
    std::int64_t bound_minus_size;
    bool chunked;
    bool ok;
  };
  const Case cases[] = {{-1, false, false}, {-1, true, false}, {-100, true, false},
                        {0, false, true},   {0, true, true},   {1, true, true}};
  for (const Case& c : cases) {
    write_program(program_, kOldProgram);
    json r = release("2.2.0", package_, key_.sign(package_));
    r["chunked"] = c.chunked;
    publish(r);
    auto config = config_;
    // Computed in signed arithmetic so a negative delta works: a 1000-byte package with delta -1
    // gives a bound of 999.
    config.max_package_bytes =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(package_.size()) + c.bound_minus_size);
    const auto offer = updater::check(config);
    ASSERT_TRUE(offer && offer->has_value());
    const auto downloaded = updater::download(config, (*offer)->url);
    EXPECT_EQ(downloaded.has_value(), c.ok) << c.bound_minus_size << (c.chunked ? " chunked" : "");
    const auto installed = updater::download_and_install(config, **offer);
    EXPECT_EQ(installed.has_value(), c.ok) << c.bound_minus_size << (c.chunked ? " chunked" : "");
    // The program file changes only when the download was within the bound.
    EXPECT_EQ(read_file(program_), c.ok ? kNewProgram : kOldProgram);
  }
}

TEST_F(UpdaterTest, AReplacementCutShortByAFullDiskKeepsTheOldProgram) {
  // The new program is larger than the file size the child may write: the copy beside the
  // program fails after its first blocks, as on a full disk.
  const fs::path fresh = root_ / "work" / "drawlark";
  write_program(fresh, std::string(kNewProgram) + "#" + std::string(256 * 1024, 'x') + "\n");
  // The replacement runs in a child, so the file size limit does not affect the test process.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
    // process.
    std::signal(SIGXFSZ, SIG_IGN);
    // 64 KiB, well below the new program's roughly 256 KiB, so the copy fails after its first
    // blocks.
    const rlimit limit{64 * 1024, 64 * 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    const auto replaced = updater::replace_program(fresh, program_);
    // Exit code 0 means the expected write error, 1 an unexpected success, and 2 some other error.
    _exit(replaced ? 1 : (replaced.error().find("write") != std::string::npos ? 0 : 2));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(program_), kOldProgram);
  EXPECT_EQ(run(program_), "drawlark 2.1.1\n");
  // The failed copy left no partial file beside the program.
  EXPECT_EQ(folder_names(root_ / "app"), std::vector<std::string>{"drawlark"});

  // Without the limit the same replacement goes through and keeps the program executable.
  const auto replaced = updater::replace_program(fresh, program_);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(run(program_), "drawlark 2.2.0\n");
}

// A session remembers the offer from its own check. Before any check, download_and_install has
// nothing to install and fails.
TEST_F(UpdaterTest, TheSessionInstallsOnlyWhatItsCheckOffered) {
  updater::UpdateSession session(config_);
  EXPECT_FALSE(session.download_and_install());  // nothing offered yet
  publish(release("2.2.0", package_, key_.sign(package_)));
  const auto offer = session.check();
  ASSERT_TRUE(offer && offer->has_value());
  const auto installed = session.download_and_install();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(run(program_), "drawlark 2.2.0\n");
}

}  // namespace
}  // namespace drawlark

namespace drawlark {
namespace {

// restart re-executes this test binary in a forked child. Because the probe variable is set, the
// new process writes its command line and exits with 42, and the parent compares that line with
// its own.
TEST(UpdaterRestart, RunsTheProgramAgainWithTheSameArguments) {
  char pattern[] = "/tmp/drawlark-restart-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path probe = fs::path(pattern) / "cmdline";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("DRAWLARK_RESTART_PROBE", probe.c_str(), 1);
    updater::restart();
    // Reached only if restart returns, for example when the exec fails.
    _exit(1);  // the exec failed
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42);
  EXPECT_EQ(read_file(probe), own_cmdline());
  fs::remove_all(pattern);
  // The variable is set only in the child, so this process's probe stayed false.
  EXPECT_FALSE(restart_probe);
}

}  // namespace
}  // namespace drawlark
