// The local model runtime on real packages and real worker processes: packages built here with
// libzip (every refusal of the manifest and of unsafe archive entries), the build's own stand-in
// package unpacked into a temporary data folder, and the stand-in worker run as a child process
// with faults from its control file (output lines, silence, a closed output, a signal, a
// grandchild that must die with the group).
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <zip.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "base/json_errors.h"
#include "providers/model_runtime.h"
#include "services/replacement/replacement_runtime.h"
#include "services/runtime/host_handle.h"
#include "support/core_fixture.h"
#include "support/test_files.h"

namespace drawlark {
namespace {

namespace fs = std::filesystem;

// The install lock, as a core holds one.
std::mutex install_lock;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// One-shot SHA-256 through OpenSSL's EVP, written as two lowercase hex digits per byte, so 32
// bytes give 64 characters. This is the revision a manifest must name.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// `mode` is a full st_mode, with the file type bits included. make_zip stores it in the upper 16
// bits of the entry's external attributes.
struct Entry {
  std::string name;
  std::string bytes;
  mode_t mode = S_IFREG | 0644;
};

// The interpreter entry is executable (0755), while the entry script keeps the default 0644.
const Entry kInterpreter{"python/bin/python3", "#!/bin/sh\nexit 0\n", S_IFREG | 0755};
const Entry kEntryScript{"worker.py", "print('x')\n"};

// A zip of the entries, names written as they are; `nul_at` puts a NUL into the first entry's
// name at that offset (in both of its headers), which libzip's writer cannot spell.
std::string make_zip(const std::vector<Entry>& entries, std::optional<std::size_t> nul_at = std::nullopt) {
  // The archive is built in a temporary file and read back as bytes; the TempDir removes the file
  // afterwards.
  TempDir dir;
  const fs::path path = dir.path() / "p.zip";
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr);
  for (const Entry& entry : entries) {
    // With freep 0, libzip does not take the buffer. The entries must outlive zip_close, which is
    // when the data is read.
    zip_source_t* source = zip_source_buffer(archive, entry.bytes.data(), entry.bytes.size(), 0);
    // ZIP_FL_ENC_RAW stores the name bytes as given, so names like "../evil" or "C:/evil" reach
    // the archive unchanged.
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_RAW);
    EXPECT_GE(index, 0) << entry.name << ": " << zip_strerror(archive);
    zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(entry.mode) << 16);
  }
  EXPECT_EQ(zip_close(archive), 0);
  std::string bytes = read_file(path);
  // Patches every occurrence of the first name, in both the local header and the central
  // directory. The length stays the same, so "pyXhon/evil" with offset 2 keeps every offset valid.
  if (nul_at) {
    const std::string& name = entries.front().name;
    for (std::size_t at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + 1))
      bytes[at + *nul_at] = '\0';
  }
  return bytes;
}

// resources/video-replacement under `root` with this manifest text and archive.
void write_package(const fs::path& root, const std::string& manifest, const std::optional<std::string>& zip) {
  // The layout install_model_runtime looks for under each resource folder.
  const fs::path package = root / "resources" / "video-replacement";
  fs::create_directories(package);
  write_file(package / "runtime.json", manifest);
  // With no archive, only the manifest is written.
  if (zip) write_file(package / "runtime.zip", *zip);
}

// The target defaults to this build's own target, so only a deliberate override names another
// platform.
std::string manifest_for(const std::string& revision, const std::string& target = std::string(kModelRuntimeTarget)) {
  return nlohmann::json{{"revision", revision}, {"target", target}}.dump();
}

// A missing folder yields an empty list through the error_code instead of an exception.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ModelPackage, RefusalsLeaveNoFolderBehind) {
  const std::string good_zip = make_zip({kInterpreter, kEntryScript});
  const std::string good_revision = sha256_hex(good_zip);
  // Puts the bad entry first and names the archive's true hash in the manifest, so the refusal
  // comes from the entry and not from the revision.
  const auto unsafe = [&](const Entry& entry) {
    const std::string zip = make_zip({entry, kInterpreter, kEntryScript});
    return std::pair{manifest_for(sha256_hex(zip)), zip};
  };
  struct Case {
    const char* why;
    std::optional<std::pair<std::string, std::string>> package;  // manifest, archive; none: no package
    std::string_view message;
  };
  const std::string nul_zip = make_zip({{"pyXhon/evil", "x"}, kInterpreter, kEntryScript}, 2);
  // Shape errors in the manifest give kModelInvalid, including a revision that is not exactly 64
  // hex digits. Sixty-four 'a' digits are well formed but do not match the archive, so they give
  // kModelUnpackFailed: the hash is compared only after the form passes.
  const std::vector<Case> cases = {
      {"no package at all", std::nullopt, kModelMissing},
      {"runtime.json is not JSON", std::pair{std::string("revision"), good_zip}, kModelInvalid},
      {"runtime.json without a target", std::pair{nlohmann::json{{"revision", good_revision}}.dump(), good_zip},
       kModelInvalid},
      {"another platform's target", std::pair{manifest_for(good_revision, "x86_64-pc-windows-msvc"), good_zip},
       kModelInvalid},
      {"a revision of 63 digits", std::pair{manifest_for(good_revision.substr(1)), good_zip}, kModelInvalid},
      {"a revision of 65 digits", std::pair{manifest_for(good_revision + "a"), good_zip}, kModelInvalid},
      {"a revision with a letter past f", std::pair{manifest_for("g" + good_revision.substr(1)), good_zip},
       kModelInvalid},
      {"a revision that is not the archive's hash", std::pair{manifest_for(std::string(64, 'a')), good_zip},
       kModelUnpackFailed},
      {"an absolute entry name", unsafe({"/tmp/evil-model-entry", "x"}), kModelUnpackFailed},
      {"an entry climbing out with ..", unsafe({"../evil", "x"}), kModelUnpackFailed},
      {"an entry climbing out inside its name", unsafe({"python/../../evil", "x"}), kModelUnpackFailed},
      {"a backslash in a name", unsafe({"python\\evil", "x"}), kModelUnpackFailed},
      {"a drive prefix", unsafe({"C:/evil", "x"}), kModelUnpackFailed},
      {"a drive prefix without a slash", unsafe({"c:evil", "x"}), kModelUnpackFailed},
      {"a symbolic link", unsafe({"python/lib", "/etc", S_IFLNK | 0777}), kModelUnpackFailed},
      {"a NUL inside a name", std::pair{manifest_for(sha256_hex(nul_zip)), nul_zip}, kModelUnpackFailed},
      {"no interpreter", std::pair{manifest_for(sha256_hex(make_zip({kEntryScript}))), make_zip({kEntryScript})},
       kModelUnpackFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir resources;
    TempDir data;
    if (c.package) write_package(resources.path(), c.package->first, c.package->second);
    // Takes a list of resource folders, the data folder and the shared install lock.
    auto installed = install_model_runtime({resources.path()}, data.path(), install_lock);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().message, c.message);
    EXPECT_EQ(installed.error().code, ErrorCode::Error);
    // Neither a temporary folder nor a runtime folder, and nothing written beside the data folder.
    EXPECT_EQ(names_in(data.path() / "video-replacement"), std::vector<std::string>{});
    // Where "../evil" would land if an entry escaped the data folder.
    EXPECT_FALSE(fs::exists(data.path().parent_path() / "evil"));
    EXPECT_FALSE(fs::exists("/tmp/evil-model-entry"));
  }
}

TEST(ModelPackage, UnpacksOnceKeepingExecBitsAndTheRevisionsCase) {
  // Includes an explicit directory entry alongside the files.
  const std::string zip = make_zip({{"python/", "", S_IFDIR | 0755}, kInterpreter, kEntryScript});
  std::string revision = sha256_hex(zip);
  // An uppercase revision is accepted, and the runtime folder is named with the revision exactly
  // as written.
  std::transform(revision.begin(), revision.end(), revision.begin(), [](char c) { return std::toupper(c); });
  TempDir resources;
  TempDir data;
  write_package(resources.path(), manifest_for(revision), zip);

  auto installed = install_model_runtime({resources.path()}, data.path(), install_lock);
  ASSERT_TRUE(installed.has_value()) << installed.error().message;
  EXPECT_EQ(*installed, data.path() / "video-replacement" / revision);
  EXPECT_EQ(names_in(data.path() / "video-replacement"), std::vector<std::string>{revision});
  struct stat interpreter {};
  ASSERT_EQ(::stat((*installed / kModelInterpreter).c_str(), &interpreter), 0);
  EXPECT_EQ(interpreter.st_mode & 0777, 0755u);
  struct stat script {};
  ASSERT_EQ(::stat((*installed / kModelEntry).c_str(), &script), 0);
  // The script's 0644 mode gives it no exec bits, so only the modes stored in the archive decide
  // them.
  EXPECT_EQ(script.st_mode & 0111, 0u);
  EXPECT_EQ(read_file(*installed / kModelEntry), kEntryScript.bytes);

  // Installed: the archive is not opened again.
  fs::remove(resources.path() / "resources" / "video-replacement" / "runtime.zip");
  auto again = install_model_runtime({resources.path()}, data.path(), install_lock);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(*again, *installed);
}

TEST(ModelPackage, SilenceLimits) {
  using std::chrono::seconds;
  // Only the exact lowercase "render" gets 1800 s; "Render" and other jobs get 90 s. An explicit
  // limit overrides both.
  EXPECT_EQ(worker_silence_limit("render", std::nullopt), seconds(1800));
  EXPECT_EQ(worker_silence_limit("Render", std::nullopt), seconds(90));
  EXPECT_EQ(worker_silence_limit("analyze", std::nullopt), seconds(90));
  EXPECT_EQ(worker_silence_limit("render", seconds(2)), seconds(2));
}

// ---- the stand-in worker ------------------------------------------------------------------------

class RecordingHost final : public HostHandle {
 public:
  std::mutex mutex;
  // Payloads are stored as dumped text, so comparisons with the expected strings also cover key
  // order.
  std::vector<std::pair<std::string, std::string>> events;  // name, payload as JSON text

  void emit(std::string_view name, const OJson& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(name), payload.dump());
  }
  Result<void> open_url(const std::string&) override { return fail(AppError::internal("no opener")); }
  std::optional<std::vector<fs::path>> pick_files(const OpenFileDialog&) override { return std::nullopt; }
  std::optional<fs::path> save_file(const SaveFileDialog&) override { return std::nullopt; }
  std::optional<std::string> ask(const MessageDialog&) override { return std::nullopt; }
};

// Sets DRAWLARK_STANDIN_WORKER_CONTROL to a file holding `faults` while it lives.
class WorkerFaults {
 public:
  // The variable names a control file inside this object's own TempDir.
  explicit WorkerFaults(const nlohmann::json& faults) {
    write_file(dir_.path() / "control.json", faults.dump());
    ::setenv("DRAWLARK_STANDIN_WORKER_CONTROL", (dir_.path() / "control.json").c_str(), 1);
  }
  ~WorkerFaults() { ::unsetenv("DRAWLARK_STANDIN_WORKER_CONTROL"); }
  const fs::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// Alive: the process exists and is not a zombie.
bool process_alive(pid_t pid) {
  // An empty read is taken as a process that no longer exists.
  const std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
  if (stat.empty()) return false;
  const auto close = stat.rfind(')');
  // The state letter sits two characters after the last ')'. The command name can itself hold ')'
  // and spaces, which is why the search starts from the end. "Z" marks a zombie.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(ModelWorker, OutputLinesAndEnds) {
  const std::string progress = R"({"stage":"tracking","frames":3,"total":9})";
  // An error line whose member "pad" nests the whole line `depth` deep.
  const auto deep_error = [](std::size_t depth) {
    // For depth 3 this gives {"error":"E9","pad":[[]]}: the object plus two arrays makes three
    // levels.
    return R"({"error":"E9","pad":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  struct Case {
    const char* why;
    nlohmann::json faults;
    std::optional<std::chrono::seconds> silence;  // none: the worker's own limit
    std::optional<std::string_view> message;      // none: success
    std::vector<std::string> events;
  };
  // The last string "error" is remembered. A later JSON line without a string error clears it,
  // while non-JSON text keeps it. Exit 0 succeeds regardless. Progress is passed on as stage,
  // frames and total only, and frames must be an integer. Depth kMaxJsonDepth parses, one more
  // does not. A trailing "\r" is dropped. A line that is not UTF-8 ends the run as interrupted.
  // Silence, even with output closed, times out.
  const std::vector<Case> cases = {
      {"the remembered error, a progress line after it",
       {{"lines", {R"({"error":"E1"})", progress}}, {"exit", 1}},
       std::nullopt,
       "E1",
       {progress}},
      {"an object without error clears it",
       {{"lines", {R"({"error":"E1"})", R"({"note":1})"}}, {"exit", 1}},
       std::nullopt,
       kModelFailed,
       {}},
      {"a number as error clears it",
       {{"lines", {R"({"error":"E1"})", R"({"error":5})"}}, {"exit", 1}},
       std::nullopt,
       kModelFailed,
       {}},
      {"text that is no JSON keeps it",
       {{"lines", {R"({"error":"E1"})", "plain words"}}, {"exit", 1}},
       std::nullopt,
       "E1",
       {}},
      {"exit code 0 wins over an error line",
       {{"lines", {R"({"error":"E1"})"}}, {"exit", 0}},
       std::nullopt,
       std::nullopt,
       {}},
      {"extra keys are not passed on",
       {{"lines", {R"({"message":"m","stage":"depth","total":9,"frames":2})"}}, {"exit", 0}},
       std::nullopt,
       std::nullopt,
       {R"({"stage":"depth","frames":2,"total":9})"}},
      {"frames 12.5 is no progress line, and as JSON it clears the error",
       {{"lines", {R"({"error":"E1"})", R"({"stage":"depth","frames":12.5,"total":9})"}}, {"exit", 1}},
       std::nullopt,
       kModelFailed,
       {}},
      {"a line nested to the bound is read",
       {{"lines", {R"({"error":"E1"})", deep_error(kMaxJsonDepth)}}, {"exit", 1}},
       std::nullopt,
       "E9",
       {}},
      {"a line nested past the bound is no JSON: it keeps the error",
       {{"lines", {R"({"error":"E1"})", deep_error(kMaxJsonDepth + 1)}}, {"exit", 1}},
       std::nullopt,
       "E1",
       {}},
      {"a carriage return before the line feed",
       {{"lines", {progress + "\r"}}, {"exit", 0}},
       std::nullopt,
       std::nullopt,
       {progress}},
      {"a line that is not UTF-8",
       {{"lines", {progress}}, {"hex_lines", {"7b22ff22fe7d"}}, {"exit", 0}},
       std::nullopt,
       kModelInterrupted,
       {progress}},
      {"death by a signal", {{"lines", {R"({"error":"E2"})"}}, {"signal", SIGKILL}}, std::nullopt, "E2", {}},
      {"silence longer than the limit",
       {{"lines", {progress}}, {"sleep", 60}},
       std::chrono::seconds(2),
       kModelTimedOut,
       {progress}},
      {"output closed, the worker still running",
       {{"close_stdout", true}, {"sleep", 60}},
       std::chrono::seconds(2),
       kModelTimedOut,
       {}},
  };
  // Shared across cases, so the runtime is unpacked once and reused.
  TempDir data;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir clip;
    // The faults sit under "analyze" because that is the job being run.
    WorkerFaults faults(nlohmann::json{{"analyze", c.faults}});
    RecordingHost host;
    ModelRuntimePlace place;
    place.install_lock = &install_lock;
    place.host = &host;
    place.data_dir = data.path();
    place.resource_folders = resource_folders();
    place.silence = c.silence;
    // The last argument names the event that progress lines are emitted under.
    auto run = run_model_worker(place, "analyze", clip.path(), "video-replacement-progress-op");
    if (c.message) {
      ASSERT_FALSE(run.has_value());
      EXPECT_EQ(run.error().message, *c.message);
      EXPECT_EQ(run.error().code, ErrorCode::Error);
    } else {
      EXPECT_TRUE(run.has_value()) << run.error().message;
    }
    std::vector<std::string> payloads;
    for (const auto& [name, payload] : host.events) {
      EXPECT_EQ(name, "video-replacement-progress-op");
      payloads.push_back(payload);
    }
    EXPECT_EQ(payloads, c.events);
  }
}

TEST(ModelWorker, WithoutAnEventNameProgressIsDropped) {
  TempDir data;
  TempDir clip;
  // A progress line and a clean exit, with no event name given.
  WorkerFaults faults(nlohmann::json{{"analyze", {{"lines", {R"({"stage":"a","frames":1,"total":2})"}}, {"exit", 0}}}});
  RecordingHost host;
  ModelRuntimePlace place;
  place.install_lock = &install_lock;
  place.host = &host;
  place.data_dir = data.path();
  place.resource_folders = resource_folders();
  auto run = run_model_worker(place, "analyze", clip.path(), std::nullopt);
  EXPECT_TRUE(run.has_value()) << run.error().message;
  EXPECT_TRUE(host.events.empty());
}

TEST(ModelWorker, TheWholeGroupDiesWithAGivenUpRun) {
  TempDir data;
  TempDir clip;
  WorkerFaults faults(nlohmann::json::object());
  const fs::path pid_file = faults.dir() / "child.pid";
  // Overwrites the empty control file. The render spawns a child, writes its pid and then sleeps
  // past the 5 s silence limit.
  write_file(faults.dir() / "control.json",
             nlohmann::json{{"render", {{"child_pid_file", pid_file.string()}, {"sleep", 60}}}}.dump());
  ModelRuntimePlace place;
  place.install_lock = &install_lock;
  place.data_dir = data.path();
  place.resource_folders = resource_folders();
  place.silence = std::chrono::seconds(5);
  auto run = run_model_worker(place, "render", clip.path(), std::nullopt);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().message, kModelTimedOut);
  const std::string pid_text = read_file(pid_file);
  ASSERT_FALSE(pid_text.empty()) << "the worker did not start its child within the silence limit";
  // The pid is written by the worker's child, a grandchild of this process.
  const pid_t grandchild = std::stoi(pid_text);
  // SIGKILL reached the group before the run returned; the grandchild's exit only needs the kernel.
  for (int i = 0; i < 500 && process_alive(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(process_alive(grandchild));
}

// The kernel's record of this process's peak resident memory, in bytes.
std::uint64_t peak_rss() {
  const std::string status = read_file("/proc/self/status");
  const auto at = status.find("VmHWM:");
  // VmHWM is given in kB. stoull skips the leading spaces and stops at " kB", and the result is
  // scaled by 1024. The function returns 0 if the field is absent.
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6)) * 1024;
}

TEST(ModelWorker, BoundedLinesRunTimeAndDescendants) {
  using namespace std::chrono_literals;
  struct Case {
    const char* why;
    nlohmann::json faults;  // "session_child_pid_file" is filled in
    std::optional<std::chrono::milliseconds> silence;
    std::optional<std::chrono::milliseconds> run_limit;
    std::string_view message;
    bool session_child = false;
  };
  // A 1 GiB line ends the run as interrupted without being held in memory. Endless progress is
  // never silent, yet it still hits the 3 s run limit. A grandchild that started its own session
  // is outside the process group, and the last two cases show it still dies.
  const std::vector<Case> cases = {
      {"a line of 1 GiB",
       {{"long_line_bytes", 1ull << 30}, {"exit", 0}},
       std::nullopt,
       std::nullopt,
       kModelInterrupted},
      {"progress for ever", {{"endless_progress", true}}, std::nullopt, 3s, kModelTimedOut},
      {"a grandchild in a session of its own", {{"sleep", 60}}, 3s, std::nullopt, kModelTimedOut, true},
      {"the same grandchild, the run given up by its whole limit",
       {{"endless_progress", true}},
       std::nullopt,
       3s,
       kModelTimedOut,
       true},
  };
  TempDir data;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir clip;
    WorkerFaults faults(nlohmann::json::object());
    const fs::path pid_file = faults.dir() / "session-child.pid";
    nlohmann::json command = c.faults;
    // Only the session cases ask the worker to start that grandchild and record its pid.
    if (c.session_child) command["session_child_pid_file"] = pid_file.string();
    write_file(faults.dir() / "control.json", nlohmann::json{{"analyze", command}}.dump());
    ModelRuntimePlace place;
    place.install_lock = &install_lock;
    place.data_dir = data.path();
    place.resource_folders = resource_folders();
    place.silence = c.silence;
    place.run_limit = c.run_limit;
    // VmHWM is a peak for the whole process, so the bound is measured against the peak before this
    // run.
    const std::uint64_t peak_before = peak_rss();
    const auto started = std::chrono::steady_clock::now();
    auto run = run_model_worker(place, "analyze", clip.path(), std::nullopt, 10);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().message, c.message);
    // Far above the 3 s limits, so a limit that is not enforced shows up here.
    EXPECT_LT(took, 30s);
    // Not a copy of the long line: a few MiB of reading at most.
    EXPECT_LT(peak_rss(), peak_before + (64ull << 20));
    if (c.session_child) {
      const std::string pid_text = read_file(pid_file);
      ASSERT_FALSE(pid_text.empty()) << "the worker did not start its child";
      const pid_t grandchild = std::stoi(pid_text);
      for (int i = 0; i < 300 && process_alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
      EXPECT_FALSE(process_alive(grandchild));
      // Kills a survivor so it cannot outlive the test.
      if (process_alive(grandchild)) ::kill(grandchild, SIGKILL);
    }
  }
}

TEST(ModelPackage, RunLimitGrowsWithTheFrames) {
  using std::chrono::seconds;
  // The limits shown here are a 300 s base plus 2 s per frame: 240 frames give 300 + 480 = 780 s.
  EXPECT_EQ(worker_run_limit(0), seconds(300));
  EXPECT_EQ(worker_run_limit(240), seconds(300 + 480));
  // The largest frame count must give a very long limit, not one that wrapped around to a short
  // value.
  EXPECT_GT(worker_run_limit(~0ull), seconds(1'000'000));  // no overflow into a short limit
}

}  // namespace
}  // namespace drawlark
