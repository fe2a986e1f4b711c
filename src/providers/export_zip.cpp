#include "providers/export_zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "base/file_beneath.h"
#include "base/process_stop.h"

namespace drawlark {

namespace fs = std::filesystem;

namespace {

// The largest entry written without the large-file (ZIP64) records.
constexpr zip_uint64_t kMaxEntryBytes = 0xFFFFFFFFull;
// 1980-01-01 00:00:00 in MS-DOS form, the earliest date the format holds.
constexpr zip_uint16_t kDosTime = 0x0000;
constexpr zip_uint16_t kDosDate = 0x0021;
// A regular file, rw-r--r--, in the upper half of the external attributes.
constexpr zip_uint32_t kUnixFileAttributes = 0100644u << 16;

std::string os_error_text(int error) { return std::generic_category().message(error); }

// One stored image as libzip reads it when the archive is written: opened at the entry's turn,
// read in the writer's chunks, closed before the next entry. A read failure keeps the operating
// system's text for the error the page sees.
struct StoredFileSource {
  fs::path storage_dir;
  std::string key;
  zip_uint64_t size = 0;  // as found when the entry was added
  int fd = -1;
  zip_uint64_t read_so_far = 0;
  zip_error_t error{};
  std::string failure;  // the operating system's text of a failed open or read

  StoredFileSource() { zip_error_init(&error); }
  ~StoredFileSource() {
    close_file();
    zip_error_fini(&error);
  }
  StoredFileSource(const StoredFileSource&) = delete;
  StoredFileSource& operator=(const StoredFileSource&) = delete;

  void close_file() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  zip_int64_t failed(int system_error, std::string text) {
    if (failure.empty()) failure = std::move(text);
    zip_error_set(&error, ZIP_ER_READ, system_error);
    return -1;
  }

  zip_int64_t handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN: {
        // The same guarded open as the check before: a file swapped since then for a link, a
        // FIFO or a device is not read.
        std::uint64_t found = 0;
        fd = open_file_beneath(storage_dir, key, found);
        if (fd < 0) {
          const int e = errno;
          return failed(e, os_error_text(e));
        }
        read_so_far = 0;
        return 0;
      }
      case ZIP_SOURCE_READ: {
        // A program told to end stops the archive here: the failed close takes the zip library's
        // half-written file with it before the program exits.
        if (process_stop_requested()) return failed(ECANCELED, os_error_text(ECANCELED));
        ssize_t n;
        do {
          n = ::read(fd, data, len);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
          const int e = errno;
          return failed(e, os_error_text(e));
        }
        read_so_far += static_cast<zip_uint64_t>(n);
        // The entry's header was planned for the size found when it was added; a file that grew
        // since then could pass the limit of an entry without the large-file records.
        if (read_so_far > size) return failed(0, "file changed while it was being archived");
        return n;
      }
      case ZIP_SOURCE_CLOSE:
        close_file();
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error);
        if (st == nullptr) return -1;
        zip_stat_init(st);
        st->size = size;
        st->comp_method = ZIP_CM_STORE;
        st->encryption_method = ZIP_EM_NONE;
        st->valid |= ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error, data, len);
      case ZIP_SOURCE_FREE:
        close_file();
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
      default:
        zip_error_set(&error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  static zip_int64_t callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<StoredFileSource*>(self)->handle(data, len, cmd);
  }
};

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// The stored file as it is now: its size, or the operating system's text of why it cannot be read.
// Only a regular file below the storage folder, reached without a link, counts; anything else (a
// folder, a FIFO, a device, a link) reads as missing.
Result<zip_uint64_t> check_stored_file(const fs::path& storage_dir, const std::string& key) {
  const FileBeneath file = FileBeneath::open(storage_dir, key);
  if (!file.is_open()) return fail(fmt::format("读取分镜图失败: {}", os_error_text(file.error())), ErrorCode::Error);
  return static_cast<zip_uint64_t>(file.size());
}

// Owns the open archive until it is closed; a failure discards it, which leaves no file.
struct ArchiveGuard {
  zip_t* archive = nullptr;
  ~ArchiveGuard() {
    if (archive != nullptr) zip_discard(archive);
  }
};

}  // namespace

std::string export_zip_entry_name(const models::ExportImage& image) {
  return fmt::format("{:02}.{}", static_cast<std::uint64_t>(image.index) + 1, image.extension);
}

Result<void> write_export_zip(const std::vector<models::ExportImage>& images, const fs::path& storage_dir,
                              const fs::path& out_path) {
  // Declared before the archive so that they outlive it: libzip reads every source while it writes
  // the file, and frees them when the archive is closed or discarded.
  std::vector<std::unique_ptr<StoredFileSource>> sources;
  sources.reserve(images.size());

  int open_error = 0;
  ArchiveGuard guard{zip_open(out_path.c_str(), ZIP_CREATE | ZIP_EXCL, &open_error)};
  if (guard.archive == nullptr)
    return fail(fmt::format("写入临时文件失败: {}", zip_error_text(open_error)), ErrorCode::Error);
  zip_t* za = guard.archive;
  auto write_failure = [&] { return fail(fmt::format("zip 写入失败: {}", zip_strerror(za)), ErrorCode::Error); };

  for (const auto& image : images) {
    auto source = std::make_unique<StoredFileSource>();
    source->storage_dir = storage_dir;
    source->key = image.storage_key;
    source->size = TRY(check_stored_file(storage_dir, image.storage_key));
    if (source->size > kMaxEntryBytes)
      return fail(fmt::format("zip 写入失败: {}", "entry larger than 4294967295 bytes"), ErrorCode::Error);

    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_function_create(&StoredFileSource::callback, source.get(), &error);
    if (src == nullptr) {
      std::string text = zip_error_strerror(&error);
      zip_error_fini(&error);
      return fail(fmt::format("zip 写入失败: {}", text), ErrorCode::Error);
    }
    zip_error_fini(&error);
    sources.push_back(std::move(source));

    const std::string name = export_zip_entry_name(image);
    const zip_int64_t index = zip_file_add(za, name.c_str(), src, 0);
    if (index < 0) {
      zip_source_free(src);
      return write_failure();
    }
    const auto entry = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(za, entry, ZIP_CM_STORE, 0) != 0) return write_failure();
    if (zip_file_set_dostime(za, entry, kDosTime, kDosDate, 0) != 0) return write_failure();
    if (zip_file_set_external_attributes(za, entry, 0, ZIP_OPSYS_UNIX, kUnixFileAttributes) != 0)
      return write_failure();
  }

  if (zip_close(za) != 0) {
    for (const auto& source : sources)
      if (!source->failure.empty()) return fail(fmt::format("读取分镜图失败: {}", source->failure), ErrorCode::Error);
    return fail(fmt::format("zip 收尾失败: {}", zip_strerror(za)), ErrorCode::Error);
  }
  guard.archive = nullptr;
  return {};
}

}  // namespace drawlark
