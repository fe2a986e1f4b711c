// The comic strip picture, program side: the drawing is done by the image module (comic_render.h),
// loaded on first use; this turns its failures into the messages of the export and removes a
// half-written file.
#include "providers/comic_strip.h"

#include <map>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/file_beneath.h"
#include "providers/comic_render.h"
#include "providers/image_module.h"
#include "providers/reference_images.h"

namespace drawlark {

Result<void> compose_comic_strip(const std::vector<models::ExportImage>& images, std::string_view mode,
                                 const std::filesystem::path& storage_dir, const std::filesystem::path& out_path) {
  const auto discard = [&] {
    std::error_code ec;
    std::filesystem::remove(out_path, ec);
  };
  const Result<const ImageModule*> module = image_module_api();
  if (!module) {
    discard();
    return fail(module.error());
  }
  // Each stored file through the guarded open, held open while the picture is drawn; the module
  // reads it again by its descriptor's path, so what it reads is the very file checked here. A
  // file missing or refused (a link, a FIFO, a device, a folder) becomes a placeholder.
  // A key named twice is opened once.
  std::map<std::string, FileBeneath> opened;
  std::vector<std::filesystem::path> files;
  files.reserve(images.size());
  for (const models::ExportImage& image : images) {
    auto found = opened.find(image.storage_key);
    if (found == opened.end())
      found = opened.emplace(image.storage_key, FileBeneath::open(storage_dir, image.storage_key)).first;
    files.push_back(found->second.is_open() ? found->second.reopen_path() : std::filesystem::path());
  }
  auto written = (*module)->comic_strip(images, files, mode, out_path);
  if (written) return {};
  discard();
  ComicStripFailure failure = std::move(written).error();
  switch (failure.fault) {
    case ComicStripFault::TooLarge:
      return fail("导出图片过大，请减少分镜或缩小图片", ErrorCode::Error);
    case ComicStripFault::Write:
      return fail(fmt::format("写入临时文件失败: {}", failure.detail), ErrorCode::Error);
    case ComicStripFault::Encode:
    case ComicStripFault::Font:
      break;
  }
  return fail(AppError::internal(std::move(failure.detail)));
}

}  // namespace drawlark
