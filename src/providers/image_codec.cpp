// The libvips side of the reference pictures. See image_codec.h.
#include "providers/image_codec.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/base64.h"

namespace drawlark {
namespace {

// ---- libvips ---------------------------------------------------------------------------------

bool g_vips_ready = false;

// A picture holding its own copy of `size` bytes of packed pixels.
vips::VImage image_from_pixels(const std::uint8_t* data, std::size_t size, int width, int height, int bands) {
  VipsImage* image = vips_image_new_from_memory_copy(data, size, width, height, bands, VIPS_FORMAT_UCHAR);
  if (!image) throw vips::VError();
  return vips::VImage(image);
}

struct DecodeLimits {
  std::uint64_t max_side = kDecodeMaxSide;
  std::uint64_t max_bytes = kDecodeMaxBytes;
};

std::string limits_error(std::uint64_t w, std::uint64_t h, std::uint64_t bytes, const DecodeLimits& limits) {
  if (w > limits.max_side || h > limits.max_side)
    return "picture of " + std::to_string(w) + "x" + std::to_string(h) + " is larger than the decoder allows";
  if (bytes > limits.max_bytes)
    return "decoding the picture needs " + std::to_string(bytes) + " bytes, more than the decoder allows";
  return {};
}

// Whether the bytes reach the end marker of their format. A file cut short is refused outright:
// how much of it the decoder would still accept depends on its worker threads, not on the bytes.
bool reaches_its_end(PictureFormat format, std::string_view bytes) {
  switch (format) {
    case PictureFormat::Png:  // the IEND chunk with its fixed checksum (data may follow it)
      return bytes.find(std::string_view("IEND\xAE\x42\x60\x82", 8)) != std::string_view::npos;
    case PictureFormat::Jpeg: {
      // Some writers append data or zero padding after the end-of-image marker; look for it near
      // the end of what is not padding.
      std::string_view body = bytes;
      while (!body.empty() && body.back() == '\0') body.remove_suffix(1);
      const std::string_view tail = body.substr(body.size() > 4096 ? body.size() - 4096 : 0);
      return tail.find("\xFF\xD9") != std::string_view::npos;
    }
    case PictureFormat::Webp: {
      if (bytes.size() < 12) return false;
      const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
      const std::uint64_t riff = b[4] | (b[5] << 8) | (b[6] << 16) | (std::uint64_t(b[7]) << 24);
      return riff + 8 <= bytes.size();
    }
    default:
      return true;
  }
}

// Opens the picture through the loader of its sniffed format and checks the decoder limits from
// the header alone. The returned image is lazy and still reads `bytes`: materialise it first.
std::expected<vips::VImage, std::string> open_lazy(PictureFormat format, std::string_view bytes,
                                                   const DecodeLimits& limits, VipsAccess access = VIPS_ACCESS_RANDOM) {
  const char* loader = nullptr;
  switch (format) {
    case PictureFormat::Jpeg:
      loader = "jpegload_buffer";
      break;
    case PictureFormat::Png:
      loader = "pngload_buffer";
      break;
    case PictureFormat::Webp:
      loader = "webpload_buffer";
      break;
    case PictureFormat::Gif:
      loader = "gifload_buffer";
      break;
    case PictureFormat::Tiff:
      loader = "tiffload_buffer";
      break;
    case PictureFormat::Bmp:
    case PictureFormat::Unknown:
      return std::unexpected("no loader for this format");
  }
  if (!reaches_its_end(format, bytes)) return std::unexpected("the file is cut short");
  VipsBlob* blob = vips_blob_new(nullptr, bytes.data(), bytes.size());
  try {
    vips::VImage out;
    vips::VImage::call(loader, vips::VImage::option()
                                   ->set("buffer", blob)
                                   ->set("out", &out)
                                   ->set("fail_on", VIPS_FAIL_ON_ERROR)
                                   ->set("access", access));
    vips_area_unref(VIPS_AREA(blob));
    const auto w = static_cast<std::uint64_t>(out.width());
    const auto h = static_cast<std::uint64_t>(out.height());
    const auto px = static_cast<std::uint64_t>(out.bands()) * vips_format_sizeof(out.format());
    if (std::string e = limits_error(w, h, w * h * px, limits); !e.empty()) return std::unexpected(e);
    return out;
  } catch (const vips::VError& e) {
    vips_area_unref(VIPS_AREA(blob));
    return std::unexpected(e.what());
  }
}

// Decodes every pixel into memory, detaching the picture from the bytes it was read from.
std::expected<vips::VImage, std::string> materialise(const vips::VImage& lazy) {
  try {
    return lazy.copy_memory();
  } catch (const vips::VError& e) {
    return std::unexpected(e.what());
  }
}

std::uint32_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint8_t>(b[at]) | (static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 1])) << 8);
}
std::uint32_t le32(std::string_view b, std::size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }

// libvips reads BMP only through ImageMagick, which stays blocked for outside bytes. This reads the
// common uncompressed form itself: a BITMAPINFOHEADER (or a later one), 24 or 32 bits per pixel,
// rows bottom-up or top-down; the fourth byte of a 32-bit pixel is unused. Anything else is refused.
std::expected<vips::VImage, std::string> decode_bmp(std::string_view b, const DecodeLimits& limits) {
  constexpr std::size_t kFileHeader = 14;
  if (b.size() < kFileHeader + 40) return std::unexpected("BMP header is cut short");
  const std::uint32_t data_offset = le32(b, 10);
  const std::uint32_t info_size = le32(b, 14);
  if (info_size < 40 || info_size > b.size() - kFileHeader) return std::unexpected("unsupported BMP header");
  const auto width = static_cast<std::int32_t>(le32(b, 18));
  const auto raw_height = static_cast<std::int32_t>(le32(b, 22));
  const std::uint32_t planes = le16(b, 26);
  const std::uint32_t bits = le16(b, 28);
  const std::uint32_t compression = le32(b, 30);
  if (planes != 1 || (bits != 24 && bits != 32) || compression != 0)
    return std::unexpected("unsupported BMP pixel layout");
  if (width <= 0 || raw_height == 0 || raw_height == INT32_MIN) return std::unexpected("BMP has no pixels");
  const bool top_down = raw_height < 0;
  const auto w = static_cast<std::uint64_t>(width);
  const auto h = static_cast<std::uint64_t>(top_down ? -static_cast<std::int64_t>(raw_height) : raw_height);
  if (std::string e = limits_error(w, h, w * h * 3, limits); !e.empty()) return std::unexpected(e);
  const std::uint64_t stride = (w * bits + 31) / 32 * 4;
  if (data_offset > b.size() || stride * h > b.size() - data_offset)
    return std::unexpected("BMP pixel data is cut short");
  const std::size_t step = bits / 8;
  std::vector<std::uint8_t> rgb(w * h * 3);
  for (std::uint64_t y = 0; y < h; ++y) {
    const std::uint64_t src_row = top_down ? y : h - 1 - y;
    const auto* src = reinterpret_cast<const std::uint8_t*>(b.data()) + data_offset + src_row * stride;
    std::uint8_t* dst = rgb.data() + y * w * 3;
    for (std::uint64_t x = 0; x < w; ++x, src += step, dst += 3) {
      dst[0] = src[2];
      dst[1] = src[1];
      dst[2] = src[0];
    }
  }
  try {
    return image_from_pixels(rgb.data(), rgb.size(), width, static_cast<int>(h), 3);
  } catch (const vips::VError& e) {
    return std::unexpected(e.what());
  }
}

// A picture over `size` bytes of packed pixels that the caller keeps alive and unchanged for as
// long as the picture is used (no copy: a 1024 x 1024 picture is 3 MB, fresh pages every time).
vips::VImage image_over_pixels(const void* data, std::size_t size, int width, int height, int bands) {
  VipsImage* image = vips_image_new_from_memory(data, size, width, height, bands, VIPS_FORMAT_UCHAR);
  if (!image) throw vips::VError();
  return vips::VImage(image);
}

// 8-bit sRGB, three bands or four with alpha, whatever the source's colour space, depth and band count.
vips::VImage to_srgb8(vips::VImage img) {
  if (img.interpretation() != VIPS_INTERPRETATION_sRGB || img.format() != VIPS_FORMAT_UCHAR ||
      (img.bands() != 3 && img.bands() != 4)) {
    img = img.colourspace(VIPS_INTERPRETATION_sRGB);
  }
  if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);
  if (img.bands() > 4) img = img.extract_band(0, vips::VImage::option()->set("n", 4));
  if (img.bands() != 3 && img.bands() != 4) throw vips::VError("picture has no colour bands to encode");
  return img;
}

// Computes a lazy 8-bit sRGB picture on the calling thread, a strip of rows at a time from the top,
// into a picture in memory. Unlike copy_memory, which runs the pipeline on the library's thread
// pool with buffers for every worker, this holds little more than the result; a pipeline that
// reads a sequential decoder is fed in the order it needs.
vips::VImage pull_in_strips(const vips::VImage& picture) {
  constexpr int kStripRows = 16;
  const int width = picture.width();
  const int height = picture.height();
  const auto row_bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(picture.bands());
  std::vector<std::uint8_t> pixels(row_bytes * static_cast<std::size_t>(height));
  const vips::VRegion region = vips::VRegion::new_from_image(picture);
  for (int y = 0; y < height; y += kStripRows) {
    const int rows = std::min(kStripRows, height - y);
    region.prepare(0, y, width, rows);
    for (int r = 0; r < rows; ++r)
      std::memcpy(pixels.data() + row_bytes * static_cast<std::size_t>(y + r), region.addr(0, y + r), row_bytes);
  }
  vips::VImage out = image_from_pixels(pixels.data(), pixels.size(), width, height, picture.bands());
  return out.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

}  // namespace

void ensure_image_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("drawlark") != 0) return;
    vips_block_untrusted_set(TRUE);
    vips_cache_set_max(0);
    g_vips_ready = true;
  });
}

std::expected<std::string, std::string> encode_jpeg_fit(const vips::VImage& picture, std::uint32_t limit) {
  ensure_image_library();
  if (!g_vips_ready) return std::unexpected("the image library did not start");
  try {
    const int w = picture.width();
    const int h = picture.height();
    const vips::VImage colour = to_srgb8(picture);
    vips::VImage rgba = colour.bands() == 3 ? colour.bandjoin_const({255}) : colour;
    const bool resized = static_cast<std::uint32_t>(w) > limit || static_cast<std::uint32_t>(h) > limit;
    if (resized) {
      const double ratio = std::min(static_cast<double>(limit) / w, static_cast<double>(limit) / h);
      const int nw = std::max(1, static_cast<int>(std::llround(w * ratio)));
      const int nh = std::max(1, static_cast<int>(std::llround(h * ratio)));
      // Premultiplied, so the colour of transparent pixels does not bleed into their neighbours.
      rgba = rgba.premultiply()
                 .resize(static_cast<double>(nw) / w, vips::VImage::option()
                                                          ->set("vscale", static_cast<double>(nh) / h)
                                                          ->set("kernel", VIPS_KERNEL_LANCZOS3))
                 .unpremultiply()
                 .cast(VIPS_FORMAT_UCHAR);
      if (rgba.width() != nw || rgba.height() != nh)
        rgba = rgba.gravity(VIPS_COMPASS_DIRECTION_NORTH_WEST, nw, nh,
                            vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
    }
    const std::size_t pixels = static_cast<std::size_t>(rgba.width()) * rgba.height();
    // A source without alpha, not resized, is opaque everywhere without looking.
    const bool alpha_is_ours = colour.bands() == 3 && !resized;
    std::unique_ptr<void, decltype(&g_free)> opaque_pixels(nullptr, g_free);  // outlives `flat`
    vips::VImage flat;
    if (alpha_is_ours || rgba.extract_band(3).min() >= 255) {
      // Opaque everywhere: flattening onto white changes no pixel, so the colour bands are taken
      // as they are (through memory, so that no metadata of the source comes along).
      const vips::VImage rgb = alpha_is_ours ? colour : rgba.extract_band(0, vips::VImage::option()->set("n", 3));
      std::size_t size = 0;
      opaque_pixels.reset(rgb.write_to_memory(&size));
      flat = image_over_pixels(opaque_pixels.get(), size, rgba.width(), rgba.height(), 3);
    } else {
      std::size_t size = 0;
      auto* mem = static_cast<std::uint8_t*>(rgba.write_to_memory(&size));
      std::vector<std::uint8_t> rgb(pixels * 3);
      for (std::size_t i = 0; i < pixels; ++i) {
        const unsigned a = mem[i * 4 + 3];
        for (int c = 0; c < 3; ++c)
          rgb[i * 3 + c] = static_cast<std::uint8_t>((mem[i * 4 + c] * a + (255 - a) * 255) / 255);
      }
      g_free(mem);
      flat = image_from_pixels(rgb.data(), rgb.size(), rgba.width(), rgba.height(), 3);
    }
    VipsBlob* jpeg = flat.jpegsave_buffer(vips::VImage::option()->set("Q", kJpegQuality));
    std::size_t length = 0;
    const void* data = vips_blob_get(jpeg, &length);
    std::string out(static_cast<const char*>(data), length);
    vips_area_unref(VIPS_AREA(jpeg));
    return out;
  } catch (const vips::VError& e) {
    return std::unexpected(e.what());
  }
}

std::expected<std::string, std::string> jpeg_data_url(const vips::VImage& picture, std::uint32_t limit) {
  auto jpeg = encode_jpeg_fit(picture, limit);
  if (!jpeg) return std::unexpected(std::move(jpeg).error());
  return encode_base64(*jpeg, "data:image/jpeg;base64,");
}

std::expected<vips::VImage, std::string> decode_stored_picture(std::string_view bytes) {
  ensure_image_library();
  if (!g_vips_ready) return std::unexpected("the image library did not start");
  const PictureFormat format = sniff_picture_format(bytes);
  if (format == PictureFormat::Unknown) return std::unexpected("not a picture format we read");
  if (format == PictureFormat::Bmp) return decode_bmp(bytes, DecodeLimits{});
  const auto lazy = open_lazy(format, bytes, DecodeLimits{});
  if (!lazy) return std::unexpected(lazy.error());
  return materialise(*lazy);
}

namespace {

// An upload opened lazily (only its header read) whose pixel count is within the upload limit.
std::expected<vips::VImage, UploadRefusal> open_upload(std::string_view bytes, PictureFormat format) {
  ensure_image_library();
  if (!g_vips_ready) return std::unexpected(UploadRefusal::Unreadable);
  auto lazy = open_lazy(format, bytes, DecodeLimits{});
  if (!lazy) return std::unexpected(UploadRefusal::Unreadable);
  const auto w = static_cast<std::uint64_t>(lazy->width());
  const auto h = static_cast<std::uint64_t>(lazy->height());
  if (w == 0 || h == 0 || w * h > kUploadMaxPixels) return std::unexpected(UploadRefusal::TooManyPixels);
  return std::move(*lazy);
}

}  // namespace

std::expected<std::uint64_t, UploadRefusal> upload_decode_bytes(std::string_view bytes, PictureFormat format) {
  const auto lazy = open_upload(bytes, format);
  if (!lazy) return std::unexpected(lazy.error());
  const auto w = static_cast<std::uint64_t>(lazy->width());
  const auto h = static_cast<std::uint64_t>(lazy->height());
  const auto px = static_cast<std::uint64_t>(lazy->bands()) * vips_format_sizeof(lazy->format());
  return 2 * w * h * px + 3 * static_cast<std::uint64_t>(bytes.size());
}

namespace {

// The picture's EXIF orientation, 1 when it has none.
int orientation_of(const vips::VImage& picture) {
  if (picture.get_typeof(VIPS_META_ORIENTATION) == 0) return 1;
  return picture.get_int(VIPS_META_ORIENTATION);
}

// The colour bands of a picture with nothing else of its source: no EXIF, colour profile, XMP,
// comment or resolution comes along, as with a picture made from bare pixels in memory.
vips::VImage bare_pixels(vips::VImage picture) {
  picture =
      picture.copy(vips::VImage::option()->set("xres", 1.0)->set("yres", 1.0)->set("xoffset", 0)->set("yoffset", 0));
  gchar** fields = vips_image_get_fields(picture.get_image());
  for (gchar** field = fields; *field; ++field) picture.remove(*field);  // the fixed header fields stay
  g_strfreev(fields);
  return picture;
}

// An upload that needs neither turning, shrinking nor flattening (upright, within the size limit,
// no alpha) goes from the decoder to the encoder a strip at a time: one decode, no copy of its
// pixels, the same bytes as encode_jpeg_fit of the decoded picture. Empty when it needs any of
// those, or when its decoder fails before the first pixel.
std::optional<std::expected<std::string, UploadRefusal>> stream_upload(const vips::VImage& header,
                                                                       std::string_view bytes, PictureFormat format) {
  if (orientation_of(header) != 1) return std::nullopt;
  if (static_cast<std::uint32_t>(header.width()) > kUploadSizeLimit ||
      static_cast<std::uint32_t>(header.height()) > kUploadSizeLimit)
    return std::nullopt;
  try {
    const vips::VImage probe = to_srgb8(header);
    if (probe.bands() != 3) return std::nullopt;
  } catch (const vips::VError&) {
    return std::nullopt;
  }
  const auto stream = open_lazy(format, bytes, DecodeLimits{}, VIPS_ACCESS_SEQUENTIAL);
  if (!stream) return std::nullopt;
  try {
    const vips::VImage colour = bare_pixels(to_srgb8(*stream));
    VipsBlob* jpeg = colour.jpegsave_buffer(vips::VImage::option()->set("Q", kJpegQuality));
    std::size_t length = 0;
    const auto* data = static_cast<const char*>(vips_blob_get(jpeg, &length));
    std::string url = encode_base64(std::string_view(data, length), "data:image/jpeg;base64,");
    vips_area_unref(VIPS_AREA(jpeg));
    return url;
  } catch (const vips::VError&) {
    return std::unexpected(UploadRefusal::Unreadable);  // a fault found while its pixels streamed
  }
}

}  // namespace

std::expected<std::string, UploadRefusal> upload_jpeg_data_url(std::string_view bytes, PictureFormat format) {
  const auto lazy = open_upload(bytes, format);
  if (!lazy) return std::unexpected(lazy.error());
  if (auto streamed = stream_upload(*lazy, bytes, format)) return std::move(*streamed);
  auto picture = materialise(*lazy);
  if (!picture) return std::unexpected(UploadRefusal::Unreadable);
  vips::VImage upright;
  try {
    upright = picture->autorot();
  } catch (const vips::VError&) {
    return std::unexpected(UploadRefusal::Unreadable);
  }
  auto url = jpeg_data_url(upright, kUploadSizeLimit);
  if (!url) return std::unexpected(UploadRefusal::Unreadable);
  return std::move(*url);
}

std::expected<std::string, PersonRefusal> person_reference_jpeg(std::string_view bytes, PictureFormat format) {
  ensure_image_library();
  if (!g_vips_ready) return std::unexpected(PersonRefusal::Unreadable);
  // The sides are checked here rather than in open_lazy, so that a side above the limit is told
  // apart from the allocation limit.
  const DecodeLimits unlimited{UINT64_MAX, UINT64_MAX};
  const auto lazy = open_lazy(format, bytes, unlimited);
  if (!lazy) return std::unexpected(PersonRefusal::Unreadable);
  const auto w = static_cast<std::uint64_t>(lazy->width());
  const auto h = static_cast<std::uint64_t>(lazy->height());
  if (w > kPersonMaxSide || h > kPersonMaxSide) return std::unexpected(PersonRefusal::SideOverLimit);
  const auto px = static_cast<std::uint64_t>(lazy->bands()) * vips_format_sizeof(lazy->format());
  if (w * h * px > kPersonDecodeBytes) return std::unexpected(PersonRefusal::Unreadable);
  if (w < kPersonMinSide || h < kPersonMinSide) return std::unexpected(PersonRefusal::SideRange);
  if (2 * std::max(w, h) >= 5 * std::min(w, h)) return std::unexpected(PersonRefusal::Ratio);

  // The picture streams from the decoder through the one resize: only the resized picture is held
  // whole. The orientation is applied to that smaller picture (a turn by a quarter swaps which
  // side the resize shortens); a decoding fault surfaces while the pixels stream.
  int orientation = 1;
  if (lazy->get_typeof(VIPS_META_ORIENTATION) != 0) orientation = lazy->get_int(VIPS_META_ORIENTATION);
  const bool turned = orientation >= 5 && orientation <= 8;
  const std::uint64_t ow = turned ? h : w;  // the upright sides
  const std::uint64_t oh = turned ? w : h;
  vips::VImage sized;
  try {
    const auto stream = open_lazy(format, bytes, unlimited, VIPS_ACCESS_SEQUENTIAL);
    if (!stream) return std::unexpected(PersonRefusal::Unreadable);
    vips::VImage work = to_srgb8(*stream);
    const std::uint64_t longer = std::max(ow, oh);
    if (longer > kPersonLongSide) {
      const std::uint64_t shorter = std::min(ow, oh);
      const std::uint64_t other = std::max(kPersonMinShortSide, (shorter * kPersonLongSide + longer - 1) / longer);
      const auto nw = static_cast<std::uint64_t>(ow >= oh ? kPersonLongSide : other);
      const auto nh = static_cast<std::uint64_t>(ow >= oh ? other : kPersonLongSide);
      const int rw = static_cast<int>(turned ? nh : nw);  // the target in the stored orientation
      const int rh = static_cast<int>(turned ? nw : nh);
      const bool alpha = work.bands() == 4;
      if (alpha) work = work.premultiply();
      work = work.resize(static_cast<double>(rw) / static_cast<double>(w),
                         vips::VImage::option()
                             ->set("vscale", static_cast<double>(rh) / static_cast<double>(h))
                             ->set("kernel", VIPS_KERNEL_LANCZOS3));
      if (alpha) work = work.unpremultiply();
      work = work.cast(VIPS_FORMAT_UCHAR);
      if (work.width() != rw || work.height() != rh)
        work = work.gravity(VIPS_COMPASS_DIRECTION_NORTH_WEST, rw, rh,
                            vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
    }
    sized = pull_in_strips(work);
    if (orientation != 1) {
      sized.set(VIPS_META_ORIENTATION, orientation);
      sized = sized.autorot();
    }
  } catch (const vips::VError&) {
    return std::unexpected(PersonRefusal::Unreadable);
  }
  auto jpeg = encode_jpeg_fit(sized, static_cast<std::uint32_t>(kPersonLongSide));
  if (!jpeg) return std::unexpected(PersonRefusal::EncodeFailed);
  return std::move(*jpeg);
}

}  // namespace drawlark
