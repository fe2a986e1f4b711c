// Reference pictures for generation requests. See reference_images.h; the decoding itself is in the
// image module (image_codec.cpp), loaded here on first use.
#include "providers/reference_images.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/base64.h"
#include "base/text_codec.h"
#include "providers/image_module.h"

namespace drawlark {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLog = "providers.reference_images";

// ---- the image module -----------------------------------------------------------------------

struct LoadedModule {
  const ImageModule* api = nullptr;
  std::string failure;  // why it is not loaded, for the error message
};

// The folders searched for the module, in order: the running program's own folder, the folder above
// it (the test and benchmark programs live one level below the build's), then DRAWLARK_RESOURCE_DIR.
std::vector<fs::path> module_folders() {
  std::vector<fs::path> folders;
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && program.has_parent_path()) {
    folders.push_back(program.parent_path());
    if (program.parent_path().has_parent_path()) folders.push_back(program.parent_path().parent_path());
  }
  if (const char* dir = std::getenv("DRAWLARK_RESOURCE_DIR"); dir && *dir) folders.emplace_back(dir);
  return folders;
}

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

AppError unreadable_image_error(std::string_view label) {
  return AppError::invalid_image("请提供有效的 JPG、PNG 或 WebP " + std::string(label));
}

Result<std::string> read_data_url_image(std::string_view data_url, std::string_view label) {
  const std::size_t comma = data_url.find(',');
  if (comma == std::string_view::npos) return fail(upload_refused(label));
  const std::string_view header = data_url.substr(0, comma);
  if (std::find(kUploadHeaders.begin(), kUploadHeaders.end(), header) == kUploadHeaders.end())
    return fail(upload_refused(label));
  const std::string_view payload = data_url.substr(comma + 1);
  if (payload.size() > kUploadMaxBase64Chars) return fail(upload_too_large(label));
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
