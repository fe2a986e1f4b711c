/*
 * Implements the per-project image lock and the reference version. A lock attempt makes sure the
 * lock folder exists, opens the file named by the project's UUID text and asks open_and_lock for
 * an exclusive lock without waiting. It then turns the three possible outcomes into a held
 * ImageProjectLock, a busy marker or an internal error, and lock_image_project folds busy into an
 * error for callers that cannot wait. The reference version feeds the list's count and then each
 * text into a local SipHash-1-3 state, and prints the 64-bit result in hexadecimal for
 * check_reference_version to compare with the page's copy.
 */
#include "services/projects/image_project_lock.h"

#include <cstdint>
#include <system_error>
#include <variant>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/file_lock.h"
#include "services/runtime/private_files.h"

namespace drawlark {

// This struct is the only way this file builds an ImageProjectLock from a descriptor, because that
// constructor is private and this struct is its friend.
struct ImageLockAccess {
  static ImageProjectLock make(int fd) { return ImageProjectLock(fd); }
};

namespace {

AppError lock_failure(const std::error_code& ec) {
  return AppError::internal(fmt::format("无法锁定图片项目：{}", ec.message()));
}

// SipHash-1-3 with both keys zero.
class SipHash13 {
 public:
  void write(std::string_view bytes) {
    for (unsigned char b : bytes) write_byte(b);
  }
  void write_byte(unsigned char b) {
    // Bytes fill the 64-bit word from its low end. After 0x61 and then 0x62, tail_ is 0x6261 and
    // length_ is 2, and the eighth byte completes the word and compresses it.
    tail_ |= static_cast<std::uint64_t>(b) << (8 * (length_ % 8));
    ++length_;
    if (length_ % 8 == 0) {
      compress(tail_);
      tail_ = 0;
    }
  }
  std::uint64_t finish() {
    // The last word carries the 0 to 7 leftover bytes plus the total length modulo 256 in its top
    // byte. For a 10-byte input that is bytes 8 and 9 together with 10 << 56. After that, the flip
    // of v2_ and three rounds finish the hash.
    compress(tail_ | (static_cast<std::uint64_t>(length_ & 0xFF) << 56));
    v2_ ^= 0xFF;
    for (int i = 0; i < 3; ++i) round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  // Every call here passes 13, 16, 17, 21 or 32 for b, so the right shift by 64 - b never reaches
  // 64.
  static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  void round() {
    v0_ += v1_;
    v1_ = rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = rotl(v2_, 32);
  }
  // Each 8-byte word gets one round, which is the 1 of SipHash-1-3; finish runs the 3.
  void compress(std::uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }

  std::uint64_t v0_ = 0x736f6d6570736575ULL;
  std::uint64_t v1_ = 0x646f72616e646f6dULL;
  std::uint64_t v2_ = 0x6c7967656e657261ULL;
  std::uint64_t v3_ = 0x7465646279746573ULL;
  std::uint64_t tail_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace

ImageProjectLock::ImageProjectLock(ImageProjectLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

// Closing the held descriptor first gives up this object's lock before it takes over the other
// one. The other object is left at -1 so that its destructor closes nothing.
ImageProjectLock& ImageProjectLock::operator=(ImageProjectLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

ImageProjectLock::~ImageProjectLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last handle of the open file ends its lock
}

std::variant<ImageProjectLock, ImageProjectBusy, AppError> try_lock_image_project(
    const std::filesystem::path& storage_dir, const Uuid& project_id) {
  const auto folder = storage_dir / kImageProjectLockDir;
  // create_private_folders answers a non-empty error_code on failure, which becomes the internal
  // error.
  if (auto ec = create_private_folders(folder)) return lock_failure(ec);

  // Write-only, created when missing, never truncated. The lock belongs to the open file, not to
  // the process: a second open of the same file in this process is refused just as another
  // process would be.
  auto attempt = open_and_lock(folder / project_id.str(), O_WRONLY | O_CREAT, kPrivateFileMode);
  // The descriptor moves into the lock object, and from here on the lock object is the one that
  // closes it.
  if (auto* held = std::get_if<LockedFile>(&attempt)) return ImageLockAccess::make(held->fd);
  if (auto* refused = std::get_if<LockRefused>(&attempt)) {
    // Only a refusal because the lock is held elsewhere counts as busy; any other refusal is
    // reported with its system error text.
    if (refused->busy()) return ImageProjectBusy{};
    return lock_failure(refused->error);
  }
  return lock_failure(std::get<OpenFailed>(attempt).error);
}

AppError image_project_busy() { return AppError::make("项目正在处理图片，请稍后重试", ErrorCode::Error); }

Result<ImageProjectLock> lock_image_project(const std::filesystem::path& storage_dir, const Uuid& project_id) {
  auto outcome = try_lock_image_project(storage_dir, project_id);
  if (auto* held = std::get_if<ImageProjectLock>(&outcome)) return std::move(*held);
  if (std::holds_alternative<ImageProjectBusy>(outcome)) return fail(image_project_busy());
  return fail(std::get<AppError>(std::move(outcome)));
}

// The count comes first and each text ends with 0xFF, a byte that valid UTF-8 never contains, so
// lists that join to the same text still differ. For example, ["ab","c"] feeds ab FF c FF while
// ["a","bc"] feeds a FF bc FF. An empty list feeds only eight zero bytes.
std::string reference_version(std::span<const std::string> references) {
  SipHash13 hash;
  std::uint64_t count = references.size();
  for (int i = 0; i < 8; ++i) hash.write_byte(static_cast<unsigned char>(count >> (8 * i)));
  for (const std::string& text : references) {
    hash.write(text);
    hash.write_byte(0xFF);
  }
  // {:016x} pads with zeros, so 0xabc prints as 0000000000000abc.
  return fmt::format("{:016x}", hash.finish());
}

Result<void> check_reference_version(std::span<const std::string> stored, std::string_view version) {
  if (reference_version(stored) == version) return {};
  return fail("参考图已更新，请核对后重试", ErrorCode::StaleImageReferences);
}

}  // namespace drawlark
