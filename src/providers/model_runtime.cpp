/*
 * Installs the local model runtime from a packaged zip and runs its Python worker.
 * install_model_runtime finds the package folder and reads runtime.json. It then has
 * unpack_model_package check the archive's SHA-256 against the manifest revision and scan the
 * stored entry names for NUL bytes. Next, fill_folder and write_entry copy each entry into a
 * temporary folder, which is renamed into place. run_worker_process starts the interpreter as a
 * child process and reads its stdout line by line under a silence deadline and an optional
 * whole-run deadline. It passes progress to the caller, remembers the latest error text, and then
 * waits for the exit.
 */
#include "providers/model_runtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "base/json_errors.h"
#include "base/process_stop.h"
#include "base/settings.h"
#include "base/text_codec.h"
#include "db/row.h"
#include "providers/child_process.h"
#include "providers/ffmpeg.h"

namespace drawlark {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "providers.model_runtime";

// The error_code overload makes a missing or unreadable path answer false instead of throwing.
bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The interpreter file stands for the whole runtime: it decides both whether unpacking is skipped
// and whether a freshly filled temporary folder is complete.
bool is_installed(const fs::path& runtime_dir) { return is_regular(runtime_dir / kModelInterpreter); }

// Reads the file as raw bytes. An empty file gives empty text; none comes only from a failed open
// or a hard read error.
std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// Hashes in 64 KiB blocks. Each digest byte becomes two lowercase hex digits, so SHA-256's 32
// bytes give 64 characters, the length is_valid_manifest requires of a revision.
std::optional<std::string> sha256_hex(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::array<char, 65536> buffer{};
  // The last block is usually short: gcount holds its size, and the loop ends when eof sets
  // failbit. Only badbit, checked next, counts as a read error.
  while (in) {
    in.read(buffer.data(), buffer.size());
    if (in.gcount() > 0 && EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(in.gcount())) != 1)
      return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1) return std::nullopt;
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Why an entry name may not be unpacked, or none when it stays inside the folder.
std::optional<std::string> unsafe_name(std::string_view name) {
  if (name.empty()) return "empty entry name";
  if (name.find('\0') != std::string_view::npos) return "NUL in entry name";
  if (name.find('\\') != std::string_view::npos) return "backslash in entry name";
  if (name.front() == '/') return "absolute entry name";
  // Rejects names such as "C:x" even though they have no slash.
  if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':')
    return "drive prefix in entry name";
  // Splits on "/" and tests each segment, including an empty last one. For "a/../b" the segments
  // are "a", "..", "b", and the second rejects the name. Reaching start == size handles a trailing
  // segment; start then passes size and the loop ends.
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    if (name.substr(start, end - start) == "..") return "\"..\" in entry name";
    start = end + 1;
  }
  return std::nullopt;
}

// Assembles width bytes starting at `at`, lowest byte first; callers keep at + width within bytes.
std::uint64_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i)
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return value;
}

// Whether some name in the archive's central directory holds a NUL byte. The archive reader hands
// names over as C strings (a NUL would cut or alter them), so the directory is looked at as stored.
// An archive whose directory cannot be found this way is left to the archive reader.
bool has_nul_in_names(const fs::path& zip) {
  const std::optional<std::string> bytes = read_whole(zip);
  if (!bytes || bytes->size() < 22) return false;
  const std::string_view b(*bytes);
  // The end record is 22 bytes plus a comment of at most 65535 bytes, so its start lies in this
  // window at the file's end.
  const std::size_t lowest = b.size() > 22 + 65535 ? b.size() - 22 - 65535 : 0;
  std::optional<std::size_t> end_record;
  // Searches backwards from the latest possible start, so the record nearest the end is taken.
  for (std::size_t at = b.size() - 22;; --at) {
    if (little_endian(b, at, 4) == 0x06054b50) {
      end_record = at;
      break;
    }
    if (at == lowest) break;
  }
  if (!end_record) return false;
  // In the end record, the entry count is at offset 10 and the central directory's offset at 16.
  std::uint64_t count = little_endian(b, *end_record + 10, 2);
  std::uint64_t offset = little_endian(b, *end_record + 16, 4);
  // All-ones values mean the real count and offset live in the 64-bit end record. Its locator sits
  // 20 bytes before the end record and holds that record's position at locator + 8.
  if ((count == 0xFFFF || offset == 0xFFFFFFFF) && *end_record >= 20 &&
      little_endian(b, *end_record - 20, 4) == 0x07064b50) {
    const std::uint64_t record = little_endian(b, *end_record - 20 + 8, 8);
    // The 64-bit record must hold 56 bytes, since count and offset are read at +32 and +48 as
    // 8-byte fields.
    if (record + 56 > b.size() || little_endian(b, record, 4) != 0x06064b50) return false;
    count = little_endian(b, record + 32, 8);
    offset = little_endian(b, record + 48, 8);
  }
  // Each directory header has 46 fixed bytes followed by name, extra and comment fields, whose
  // lengths are at +28, +30 and +32. Any header that does not fit or lacks its signature ends the
  // scan with false.
  for (std::uint64_t i = 0; i < count; ++i) {
    if (offset + 46 > b.size() || little_endian(b, offset, 4) != 0x02014b50) return false;
    const std::uint64_t name_length = little_endian(b, offset + 28, 2);
    const std::uint64_t extra_length = little_endian(b, offset + 30, 2);
    const std::uint64_t comment_length = little_endian(b, offset + 32, 2);
    if (offset + 46 + name_length > b.size()) return false;
    if (b.substr(offset + 46, name_length).find('\0') != std::string_view::npos) return true;
    offset += 46 + name_length + extra_length + comment_length;
  }
  return false;
}

struct ZipCloser {
  // zip_discard closes the archive without writing anything back, which fits a read-only open.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

std::string zip_failure(zip_t* archive) { return zip_strerror(archive); }

// Copies one file entry into `target`, created fresh (never through a link).
std::expected<void, std::string> write_entry(zip_t* archive, zip_uint64_t index, const fs::path& target, bool exec) {
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive, index, 0));
  if (!file) return std::unexpected(fmt::format("cannot read entry {}: {}", index, zip_failure(archive)));
  // O_TRUNC lets an entry named twice be overwritten by the later copy. The mode given here is
  // narrowed by the umask, so fchmod below sets it exactly.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, exec ? 0755 : 0644);
  if (fd < 0) return std::unexpected(fmt::format("cannot create {}: {}", target.string(), std::strerror(errno)));
  std::array<char, 65536> buffer{};
  std::expected<void, std::string> outcome;
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
    if (n < 0) {
      outcome = std::unexpected(fmt::format("cannot read entry {}: {}", index, zip_file_strerror(file.get())));
      break;
    }
    if (n == 0) break;
    // Partial writes continue from `done`. An EINTR retries the same range.
    for (zip_int64_t done = 0; done < n;) {
      const ssize_t w = ::write(fd, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        outcome = std::unexpected(fmt::format("cannot write {}: {}", target.string(), std::strerror(errno)));
        break;
      }
      done += w;
    }
    // The inner break leaves only the write loop; this carries a write failure out of the read
    // loop too.
    if (!outcome) break;
  }
  // Sets the bits regardless of umask; for example, umask 077 would otherwise leave 0700 where
  // 0755 is meant.
  if (outcome && ::fchmod(fd, exec ? 0755 : 0644) != 0)
    outcome = std::unexpected(fmt::format("cannot set the mode of {}: {}", target.string(), std::strerror(errno)));
  // A close failure is reported only when nothing failed earlier, so the first error is the one
  // kept.
  if (::close(fd) != 0 && outcome)
    outcome = std::unexpected(fmt::format("cannot write {}: {}", target.string(), std::strerror(errno)));
  return outcome;
}

std::expected<void, std::string> fill_folder(const fs::path& zip, const fs::path& folder) {
  int error = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open(zip.c_str(), ZIP_RDONLY, &error));
  if (!archive) {
    zip_error_t z;
    zip_error_init_with_code(&z, error);
    std::string text = zip_error_strerror(&z);
    zip_error_fini(&z);
    return std::unexpected(fmt::format("cannot open {}: {}", zip.string(), text));
  }
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    // ZIP_FL_ENC_RAW gives the name as stored, without conversion, so the safety checks see
    // exactly the bytes that become the path.
    const char* raw = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
    if (!raw) return std::unexpected(fmt::format("cannot read entry {}: {}", i, zip_failure(archive.get())));
    std::string_view name(raw);
    if (auto why = unsafe_name(name)) return std::unexpected(fmt::format("invalid model package: {}", *why));
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive.get(), index, 0, &opsys, &attributes) != 0)
      return std::unexpected(fmt::format("cannot read entry {}: {}", i, zip_failure(archive.get())));
    // Unix permission bits sit in the high 16 bits of the external attributes, and only for
    // archives made on Unix. For any other system the mode is 0: no link and no execute bit.
    const mode_t mode = opsys == ZIP_OPSYS_UNIX ? static_cast<mode_t>(attributes >> 16) : 0;
    if (S_ISLNK(mode)) return std::unexpected("invalid model package: symbolic link entry");
    // A trailing "/" marks a directory entry; unsafe_name has already ruled out an empty name, so
    // back() is valid.
    const bool directory = name.back() == '/';
    const fs::path target = folder / fs::path(std::string(name));
    std::error_code ec;
    if (directory) {
      fs::create_directories(target, ec);
      if (ec) return std::unexpected(fmt::format("cannot create {}: {}", target.string(), ec.message()));
      continue;
    }
    // Parents are created for every file, since a file entry may come before its directory entry
    // or have none.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("cannot create {}: {}", target.parent_path().string(), ec.message()));
    // Any execute bit (owner, group or other) makes the file 0755; otherwise it is 0644.
    TRY(write_entry(archive.get(), index, target, (mode & 0111) != 0));
  }
  return {};
}

// The running program's folder and the one above it.
std::vector<fs::path> program_folders() {
  std::vector<fs::path> folders;
  std::error_code ec;
  // Reads the Linux link to the running executable. Any failure leaves the list empty.
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && program.has_parent_path()) {
    folders.push_back(program.parent_path());
    if (program.parent_path().has_parent_path()) folders.push_back(program.parent_path().parent_path());
  }
  return folders;
}

}  // namespace

std::vector<fs::path> resource_folders(const std::optional<fs::path>& resource_dir) {
  std::vector<fs::path> folders;
  if (resource_dir) folders.push_back(*resource_dir);
  // The resource folder, when given, comes first, so it wins over the program's own folders.
  std::ranges::move(program_folders(), std::back_inserter(folders));
  return folders;
}

std::vector<fs::path> resource_folders() { return resource_folders(Settings::of_process().resource_dir); }

std::vector<fs::path> model_package_folders(const std::optional<fs::path>& resource_dir) {
  // No fallback to program folders here: a package missing from a set resource folder counts as
  // missing.
  if (resource_dir) return {*resource_dir};
  return program_folders();
}

Result<fs::path> find_model_package(const std::vector<fs::path>& folders) {
  for (const fs::path& folder : folders) {
    const fs::path package = folder / "resources" / "video-replacement";
    if (is_regular(package / "runtime.json")) return package;
  }
  return fail(std::string(kModelMissing), ErrorCode::Error);
}

bool is_valid_manifest(const models::RuntimeManifest& manifest) {
  // The revision later becomes a folder name under the data folder; requiring 64 hex digits keeps
  // slashes and dots out of that path.
  return manifest.target == kModelRuntimeTarget && manifest.revision.size() == 64 &&
         std::all_of(manifest.revision.begin(), manifest.revision.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

std::expected<void, std::string> unpack_model_package(const fs::path& zip, const fs::path& runtime_dir,
                                                      std::string_view revision) {
  // An existing install skips everything, including the hash check, so each revision unpacks once.
  if (is_installed(runtime_dir)) return {};
  const fs::path parent = runtime_dir.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", parent.string(), ec.message()));
  // The temporary folder is made in the same parent, so the final rename stays within one
  // filesystem and the runtime appears complete or not at all.
  std::string pattern = (parent / "runtime-XXXXXX").string();
  if (!::mkdtemp(pattern.data()))
    return std::unexpected(fmt::format("cannot create a folder in {}: {}", parent.string(), std::strerror(errno)));
  const fs::path temp(pattern);
  // Runs on every return. After a successful rename the temporary path no longer exists, so the
  // removal finds nothing.
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } cleanup{temp};

  // The hash is checked before any entry is read, so an archive that does not match its manifest
  // writes nothing.
  const std::optional<std::string> digest = sha256_hex(zip);
  if (!digest) return std::unexpected(fmt::format("cannot read {}", zip.string()));
  // Compared without case, since sha256_hex gives lowercase and the manifest may give either case.
  if (!equal_ignoring_ascii_case(*digest, revision))
    return std::unexpected("invalid model package: the archive does not match its revision");
  // Runs before the archive reader opens the archive, because that reader hands names out as C
  // strings that a NUL would cut short.
  if (has_nul_in_names(zip)) return std::unexpected("invalid model package: NUL in entry name");
  TRY(fill_folder(zip, temp));
  if (!is_installed(temp)) return std::unexpected("python missing from model package");
  // Renaming onto an existing, non-empty folder fails. If another process finished the same
  // revision meanwhile, its install is accepted.
  fs::rename(temp, runtime_dir, ec);
  if (ec) {
    if (is_installed(runtime_dir)) return {};
    return std::unexpected(
        fmt::format("cannot rename {} to {}: {}", temp.string(), runtime_dir.string(), ec.message()));
  }
  return {};
}

Result<fs::path> install_model_runtime(const std::vector<fs::path>& folders, const fs::path& data_dir,
                                       std::mutex& lock) {
  // The lock covers the whole install, unpacking included. A second caller waits, then finds the
  // runtime installed and returns at once.
  std::lock_guard held(lock);
  const fs::path package = TRY(find_model_package(folders));
  const std::optional<std::string> text = read_whole(package / "runtime.json");
  if (!text) return fail(std::string(kModelInvalid), ErrorCode::Error);
  auto manifest = models::read_runtime_manifest(*text);
  if (!manifest || !is_valid_manifest(*manifest)) return fail(std::string(kModelInvalid), ErrorCode::Error);
  if (data_dir.empty()) return fail(std::string(kModelInvalid), ErrorCode::Error);
  const fs::path runtime = data_dir / "video-replacement" / manifest->revision;
  auto unpacked = unpack_model_package(package / "runtime.zip", runtime, manifest->revision);
  if (!unpacked) {
    // The detailed cause goes only to the log; the caller gets the fixed user-facing text.
    spdlog::error("[{}] 安装视频换人本地模型失败: {}", kLog, unpacked.error());
    return fail(std::string(kModelUnpackFailed), ErrorCode::Error);
  }
  return runtime;
}

std::chrono::milliseconds worker_run_limit(std::uint64_t frames) {
  // Dividing by 4000 caps frames so that frames × 2000 ms stays within half of the maximum,
  // leaving room to add the base. For example, 1000 frames give 300 s + 2000 s = 2,300,000 ms.
  const std::uint64_t most = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count() / 4000);
  return kWorkerRunBase + kWorkerFrameTime * static_cast<std::int64_t>(std::min(frames, most));
}

std::chrono::milliseconds worker_silence_limit(std::string_view command,
                                               std::optional<std::chrono::milliseconds> limit) {
  if (limit) return *limit;
  // Only the exact text "render" gets the longer wait.
  return command == "render" ? std::chrono::seconds(1800) : std::chrono::seconds(90);
}

namespace {
// The worker's lines not yet handled that are kept: past them the worker waits in its writes.
constexpr std::size_t kWorkerBacklog = 1 << 20;
}  // namespace

Result<void> run_worker_process(const WorkerLaunch& launch) {
  ChildOptions options;
  // For the Python interpreter, -I is isolated mode (PYTHON* variables and the user site folder
  // are ignored), -B writes no bytecode files and -X utf8 turns on UTF-8 mode. The worker receives
  // the command, the clip folder, the runtime folder and the ffmpeg path.
  options.argv = {(launch.runtime_dir / kModelInterpreter).string(),
                  "-I",
                  "-B",
                  "-X",
                  "utf8",
                  (launch.runtime_dir / kModelEntry).string(),
                  launch.command,
                  launch.clip_dir.string(),
                  launch.runtime_dir.string(),
                  launch.ffmpeg.string()};
  options.env = {{"OPENCV_FFMPEG_CAPTURE_OPTIONS", "threads;2"}, {"OMP_NUM_THREADS", "4"}};
  options.working_dir = launch.clip_dir;
  options.stdout_mode = ChildOutput::Capture;
  options.stderr_mode = ChildOutput::Discard;
  options.die_with_parent = true;
  options.line_limit = kWorkerLineLimit;
  // Caps output captured but not yet read, so a fast worker blocks on its writes instead of
  // growing memory.
  options.stdout_limit = kWorkerBacklog;
  auto started = ChildProcess::start(options);
  if (!started) {
    spdlog::warn("[{}] 本地模型无法启动: {}", kLog, started.error().message);
    return fail(std::string(kModelStartFailed), ErrorCode::Error);
  }
  ChildProcess& child = *started;  // dropped on every way out: the group is killed with it

  using Clock = std::chrono::steady_clock;
  // Each wait lasts at most 200 ms, so a stop request is noticed within about that time.
  const auto slice = std::chrono::milliseconds(200);
  std::optional<std::string> remembered_error;
  const auto handle_line = [&](std::string line) -> Result<void> {
    // Drops the "\r" of a CRLF line ending before the line is checked.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!db::is_valid_utf8(line)) return fail(std::string(kModelInterrupted), ErrorCode::Error);
    // Progress lines are consumed first and leave the remembered error untouched.
    if (auto progress = models::read_progress(line)) {
      if (launch.on_progress) launch.on_progress(*progress);
      return {};
    }
    // Text that is not JSON is ignored. Any JSON value other than an object with a string "error"
    // clears the memory, so the error kept is the one from the latest JSON line.
    const auto read = parse_json_bounded(line);
    if (!read) return {};
    const Json& value = *read;
    if (value.is_object() && value.contains("error") && value["error"].is_string())
      remembered_error = value["error"].get<std::string>();
    else
      remembered_error.reset();
    return {};
  };

  const auto run_end = launch.run_limit ? std::optional(Clock::now() + *launch.run_limit) : std::nullopt;
  const auto bounded = [&](Clock::time_point at) { return run_end ? std::min(at, *run_end) : at; };
  std::optional<std::string> pending;
  for (;;) {
    // The deadline restarts after every line, so the silence limit measures the gap between lines;
    // bounded caps it at the run's end.
    const auto deadline = bounded(Clock::now() + launch.silence);
    std::optional<std::string> line;
    bool ended = false;
    for (;;) {
      if (launch.cancel.stop_requested() || process_stop_requested())
        return fail(std::string(kModelInterrupted), ErrorCode::Error);
      const auto now = Clock::now();
      if (now >= deadline) break;
      // duration_cast truncates, so 150.7 ms left becomes 150. The extra millisecond makes the
      // last wait reach past the deadline instead of waking just short of it.
      line = child.read_line(std::min<std::chrono::milliseconds>(
          slice, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1)));
      if (line) break;
      if (child.line_too_long()) {
        spdlog::warn("[{}] 本地模型 {} 输出的一行超过 {} 字节", kLog, launch.command, kWorkerLineLimit);
        return fail(std::string(kModelInterrupted), ErrorCode::Error);
      }
      if (child.output_ended()) {
        ended = true;
        break;
      }
    }
    if (line) {
      TRY(handle_line(std::move(*line)));
      continue;
    }
    // The deadline passed while output had not ended; an exceeded silence limit and an exceeded
    // run limit both report as a timeout.
    if (!ended) return fail(std::string(kModelTimedOut), ErrorCode::Error);
    // A last line without a line feed is still a line.
    if (std::string rest = child.stdout_text(); !rest.empty()) TRY(handle_line(std::move(rest)));
    break;
  }

  // The exit is awaited on the child's own signal, in slices so that a stop request is seen.
  std::optional<ExitStatus> status;
  // The exit gets one more silence period from the end of output, still capped by the run's end.
  const auto exit_deadline = bounded(Clock::now() + launch.silence);
  while (!status) {
    if (launch.cancel.stop_requested() || process_stop_requested())
      return fail(std::string(kModelInterrupted), ErrorCode::Error);
    const auto now = Clock::now();
    if (now >= exit_deadline) return fail(std::string(kModelTimedOut), ErrorCode::Error);
    status = child.wait(std::min<std::chrono::milliseconds>(
        slice,
        std::chrono::duration_cast<std::chrono::milliseconds>(exit_deadline - now) + std::chrono::milliseconds(1)));
  }
  if (status->succeeded()) return {};
  spdlog::warn("[{}] 本地模型 {} 结束: {}", kLog, launch.command, status->describe());
  // The worker's own error text, when it gave one, becomes the failure message.
  return fail(remembered_error ? *remembered_error : std::string(kModelFailed), ErrorCode::Error);
}

}  // namespace drawlark
