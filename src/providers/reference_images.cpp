// Reference pictures for generation requests. See reference_images.h; the decoding itself is in the
// image module (image_codec.cpp), loaded here on first use.
#include "providers/reference_images.h"

#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/base64.h"
#include "base/memory_trim.h"
#include "base/text_codec.h"
#include "providers/image_module.h"
#include "providers/model_runtime.h"

namespace drawlark {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLog = "providers.reference_images";

// ---- the image module -----------------------------------------------------------------------

struct LoadedModule {
  const ImageModule* api = nullptr;
  std::string failure;  // why it is not loaded, for the error message
};

// The folders searched for the module: those of every shipped resource (resource_folders()).
std::vector<fs::path> module_folders() { return resource_folders(); }

LoadedModule load_image_module(const std::vector<fs::path>& folders) {
  std::vector<std::string> tried;
  for (const fs::path& folder : folders) {
    const fs::path file = folder / kImageModuleFile;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
      tried.push_back(file.string() + " (not found)");
      continue;
    }
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      tried.push_back(file.string() + " (" + (why ? why : "cannot be loaded") + ")");
      continue;
    }
    const auto entry = reinterpret_cast<ImageModuleEntry>(dlsym(handle, kImageModuleEntry));
    const ImageModule* api = entry ? entry() : nullptr;
    if (!api || api->version != kImageModuleVersion) {
      tried.push_back(file.string() + (entry ? " (built from other sources)" : " (no entry)"));
      dlclose(handle);
      continue;
    }
    // Kept loaded for the rest of the process.
    return LoadedModule{api, {}};
  }
  std::string failure = "无法加载图片处理模块 " + std::string(kImageModuleFile);
  for (std::size_t i = 0; i < tried.size(); ++i) failure += (i == 0 ? ": " : "; ") + tried[i];
  return LoadedModule{nullptr, std::move(failure)};
}

// The module, loaded on the first call (thread-safe); later calls answer the same outcome.
const LoadedModule& image_module() {
  static std::once_flag once;
  static LoadedModule loaded;
  std::call_once(once, [] { loaded = load_image_module(module_folders()); });
  return loaded;
}

// Pictures, their pixels and the data URLs around them take megabytes each. Buffers of a megabyte
// or more are mapped on their own and unmapped when freed, so a burst of uploads leaves nothing
// behind; by default the allocator raises this bound to the largest buffer freed so far and then
// keeps such buffers in its heaps.
constexpr int kLargeBuffer = 1 << 20;

// ---- messages -------------------------------------------------------------------------------

AppError upload_refused(std::string_view label) {
  return AppError::invalid_image("请上传有效的 JPG、PNG 或 WebP " + std::string(label));
}
AppError upload_too_large(std::string_view label) {
  return AppError::invalid_image("单张" + std::string(label) + "不能超过 10 MB");
}
AppError too_many_pixels(std::string_view label) {
  return AppError::invalid_image(std::string(label) + "像素过大，请缩小后重试");
}

constexpr std::array<std::string_view, 3> kUploadHeaders = {"data:image/png;base64", "data:image/jpeg;base64",
                                                            "data:image/webp;base64"};

}  // namespace

Result<void> probe_image_module(const std::vector<std::filesystem::path>& folders) {
  const LoadedModule loaded = load_image_module(folders);
  if (!loaded.api) return fail(loaded.failure, ErrorCode::Error);
  return {};
}

Result<const ImageModule*> image_module_api() {
  const LoadedModule& loaded = image_module();
  if (!loaded.api) return fail(loaded.failure, ErrorCode::Error);
  return loaded.api;
}

std::size_t upload_decoder_limit() {
  // The cores this process may run on, which may be fewer than the machine has.
  cpu_set_t cores;
  CPU_ZERO(&cores);
  const int usable = sched_getaffinity(0, sizeof cores, &cores) == 0
                         ? CPU_COUNT(&cores)
                         : static_cast<int>(std::thread::hardware_concurrency());
  return static_cast<std::size_t>(std::max(1, usable / 2));
}

// ---- the decoders ---------------------------------------------------------------------------

// Uploaded pictures are decoded on threads of their own, at most half the cores at once and at a
// lower scheduling priority than the threads answering commands: thirty uploads of three pictures
// each neither starve the other commands of the processor nor hold ninety pictures' buffers at
// once, and the first ones are done early instead of all of them late. The caller still waits for
// its picture.

UploadDecoders::UploadDecoders(std::size_t threads, std::uint64_t budget)
    : limit_(std::max<std::size_t>(1, threads)), budget_(budget) {
  mallopt(M_MMAP_THRESHOLD, kLargeBuffer);
}

UploadDecoders::~UploadDecoders() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void UploadDecoders::run_all(std::vector<std::move_only_function<void()>> works) {
  if (works.empty()) return;
  std::mutex done_mutex;
  std::condition_variable done_cv;
  std::size_t left = works.size();
  {
    std::lock_guard lock(mutex_);
    for (auto& work : works)
      line_.emplace_back([&, work = std::move(work)]() mutable {
        try {
          work();
        } catch (...) {
          // Each piece of work answers its own failure; none is left waiting for an answer.
        }
        std::lock_guard done_lock(done_mutex);
        if (--left == 0) done_cv.notify_one();
      });
    // Enough decoders for the waiting work, up to the limit.
    std::size_t idle = idle_;
    while (idle < line_.size() && threads_.size() < limit_) {
      threads_.emplace_back([this] { serve(); });
      ++idle;
    }
  }
  wake_.notify_all();
  std::unique_lock done_lock(done_mutex);
  done_cv.wait(done_lock, [&] { return left == 0; });
}

void UploadDecoders::serve() {
  // Raising one's own nice value and taking the batch policy need no privilege; libvips' workers
  // started from here take both on. A batch thread does not preempt the threads answering
  // commands when it wakes.
  const sched_param batch{};
  sched_setscheduler(0, SCHED_BATCH, &batch);
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kUploadDecoderNice);
  pthread_setname_np(pthread_self(), kUploadDecoderName);
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !line_.empty(); });
    --idle_;
    if (line_.empty()) return;  // stopping, and nothing left to do
    std::move_only_function<void()> task = std::move(line_.front());
    line_.pop_front();
    ++busy_;
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
    // The burst is over once no other decode follows for a moment: what its buffers took goes
    // back to the system then.
    if (--busy_ == 0 && line_.empty()) trim_memory_when_quiet();
  }
}

void UploadDecoders::reserve(std::uint64_t bytes) {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  budget_freed_.wait(lock, [&] { return ticket == serving_ && (reserved_ == 0 || reserved_ + bytes <= budget_); });
  ++serving_;
  reserved_ += bytes;
  most_reserved_ = std::max(most_reserved_, reserved_);
  lock.unlock();
  budget_freed_.notify_all();  // the next in line may fit as well
}

void UploadDecoders::release(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    reserved_ -= bytes;
  }
  budget_freed_.notify_all();
}

std::uint64_t UploadDecoders::reserved() const {
  std::lock_guard lock(mutex_);
  return reserved_;
}

std::uint64_t UploadDecoders::most_reserved() const {
  std::lock_guard lock(mutex_);
  return most_reserved_;
}

AppError unreadable_image_error(std::string_view label) {
  return AppError::invalid_image("请提供有效的 JPG、PNG 或 WebP " + std::string(label));
}

namespace {

Result<std::string> decode_upload(UploadDecoders& decoders, std::string_view payload, std::string_view label) {
  const std::optional<std::string> bytes = decode_base64_padded(payload, Base64Alphabet::Standard);
  if (!bytes) return fail(upload_refused(label));
  if (bytes->size() > kUploadMaxBytes) return fail(upload_too_large(label));

  const PictureFormat format = sniff_picture_format(*bytes);
  if (format != PictureFormat::Png && format != PictureFormat::Jpeg && format != PictureFormat::Webp)
    return fail(unreadable_image_error(label));
  const LoadedModule& images = image_module();
  if (!images.api) return fail(images.failure, ErrorCode::Error);
  const auto refused = [&](UploadRefusal why) {
    return fail(why == UploadRefusal::TooManyPixels ? too_many_pixels(label) : unreadable_image_error(label));
  };
  // The header tells what the decode will hold; its pixels wait for their share of the budget.
  const auto need = images.api->upload_decode_bytes(*bytes, format);
  if (!need) return refused(need.error());
  decoders.reserve(*need);
  auto url = images.api->upload_data_url(*bytes, format);
  decoders.release(*need);
  if (!url) return refused(url.error());
  return std::move(*url);
}

}  // namespace

namespace {

// The base64 text of an upload, or its refusal when it is not one or too long to be decoded.
Result<std::string_view> upload_payload(std::string_view data_url, std::string_view label) {
  const std::size_t comma = data_url.find(',');
  if (comma == std::string_view::npos) return fail(upload_refused(label));
  const std::string_view header = data_url.substr(0, comma);
  if (std::find(kUploadHeaders.begin(), kUploadHeaders.end(), header) == kUploadHeaders.end())
    return fail(upload_refused(label));
  const std::string_view payload = data_url.substr(comma + 1);
  if (payload.size() > kUploadMaxBase64Chars) return fail(upload_too_large(label));
  return payload;
}

}  // namespace

Result<std::string> read_data_url_image(UploadDecoders& decoders, std::string_view data_url, std::string_view label) {
  const std::string_view payload = TRY(upload_payload(data_url, label));
  std::optional<Result<std::string>> answer;
  std::vector<std::move_only_function<void()>> work;
  work.emplace_back([&] {
    try {
      answer.emplace(decode_upload(decoders, payload, label));
    } catch (const std::exception& e) {
      answer.emplace(fail(AppError::internal(e.what())));
    }
  });
  decoders.run_all(std::move(work));
  if (!answer) return fail(unreadable_image_error(label));
  return std::move(*answer);
}

std::vector<Result<std::string>> read_data_url_images(UploadDecoders& decoders, std::span<const std::string> data_urls,
                                                      std::string_view label) {
  std::vector<Result<std::string>> answers;
  answers.reserve(data_urls.size());
  std::vector<std::move_only_function<void()>> decodes;
  for (const std::string& url : data_urls) {
    auto payload = upload_payload(url, label);
    if (payload) {
      const std::size_t slot = answers.size();
      answers.emplace_back();  // filled by its decode
      decodes.emplace_back([&decoders, &answers, slot, payload = *payload, label] {
        try {
          answers[slot] = decode_upload(decoders, payload, label);
        } catch (const std::exception& e) {
          answers[slot] = fail(AppError::internal(e.what()));
        }
      });
    } else {
      answers.push_back(fail(std::move(payload).error()));
    }
  }
  decoders.run_all(std::move(decodes));
  return answers;
}

std::string reference_image_data_url(std::string_view file_name, std::string_view bytes) {
  const LoadedModule& images = image_module();
  if (!images.api) {
    spdlog::error("[{}] {}; 参考图 {} 按原样发送", kLog, images.failure, file_name);
    return raw_data_url(file_name, bytes);
  }
  if (auto url = images.api->stored_data_url(bytes, kReferenceSizeLimit)) return std::move(*url);
  return raw_data_url(file_name, bytes);
}

std::string raw_data_url(std::string_view file_name, std::string_view bytes) {
  const std::size_t dot = file_name.rfind('.');
  const std::string ext = dot == std::string_view::npos ? "png" : ascii_lower(file_name.substr(dot + 1));
  std::string_view mime = "image/png";
  if (ext == "jpg" || ext == "jpeg")
    mime = "image/jpeg";
  else if (ext == "webp")
    mime = "image/webp";
  else if (ext == "svg")
    mime = "image/svg+xml";
  return encode_base64(bytes, "data:" + std::string(mime) + ";base64,");
}

}  // namespace drawlark
