// Reference pictures for generation requests. See reference_images.h; the decoding itself is in the
// image module (image_codec.cpp), loaded here on first use.
#include "providers/reference_images.h"

#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/base64.h"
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

// ---- the decoders ---------------------------------------------------------------------------

// Uploaded pictures are decoded on threads of their own, at most half the cores at once and at a
// lower scheduling priority than the threads answering commands: thirty uploads of three pictures
// each neither starve the other commands of the processor nor hold ninety pictures' buffers at
// once, and the first ones are done early instead of all of them late. The caller still waits for
// its picture. When the last decode of a burst is done, the memory its buffers took is given back
// to the system.
class DecodeLine {
 public:
  static DecodeLine& instance() {
    static DecodeLine* const line = new DecodeLine(upload_decoder_limit());
    return *line;  // never destroyed: its threads live as long as the process
  }

  // Runs `work` on a decoder and answers what it answers; an exception of `work` is thrown here.
  template <class F>
  auto run(F&& work) -> std::invoke_result_t<F&> {
    std::vector<std::decay_t<F>> one;
    one.push_back(std::forward<F>(work));
    return std::move(run_all(std::move(one)).front());
  }

  // Runs every piece of work, next to each other in the line, and answers their results in order.
  template <class F>
  auto run_all(std::vector<F> works) -> std::vector<std::invoke_result_t<F&>> {
    using T = std::invoke_result_t<F&>;
    std::vector<std::future<T>> done;
    done.reserve(works.size());
    {
      std::lock_guard lock(mutex_);
      for (F& work : works) {
        std::packaged_task<T()> task(std::move(work));
        done.push_back(task.get_future());
        line_.emplace_back([task = std::move(task)]() mutable { task(); });
      }
      // Enough decoders for the waiting work, up to the limit.
      const std::size_t waiting = line_.size();
      while (idle_ + starting_ < waiting && threads_ < decoders_) {
        ++threads_;
        ++starting_;
        std::thread([this] { serve(); }).detach();
      }
    }
    wake_.notify_all();
    std::vector<T> answers;
    answers.reserve(done.size());
    for (std::future<T>& answer : done) answers.push_back(answer.get());
    return answers;
  }

 private:
  explicit DecodeLine(std::size_t decoders) : decoders_(decoders) {
    // Pictures, their pixels and the data URLs around them take megabytes each. Buffers of a
    // megabyte or more are mapped on their own and unmapped when freed, so a burst of uploads
    // leaves nothing behind; by default the allocator raises this bound to the largest buffer
    // freed so far and then keeps such buffers in its heaps.
    mallopt(M_MMAP_THRESHOLD, kLargeBuffer);
  }
  static constexpr int kLargeBuffer = 1 << 20;

  void serve() {
    // Raising one's own nice value needs no privilege; libvips' workers started from here take it on.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kUploadDecoderNice);
    pthread_setname_np(pthread_self(), kUploadDecoderName);
    std::unique_lock lock(mutex_);
    --starting_;
    for (;;) {
      ++idle_;
      wake_.wait(lock, [this] { return !line_.empty(); });
      --idle_;
      std::move_only_function<void()> task = std::move(line_.front());
      line_.pop_front();
      ++busy_;
      lock.unlock();
      task();
      lock.lock();
      if (--busy_ == 0 && line_.empty()) {
        lock.unlock();
        malloc_trim(0);
        lock.lock();
      }
    }
  }

  const std::size_t decoders_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> line_;
  std::size_t threads_ = 0;
  std::size_t starting_ = 0;  // started, not yet waiting for work
  std::size_t idle_ = 0;
  std::size_t busy_ = 0;
};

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

std::size_t upload_decoder_limit() { return std::max(1u, std::thread::hardware_concurrency() / 2); }

AppError unreadable_image_error(std::string_view label) {
  return AppError::invalid_image("请提供有效的 JPG、PNG 或 WebP " + std::string(label));
}

namespace {

Result<std::string> decode_upload(std::string_view payload, std::string_view label) {
  const std::optional<std::string> bytes = decode_base64_padded(payload, Base64Alphabet::Standard);
  if (!bytes) return fail(upload_refused(label));
  if (bytes->size() > kUploadMaxBytes) return fail(upload_too_large(label));

  const PictureFormat format = sniff_picture_format(*bytes);
  if (format != PictureFormat::Png && format != PictureFormat::Jpeg && format != PictureFormat::Webp)
    return fail(unreadable_image_error(label));
  const LoadedModule& images = image_module();
  if (!images.api) return fail(images.failure, ErrorCode::Error);
  auto url = images.api->upload_data_url(*bytes, format);
  if (!url) {
    return fail(url.error() == UploadRefusal::TooManyPixels ? too_many_pixels(label) : unreadable_image_error(label));
  }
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

Result<std::string> read_data_url_image(std::string_view data_url, std::string_view label) {
  const std::string_view payload = TRY(upload_payload(data_url, label));
  return DecodeLine::instance().run([&] { return decode_upload(payload, label); });
}

std::vector<Result<std::string>> read_data_url_images(std::span<const std::string> data_urls, std::string_view label) {
  std::vector<Result<std::string>> answers;
  answers.reserve(data_urls.size());
  std::vector<std::size_t> decoded;  // where the answers of the decodes go
  std::vector<std::function<Result<std::string>()>> decodes;
  for (const std::string& url : data_urls) {
    auto payload = upload_payload(url, label);
    if (payload) {
      decoded.push_back(answers.size());
      decodes.emplace_back([payload = *payload, label] { return decode_upload(payload, label); });
      answers.emplace_back();  // filled below
    } else {
      answers.push_back(fail(std::move(payload).error()));
    }
  }
  if (decodes.empty()) return answers;
  auto results = DecodeLine::instance().run_all(std::move(decodes));
  for (std::size_t i = 0; i < decoded.size(); ++i) answers[decoded[i]] = std::move(results[i]);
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
  std::string ext = dot == std::string_view::npos ? "png" : std::string(file_name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  std::string_view mime = "image/png";
  if (ext == "jpg" || ext == "jpeg")
    mime = "image/jpeg";
  else if (ext == "webp")
    mime = "image/webp";
  else if (ext == "svg")
    mime = "image/svg+xml";
  return "data:" + std::string(mime) + ";base64," + encode_base64(bytes);
}

}  // namespace drawlark
