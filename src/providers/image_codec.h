// The libvips side of the reference pictures: decoding stored and uploaded pictures and encoding
// them as JPEG. Built into the image module (libdrawlark-images.so) only, never into the program:
// the program reaches it through image_module.h, so libvips is loaded on the first picture decoded.
// The limits, formats and messages are those of reference_images.h.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <vips/vips8>

#include "providers/image_module.h"
#include "providers/reference_images.h"

namespace drawlark {

// Starts libvips once per process (thread-safe): blocks the untrusted loaders and turns off the
// operation cache, so no decoded picture or caller's buffer outlives the call that used it.
// Every function below calls it; call it yourself before using vips directly.
void ensure_image_library();

// Shrinks the picture (Lanczos3, aspect kept, never enlarged) to fit within limit x limit,
// flattens it onto white and encodes it as JPEG at quality 85. The error is libvips' text.
std::expected<std::string, std::string> encode_jpeg_fit(const vips::VImage& picture, std::uint32_t limit);

// "data:image/jpeg;base64," and the base64 of encode_jpeg_fit's bytes.
std::expected<std::string, std::string> jpeg_data_url(const vips::VImage& picture, std::uint32_t limit);

// Decodes a stored picture file, recognised by its content: JPEG, PNG, WebP, GIF (first frame),
// TIFF (first page) or uncompressed 24/32-bit BMP, within the decoder limits. No EXIF orientation
// is applied. The picture is fully decoded into memory and does not keep `bytes`.
std::expected<vips::VImage, std::string> decode_stored_picture(std::string_view bytes);

// The decoding half of read_data_url_image: the bytes of an upload whose first bytes named `format`
// (PNG, JPEG or WebP) decoded within the limits, at most kUploadMaxPixels pixels, turned upright by
// their EXIF orientation, as a JPEG data URL of at most kUploadSizeLimit x kUploadSizeLimit.
std::expected<std::string, UploadRefusal> upload_jpeg_data_url(std::string_view bytes, PictureFormat format);

// What upload_jpeg_data_url(bytes, format) holds in memory at most while it runs, read from the
// header alone (no pixel is decoded): the decoded picture, the copy handed to the encoder, and the
// JPEG and its text. Refused as upload_jpeg_data_url would refuse it on its header.
std::expected<std::uint64_t, UploadRefusal> upload_decode_bytes(std::string_view bytes, PictureFormat format);

// A person reference picture (JPEG, PNG, WebP, GIF or TIFF named by `format`): the limits of
// image_module.h checked from the header, the EXIF orientation applied, scaled once (Lanczos3) to
// 1536 pixels on the longer side (the width when square) and max(615, ceil(shorter x 1536 /
// longer)) on the other when the longer side is above 1536, then encoded as encode_jpeg_fit does
// with the limit 1536. BMP is not read here: the caller turns it into PNG first.
std::expected<std::string, PersonRefusal> person_reference_jpeg(std::string_view bytes, PictureFormat format);

}  // namespace drawlark
