// The comic strip picture through libvips. See comic_render.h.
#include "providers/comic_render.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

#include <vips/vips8>

#include "providers/comic_font.h"
#include "providers/image_codec.h"
#include "providers/reference_images.h"

namespace drawlark {
namespace {

namespace fs = std::filesystem;
using vips::VImage;

// ---- reading stored pictures ------------------------------------------------------------------

// The format named by the file's first bytes; BMP counts as unknown (libvips reads it only through
// ImageMagick, which stays blocked).
PictureFormat sniff_file(const fs::path& file) {
  if (file.empty()) return PictureFormat::Unknown;  // a stored file that could not be opened
  std::ifstream in(file, std::ios::binary);
  if (!in) return PictureFormat::Unknown;
  std::array<char, 16> head{};
  in.read(head.data(), head.size());
  const PictureFormat format =
      sniff_picture_format(std::string_view(head.data(), static_cast<std::size_t>(in.gcount())));
  return format == PictureFormat::Bmp ? PictureFormat::Unknown : format;
}

const char* loader_for(PictureFormat format) {
  switch (format) {
    case PictureFormat::Jpeg:
      return "jpegload";
    case PictureFormat::Png:
      return "pngload";
    case PictureFormat::Webp:
      return "webpload";
    case PictureFormat::Gif:
      return "gifload";
    case PictureFormat::Tiff:
      return "tiffload";
    default:
      return nullptr;
  }
}

// Whether the file reaches the end marker of its format. A file cut short is refused before its
// decoder starts: how much of it a decoder still accepts would depend on the decoder.
bool reaches_its_end(const fs::path& file, PictureFormat format) {
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::uint64_t size = static_cast<std::uint64_t>(in.tellg());
  const std::uint64_t tail_size = std::min<std::uint64_t>(size, 65'536);
  std::string tail(tail_size, '\0');
  in.seekg(static_cast<std::streamoff>(size - tail_size));
  in.read(tail.data(), static_cast<std::streamsize>(tail_size));
  if (static_cast<std::uint64_t>(in.gcount()) != tail_size) return false;
  switch (format) {
    case PictureFormat::Png:  // the IEND chunk with its fixed checksum (data may follow it)
      return tail.find(std::string_view("IEND\xAE\x42\x60\x82", 8)) != std::string::npos;
    case PictureFormat::Jpeg: {
      // Some writers pad after the end-of-image marker; look for it near the end of the rest.
      std::string_view body = tail;
      while (!body.empty() && body.back() == '\0') body.remove_suffix(1);
      return body.substr(body.size() > 4096 ? body.size() - 4096 : 0).find("\xFF\xD9") != std::string_view::npos;
    }
    case PictureFormat::Webp: {
      std::array<unsigned char, 8> head{};
      in.clear();
      in.seekg(0);
      in.read(reinterpret_cast<char*>(head.data()), head.size());
      const std::uint64_t riff = head[4] | (head[5] << 8) | (head[6] << 16) | (std::uint64_t(head[7]) << 24);
      return in.gcount() == 8 && riff + 8 <= size;
    }
    default:
      return true;
  }
}

// The picture through its own loader, lazy: nothing beyond the header is decoded yet.
std::optional<VImage> open_picture(const fs::path& file, PictureFormat format) {
  const char* loader = loader_for(format);
  if (!loader) return std::nullopt;
  try {
    VImage out;
    VImage::call(loader, VImage::option()
                             ->set("filename", file.c_str())
                             ->set("out", &out)
                             ->set("access", VIPS_ACCESS_SEQUENTIAL)
                             ->set("fail_on", VIPS_FAIL_ON_ERROR));
    const auto w = static_cast<std::uint64_t>(out.width());
    const auto h = static_cast<std::uint64_t>(out.height());
    const auto px = static_cast<std::uint64_t>(out.bands()) * vips_format_sizeof(out.format());
    if (w * h * px > kComicDecodeMaxBytes) return std::nullopt;
    return out;
  } catch (const vips::VError&) {
    vips_error_clear();
    return std::nullopt;
  }
}

// 8-bit RGB: alpha dropped without blending, grey repeated into three bands, 16 bits reduced by
// the library's colour conversion.
VImage to_rgb8(VImage img) {
  if (vips_image_hasalpha(img.get_image())) img = img.extract_band(0, VImage::option()->set("n", img.bands() - 1));
  if (img.interpretation() != VIPS_INTERPRETATION_sRGB || img.format() != VIPS_FORMAT_UCHAR || img.bands() != 3)
    img = img.colourspace(VIPS_INTERPRETATION_sRGB);
  if (img.bands() > 3) img = img.extract_band(0, VImage::option()->set("n", 3));
  if (img.bands() == 1) img = img.bandjoin({img, img});
  if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);
  return img;
}

// ---- panels -----------------------------------------------------------------------------------

VImage solid(std::uint64_t width, std::uint64_t height, const std::uint8_t (&rgb)[3]) {
  return VImage::black(static_cast<int>(width), static_cast<int>(height), VImage::option()->set("bands", 3))
      .new_from_image({double(rgb[0]), double(rgb[1]), double(rgb[2])});
}

constexpr std::uint8_t kWhite[3] = {255, 255, 255};

VImage image_from_rgb(const std::vector<std::uint8_t>& rgb, std::uint32_t width, std::uint32_t height) {
  VipsImage* image = vips_image_new_from_memory_copy(rgb.data(), rgb.size(), static_cast<int>(width),
                                                     static_cast<int>(height), 3, VIPS_FORMAT_UCHAR);
  if (!image) throw vips::VError();
  return VImage(image);
}

// The picture fitted into its W x H panel, centred on white.
VImage picture_panel(VImage picture, std::uint32_t width, std::uint32_t height) {
  picture = to_rgb8(std::move(picture));
  const PictureSize source{static_cast<std::uint32_t>(picture.width()), static_cast<std::uint32_t>(picture.height())};
  const PictureSize fit = fit_into_panel(source, {width, height});
  if (fit != source) {
    picture = picture.resize(
        double(fit.width) / source.width,
        VImage::option()->set("vscale", double(fit.height) / source.height)->set("kernel", VIPS_KERNEL_LANCZOS3));
    if (picture.width() != int(fit.width) || picture.height() != int(fit.height))
      picture = picture.gravity(VIPS_COMPASS_DIRECTION_NORTH_WEST, int(fit.width), int(fit.height),
                                VImage::option()->set("extend", VIPS_EXTEND_COPY));
    picture = to_rgb8(std::move(picture));
  }
  if (fit.width == width && fit.height == height) return picture;
  return picture.embed(
      int((width - fit.width) / 2), int((height - fit.height) / 2), int(width), int(height),
      VImage::option()->set("extend", VIPS_EXTEND_BACKGROUND)->set("background", std::vector<double>{255, 255, 255}));
}

// A placeholder: a two-pixel outline along the edges (one pixel when the panel is one pixel wide or
// high) and the label centred, its glyphs mixed into what lies under them by their coverage.
VImage placeholder_panel(std::uint32_t width, std::uint32_t height, const LabelRaster& label) {
  VImage panel = solid(width, height, kPlaceholderOutline);
  if (width > 4 && height > 4) panel = panel.insert(solid(width - 4, height - 4, kWhite), 2, 2);
  const std::uint32_t ox = label.width > width ? 0 : (width - label.width) / 2;
  const std::uint32_t oy = label.height > height ? 0 : (height - label.height) / 2;
  const std::uint32_t tw = std::min(label.width, width - ox);
  const std::uint32_t th = std::min(label.height, height - oy);
  if (tw == 0 || th == 0) return panel;
  const bool two_rings = width > 1 && height > 1;
  const auto on_outline = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint32_t band = two_rings ? 2 : 1;
    return x < band || y < band || x >= width - band || y >= height - band;
  };
  std::vector<std::uint8_t> tile(std::size_t(tw) * th * 3);
  for (std::uint32_t ty = 0; ty < th; ++ty) {
    for (std::uint32_t tx = 0; tx < tw; ++tx) {
      const unsigned cover = label.coverage[std::size_t(ty) * label.width + tx];
      const std::uint8_t(&base)[3] = on_outline(ox + tx, oy + ty) ? kPlaceholderOutline : kWhite;
      std::uint8_t* px = &tile[(std::size_t(ty) * tw + tx) * 3];
      for (int c = 0; c < 3; ++c)
        px[c] = static_cast<std::uint8_t>((base[c] * (255 - cover) + kPlaceholderLabel[c] * cover + 127) / 255);
    }
  }
  return panel.insert(image_from_rgb(tile, tw, th), int(ox), int(oy));
}

// ---- the canvas -------------------------------------------------------------------------------

struct Piece {
  VImage image;
  std::uint64_t y = 0;
  std::uint32_t height = 0;
};

// Rows [y0, y1) of a column `width` wide holding pieces [a, b) (top to bottom, inside those rows),
// white elsewhere. Split in halves, so no pipeline is deeper than log2 of the panel count.
VImage column_rows(const std::vector<Piece>& pieces, std::size_t a, std::size_t b, std::uint32_t width,
                   std::uint64_t y0, std::uint64_t y1) {
  if (a == b) return solid(width, y1 - y0, kWhite);
  if (b - a == 1) {
    const Piece& piece = pieces[a];
    if (piece.y == y0 && piece.y + piece.height == y1) return piece.image;
    return solid(width, y1 - y0, kWhite).insert(piece.image, 0, int(piece.y - y0));
  }
  const std::size_t m = a + (b - a) / 2;
  const VImage top = column_rows(pieces, a, m, width, y0, pieces[m].y);
  const VImage bottom = column_rows(pieces, m, b, width, pieces[m].y, y1);
  return top.join(bottom, VIPS_DIRECTION_VERTICAL);
}

struct Source {
  PictureFormat format = PictureFormat::Unknown;
  std::optional<PictureSize> size;
  bool drawable = false;  // decodes as far as we can tell without decoding it
};

// Builds the whole canvas lazily; throws vips::VError.
std::expected<VImage, ComicStripFailure> build_canvas(const std::vector<models::ExportImage>& images,
                                                      const std::vector<Source>& sources,
                                                      const std::vector<fs::path>& files, const ComicLayout& layout) {
  const std::uint32_t width = layout.panel_width;
  // One column for the strip; left and right for the staircase.
  std::array<std::vector<Piece>, 2> columns;
  for (const PanelPlace& place : layout.panels) {
    if (place.height == 0) continue;
    std::optional<VImage> picture;
    if (sources[place.image].drawable) picture = open_picture(files[place.image], sources[place.image].format);
    VImage panel;
    if (picture) {
      panel = picture_panel(std::move(*picture), width, place.height);
    } else {
      LabelRaster label;
      if (!rasterise_label("#" + std::to_string(std::uint64_t(images[place.image].index) + 1), label))
        return std::unexpected(ComicStripFailure{ComicStripFault::Font, "嵌入字体损坏"});
      panel = placeholder_panel(width, place.height, label);
    }
    const bool right = layout.staircase && place.x > kComicGap;
    columns[right ? 1 : 0].push_back(Piece{std::move(panel), place.y, place.height});
  }
  if (!layout.staircase) return column_rows(columns[0], 0, columns[0].size(), width, 0, layout.canvas_height);
  VImage canvas = solid(layout.canvas_width, layout.canvas_height, kWhite);
  for (int side = 0; side < 2; ++side) {
    if (columns[side].empty()) continue;
    const std::uint64_t top = columns[side].front().y;
    const std::uint64_t bottom = columns[side].back().y + columns[side].back().height;
    const VImage column = column_rows(columns[side], 0, columns[side].size(), width, top, bottom);
    canvas = canvas.insert(column, side == 0 ? int(kComicGap) : int(width + 2 * kComicGap), int(top));
  }
  return canvas;
}

// ---- the file -----------------------------------------------------------------------------------

// Receives the encoder's PNG stream and writes it to the file, leaving out every ancillary chunk
// (the encoder adds a physical size on its own); the file keeps IHDR, IDAT and IEND only.
class PngFile {
 public:
  explicit PngFile(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) error_ = std::strerror(errno);
  }
  ~PngFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  PngFile(const PngFile&) = delete;
  PngFile& operator=(const PngFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }

  // Closes the file; false (with error()) when the last writes failed.
  bool close() {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0 && error_.empty()) error_ = std::strerror(errno);
    return error_.empty();
  }

  static gint64 on_write(VipsTargetCustom*, const void* data, gint64 length, void* self) {
    return static_cast<PngFile*>(self)->feed(static_cast<const char*>(data), static_cast<std::size_t>(length)) ? length
                                                                                                               : -1;
  }

 private:
  bool feed(const char* data, std::size_t size) {
    while (size > 0) {
      std::size_t take = 0;
      bool keep = true;
      if (signature_left_ > 0) {
        take = std::min(size, signature_left_);
        signature_left_ -= take;
      } else if (body_left_ > 0) {
        take = static_cast<std::size_t>(std::min<std::uint64_t>(size, body_left_));
        body_left_ -= take;
        keep = !dropping_;
      } else {
        take = std::min(size, 8 - header_.size());
        header_.append(data, take);
        data += take;
        size -= take;
        if (header_.size() < 8) continue;
        const auto b = [&](int i) { return std::uint32_t(std::uint8_t(header_[i])); };
        body_left_ = std::uint64_t(b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3)) + 4;  // data and checksum
        dropping_ = header_[4] >= 'a' && header_[4] <= 'z';                          // ancillary
        if (!dropping_ && !put(header_.data(), header_.size())) return false;
        header_.clear();
        continue;
      }
      if (keep && !put(data, take)) return false;
      data += take;
      size -= take;
    }
    return true;
  }

  bool put(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = n < 0 ? std::strerror(errno) : "short write";
        return false;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
  std::string error_;
  std::size_t signature_left_ = 8;
  std::string header_;
  std::uint64_t body_left_ = 0;
  bool dropping_ = false;
};

// Encodes the canvas into the file: RGB, 8 bits, not interlaced, fast deflate, adaptive filters.
// False when the encoder failed; the file's own error is in file.error().
bool save_png(const VImage& canvas, PngFile& file) {
  VipsTargetCustom* target = vips_target_custom_new();
  g_signal_connect(target, "write", G_CALLBACK(&PngFile::on_write), &file);
  const int status =
      vips_pngsave_target(canvas.get_image(), VIPS_TARGET(target), "compression", 1, "filter",
                          VIPS_FOREIGN_PNG_FILTER_ALL, "interlace", FALSE, "bitdepth", 8, "strip", TRUE, nullptr);
  g_object_unref(target);
  return status == 0;
}

// Whether every pixel of the picture decodes (streamed, nothing kept). The rows are pulled on this
// thread, strip by strip, never through the library's worker threads: the PNG loader reports some
// damage (the checksum of the last IDAT chunk, the end of the compressed stream) only after it has
// handed out the last rows, and a threaded sink loses that report in some runs, so a damaged
// picture would pass this check one time and fail the write the next.
bool decodes_fully(const fs::path& file, PictureFormat format) {
  const std::optional<VImage> picture = open_picture(file, format);
  if (!picture) return false;
  try {
    constexpr int kStripRows = 64;
    const int width = picture->width();
    const int height = picture->height();
    const vips::VRegion region = vips::VRegion::new_from_image(*picture);
    for (int y = 0; y < height; y += kStripRows) region.prepare(0, y, width, std::min(kStripRows, height - y));
    return true;
  } catch (const vips::VError&) {
    vips_error_clear();
    return false;
  }
}

}  // namespace

std::expected<void, ComicStripFailure> render_comic_strip(const std::vector<models::ExportImage>& images,
                                                          const std::vector<std::filesystem::path>& files,
                                                          std::string_view mode,
                                                          const std::filesystem::path& out_path) {
  ensure_image_library();
  std::vector<Source> sources(images.size());
  std::vector<std::optional<PictureSize>> sizes(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const fs::path& file = files[i];
    Source& source = sources[i];
    source.format = sniff_file(file);
    if (const std::optional<VImage> picture = open_picture(file, source.format)) {
      source.size =
          PictureSize{static_cast<std::uint32_t>(picture->width()), static_cast<std::uint32_t>(picture->height())};
      source.drawable = reaches_its_end(file, source.format);
    }
    // A PNG is decoded once beforehand on this thread: damage its loader reports only after the
    // last rows would otherwise pass or fail the write by chance (see decodes_fully).
    if (source.drawable && source.format == PictureFormat::Png) source.drawable = decodes_fully(file, source.format);
    sizes[i] = source.size;
  }
  const ComicLayout layout = plan_comic_layout(sizes, mode);
  if (!comic_layout_fits(layout)) return std::unexpected(ComicStripFailure{ComicStripFault::TooLarge, {}});
  if (layout.canvas_width == 0 || layout.canvas_height == 0)
    return std::unexpected(ComicStripFailure{ComicStripFault::Encode, "PNG 编码失败"});

  // A picture whose data turns out damaged while the file is written fails the whole write; it is
  // found by decoding each picture on its own, drawn as a placeholder, and the file written again.
  for (;;) {
    try {
      auto canvas = build_canvas(images, sources, files, layout);
      if (!canvas) return std::unexpected(std::move(canvas).error());
      PngFile file(out_path);
      if (!file.is_open()) return std::unexpected(ComicStripFailure{ComicStripFault::Write, file.error()});
      const bool encoded = save_png(*canvas, file);
      const bool closed = file.close();
      if (!file.error().empty()) return std::unexpected(ComicStripFailure{ComicStripFault::Write, file.error()});
      if (encoded && closed) return {};
      vips_error_clear();
    } catch (const vips::VError&) {
      vips_error_clear();
    }
    bool found = false;
    for (std::size_t i = 0; i < images.size(); ++i) {
      if (!sources[i].drawable || decodes_fully(files[i], sources[i].format)) continue;
      sources[i].drawable = false;
      found = true;
    }
    if (!found) return std::unexpected(ComicStripFailure{ComicStripFault::Encode, "PNG 编码失败"});
  }
}

}  // namespace drawlark
