// Keeping concurrent changes of one image project apart: an exclusive, never-waiting lock on a
// small file per project in the storage folder (so two running copies of the program exclude each
// other too), and the reference version, a short digest of the stored reference list that the page
// sends back so an operation refuses to run on a list that changed meanwhile.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/app_error.h"
#include "base/uuid_text.h"

namespace drawlark {

// Folder of the lock files, directly inside the storage folder.
inline constexpr std::string_view kImageProjectLockDir = ".image-project-locks";

// A held lock: the open lock file owning an exclusive lock over the whole file. Destroying it
// closes the file, which releases the lock. The lock file itself stays, empty, for good.
class ImageProjectLock {
 public:
  ImageProjectLock(ImageProjectLock&& other) noexcept;
  ImageProjectLock& operator=(ImageProjectLock&& other) noexcept;
  ImageProjectLock(const ImageProjectLock&) = delete;
  ImageProjectLock& operator=(const ImageProjectLock&) = delete;
  ~ImageProjectLock();

 private:
  friend struct ImageLockAccess;
  explicit ImageProjectLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Another handle holds the project's lock; nothing is held.
struct ImageProjectBusy {};

// The held lock, busy, or "无法锁定图片项目：{}" (code error) with the system's error text. Each
// attempt opens its own handle, so two attempts of one process exclude each other. Never waits.
std::variant<ImageProjectLock, ImageProjectBusy, AppError> try_lock_image_project(
    const std::filesystem::path& storage_dir, const Uuid& project_id);

// try_lock_image_project with busy as "项目正在处理图片，请稍后重试" (code error).
Result<ImageProjectLock> lock_image_project(const std::filesystem::path& storage_dir, const Uuid& project_id);

// The error value of a busy project.
AppError image_project_busy();

// SipHash-1-3 (both keys 0) over the count as 8 little-endian bytes, then each text's UTF-8 bytes
// followed by 0xFF; 16 lowercase hexadecimal digits.
std::string reference_version(std::span<const std::string> references);

// Nothing when `version` equals the stored list's version byte for byte, else
// "参考图已更新，请核对后重试" (code stale_image_references).
Result<void> check_reference_version(std::span<const std::string> stored, std::string_view version);

}  // namespace drawlark
