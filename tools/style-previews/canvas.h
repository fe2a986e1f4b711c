// A small deterministic raster toolkit for the style preview pictures: float RGB canvas, coverage
// masks filled from signed distance functions, value noise and a seeded random source. Blurring and
// encoding go through libvips.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace previews {

// Default width and height of Canvas and Mask. The scenes place their shapes in these pixel
// coordinates, so a different size changes every picture.
constexpr int kSize = 1536;
constexpr float kPi = 3.14159265358979f;

// Channels are nominally 0..1, but nothing clamps them: Blend::add and the add/scale helpers can
// push values above 1.
struct Rgb {
  float r = 0, g = 0, b = 0;
};
// Unpacks 0xRRGGBB into three channels, each divided by 255, and ignores the top byte; e.g.
// hex(0x80ff00) gives about (0.502, 1, 0).
constexpr Rgb hex(std::uint32_t v) {
  return {float((v >> 16) & 255) / 255.f, float((v >> 8) & 255) / 255.f, float(v & 255) / 255.f};
}
// Interpolates each channel linearly: t = 0 gives a and t = 1 gives b. t is not clamped, so values
// outside 0..1 extrapolate.
inline Rgb mix(Rgb a, Rgb b, float t) { return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; }
inline Rgb scale(Rgb a, float k) { return {a.r * k, a.g * k, a.b * k}; }
inline Rgb add(Rgb a, Rgb b) { return {a.r + b.r, a.g + b.g, a.b + b.b}; }
inline Rgb mul(Rgb a, Rgb b) { return {a.r * b.r, a.g * b.g, a.b * b.b}; }
inline float clamp01(float v) { return std::clamp(v, 0.f, 1.f); }
// Hermite ease: x at or below e0 gives 0 and x at or above e1 gives 1. With e0 = 0 and e1 = 2, x =
// 1 gives t = 0.5 and returns 0.5; x = 1.5 gives t = 0.75 and returns 0.84375.
inline float smoothstep(float e0, float e1, float x) {
  const float t = clamp01((x - e0) / (e1 - e0));
  return t * t * (3 - 2 * t);
}
// Takes the fractional part toward negative infinity, so fract(-0.25) is 0.75; the stripe patterns
// rely on it staying in [0, 1) for negative coordinates.
inline float fract(float v) { return v - std::floor(v); }

struct P {
  float x = 0, y = 0;
};

// ---- randomness -------------------------------------------------------------------------------

// splitmix64: the same sequence everywhere for a given seed.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    // The state moves on by a fixed constant and the output is a scrambled copy of it. Each value
    // therefore depends only on the seed and on how many calls came before, so drawing the same
    // values in a different order changes the picture.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Keeps the top 24 bits, which a float holds exactly, and divides by 2^24. The largest result is
  // 1 - 2^-24, so 1 itself never occurs.
  float uni() { return float(next() >> 40) / float(1 << 24); }  // [0, 1)
  float uni(float a, float b) { return a + (b - a) * uni(); }
  // Inclusive at both ends by taking the value modulo b - a + 1; e.g. range(0, 2) yields 0, 1 or
  // 2.
  int range(int a, int b) { return a + int(next() % std::uint64_t(b - a + 1)); }  // [a, b]
  bool chance(float p) { return uni() < p; }

 private:
  std::uint64_t state_;
};

// A stateless integer hash of a lattice point and a seed. Noise at a cell needs no table and comes
// out the same in every run and on every thread.
inline std::uint32_t hash3(std::int32_t x, std::int32_t y, std::uint32_t s) {
  std::uint32_t h = std::uint32_t(x) * 0x8da6b343u ^ std::uint32_t(y) * 0xd8163841u ^ s * 0xcb1ab31fu;
  h ^= h >> 13;
  h *= 0x85ebca6bu;
  h ^= h >> 16;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}
// Scales the top 24 bits of the hash into [0, 1), as Rng::uni does.
inline float hash01(std::int32_t x, std::int32_t y, std::uint32_t s) {
  return float(hash3(x, y, s) >> 8) / float(1 << 24);
}

// Smooth value noise in [0, 1], one unit per lattice cell.
inline float vnoise(float x, float y, std::uint32_t s) {
  // floor rather than truncation puts negative coordinates in the right cell: x = -0.3 falls in
  // cell -1 with tx = 0.7.
  const float fx = std::floor(x), fy = std::floor(y);
  const auto ix = std::int32_t(fx), iy = std::int32_t(fy);
  float tx = x - fx, ty = y - fy;
  // The smoothstep fade flattens the slope at cell edges, which hides the lattice.
  tx = tx * tx * (3 - 2 * tx);
  ty = ty * ty * (3 - 2 * ty);
  const float a = hash01(ix, iy, s), b = hash01(ix + 1, iy, s);
  const float c = hash01(ix, iy + 1, s), d = hash01(ix + 1, iy + 1, s);
  // Expanded bilinear interpolation of the four corner hashes: tx = ty = 0 returns a exactly and
  // tx = ty = 1 returns d.
  return a + (b - a) * tx + (c - a) * ty + (a - b - c + d) * tx * ty;
}
// Fractal sum of value noise in [0, 1]; `freq` cells per pixel at the first octave.
inline float fbm(float x, float y, float freq, int octaves, std::uint32_t s) {
  // Each octave weighs half as much as the one before. Dividing by the summed weights keeps the
  // result in [0, 1] for any octave count; e.g. three octaves sum to 0.875.
  float sum = 0, amp = 0.5f, norm = 0;
  for (int i = 0; i < octaves; ++i) {
    // Offsetting the seed by 101 per octave gives each octave its own pattern instead of a scaled
    // copy of the first.
    sum += amp * vnoise(x * freq, y * freq, s + std::uint32_t(i) * 101u);
    norm += amp;
    amp *= 0.5f;
    // A factor just off 2 keeps the lattices of successive octaves from lining up.
    freq *= 2.03f;
  }
  return sum / norm;
}

// ---- signed distances (pixels; negative inside) -----------------------------------------------

inline float sd_circle(float x, float y, float cx, float cy, float r) { return std::hypot(x - cx, y - cy) - r; }
inline float sd_ellipse(float x, float y, float cx, float cy, float rx, float ry) {
  // First-order distance: the implicit value over its gradient.
  const float k = std::hypot((x - cx) / rx, (y - cy) / ry);
  // g / k is the length of the gradient of k, so (k - 1) * k / g divides the level offset by the
  // slope. On a circle (rx = ry = r) at distance d this gives (d/r - 1) * r = d - r, which is the
  // exact distance.
  const float g = std::hypot((x - cx) / (rx * rx), (y - cy) / (ry * ry));
  // At the centre both k and g vanish and the quotient would be 0/0, so the centre takes the
  // smaller radius as its depth.
  if (k < 1e-4f || g < 1e-8f) return -std::min(rx, ry);
  return (k - 1) * k / g;
}
// A box centred at (cx, cy), half sizes hw, hh, turned by `angle` radians, corners rounded by `round`.
inline float sd_box(float x, float y, float cx, float cy, float hw, float hh, float angle = 0, float round = 0) {
  // Rotating by -angle brings the point into the box's own frame; abs then folds it into one
  // quadrant.
  const float c = std::cos(angle), s = std::sin(angle);
  const float px = std::abs((x - cx) * c + (y - cy) * s) - hw + round;
  const float py = std::abs(-(x - cx) * s + (y - cy) * c) - hh + round;
  // px and py are how far the point lies past the shrunken box on each axis. Outside, the result
  // is the hypot of the positive parts; inside, it is the larger negative part. Unrotated with hw
  // = hh = 10, the point (15, 0) gives 5 and the centre gives -10. Subtracting round grows the box
  // back with rounded corners.
  return std::hypot(std::max(px, 0.f), std::max(py, 0.f)) + std::min(std::max(px, py), 0.f) - round;
}
inline float sd_segment(float x, float y, P a, P b) {
  const float pax = x - a.x, pay = y - a.y, bax = b.x - a.x, bay = b.y - a.y;
  const float len2 = bax * bax + bay * bay;
  // h is the point's projection onto the segment, clamped to its ends. A zero-length segment uses
  // h = 0, which is the distance to a.
  const float h = len2 > 0 ? clamp01((pax * bax + pay * bay) / len2) : 0.f;
  return std::hypot(pax - bax * h, pay - bay * h);
}
float sd_polygon(float x, float y, const std::vector<P>& v);

// ---- canvas and masks -------------------------------------------------------------------------

struct Box {
  float x0, y0, x1, y1;
};
inline Box bounds(const std::vector<P>& pts, float pad) {
  // Starts inverted so the first point sets all four sides. With no points the box stays inverted,
  // and every clipped loop over it runs zero times.
  Box b{1e9f, 1e9f, -1e9f, -1e9f};
  for (const P& p : pts) b = {std::min(b.x0, p.x), std::min(b.y0, p.y), std::max(b.x1, p.x), std::max(b.y1, p.y)};
  return {b.x0 - pad, b.y0 - pad, b.x1 + pad, b.y1 + pad};
}
inline Box around(float cx, float cy, float rx, float ry) { return {cx - rx, cy - ry, cx + rx, cy + ry}; }

class Canvas {
 public:
  // Pixels are stored row by row at index y * w + x and start at fill, which is white by default.
  Canvas(int w = kSize, int h = kSize, Rgb fill = {1, 1, 1}) : w_(w), h_(h), px_(std::size_t(w) * h, fill) {}
  int w() const { return w_; }
  int h() const { return h_; }
  // No bounds check: callers must keep 0 <= x < w and 0 <= y < h, as each() does by clipping.
  Rgb& at(int x, int y) { return px_[std::size_t(y) * w_ + x]; }
  const Rgb& at(int x, int y) const { return px_[std::size_t(y) * w_ + x]; }
  Rgb sample(float x, float y) const {  // bilinear, clamped
    x = std::clamp(x, 0.f, float(w_ - 1));
    y = std::clamp(y, 0.f, float(h_ - 1));
    // Capping the cell at w - 2 and h - 2 keeps ix + 1 and iy + 1 in range; on the last column tx
    // becomes 1 and the last pixel is returned. Width and height must be at least 2.
    const int ix = std::min(int(x), w_ - 2), iy = std::min(int(y), h_ - 2);
    const float tx = x - ix, ty = y - iy;
    return mix(mix(at(ix, iy), at(ix + 1, iy), tx), mix(at(ix, iy + 1), at(ix + 1, iy + 1), tx), ty);
  }
  std::vector<Rgb>& pixels() { return px_; }
  const std::vector<Rgb>& pixels() const { return px_; }
  // f(x, y, pixel&) for every pixel of the box (clipped).
  template <class F>
  void each(Box b, F f) {
    // The box is inclusive. floor and ceil widen it to every pixel it touches, and the result is
    // then clipped to the canvas.
    const int x0 = std::max(0, int(std::floor(b.x0))), y0 = std::max(0, int(std::floor(b.y0)));
    const int x1 = std::min(w_ - 1, int(std::ceil(b.x1))), y1 = std::min(h_ - 1, int(std::ceil(b.y1)));
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) f(x, y, at(x, y));
  }
  template <class F>
  void each(F f) {
    each(Box{0, 0, float(w_ - 1), float(h_ - 1)}, f);
  }

 private:
  int w_, h_;
  std::vector<Rgb> px_;
};

enum class Blend { normal, multiply, add, screen };

inline void blend_px(Rgb& p, Rgb c, float a, Blend mode) {
  // Non-positive alpha leaves the pixel unchanged, and alpha above 1 is capped at 1.
  if (a <= 0) return;
  a = std::min(a, 1.f);
  switch (mode) {
    case Blend::normal:
      p = mix(p, c, a);
      break;
    case Blend::multiply:
      // The colour is first faded toward white by 1 - a, so black at a = 0.5 halves the pixel.
      p = mul(p, mix(Rgb{1, 1, 1}, c, a));
      break;
    case Blend::add:
      // Not clamped, so repeated adds can exceed 1.
      p = add(p, scale(c, a));
      break;
    case Blend::screen:
      // The screen formula with c scaled by a; the result stays at or below 1 while both inputs
      // lie in [0, 1].
      p = {1 - (1 - p.r) * (1 - c.r * a), 1 - (1 - p.g) * (1 - c.g * a), 1 - (1 - p.b) * (1 - c.b * a)};
      break;
  }
}

// Coverage of shapes, joined by max so that overlapping parts of one stroke do not darken twice.
class Mask {
 public:
  // All values start at 0, and the inverted dirty box means no pixel has been written yet.
  explicit Mask(int w = kSize, int h = kSize) : w_(w), h_(h), m_(std::size_t(w) * h, 0.f) { reset_dirty(); }
  float& at(int x, int y) { return m_[std::size_t(y) * w_ + x]; }
  float at(int x, int y) const { return m_[std::size_t(y) * w_ + x]; }
  int w() const { return w_; }
  int h() const { return h_; }
  // Adds the inside of sd (anti-aliased over `soft` pixels) within the box.
  template <class F>
  Mask& add(Box b, F sd, float soft = 1.f, float value = 1.f) {
    // The box grows by soft because the anti-aliased edge reaches up to soft/2 beyond the shape.
    b = {b.x0 - soft, b.y0 - soft, b.x1 + soft, b.y1 + soft};
    const int x0 = std::max(0, int(std::floor(b.x0))), y0 = std::max(0, int(std::floor(b.y0)));
    const int x1 = std::min(w_ - 1, int(std::ceil(b.x1))), y1 = std::min(h_ - 1, int(std::ceil(b.y1)));
    // A shape wholly off the mask changes nothing and leaves the dirty box as it was.
    if (x0 > x1 || y0 > y1) return *this;
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) {
        const float d = sd(float(x) + 0.5f, float(y) + 0.5f);
        // sd is sampled at the pixel centre. Coverage is 1 for d <= -soft/2, 0.5 on the edge and 0
        // for d >= soft/2, then scaled by value.
        const float c = value * clamp01(0.5f - d / soft);
        float& m = at(x, y);
        if (c > m) m = c;
      }
    // The dirty box grows to the clipped integer rectangle this call touched, so clear() knows
    // what to zero.
    dirty_ = {std::min(dirty_.x0, float(x0)), std::min(dirty_.y0, float(y0)), std::max(dirty_.x1, float(x1)),
              std::max(dirty_.y1, float(y1))};
    return *this;
  }
  // Removes the inside of sd.
  template <class F>
  Mask& cut(Box b, F sd, float soft = 1.f) {
    // Multiplies each value by one minus coverage, so only values inside sd fall; passing -sd
    // removes everything outside a shape. Values never rise, so the dirty box needs no update.
    const int x0 = std::max(0, int(std::floor(b.x0 - soft))), y0 = std::max(0, int(std::floor(b.y0 - soft)));
    const int x1 = std::min(w_ - 1, int(std::ceil(b.x1 + soft))), y1 = std::min(h_ - 1, int(std::ceil(b.y1 + soft)));
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) at(x, y) *= 1 - clamp01(0.5f - sd(float(x) + 0.5f, float(y) + 0.5f) / soft);
    return *this;
  }
  Mask& circle(float cx, float cy, float r, float soft = 1.f) {
    return add(
        around(cx, cy, r, r), [=](float x, float y) { return sd_circle(x, y, cx, cy, r); }, soft);
  }
  Mask& ellipse(float cx, float cy, float rx, float ry, float soft = 1.f) {
    return add(
        around(cx, cy, rx, ry), [=](float x, float y) { return sd_ellipse(x, y, cx, cy, rx, ry); }, soft);
  }
  Mask& rect(float x0, float y0, float x1, float y1, float round = 0, float soft = 1.f) {
    const float cx = (x0 + x1) / 2, cy = (y0 + y1) / 2, hw = (x1 - x0) / 2, hh = (y1 - y0) / 2;
    return add(
        Box{x0, y0, x1, y1}, [=](float x, float y) { return sd_box(x, y, cx, cy, hw, hh, 0, round); }, soft);
  }
  Mask& polygon(const std::vector<P>& pts, float soft = 1.f) {
    // pts is captured by reference, and add uses it before polygon returns.
    return add(
        bounds(pts, 1), [&](float x, float y) { return sd_polygon(x, y, pts); }, soft);
  }
  Mask& line(P a, P b, float width, float soft = 1.f) {
    // A line is a capsule: the distance to the segment minus half the width.
    const float r = width / 2;
    return add(
        Box{std::min(a.x, b.x) - r, std::min(a.y, b.y) - r, std::max(a.x, b.x) + r, std::max(a.y, b.y) + r},
        [=](float x, float y) { return sd_segment(x, y, a, b) - r; }, soft);
  }
  // A polyline whose width runs from w0 to w1 along it.
  Mask& stroke(const std::vector<P>& pts, float w0, float w1 = -1, float soft = 1.f) {
    // A negative w1 means the stroke keeps width w0 throughout.
    if (w1 < 0) w1 = w0;
    for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
      // Segment i of the n - 1 segments takes t = i / (n - 2), so the first segment has width w0
      // and the last has w1; e.g. four points give w0, the midpoint width, then w1. A two-point
      // stroke uses w0, and fewer than two points draw nothing.
      const float t = pts.size() > 2 ? float(i) / float(pts.size() - 2) : 0.f;
      line(pts[i], pts[i + 1], w0 + (w1 - w0) * t, soft);
    }
    return *this;
  }
  Box dirty() const { return dirty_; }
  // True when nothing has been added since the last clear.
  bool empty() const { return dirty_.x0 > dirty_.x1; }
  void clear() {
    if (empty()) return;
    // Zeroes only the dirty rectangle, which works only while every nonzero value lies inside it.
    // After writing through values(), call mark_all() first.
    for (int y = int(dirty_.y0); y <= int(dirty_.y1); ++y)
      std::fill(m_.begin() + std::ptrdiff_t(y) * w_ + int(dirty_.x0),
                m_.begin() + std::ptrdiff_t(y) * w_ + int(dirty_.x1) + 1, 0.f);
    reset_dirty();
  }
  std::vector<float>& values() { return m_; }
  // Marks the whole mask dirty so the next clear() zeroes all of it.
  void mark_all() { dirty_ = {0, 0, float(w_ - 1), float(h_ - 1)}; }

 private:
  void reset_dirty() { dirty_ = {1e9f, 1e9f, -1e9f, -1e9f}; }
  int w_, h_;
  std::vector<float> m_;
  Box dirty_;
};

// Paints the mask onto the canvas in colour c, then clears the mask. `alpha_at` shapes the opacity
// per pixel (grain, washes); `color_at` the colour (gradients, shading).
void paint(Canvas& c, Mask& m, Rgb color, float alpha = 1.f, Blend mode = Blend::normal,
           const std::function<float(int, int, float)>& alpha_at = {});
void paint_fn(Canvas& c, Mask& m, const std::function<Rgb(int, int)>& color_at, float alpha = 1.f,
              Blend mode = Blend::normal);

// ---- curves -----------------------------------------------------------------------------------

std::vector<P> bezier(P a, P b, P c, P d, int n = 48);
std::vector<P> quad(P a, P b, P c, int n = 32);
// Moves each point across by noise of amplitude `amp` (pixels), keeping the ends smooth.
std::vector<P> wobble(const std::vector<P>& pts, float amp, float freq, std::uint32_t seed);
std::vector<P> circle_pts(float cx, float cy, float rx, float ry, int n = 96, float start = 0, float sweep = 2 * kPi);

// ---- libvips ----------------------------------------------------------------------------------

Canvas blur(const Canvas& c, float sigma);
void blur(Mask& m, float sigma);
void save_webp(const Canvas& c, const std::string& path, int quality);

}  // namespace previews
