#include "services/runtime/save_as.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <random>
#include <utility>

#include <fcntl.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/file_beneath.h"
#include "base/file_copy.h"
#include "base/text_codec.h"
#include "services/runtime/host_handle.h"
#include "services/runtime/leftovers.h"
#include "services/runtime/local_files.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace drawlark {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "services.save_as";

constexpr std::array<std::string_view, 7> kAllowedExtensions = {"zip", "png", "mp4", "jpg", "svg", "jpeg", "webp"};

constexpr std::string_view kTempPrefix = ".vexa-export-";
constexpr std::size_t kTempRandomChars = 6;
constexpr int kTempNameAttempts = 65536;
// Names stay within 240 bytes: the stem gets what is left of 239 after the suffix and extension.
constexpr std::size_t kNameAllowance = 239;

constexpr std::string_view kReplaceRefused = "无法替换文件。请关闭正在使用该文件的程序，或选择「保留两份」重新导出。";
constexpr std::string_view kFolderNotWritable = "无法写入所选文件夹，请选择有写入权限的文件夹。";
constexpr std::string_view kNoFreeName = "找不到可用的文件名";
constexpr std::string_view kFolderOrLinkInTheWay = "保存位置已有同名文件夹或链接";

constexpr std::string_view kKeepBothLabel = "保留两份";
constexpr std::string_view kReplaceLabel = "替换";
constexpr std::string_view kCancelLabel = "取消";

// Device names that a file may not be called on the other desktop the files travel to, compared
// after upper-casing ASCII letters.
constexpr std::string_view kReservedDeviceNames[] = {
    "CON",  "PRN",  "AUX",  "NUL",  "CONIN$",    "CONOUT$",   "COM1",      "COM2",      "COM3",      "COM4",
    "COM5", "COM6", "COM7", "COM8", "COM9",      "LPT1",      "LPT2",      "LPT3",      "LPT4",      "LPT5",
    "LPT6", "LPT7", "LPT8", "LPT9", "COM\u00B9", "COM\u00B2", "COM\u00B3", "LPT\u00B9", "LPT\u00B2", "LPT\u00B3",
};

class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

ExportIoError io_error(int err, const fs::path& path) {
  return ExportIoError{std::error_code(err, std::generic_category()),
                       fmt::format("{} ({})", errno_text(err), lossy_path_text(path))};
}

ExportIoError already_exists(std::string text) {
  return ExportIoError{std::make_error_code(std::errc::file_exists), std::move(text)};
}

bool is_permission(const std::error_code& code) {
  return code == std::errc::permission_denied || code == std::errc::operation_not_permitted;
}

bool is_in_use(const std::error_code& code) {
  return code == std::errc::device_or_resource_busy || code == std::errc::text_file_busy;
}

std::string random_temp_name() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string name(kTempPrefix);
  for (std::size_t i = 0; i < kTempRandomChars; ++i) name += kAlphabet[pick(engine)];
  return name;
}

// Creates the hidden file the copy is written into; never opens a file that is there already.
// With a ledger, each name is recorded there before the file is made, so that a kill before the
// copy has its final name leaves a record the next open of the workspace sweeps; a name that
// turned out to be taken, or failed, is forgotten again.
std::expected<fs::path, ExportIoError> create_temp_file(const fs::path& folder, OwnedFd& out, DbPool* ledger) {
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    fs::path path = folder / random_temp_name();
    if (ledger) {
      if (auto recorded = record_leftover(*ledger, LeftoverKind::SaveTemporary, path); !recorded)
        return std::unexpected(
            ExportIoError{std::make_error_code(std::errc::io_error), std::move(recorded).error().message});
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      out.reset(fd);
      return path;
    }
    const int err = errno;
    if (ledger) forget_leftover(*ledger, LeftoverKind::SaveTemporary, path);
    if (err == EINTR) continue;
    if (err != EEXIST) return std::unexpected(io_error(err, path));
  }
  return std::unexpected(already_exists(fmt::format("too many temporary files exist in {}", lossy_path_text(folder))));
}

// Gives `from` the name `to` only when nothing has that name; EEXIST when something has. Never
// replaces, even when another writer takes the name at the same moment.
int rename_without_replacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
  // A file system without that kind of rename: a second name that cannot replace anything, then
  // the hidden name removed.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0)
    spdlog::warn("[{}] the temporary file {} stays beside the saved copy: {}", kLog, lossy_path_text(from),
                 errno_text(errno));
  return 0;
}

// The new name's entry in the folder reaches the disk too. Best effort: the file's bytes already have.
void flush_folder(const fs::path& folder) {
  OwnedFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

enum class Entry { Missing, RegularFile, Other };

// What is at `path` itself (a link is not followed), or the errno of a failed look.
std::expected<Entry, int> entry_at(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Entry::Missing;
    return std::unexpected(errno);
  }
  return S_ISREG(st.st_mode) ? Entry::RegularFile : Entry::Other;
}

std::expected<std::string, ExportIoError> place_keeping_both(const fs::path& temp, const fs::path& folder,
                                                             std::string_view stem, std::string_view extension) {
  for (std::uint64_t n = 1; n <= UINT32_MAX; ++n) {
    std::string name = export_candidate_name(stem, extension, std::uint32_t(n));
    const fs::path target = folder / name;
    const auto entry = entry_at(target);
    if (!entry) return std::unexpected(io_error(entry.error(), target));
    if (*entry != Entry::Missing) continue;
    const int err = rename_without_replacing(temp, target);
    if (err == 0) return name;
    if (err == EEXIST) continue;  // another writer took the name in between
    return std::unexpected(io_error(err, target));
  }
  return std::unexpected(already_exists(std::string(kNoFreeName)));
}

std::expected<std::string, ExportIoError> place_replacing(const fs::path& temp, const fs::path& folder,
                                                          std::string_view stem, std::string_view extension) {
  std::string name = export_candidate_name(stem, extension, 1);
  const fs::path target = folder / name;
  const auto entry = entry_at(target);
  if (!entry) return std::unexpected(io_error(entry.error(), target));
  if (*entry == Entry::Other) return std::unexpected(already_exists(std::string(kFolderOrLinkInTheWay)));
  // Replaces a regular file of that name in one step: readers see the old file or the new one.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), 0) != 0)
    return std::unexpected(io_error(errno, target));
  return name;
}

}  // namespace

std::string replace_unsafe_file_name_chars(std::string_view text) {
  static constexpr std::string_view kUnsafe = "/\\:*?\"<>|";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const char32_t c = decode_utf8_at(text, i, len);
    const bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    // Marks (the Arabic letter mark among them), embeddings, overrides and isolates would let a name
    // show other than it is.
    const bool bidi =
        c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
    if (control || bidi || (c < 0x80 && kUnsafe.find(char(c)) != std::string_view::npos))
      out += '_';
    else
      out.append(text, i, len);
    i += len;
  }
  return out;
}

std::string sanitize_export_stem(std::string_view stem) {
  const std::string replaced = replace_unsafe_file_name_chars(stem);
  std::string_view trimmed = replaced;
  auto edge = [](char c) { return c == ' ' || c == '.'; };
  while (!trimmed.empty() && edge(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && edge(trimmed.back())) trimmed.remove_suffix(1);
  if (trimmed.empty()) return "未命名";
  std::string head(trimmed.substr(0, std::min(trimmed.find('.'), trimmed.size())));
  std::transform(head.begin(), head.end(), head.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; });
  const bool reserved = std::ranges::find(kReservedDeviceNames, head) != std::end(kReservedDeviceNames);
  return reserved ? "_" + std::string(trimmed) : std::string(trimmed);
}

std::string export_candidate_name(std::string_view clean_stem, std::string_view extension, std::uint32_t n) {
  const std::string suffix = n == 1 ? std::string() : fmt::format(" ({})", n);
  const std::size_t taken = extension.size() + suffix.size();
  const std::size_t allowance = taken >= kNameAllowance ? 0 : kNameAllowance - taken;
  std::string_view stem = clean_stem;
  if (stem.size() > allowance) {
    std::size_t cut = allowance;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem = stem.substr(0, cut);
  }
  while (!stem.empty() && (stem.back() == '.' || stem.back() == ' ')) stem.remove_suffix(1);
  std::string name;
  name.reserve(stem.size() + suffix.size() + 1 + extension.size());
  name.append(stem).append(suffix).append(".").append(extension);
  return name;
}

std::expected<std::string, ExportIoError> persist_export_copy(int source_fd, const fs::path& folder,
                                                              std::string_view clean_stem, std::string_view extension,
                                                              ExportSaveMode mode, DbPool* ledger) {
  OwnedFd source(source_fd);
  OwnedFd temp;
  auto created = create_temp_file(folder, temp, ledger);
  if (!created) return std::unexpected(std::move(created).error());
  // Until the copy has its final name, every way out (an exception too) closes and removes it;
  // the record in the ledger goes once the hidden name is gone, whichever way.
  struct Discard {
    OwnedFd& file;
    const fs::path& path;
    DbPool* ledger;
    bool armed = true;
    ~Discard() {
      if (armed) {
        file.reset();
        ::unlink(path.c_str());
      }
      if (ledger) forget_leftover(*ledger, LeftoverKind::SaveTemporary, path);
    }
  } discard{temp, *created, ledger};

  // A regular file: at most the size it has now, so a file that grows meanwhile is not followed.
  struct stat source_stat {};
  const std::uint64_t limit = ::fstat(source.get(), &source_stat) == 0 && S_ISREG(source_stat.st_mode)
                                  ? static_cast<std::uint64_t>(source_stat.st_size)
                                  : UINT64_MAX;
  if (int err = copy_contents(source.get(), temp.get(), limit)) return std::unexpected(io_error(err, *created));
  source.reset();
  if (::fsync(temp.get()) != 0) return std::unexpected(io_error(errno, *created));

  auto placed = mode == ExportSaveMode::KeepBoth ? place_keeping_both(*created, folder, clean_stem, extension)
                                                 : place_replacing(*created, folder, clean_stem, extension);
  if (!placed) return placed;
  discard.armed = false;
  temp.reset();
  flush_folder(folder);
  return placed;
}

AppError export_write_error(const ExportIoError& error, ExportSaveMode mode) {
  if (mode == ExportSaveMode::Replace && (is_permission(error.code) || is_in_use(error.code)))
    return AppError::make(kReplaceRefused, ErrorCode::Error);
  if (mode == ExportSaveMode::KeepBoth && is_permission(error.code))
    return AppError::make(kFolderNotWritable, ErrorCode::Error);
  return AppError::make(fmt::format("写入导出文件失败：{}", error.text), ErrorCode::Error);
}

std::optional<fs::path> resolve_export_temp_path(const fs::path& exports_dir, std::string_view name,
                                                 std::string_view extension) {
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view stem = name.substr(0, dot);
  if (name.substr(dot + 1) != extension || stem.size() != 32) return std::nullopt;
  const bool hex = std::all_of(stem.begin(), stem.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
  if (!hex) return std::nullopt;
  return exports_dir / name;
}

Result<std::optional<std::string>> save_export_as(HostHandle& host, const fs::path& source,
                                                  std::string_view proposed_name, std::string_view title,
                                                  DbPool* ledger) {
  const std::size_t dot = proposed_name.rfind('.');
  if (dot == std::string_view::npos) return fail("无效的导出文件名", ErrorCode::Error);
  const std::string_view extension = proposed_name.substr(dot + 1);
  if (std::find(kAllowedExtensions.begin(), kAllowedExtensions.end(), extension) == kAllowedExtensions.end())
    return fail("无效的导出文件名", ErrorCode::Error);
  const std::string stem = sanitize_export_stem(proposed_name.substr(0, dot));

  // The source stays open from here to the copy: what is shown as saved is what was there now.
  // Only a regular file reached without a link: a FIFO, a device or a link put where the file
  // belongs is refused before any dialog.
  std::uint64_t source_size = 0;
  OwnedFd source_file(open_file_beneath(source.parent_path(), source.filename(), source_size));
  if (source_file.get() < 0) return fail(fmt::format("读取导出文件失败：{}", errno_text(errno)), ErrorCode::Error);

  const FolderAnswer picked = host.pick_folder(FolderDialog{fmt::format("{} · 选择保存文件夹", title)});
  if (picked.kind == FolderAnswer::Kind::Undelivered) return fail("无法打开保存位置选择", ErrorCode::Error);
  if (picked.kind == FolderAnswer::Kind::Cancelled) return std::optional<std::string>();
  auto picked_folder = resolve_local_file_path(picked.location);
  if (!picked_folder) return fail(fmt::format("无效的保存位置：{}", picked_folder.error().message), ErrorCode::Error);

  std::error_code ec;
  const fs::path folder = fs::canonical(*picked_folder, ec);
  if (ec) return fail(fmt::format("无法访问保存位置：{}", ec.message()), ErrorCode::Error);

  ExportSaveMode mode = ExportSaveMode::KeepBoth;
  const std::string first_name = export_candidate_name(stem, extension, 1);
  const fs::path target = folder / first_name;
  const auto entry = entry_at(target);
  if (!entry) return fail(fmt::format("无法检查保存位置：{}", errno_text(entry.error())), ErrorCode::Error);
  if (*entry == Entry::RegularFile) {
    // The source itself under the proposed name is never replaced by its own copy.
    const fs::path canonical_source = fs::canonical(source, ec);
    const bool same_file = !ec && canonical_source == target;
    if (!same_file) {
      const auto answer = host.ask(MessageDialog{
          .title = "文件名已存在",
          .message = fmt::format("所选文件夹已存在「{}」。保留两份会自动为新文件编号，替换会覆盖原文件。", first_name),
          .buttons = {std::string(kKeepBothLabel), std::string(kReplaceLabel), std::string(kCancelLabel)},
      });
      if (answer == kReplaceLabel)
        mode = ExportSaveMode::Replace;
      else if (answer != kKeepBothLabel)
        return std::optional<std::string>();
    }
  }

  std::expected<std::string, ExportIoError> saved;
  try {
    saved = persist_export_copy(source_file.release(), folder, stem, extension, mode, ledger);
  } catch (const std::exception& e) {
    return fail(fmt::format("导出任务中断：{}", e.what()), ErrorCode::Error);
  }
  if (!saved) return fail(export_write_error(saved.error(), mode));
  return std::optional<std::string>(lossy_path_text(*picked_folder / *saved));
}

}  // namespace drawlark
