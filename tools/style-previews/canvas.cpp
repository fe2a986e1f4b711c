/*
 * Drawing helpers for float RGB canvases and float masks: curve samplers and wobble build point
 * lists, sd_polygon gives a signed distance for shapes, paint and paint_fn blend a color through a
 * mask and then clear it, blur runs a libvips Gaussian over a canvas or mask, and save_webp writes
 * 8-bit WebP. A mask is filled by the caller, then consumed by one paint call.
 */
#include "canvas.h"

#include <fstream>
#include <stdexcept>

#include <vips/vips8>

namespace previews {

// Signed distance to the polygon outline: d keeps the smallest squared distance to any edge
// segment, and s flips on each edge the crossing test passes, so inside is negative; for the
// square (0,0),(2,0),(2,2),(0,2) and point (1,1), only edge i=2 flips s, giving -1.
float sd_polygon(float x, float y, const std::vector<P>& v) {
  float d = (x - v[0].x) * (x - v[0].x) + (y - v[0].y) * (y - v[0].y);
  float s = 1;
  for (std::size_t i = 0, j = v.size() - 1; i < v.size(); j = i, ++i) {
    const float ex = v[j].x - v[i].x, ey = v[j].y - v[i].y;
    const float wx = x - v[i].x, wy = y - v[i].y;
    // h is the point's projection onto the edge as a fraction of it, clamped so the nearest point
    // stays on the segment.
    const float h = clamp01((wx * ex + wy * ey) / (ex * ex + ey * ey));
    const float bx = wx - ex * h, by = wy - ey * h;
    d = std::min(d, bx * bx + by * by);
    const bool c1 = y >= v[i].y, c2 = y<v[j].y, c3 = ex * wy> ey * wx;
    if ((c1 && c2 && c3) || (!c1 && !c2 && !c3)) s = -s;
  }
  return s * std::sqrt(d);
}

void paint(Canvas& c, Mask& m, Rgb color, float alpha, Blend mode,
           const std::function<float(int, int, float)>& alpha_at) {
  if (m.empty()) return;
  c.each(m.dirty(), [&](int x, int y, Rgb& p) {
    const float v = m.at(x, y);
    if (v <= 0) return;
    // When alpha_at is given it replaces v * alpha entirely and receives the mask value, so any
    // scaling by alpha is up to it.
    const float a = alpha_at ? alpha_at(x, y, v) : v * alpha;
    blend_px(p, color, a, mode);
  });
  // Clearing after blending lets the same mask be refilled for the next shape without old coverage
  // painting again.
  m.clear();
}

void paint_fn(Canvas& c, Mask& m, const std::function<Rgb(int, int)>& color_at, float alpha, Blend mode) {
  if (m.empty()) return;
  c.each(m.dirty(), [&](int x, int y, Rgb& p) {
    const float v = m.at(x, y);
    if (v <= 0) return;
    blend_px(p, color_at(x, y), v * alpha, mode);
  });
  m.clear();
}

// Samples n + 1 points with t from 0 to 1 inclusive, so the first is a and the last is d; with n =
// 2 the middle point is (a + 3b + 3c + d) / 8.
std::vector<P> bezier(P a, P b, P c, P d, int n) {
  std::vector<P> out;
  for (int i = 0; i <= n; ++i) {
    const float t = float(i) / float(n), u = 1 - t;
    const float k0 = u * u * u, k1 = 3 * u * u * t, k2 = 3 * u * t * t, k3 = t * t * t;
    out.push_back({a.x * k0 + b.x * k1 + c.x * k2 + d.x * k3, a.y * k0 + b.y * k1 + c.y * k2 + d.y * k3});
  }
  return out;
}

std::vector<P> quad(P a, P b, P c, int n) {
  std::vector<P> out;
  for (int i = 0; i <= n; ++i) {
    const float t = float(i) / float(n), u = 1 - t;
    out.push_back({a.x * u * u + 2 * b.x * u * t + c.x * t * t, a.y * u * u + 2 * b.y * u * t + c.y * t * t});
  }
  return out;
}

// Each point moves by (vnoise - 0.5) * 2 * amp, sampled at its distance along the path times freq,
// with rows 0.5 and 7.5 giving x and y separate offsets; the same path and seed give the same
// result.
std::vector<P> wobble(const std::vector<P>& pts, float amp, float freq, std::uint32_t seed) {
  std::vector<P> out = pts;
  float along = 0;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    if (i > 0) along += std::hypot(pts[i].x - pts[i - 1].x, pts[i].y - pts[i - 1].y);
    out[i].x += (vnoise(along * freq, 0.5f, seed) - 0.5f) * 2 * amp;
    out[i].y += (vnoise(along * freq, 7.5f, seed) - 0.5f) * 2 * amp;
  }
  return out;
}

// Angles run from start to start + sweep in n steps, so a sweep of 2π repeats the first point at
// the end.
std::vector<P> circle_pts(float cx, float cy, float rx, float ry, int n, float start, float sweep) {
  std::vector<P> out;
  for (int i = 0; i <= n; ++i) {
    const float a = start + sweep * float(i) / float(n);
    out.push_back({cx + rx * std::cos(a), cy + ry * std::sin(a)});
  }
  return out;
}

Canvas blur(const Canvas& c, float sigma) {
  // Rgb is read as three float bands; const_cast is only needed because the libvips call takes a
  // non-const pointer.
  const vips::VImage in = vips::VImage::new_from_memory(
      const_cast<Rgb*>(c.pixels().data()), c.pixels().size() * sizeof(Rgb), c.w(), c.h(), 3, VIPS_FORMAT_FLOAT);
  const vips::VImage out = in.gaussblur(sigma, vips::VImage::option()->set("precision", VIPS_PRECISION_FLOAT));
  Canvas r(c.w(), c.h());
  std::size_t size = 0;
  void* mem = out.write_to_memory(&size);
  std::copy_n(static_cast<const Rgb*>(mem), r.pixels().size(), r.pixels().data());
  g_free(mem);
  return r;
}

void blur(Mask& m, float sigma) {
  const vips::VImage in = vips::VImage::new_from_memory(m.values().data(), m.values().size() * sizeof(float), m.w(),
                                                        m.h(), 1, VIPS_FORMAT_FLOAT);
  const vips::VImage out = in.gaussblur(sigma, vips::VImage::option()->set("precision", VIPS_PRECISION_FLOAT));
  std::size_t size = 0;
  void* mem = out.write_to_memory(&size);
  std::vector<float> copy(static_cast<const float*>(mem), static_cast<const float*>(mem) + m.values().size());
  g_free(mem);
  m.values() = std::move(copy);
  // Blurring spreads values past the old dirty region, so the whole mask is marked.
  m.mark_all();
}

void save_webp(const Canvas& c, const std::string& path, int quality) {
  std::vector<std::uint8_t> bytes(c.pixels().size() * 3);
  for (std::size_t i = 0; i < c.pixels().size(); ++i) {
    const Rgb p = c.pixels()[i];
    // Channels are clamped to 0..1 and rounded, so 0.5 becomes 128.
    bytes[i * 3 + 0] = std::uint8_t(std::lround(clamp01(p.r) * 255));
    bytes[i * 3 + 1] = std::uint8_t(std::lround(clamp01(p.g) * 255));
    bytes[i * 3 + 2] = std::uint8_t(std::lround(clamp01(p.b) * 255));
  }
  const vips::VImage img = vips::VImage::new_from_memory(bytes.data(), bytes.size(), c.w(), c.h(), 3, VIPS_FORMAT_UCHAR)
                               .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  VipsBlob* blob = img.webpsave_buffer(
      vips::VImage::option()->set("Q", quality)->set("effort", 6)->set("strip", true)->set("smart_subsample", true));
  std::size_t len = 0;
  const auto* data = static_cast<const std::uint8_t*>(vips_blob_get(blob, &len));
  const std::vector<std::uint8_t> encoded(data, data + len);
  vips_area_unref(VIPS_AREA(blob));
  // Keep only the VP8 bitstream in a simple RIFF container: libvips adds an extended header and
  // metadata that the pictures do not need.
  auto u32 = [&](std::size_t at) {
    return std::uint32_t(encoded[at]) | std::uint32_t(encoded[at + 1]) << 8 | std::uint32_t(encoded[at + 2]) << 16 |
           std::uint32_t(encoded[at + 3]) << 24;
  };
  std::vector<std::uint8_t> vp8;
  // Chunks start after the 12-byte RIFF header; each has an 8-byte header and an even-padded body,
  // so a size of 5 advances 14 bytes, and the last "VP8 " chunk found is kept.
  for (std::size_t at = 12; at + 8 <= encoded.size();) {
    const std::uint32_t size = u32(at + 4);
    if (std::equal(encoded.begin() + std::ptrdiff_t(at), encoded.begin() + std::ptrdiff_t(at) + 4, "VP8 "))
      vp8.assign(encoded.begin() + std::ptrdiff_t(at), encoded.begin() + std::ptrdiff_t(at + 8 + size + (size & 1)));
    at += 8 + size + (size & 1);
  }
  if (vp8.empty()) throw std::runtime_error("libvips wrote no VP8 chunk for " + path);
  std::vector<std::uint8_t> out{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
  // The RIFF size counts the "WEBP" tag plus the chunk, not the first 8 bytes.
  const std::uint32_t riff = std::uint32_t(4 + vp8.size());
  for (int i = 0; i < 4; ++i) out[4 + std::size_t(i)] = std::uint8_t(riff >> (8 * i));
  out.insert(out.end(), vp8.begin(), vp8.end());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
  if (!file) throw std::runtime_error("cannot write " + path);
}

}  // namespace previews
