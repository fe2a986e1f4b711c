// Presets 1-6: black-and-white comic, Chinese style, anime, watercolour, cyberpunk, hand-painted animation.
#include <array>
#include <cmath>

#include "scenes.h"

namespace previews {

// u is the position along the direction at angle, so the lines run across that direction, one
// every spacing pixels.
float hatch(float x, float y, float angle, float spacing, float width) {
  const float u = x * std::cos(angle) + y * std::sin(angle);
  const float d = std::abs(fract(u / spacing) - 0.5f) * spacing;  // distance to the nearest line centre
  // Coverage ramps over one pixel on each side of a line. With spacing 9 and width 3, d = 0 gives
  // 1, d = 1.5 gives 0.5 and d = 2 gives 0.
  return clamp01(width / 2 - d + 0.5f);
}

float halftone(float x, float y, float tone, float cell, float angle) {
  // Near-zero tone returns no ink, so very light areas show no stray specks.
  if (tone <= 0.01f) return 0;
  const float c = std::cos(angle), s = std::sin(angle);
  const float u = (x * c + y * s) / cell, v = (-x * s + y * c) / cell;
  // du and dv are the offset from the centre of the rotated cell that the point falls in.
  const float du = (fract(u) - 0.5f) * cell, dv = (fract(v) - 0.5f) * cell;
  // The radius grows with the square root of tone, so dot area follows tone; cell 12 with tone
  // 0.25 gives r = 3.72. At tone 1, r is 0.62 cell: dots merge across cell edges, but the cell
  // corners, 0.707 cell away, stay blank.
  const float r = std::sqrt(clamp01(tone)) * cell * 0.62f;
  return clamp01(r - std::hypot(du, dv) + 0.5f);
}

void paper(Canvas& c, Rgb base, float strength, float freq, std::uint32_t seed) {
  c.each([&](int x, int y, Rgb& p) {
    // fbm minus 0.5 is centred on zero, so the texture both darkens and lightens. With base 1 and
    // strength 0.06, each factor lies within 1 ± 0.03.
    const float n = fbm(float(x), float(y), freq, 3, seed) - 0.5f;
    p = mul(p, add(base, Rgb{n * strength, n * strength, n * strength}));
  });
}

namespace {

// A 1-D ridge line: y of the crest at x.
float ridge(float x, float base, float amp, float freq, std::uint32_t seed) {
  // Sampling at the fixed y = 3.7 turns the 2-D noise into a 1-D profile along x.
  const float n = fbm(x, 3.7f, freq, 4, seed);
  // Raising n to 1.6 flattens the low parts and keeps the peaks sharp. Since n <= 1, the crest
  // rises at most 1.8 * amp above base (toward smaller y).
  return base - amp * std::pow(n, 1.6f) * 1.8f;
}

// A star of n points between radii r0 and r1.
std::vector<P> star(float cx, float cy, int n, float r0, float r1, float turn, std::uint64_t seed) {
  Rng rng(seed);
  std::vector<P> v;
  // The 2n vertices alternate outer and inner, pi/n apart. Even vertices take a seeded jitter of
  // 0.75 to 1.1 times r1, so the same seed always gives the same star.
  for (int i = 0; i < 2 * n; ++i) {
    const float a = turn + kPi * float(i) / float(n);
    const float r = (i % 2 == 0) ? r1 * rng.uni(0.75f, 1.1f) : r0;
    v.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
  }
  return v;
}

}  // namespace

// ---- 1 黑白漫画 -----------------------------------------------------------------------------

void draw_bw_comic(Canvas& c) {
  const Rgb ink = hex(0x121212), white = hex(0xfbfbf7);
  c.each([&](int, int, Rgb& p) { p = white; });
  Mask m;
  // The three panel outlines; the gutters and borders at the end reuse them.
  const std::vector<P> A{{60, 60}, {1476, 60}, {1476, 690}, {60, 690}};
  const std::vector<P> B{{60, 730}, {770, 730}, {690, 1476}, {60, 1476}};
  const std::vector<P> C{{810, 730}, {1476, 730}, {1476, 1476}, {730, 1476}};

  // Panel A: focus lines around a close-up eye.
  const P f{768, 375};
  c.each(Box{60, 60, 1476, 690}, [&](int x, int y, Rgb& p) {
    const float dx = float(x) + 0.5f - f.x, dy = float(y) + 0.5f - f.y;
    const float r = std::hypot(dx, dy);
    const int n = 260;
    // k maps the angle onto 260 wedges: i picks the wedge and fract(k) gives the place across it.
    const float k = (std::atan2(dy, dx) + kPi) / (2 * kPi) * float(n);
    const int i = int(std::floor(k));
    // Each wedge gets a fixed hashed weight. Wedges below 0.3 draw no line; in the others the
    // half-width grows with the weight.
    const float w = hash01(i, 0, 11);
    if (w < 0.3f) return;
    // Each line fades in between a per-wedge start radius of 300 to 440 and radius 760, leaving
    // the area around the eye clear.
    const float ramp = smoothstep(300 + 140 * hash01(i, 1, 11), 760, r);
    // spacing is one wedge's arc length at this radius, so the lines widen outward; at r = 760 it
    // is about 18.4 px.
    const float spacing = 2 * kPi * r / float(n);
    const float half = (w - 0.3f) / 0.7f * 0.5f * spacing * ramp;
    // The same one-pixel ramp as in hatch, measured across the wedge.
    blend_px(p, ink, clamp01(half - std::abs(fract(k) - 0.5f) * spacing + 0.5f), Blend::normal);
  });
  std::vector<P> upper = bezier({470, 390}, {570, 215}, {975, 205}, {1070, 360});
  std::vector<P> lower = bezier({1070, 360}, {965, 480}, {600, 500}, {470, 390});
  std::vector<P> almond = upper;
  // lower begins where upper ends, so its first point is skipped to avoid a repeated vertex.
  almond.insert(almond.end(), lower.begin() + 1, lower.end());
  // White halo, then the eyeball.
  m.add(bounds(almond, 60), [&](float x, float y) { return sd_polygon(x, y, almond) - 45; });
  paint(c, m, white);
  m.polygon(almond);
  paint(c, m, white);
  // Shadow of the lid: hatching in a crescent under the upper lid.
  m.add(bounds(almond, 2),
        [&](float x, float y) { return std::max(sd_polygon(x, y, almond), -sd_polygon(x, y - 60, almond)); });
  // alpha_at multiplies coverage by a hatch at 0.5 rad, so only the hatch lines get ink.
  paint(c, m, ink, 1, Blend::normal, [](int x, int y, float v) { return v * hatch(float(x), float(y), 0.5f, 9, 3); });
  // Iris with a screentone gradient, pupil and highlights, clipped to the eyeball.
  const P iris{775, 365};
  // Cutting with the negated distance removes everything outside the almond. The 200 px pad
  // reaches the parts of the iris that overhang it.
  auto clip = [&](Mask& mk) {
    mk.cut(bounds(almond, 200), [&](float x, float y) { return -sd_polygon(x, y, almond); });
  };
  // The 132 px ink disc leaves a 24 px dark ring once the 108 px screentone disc is painted over
  // it.
  m.circle(iris.x, iris.y, 132);
  clip(m);
  paint(c, m, ink);
  m.circle(iris.x, iris.y, 108);
  clip(m);
  paint_fn(c, m, [&](int x, int y) {
    // tone runs from 0.9 at the top of the inner disc (y = iris.y - 108) to 0.3 at its bottom (y =
    // iris.y + 108).
    const float tone = 0.9f - 0.6f * clamp01((float(y) - (iris.y - 108)) / 216);
    return mix(white, ink, halftone(float(x), float(y), tone, 9, 0.785f));
  });
  Rng rng(101);
  // Forty white radial streaks between the pupil and the ring; seed 101 fixes their angles and
  // lengths.
  for (int i = 0; i < 40; ++i) {
    const float a = rng.uni(0, 2 * kPi), r0 = rng.uni(58, 70), r1 = rng.uni(88, 104);
    m.line({iris.x + r0 * std::cos(a), iris.y + r0 * std::sin(a)},
           {iris.x + r1 * std::cos(a), iris.y + r1 * std::sin(a)}, 2.5f);
  }
  clip(m);
  paint(c, m, white, 0.7f);
  // The pupil and highlights skip clip(), since they lie inside the almond.
  m.circle(iris.x, iris.y, 50);
  paint(c, m, ink);
  m.circle(iris.x - 55, iris.y - 50, 30).circle(iris.x + 48, iris.y + 52, 13);
  paint(c, m, white);
  // Lids, lashes and brow.
  m.stroke(upper, 12, 30);
  m.stroke(lower, 7, 3);
  for (int i = 0; i < 7; ++i) {
    // Lashes start at every third point, counting back from the last point of upper. Each curves
    // up and out, tapering from 9 to 1.
    const P b = upper[upper.size() - 1 - std::size_t(i) * 3];
    m.stroke(
        quad(b, {b.x + 50.f + float(i) * 4, b.y - 20}, {b.x + 75.f + float(i) * 6, b.y + 10.f - float(i) * 12}, 12), 9,
        1);
  }
  m.stroke(bezier({450, 230}, {600, 120}, {900, 110}, {1100, 200}), 26, 8);
  paint(c, m, ink);

  // Panel B: a night city under a screentone sky.
  c.each(Box{60, 730, 770, 1476}, [&](int x, int y, Rgb& p) {
    // Tone falls linearly down the panel, from about 0.83 at y = 730 to 0.08 at y = 1430.
    const float tone = 0.75f * (1 - (float(y) - 730) / 700) + 0.08f;
    p = mix(white, ink, halftone(float(x), float(y), tone, 12, 0.785f));
  });
  // A white moon disc, then a 6 px ink ring at radius 112, made from the absolute distance minus
  // 3.
  m.circle(300, 930, 150);
  paint(c, m, white);
  m.add(around(300, 930, 120, 120), [](float x, float y) { return std::abs(sd_circle(x, y, 300, 930, 112)) - 3; });
  paint(c, m, ink);
  float x = 50;
  Rng city(102);
  // Buildings are laid left to right until x passes 780. Each step moves by the building's width
  // plus a gap of -10 to 8 px, so neighbours can overlap by up to 10 px.
  while (x < 780) {
    const float bw = city.uni(70, 150), top = city.uni(980, 1290);
    const bool solid = city.chance(0.5f);
    m.rect(x, top, x + bw, 1480);
    // Solid buildings get white windows, each lit with chance 0.55. The others are filled white,
    // hatched with vertical lines (angle 0) and outlined 5 px thick.
    if (solid) {
      paint(c, m, ink);
      for (float wy = top + 24; wy < 1460; wy += 34)
        for (float wx = x + 14; wx < x + bw - 20; wx += 26)
          if (city.chance(0.55f)) m.rect(wx, wy, wx + 12, wy + 16);
      paint(c, m, white);
    } else {
      paint(c, m, white);
      // The previous paint cleared the mask, so the rect is added again for the hatching.
      m.rect(x, top, x + bw, 1480);
      paint(c, m, ink, 1, Blend::normal,
            [](int px, int py, float v) { return v * hatch(float(px), float(py), 0, 8, 3.2f); });
      m.add(Box{x, top, x + bw, 1480}, [=](float px, float py) {
        return std::abs(sd_box(px, py, x + bw / 2, (top + 1480) / 2, bw / 2, (1480 - top) / 2)) - 2.5f;
      });
      paint(c, m, ink);
    }
    x += bw + city.uni(-10, 8);
  }

  // Panel C: a figure seen from behind against a white burst in cross-hatched darkness.
  m.polygon(C);
  // Cross-hatching takes the max of two hatches at +0.785 and -0.785 rad.
  paint(c, m, ink, 1, Blend::normal, [](int px, int py, float v) {
    return v * std::max(hatch(float(px), float(py), 0.785f, 10, 3.5f), hatch(float(px), float(py), -0.785f, 10, 3.5f));
  });
  const std::vector<P> burst = star(1130, 1010, 18, 150, 620, 0.1f, 103);
  m.polygon(burst);
  paint(c, m, white);
  // Adds the head, seven spikes round its upper half, the neck and the body polygons to m without
  // painting, so the caller can paint the figure twice at different offsets.
  auto figure = [&](float ox, float oy) {
    m.circle(1120 + ox, 1030 + oy, 64);
    for (int i = 0; i < 7; ++i) {
      const float a = -kPi + 0.15f + float(i) * 0.42f;
      m.polygon({{1120 + ox + 50 * std::cos(a - 0.3f), 1030 + oy + 50 * std::sin(a - 0.3f)},
                 {1120 + ox + 108 * std::cos(a), 1030 + oy + 108 * std::sin(a)},
                 {1120 + ox + 50 * std::cos(a + 0.3f), 1030 + oy + 50 * std::sin(a + 0.3f)}});
    }
    m.polygon({{1075 + ox, 1080 + oy}, {1165 + ox, 1080 + oy}, {1175 + ox, 1120 + oy}, {1065 + ox, 1120 + oy}});
    m.polygon({{1010 + ox, 1110 + oy},
               {1230 + ox, 1110 + oy},
               {1290 + ox, 1300 + oy},
               {1330 + ox, 1500 + oy},
               {900 + ox, 1500 + oy},
               {950 + ox, 1300 + oy}});
    m.polygon({{1220 + ox, 1190 + oy},
               {1400 + ox, 1240 + oy},
               {1470 + ox, 1330 + oy},
               {1380 + ox, 1320 + oy},
               {1420 + ox, 1400 + oy},
               {1290 + ox, 1380 + oy}});
  };
  // A white copy shifted up and left, then the ink figure at zero offset, leaves a thin white rim
  // on the upper-left edges.
  figure(-9, -7);
  paint(c, m, white);
  figure(0, 0);
  paint(c, m, ink);

  // Gutters and borders.
  m.rect(0, 0, kSize, kSize);
  for (const auto* panel : {&A, &B, &C})
    m.cut(bounds(*panel, 2), [&](float px, float py) { return sd_polygon(px, py, *panel); });
  paint(c, m, white);
  for (const auto* panel : {&A, &B, &C})
    m.add(bounds(*panel, 8), [&](float px, float py) { return std::abs(sd_polygon(px, py, *panel)) - 4.5f; });
  paint(c, m, ink);
}

// ---- 2 国风 ---------------------------------------------------------------------------------

void draw_guofeng(Canvas& c) {
  const Rgb paper_col = hex(0xf1e7d0), ink = hex(0x1d1d22), cinnabar = hex(0xc23a2b);
  const Rgb azurite = hex(0x2f6f9f), malachite = hex(0x3f8f7a);
  c.each([&](int, int, Rgb& p) { p = paper_col; });
  Mask m;
  // The sun.
  m.circle(1150, 330, 118, 5);
  // Multiply keeps the paper tint under the sun; soft 5 blurs its edge.
  paint(c, m, cinnabar, 0.85f, Blend::multiply);
  // Mountains, far to near: a crest of ink fading into mist below, the nearer ones tinted.
  struct Layer {
    float base, amp, fade, opacity;
    Rgb crest;
    std::uint32_t seed;
  };
  // base and amp feed ridge; fade is how many pixels the ink takes to fall off below the crest;
  // opacity scales the whole layer. The layers go far to near with multiply, so each nearer one
  // darkens whatever it crosses.
  const Layer layers[] = {{560, 300, 190, 0.28f, mix(ink, azurite, 0.6f), 21},
                          {760, 360, 170, 0.55f, mix(ink, azurite, 0.75f), 22},
                          {930, 300, 150, 0.7f, mix(ink, malachite, 0.7f), 23},
                          {1120, 240, 90, 0.95f, ink, 24}};
  for (const Layer& l : layers) {
    // The box top, base - 1.9 * amp, lies above the highest crest ridge can return (1.8 * amp
    // above base).
    c.each(Box{0, l.base - l.amp * 1.9f, kSize - 1, kSize - 1}, [&](int x, int y, Rgb& p) {
      const float top = ridge(float(x), l.base, l.amp, 1 / 420.f, l.seed);
      // t is the depth below the crest in units of fade; pixels more than 0.02 above the crest are
      // skipped.
      const float t = (float(y) - top) / l.fade;
      if (t < -0.02f) return;
      const float edge = clamp01((float(y) - top) / 2.f + 0.5f);
      const float cun = 0.8f + 0.4f * fbm(float(x) + float(y) * 0.3f, float(y) * 0.5f, 1 / 40.f, 3, l.seed + 5);
      // Opacity falls off as exp(-t): with fade 190, a pixel 190 px below the crest gets 0.37 of
      // the layer's opacity. edge anti-aliases the crest over about two pixels, and cun adds a
      // texture factor of 0.8 to 1.2.
      const float a = l.opacity * edge * std::exp(-std::max(t, 0.f)) * cun;
      // At the crest the colour is l.crest; by t = 1.25 it has become plain ink.
      const Rgb col = mix(ink, l.crest, clamp01(1 - t * 0.8f));
      blend_px(p, col, a, Blend::multiply);
    });
  }
  // Drifting mist.
  c.each(Box{0, 600, kSize - 1, 1250}, [&](int x, int y, Rgb& p) {
    // A Gaussian band about 70 px high, centred on a sine wave around y = 860.
    const float band = std::exp(-std::pow((float(y) - 860 - 60 * std::sin(float(x) / 260.f)) / 70.f, 2.f));
    // Stretching y by 2.5 draws the noise out into horizontal wisps.
    const float n = fbm(float(x), float(y) * 2.5f, 1 / 300.f, 3, 25);
    // The mist is paper colour painted with normal blend, so it covers ink rather than adding to
    // it.
    blend_px(p, paper_col, band * smoothstep(0.35f, 0.7f, n) * 0.85f, Blend::normal);
  });
  // The blur softens the sun, mountains and mist; everything drawn after it stays sharp.
  c = blur(c, 1.6f);
  // A pine branch reaching in from the left, in dry brush.
  auto dry = [](int x, int y, float v) {
    // Noise cells 3 px wide and 14 px tall leave streaks in the ink; alpha stays between 0.55 and
    // 1.
    return v * (0.55f + 0.45f * smoothstep(0.3f, 0.6f, vnoise(float(x) / 3.f, float(y) / 14.f, 26)));
  };
  std::vector<P> trunk = wobble(bezier({-20, 600}, {180, 520}, {330, 560}, {560, 450}), 10, 1 / 80.f, 27);
  m.stroke(trunk, 46, 16);
  m.stroke(wobble(bezier({240, 545}, {300, 470}, {350, 430}, {420, 400}), 5, 1 / 60.f, 28), 18, 6);
  m.stroke(wobble(bezier({330, 555}, {390, 620}, {450, 640}, {520, 650}), 5, 1 / 60.f, 29), 16, 5);
  paint(c, m, ink, 1, Blend::normal, dry);
  Rng rng(30);
  const P tufts[] = {{560, 450}, {420, 400}, {520, 650}, {470, 500}, {300, 480}, {200, 560}, {380, 600}};
  for (const P t : tufts) {
    for (int i = 0; i < 26; ++i) {
      // Angles from -0.02 pi to -0.98 pi point upward (negative y), and the vertical reach is
      // squashed to 0.8.
      const float a = -kPi * rng.uni(0.02f, 0.98f), len = rng.uni(45, 80);
      m.line(t, {t.x + len * std::cos(a), t.y + len * std::sin(a) * 0.8f}, 3.2f);
    }
    // Painting each tuft on its own lets overlapping tufts darken each other; within one mask they
    // would be joined by max.
    paint(c, m, mix(ink, malachite, 0.25f), 0.9f);
  }
  // A small boat with a fisherman on the still water.
  m.polygon(quad({780, 1290}, {900, 1340}, {1020, 1290}, 24));
  paint(c, m, ink, 0.92f);
  m.polygon({{895, 1210}, {940, 1250}, {850, 1250}});
  m.stroke({{897, 1250}, {893, 1292}}, 14);
  m.line({920, 1260}, {1060, 1150}, 3);
  paint(c, m, ink, 0.95f);
  for (int i = 0; i < 9; ++i) {
    // Nine ripple rows 16 px apart. Each row is on average 8 px shorter than the one above, and
    // all are painted at half opacity.
    const float y = 1320 + float(i) * 16, x0 = 720 + rng.uni(-60, 60), len = rng.uni(90, 240) - float(i) * 8;
    m.stroke(wobble({{x0, y}, {x0 + len / 2, y + 1}, {x0 + len, y}}, 2, 1 / 30.f, 31 + std::uint32_t(i)), 3, 1.5f);
  }
  paint(c, m, ink, 0.5f);
  // Birds.
  for (int i = 0; i < 6; ++i) {
    const float x = 820 + rng.uni(-160, 160), y = 300 + rng.uni(-90, 120), s = rng.uni(12, 22);
    // Each bird is two curved wings, thinner where they meet and thicker at the tips.
    m.stroke(quad({x - s, y - s * 0.3f}, {x - s * 0.4f, y - s * 0.5f}, {x, y}, 8), 3.5f, 2);
    m.stroke(quad({x, y}, {x + s * 0.4f, y - s * 0.6f}, {x + s, y - s * 0.4f}, 8), 2, 3.5f);
  }
  paint(c, m, ink, 0.85f);
  // A seal: a cinnabar square with a white carved pattern.
  m.rect(130, 1250, 260, 1380, 10);
  // Opacity varies between 0.78 and 1 of 0.92 with fine noise, so the red comes out uneven.
  paint(c, m, cinnabar, 0.92f, Blend::normal,
        [](int x, int y, float v) { return v * (0.78f + 0.22f * vnoise(float(x) / 4.f, float(y) / 4.f, 32)); });
  // The carved pattern is five 9 px strokes painted in paper colour over the square.
  m.stroke({{155, 1282}, {235, 1282}}, 9).stroke({{155, 1315}, {235, 1315}}, 9).stroke({{195, 1282}, {195, 1355}}, 9);
  m.stroke({{155, 1355}, {235, 1355}}, 9).stroke({{155, 1315}, {155, 1355}}, 9);
  paint(c, m, paper_col);
  // The paper texture goes on last, so it also grains the ink and the seal.
  paper(c, {1, 1, 1}, 0.06f, 1 / 7.f, 33);
}

// ---- 3 日漫 ---------------------------------------------------------------------------------

void draw_anime(Canvas& c) {
  const Rgb sky_top = hex(0x1c57c2), sky_mid = hex(0x4ea6f2), sky_low = hex(0xc9ecff);
  c.each([&](int, int y, Rgb& p) {
    // The gradient runs over y / 1100: from the top colour to the middle one at y = 605, then to
    // the low colour by y = 1100; clamping keeps the low colour below that.
    const float t = float(y) / 1100.f;
    p = t < 0.55f ? mix(sky_top, sky_mid, t / 0.55f) : mix(sky_mid, sky_low, clamp01((t - 0.55f) / 0.45f));
  });
  Mask m;
  // Cel-shaded cumulus: a shadow body and a lit body shifted up and left.
  struct Puff {
    float x, y, r;
  };
  auto cloud = [&](float cx, float base, float w, float h, int n, std::uint64_t seed) {
    Rng rng(seed);
    std::vector<Puff> puffs;
    for (int i = 0; i < n; ++i) {
      const float dx = rng.uni(-w, w);
      // Puffs shrink toward the ends of the cloud: at |dx| = w the radius is halved.
      const float r = rng.uni(0.35f, 0.6f) * h * (1 - 0.5f * std::abs(dx) / w);
      // Each puff sits 0.2 to 1.3 of its radius above base, less toward the ends, which gives a
      // domed outline.
      puffs.push_back({cx + dx, base - r * rng.uni(0.2f, 1.3f) * (1 - 0.6f * std::abs(dx) / w), r});
    }
    auto sd = [=](float x, float y) {
      float d = 1e9f;
      for (const Puff& p : puffs) d = std::min(d, sd_circle(x, y, p.x, p.y, p.r));
      // Takes the union of the puffs and cuts it flat at base.
      return std::max(d, y - base);
    };
    auto lit = [=](float x, float y) {
      float d = 1e9f;
      for (const Puff& p : puffs) d = std::min(d, sd_circle(x, y, p.x - p.r * 0.16f, p.y - p.r * 0.22f, p.r * 0.86f));
      // The lit body uses puffs moved up and left and shrunk to 0.86. It is kept inside the body
      // and at least 40 px above base, so the shadow colour shows along the lower and right edges.
      return std::max({d, sd(x, y), y - base + 40});
    };
    // The box reaches 2.2 h above base and w + h to either side of cx.
    const Box b{cx - w - h, base - 2.2f * h, cx + w + h, base + 2};
    m.add(b, sd, 1.2f);
    paint(c, m, hex(0xb7c9ec));
    m.add(b, lit, 1.2f);
    paint(c, m, hex(0xffffff));
  };
  cloud(520, 760, 420, 330, 22, 41);
  cloud(1250, 520, 250, 170, 14, 42);
  cloud(150, 330, 200, 110, 10, 43);
  // Sun glare and lens ghosts.
  const P sun{1300, 170};
  c.each([&](int x, int y, Rgb& p) {
    const float r = std::hypot(float(x) - sun.x, float(y) - sun.y);
    // Glare over the whole canvas falls off exponentially with distance; at 210 px it is exp(-1) *
    // 0.95, about 0.35.
    blend_px(p, hex(0xfff6dc), std::exp(-r / 210.f) * 0.95f, Blend::screen);
  });
  for (int i = 1; i <= 4; ++i) {
    // Ghosts lie on the line from the sun toward (700, 900), at 1.6 t of the way; for i = 1, t =
    // 0.28 puts the centre near (1031, 497). The radii for i = 1 to 4 are 48, 70, 26 and 48 px.
    const float t = 0.18f * float(i) + 0.1f, r = 26.f + float(i % 3) * 22;
    const P g{sun.x + (700 - sun.x) * t * 1.6f, sun.y + (900 - sun.y) * t * 1.6f};
    std::vector<P> hexagon = circle_pts(g.x, g.y, r, r, 6, 0.3f);
    hexagon.pop_back();
    m.polygon(hexagon, 2);
    paint(c, m, i % 2 ? hex(0xb9fff0) : hex(0xffe0f5), 0.22f, Blend::screen);
  }
  // The hill with grass.
  auto hill = [](float x) { return 1170 + 50 * std::sin(x / 260.f) + 30 * std::sin(x / 97.f + 1); };
  // hill(x) - y is negative below the curve, so the mask fills the ground.
  m.add(Box{0, 1080, kSize, kSize}, [&](float x, float y) { return hill(x) - y; });
  paint_fn(c, m, [&](int x, int y) {
    const float depth = float(y) - hill(float(x));
    // A 26 px band under the crest is lighter; deeper down, noise above 0.7 picks out darker
    // patches.
    if (depth < 26) return hex(0x9ddc6e);
    return vnoise(float(x) / 160.f, float(y) / 40.f, 44) > 0.7f ? hex(0x3f9443) : hex(0x5bbb4d);
  });
  Rng g(45);
  for (int i = 0; i < 230; ++i) {
    // Blades root 14 px below the crest line, so their bases sit inside the ground.
    const float x = g.uni(-10, kSize + 10), base = hill(x) + 14, h = g.uni(18, 46), lean = g.uni(-12, 12);
    m.polygon({{x - 6, base}, {x + lean, base - h}, {x + 6, base}});
  }
  paint(c, m, hex(0x4aa846));
  // A utility pole with wires, in clean line art.
  const Rgb line_col = hex(0x26303f);
  // The pole body, then a lighter strip along its left edge.
  m.polygon({{306, 160}, {340, 160}, {352, 1400}, {294, 1400}});
  paint(c, m, hex(0x66708a));
  m.polygon({{306, 160}, {316, 160}, {308, 1400}, {294, 1400}});
  paint(c, m, hex(0x95a0bb));
  for (const float y : {300.f, 400.f}) {
    m.rect(170, y, 480, y + 16, 3);
    paint(c, m, hex(0x59627a));
    for (const float x : {190.f, 250.f, 400.f, 455.f}) m.rect(x - 9, y - 30, x + 9, y, 5);
    paint(c, m, hex(0xe8eef7));
  }
  for (int i = 0; i < 4; ++i) {
    const float x0 = std::array{190.f, 250.f, 400.f, 455.f}[std::size_t(i)];
    for (const float y0 : {272.f, 372.f}) {
      const float y1 = y0 + 120.f + float(i) * 26;
      std::vector<P> wire;
      for (int k = 0; k <= 40; ++k) {
        const float t = float(k) / 40.f;
        // Each wire runs from an insulator to past the right edge. It drops by y1 - y0 along the
        // way and sags by 4 * 140 * t * (1 - t), which is deepest, 140 px, at the midpoint.
        wire.push_back({x0 + (kSize + 20 - x0) * t, y0 + (y1 - y0) * t + 140 * 4 * t * (1 - t)});
      }
      m.stroke(wire, 3);
    }
  }
  paint(c, m, line_col);
  // Outlines come from the absolute distance to the pole and to the crossbars minus 1.6, giving
  // 3.2 px lines. The boxes centred at 308 and 408 match the 16 px crossbars drawn from 300 and
  // 400.
  m.add(Box{160, 150, 490, 1410}, [](float x, float y) {
    float d = std::abs(sd_polygon(x, y, {{306, 160}, {340, 160}, {352, 1400}, {294, 1400}})) - 1.6f;
    for (const float yy : {308.f, 408.f}) d = std::min(d, std::abs(sd_box(x, y, 325, yy, 155, 8, 0, 3)) - 1.6f);
    return d;
  });
  paint(c, m, line_col);
  // Petals and sparkles drifting in the light.
  for (int i = 0; i < 46; ++i) {
    const float x = g.uni(0, kSize), y = g.uni(200, 1400), a = g.uni(0, kPi), s = g.uni(7, 14);
    m.add(around(x, y, s * 2, s * 2),
          [=](float px, float py) { return sd_box(px, py, x, y, s, s * 0.55f, a, s * 0.5f); });
  }
  paint(c, m, hex(0xffc4d8));
  for (int i = 0; i < 16; ++i) {
    const float x = g.uni(700, kSize), y = g.uni(60, 700), s = g.uni(10, 26);
    // Two thin crossed diamonds make a four-pointed sparkle.
    m.polygon({{x, y - s}, {x + s * 0.16f, y}, {x, y + s}, {x - s * 0.16f, y}});
    m.polygon({{x - s, y}, {x, y - s * 0.16f}, {x + s, y}, {x, y + s * 0.16f}});
  }
  paint(c, m, hex(0xffffff), 0.85f);
}

// ---- 4 水彩 ---------------------------------------------------------------------------------

namespace {

// A transparent wash: pigment pooled at a ragged rim, granulating, multiplied onto the paper.
template <class F>
void wash(Canvas& c, Box b, F sd, Rgb color, float strength, std::uint32_t seed, float ragged = 16,
          const std::function<float(int, int)>& hole = {}) {
  // The loop box grows by twice ragged because the noise can move the edge up to ragged either
  // way.
  c.each(Box{b.x0 - ragged * 2, b.y0 - ragged * 2, b.x1 + ragged * 2, b.y1 + ragged * 2}, [&](int x, int y, Rgb& p) {
    const float fx = float(x), fy = float(y);
    // Noise moves the boundary by up to ragged either way, which gives the ragged outline.
    const float d = sd(fx, fy) + (fbm(fx, fy, 1 / 70.f, 3, seed) - 0.5f) * 2 * ragged;
    if (d > 2) return;
    const float cov = clamp01(0.5f - d / 2.5f);
    // The rim term is 0.5 on the edge and falls off over about 9 px, so the outline of each wash
    // comes out darker.
    const float rim = std::exp(-std::abs(d) / 9.f) * 0.5f;
    // body ranges from 0.45 to 0.95 and grain from 0.9 to 1.1.
    const float body = 0.7f + 0.5f * (fbm(fx, fy, 1 / 180.f, 2, seed + 3) - 0.5f);
    const float grain = 0.9f + 0.2f * vnoise(fx / 5.f, fy / 5.f, seed + 7);
    float a = strength * cov * (body + rim) * grain;
    // hole(x, y) in [0, 1] lifts paint back out, e.g. for dappled light.
    if (hole) a *= 1 - hole(x, y);
    // Multiply makes overlapping washes darken, as layered glazes do.
    blend_px(p, color, a, Blend::multiply);
  });
}

}  // namespace

void draw_watercolor(Canvas& c) {
  c.each([](int, int, Rgb& p) { p = hex(0xf8f3e7); });
  // far, mid and near give the crest y of three hill bands.
  auto far = [](float x) { return 760 + 60 * std::sin(x / 300.f + 0.5f) + 30 * std::sin(x / 120.f); };
  auto mid = [](float x) { return 900 + 70 * std::sin(x / 380.f + 2.1f); };
  auto near = [](float x) { return 1110 + 45 * std::sin(x / 420.f + 0.7f); };
  // The sky wash covers everything above y = 780, where y - 780 is negative, with a ragged edge of
  // 30.
  wash(
      c, Box{0, 0, kSize, 820}, [](float, float y) { return y - 780 + 0.f; }, hex(0x86b8e4), 0.8f, 51, 30);
  // A band 240 px tall centred on y = 690.
  wash(
      c, Box{0, 520, kSize, 860}, [](float, float y) { return std::abs(y - 690) - 120; }, hex(0xf5c99e), 0.45f, 52, 30);
  wash(
      c, around(1250, 250, 120, 120), [](float x, float y) { return sd_circle(x, y, 1250, 250, 105); }, hex(0xfbe2a0),
      0.6f, 53, 8);
  // Fills between the far crest and y = 1000.
  wash(
      c, Box{0, 600, kSize, 1100}, [&](float x, float y) { return std::max(far(x) - y, y - 1000); }, hex(0x95b3d2),
      0.7f, 54);
  wash(
      c, Box{0, 780, kSize, 1200}, [&](float x, float y) { return std::max(mid(x) - y, y - 1160); }, hex(0xb2d27a),
      0.8f, 55);
  auto dapple = [](int x, int y) {
    // Lifts up to 0.35 of the wash in patches where the noise passes 0.7.
    return 0.35f * smoothstep(0.7f, 0.8f, vnoise(float(x) / 60.f, float(y) / 30.f, 56));
  };
  wash(
      c, Box{0, 1040, kSize, kSize}, [&](float x, float y) { return near(x) - y; }, hex(0x7fba62), 0.85f, 57, 14,
      dapple);
  wash(
      c, Box{600, 1000, 1100, kSize},
      [](float x, float y) {
        // The path's centre drifts right as y grows, bent by a sine. Its half-width grows from 10
        // by 0.22 px per row, and it starts at y = 1010.
        const float cx = 880 + (y - 1000) * 0.55f - 120 * std::sin((y - 1000) / 300.f);
        return std::max(std::abs(x - cx) - (10 + (y - 1000) * 0.22f), 1010 - y);
      },
      hex(0xe6c48f), 0.55f, 58, 8);
  // The cottage.
  wash(
      c, Box{880, 840, 1120, 1010}, [](float x, float y) { return sd_box(x, y, 1000, 925, 120, 85); }, hex(0xf2dcbc),
      0.55f, 59, 5);
  const std::vector<P> roof{{850, 860}, {1000, 730}, {1150, 860}};
  wash(
      c, bounds(roof, 4), [&](float x, float y) { return sd_polygon(x, y, roof); }, hex(0xd9785a), 0.9f, 60, 5);
  wash(
      c, Box{960, 920, 1020, 1010}, [](float x, float y) { return sd_box(x, y, 990, 965, 26, 45); }, hex(0xa7775a),
      0.7f, 61, 3);
  wash(
      c, Box{1040, 890, 1100, 950}, [](float x, float y) { return sd_box(x, y, 1068, 918, 24, 22); }, hex(0x8fb7da),
      0.6f, 62, 3);
  // The tree.
  wash(
      c, Box{490, 700, 560, 1120},
      [](float x, float y) {
        // The trunk is a capsule of radius 16.
        return sd_segment(x, y, {520, 1110}, {525, 760}) - 16;
      },
      hex(0x9a7559), 0.7f, 63, 5);
  Rng rng(64);
  const Rgb greens[] = {hex(0xa9cf84), hex(0x7fb168), hex(0x5e9a58)};
  // Nine crown blobs around (520, 650) cycle through three greens; each has its own seed, so their
  // edges differ.
  for (int i = 0; i < 9; ++i) {
    const float x = 520 + rng.uni(-150, 150), y = 650 + rng.uni(-120, 90), r = rng.uni(80, 150);
    wash(
        c, around(x, y, r, r), [=](float px, float py) { return sd_circle(px, py, x, y, r); }, greens[i % 3], 0.6f,
        65 + std::uint32_t(i), 20);
  }
  // Wild flowers.
  for (int i = 0; i < 70; ++i) {
    // Flowers go from 40 px below the near crest down to y = 1500; every i divisible by 3 takes
    // the second colour.
    const float x = rng.uni(0, kSize), y = rng.uni(near(x) + 40, 1500), r = rng.uni(7, 15);
    wash(
        c, around(x, y, r, r), [=](float px, float py) { return sd_circle(px, py, x, y, r); },
        i % 3 ? hex(0xf1a5b6) : hex(0xf5d477), 0.7f, 80 + std::uint32_t(i), 4);
  }
  // The blur merges the washes before the sharp pencil lines go on.
  c = blur(c, 1.2f);
  // Pencil lines, a little off the washes.
  Mask m;
  // A 3 px wobble keeps the lines a little off the edges of the washes.
  auto pencil = [&](std::vector<P> pts, std::uint32_t seed) { m.stroke(wobble(pts, 3, 1 / 40.f, seed), 2.4f); };
  pencil({{862, 866}, {1003, 740}, {1146, 868}}, 90);
  pencil({{886, 858}, {886, 1012}, {1118, 1012}, {1118, 858}}, 91);
  pencil({{962, 1012}, {962, 924}, {1018, 924}, {1018, 1012}}, 92);
  std::vector<P> h1, h2;
  // Crest lines sampled every 12 px from beyond both edges, 6 px below mid and 4 px above near.
  for (float x = -10; x < kSize + 10; x += 12) h1.push_back({x, mid(x) + 6});
  for (float x = -10; x < kSize + 10; x += 12) h2.push_back({x, near(x) - 4});
  pencil(h1, 93);
  pencil(h2, 94);
  // A partial ellipse around the crown: a sweep of 4.6 rad, not a full turn.
  pencil(circle_pts(520, 650, 230, 190, 60, 2.4f, 4.6f), 95);
  paint(c, m, hex(0x6d6a66), 0.4f);
  paper(c, {1, 1, 1}, 0.07f, 1 / 6.f, 96);
}

// ---- 5 赛博朋克 -----------------------------------------------------------------------------

void draw_cyberpunk(Canvas& c) {
  // Row used as the mirror line for the reflection and as the vanishing row for the grid.
  const float horizon = 1060;
  c.each([&](int, int y, Rgb& p) {
    // Below the horizon t > 1 clamps to the last colour; the reflection pass overwrites those
    // rows.
    const float t = float(y) / horizon;
    p = t < 0.75f ? mix(hex(0x070617), hex(0x2c0f47), t / 0.75f)
                  : mix(hex(0x2c0f47), hex(0x7a1f6e), clamp01((t - 0.75f) / 0.25f));
  });
  Mask m;
  // Starts black and collects the neon shapes additively; blurred copies of it are added to c at
  // the end.
  Canvas glow(kSize, kSize, {0, 0, 0});
  Rng rng(71);
  const Rgb neon[] = {hex(0x21f4ff), hex(0xff2bd6), hex(0xffb23a)};
  // Lays buildings left to right from x0 until x passes x1; 40% get an antenna. Lit windows use
  // the building colour mixed 55% toward one neon colour, picked once per building.
  auto buildings = [&](float hmin, float hmax, float wmin, float wmax, Rgb col, float lit, float x0, float x1) {
    float x = x0;
    while (x < x1) {
      const float bw = rng.uni(wmin, wmax), top = horizon - rng.uni(hmin, hmax);
      m.rect(x, top, x + bw, horizon + 2);
      if (rng.chance(0.4f)) m.line({x + bw * 0.5f, top}, {x + bw * 0.5f, top - rng.uni(30, 90)}, 4);
      paint(c, m, col);
      for (float wy = top + 14; wy < horizon - 10; wy += 22)
        for (float wx = x + 8; wx < x + bw - 10; wx += 16)
          if (rng.chance(lit)) m.rect(wx, wy, wx + 7, wy + 10);
      paint(c, m, mix(col, neon[rng.range(0, 2)], 0.55f));
      x += bw + rng.uni(2, 14);
    }
  };
  // The back row first, then a darker front row with taller and wider buildings drawn over it.
  buildings(250, 620, 40, 110, hex(0x34195a), 0.12f, -20, kSize + 20);
  buildings(150, 760, 70, 170, hex(0x180d2e), 0.25f, -40, kSize + 40);
  // Near towers framing the street.
  m.rect(-10, -10, 330, horizon + 2);
  m.polygon({{1190, 120}, {1560, 40}, {1560, horizon + 2}, {1190, horizon + 2}});
  paint(c, m, hex(0x0b0716));
  auto sign = [&](Mask& mk, Rgb col, float core_alpha) {
    // paint clears its mask, so a copy goes into glow and the original paints the whitened core on
    // c.
    Mask copy = mk;
    paint(glow, copy, col, 1, Blend::add);
    paint(c, mk, mix(col, {1, 1, 1}, 0.45f), core_alpha);
  };
  // A 10 px outline of a rounded box, with eight bars inside.
  m.add(Box{190, 280, 290, 840}, [](float x, float y) { return std::abs(sd_box(x, y, 240, 560, 42, 270, 0, 16)) - 5; });
  for (int i = 0; i < 8; ++i) m.rect(218, 320.f + float(i) * 62, 262, 336.f + float(i) * 62, 4);
  sign(m, neon[1], 1);
  m.add(around(1360, 420, 100, 100), [](float x, float y) { return std::abs(sd_circle(x, y, 1360, 420, 80)) - 6; });
  m.polygon({{1330, 380}, {1400, 420}, {1330, 460}});
  sign(m, neon[0], 1);
  m.rect(1220, 640, 1520, 662, 10);
  m.rect(1250, 720, 1460, 736, 8);
  sign(m, neon[2], 1);
  m.rect(20, 900, 300, 920, 10);
  sign(m, neon[0], 1);
  // A hologram between the towers.
  m.add(around(780, 520, 200, 200), [](float x, float y) {
    // A ring and a diamond (a box turned 0.785 rad), joined by min.
    return std::min(std::abs(sd_circle(x, y, 780, 520, 170)) - 4, std::abs(sd_box(x, y, 780, 520, 95, 95, 0.785f)) - 5);
  });
  sign(m, neon[0], 0.7f);
  m.circle(780, 520, 165);
  // A faint fill striped by sin(0.9 y), one stripe about every 7 px.
  paint(c, m, neon[0], 1, Blend::add,
        [](int, int y, float v) { return v * 0.12f * (0.5f + 0.5f * std::sin(float(y) * 0.9f)); });
  // Wet street: the city mirrored, broken by ripples, over a perspective grid.
  c.each(Box{0, horizon, kSize - 1, kSize - 1}, [&](int x, int y, Rgb& p) {
    // depth is 0 at the horizon and 1 at the bottom; the ripple moves each sample sideways by up
    // to 15 * depth px either way.
    const float depth = (float(y) - horizon) / (kSize - horizon);
    const float rx = (vnoise(float(x) / 40.f, float(y) / 5.f, 72) - 0.5f) * 30 * depth;
    // For rows below the horizon, the mirrored row 2 * horizon - y lies above it, so the
    // reflection reads the city, not pixels this loop has already replaced.
    const Rgb src = c.sample(float(x) + rx, 2 * horizon - float(y));
    const Rgb gsrc = glow.sample(float(x) + rx, 2 * horizon - float(y));
    // The street is half dark base and half reflection, plus the reflected glow at 0.6; glow is
    // still unblurred at this point.
    p = add(mix(hex(0x0a0814), src, 0.5f), scale(gsrc, 0.6f));
  });
  c.each(Box{0, horizon, kSize - 1, kSize - 1}, [&](int x, int y, Rgb& p) {
    const float fy = float(y) - horizon, fx = float(x) - 768;
    const float u = fx / std::max(fy, 1.f) * 120;  // lines converge at the vanishing point
    // lu turns the distance in u back into pixels with fy / 120, so the lines stay about 1.5 px
    // wide at every depth.
    const float lu = std::abs(fract(u / 150.f) - 0.5f) * 150 * fy / 120;
    // v is the log base 1.5 of fy / 12. The cross lines sit at fy = 12 * 1.5^(k + 0.5), each 1.5
    // times farther below the horizon than the last.
    const float v = std::log(std::max(fy, 1.f) / 12.f) / std::log(1.5f);
    const float lv = std::abs(fract(v) - 0.5f) * fy * 0.3f;
    // The grid fades in over the first 200 px below the horizon.
    const float a = std::max(clamp01(1.5f - lu), clamp01(1.5f - lv)) * 0.45f * smoothstep(0, 200, fy);
    blend_px(p, neon[1], a, Blend::add);
  });
  // A figure with an umbrella, rim-lit from both sides.
  auto figure = [&](float ox) {
    // The umbrella canopy is the top half of an ellipse: the max with y - 1185 drops everything
    // below its centre line.
    m.add(around(640 + ox, 1180, 130, 80),
          [=](float x, float y) { return std::max(sd_ellipse(x, y, 640 + ox, 1185, 125, 70), y - 1185); });
    m.line({640 + ox, 1185}, {640 + ox, 1260}, 6);
    m.add(Box{590 + ox, 1180, 690 + ox, horizon + 260}, [=](float x, float y) {
      return std::min(sd_box(x, y, 640 + ox, 1300, 34, 90, 0, 20), sd_circle(x, y, 640 + ox, 1200, 26));
    });
    m.line({625 + ox, 1380}, {615 + ox, 1470}, 16);
    m.line({655 + ox, 1380}, {668 + ox, 1470}, 16);
  };
  // Copies shifted 6 px left in neon[0] and 6 px right in neon[1], then the dark figure at zero,
  // leave a coloured rim on each side.
  figure(-6);
  paint(c, m, neon[0]);
  figure(6);
  paint(c, m, neon[1]);
  figure(0);
  paint(c, m, hex(0x05040a));
  // Neon glow.
  const Canvas wide = blur(glow, 26), narrow = blur(glow, 7);
  for (std::size_t i = 0; i < c.pixels().size(); ++i)
    c.pixels()[i] = add(c.pixels()[i], add(scale(wide.pixels()[i], 1.3f), scale(narrow.pixels()[i], 0.9f)));
  // Rain.
  for (int i = 0; i < 650; ++i) {
    const float x = rng.uni(-100, kSize), y = rng.uni(-60, kSize), len = rng.uni(30, 70);
    // Each raindrop slants right by 0.22 of its length.
    m.line({x, y}, {x + len * 0.22f, y + len}, 1.6f);
  }
  paint(c, m, hex(0xa8dcff), 0.28f);
}

// ---- 6 吉卜力 -------------------------------------------------------------------------------

void draw_ghibli(Canvas& c) {
  c.each([&](int x, int y, Rgb& p) {
    const float t = float(y) / 1000.f;
    p = t < 0.6f ? mix(hex(0x1d5fb8), hex(0x6fb1e8), t / 0.6f)
                 : mix(hex(0x6fb1e8), hex(0xd3ecf6), clamp01((t - 0.6f) / 0.4f));
    // Adds noise of at most ±0.015 per channel to the gradient.
    const float n = fbm(float(x), float(y), 1 / 30.f, 2, 111) - 0.5f;
    p = add(p, Rgb{n * 0.03f, n * 0.03f, n * 0.03f});
  });
  Mask m;
  // Painted cumulus, shaded from the upper left.
  auto cumulus = [&](float cx, float base, float w, float h, int n, std::uint64_t seed) {
    Rng rng(seed);
    struct Puff {
      float x, y, r;
    };
    std::vector<Puff> puffs;
    for (int i = 0; i < n; ++i) {
      // t is the height within the cloud: higher puffs get less spread and smaller radii, so the
      // cloud towers.
      const float t = rng.uni(0, 1);
      const float spread = w * (1 - 0.75f * t);
      puffs.push_back({cx + rng.uni(-spread, spread), base - h * t - 40, rng.uni(0.18f, 0.3f) * h * (1.1f - 0.5f * t)});
    }
    auto sd = [=](float x, float y) {
      float d = 1e9f;
      for (const Puff& p : puffs) d = std::min(d, sd_circle(x, y, p.x, p.y, p.r));
      return std::max(d, y - base);
    };
    m.add(Box{cx - w - h, base - 1.6f * h, cx + w + h, base + 4}, sd, 3);
    paint_fn(c, m, [=](int x, int y) {
      float b = 0;
      for (const Puff& p : puffs) {
        const float dx = (float(x) - p.x) / p.r, dy = (float(y) - p.y) / p.r;
        if (dx * dx + dy * dy > 1.1f) continue;
        // b is brightest toward each puff's upper left; dx = -0.5, dy = -0.6 gives 0.5 + 0.225 +
        // 0.36 = 1.085, already into the warm highlight. Only puffs within sqrt(1.1) radii of the
        // pixel count.
        b = std::max(b, 0.5f - 0.45f * dx - 0.6f * dy);
      }
      b += (fbm(float(x), float(y), 1 / 22.f, 3, std::uint32_t(seed)) - 0.5f) * 0.3f;
      // The 120 px above base darken by up to 0.25.
      b -= 0.25f * clamp01((float(y) - (base - 120)) / 120);
      const Rgb shade = mix(hex(0x8297bf), hex(0xf7f9ff), smoothstep(0.15f, 0.85f, b));
      // Two ramps: shadow to white over b = 0.15 to 0.85, then white to warm over 0.95 to 1.3.
      return mix(shade, hex(0xfff3da), smoothstep(0.95f, 1.3f, b));
    });
  };
  cumulus(820, 880, 420, 720, 70, 112);
  cumulus(220, 930, 200, 260, 24, 113);
  cumulus(1390, 900, 180, 300, 26, 114);
  // Hills: far forest line, meadow with wind streaks.
  auto far = [](float x) { return 960 + 40 * std::sin(x / 230.f) + 18 * std::sin(x / 71.f); };
  auto near = [](float x) { return 1110 + 80 * std::sin(x / 520.f + 2.4f); };
  Rng rng(115);
  // Circles along the far crest, spaced 18 to 34 px apart by the same rng, make a bumpy tree line;
  // the fill below far + 12 closes it from underneath.
  for (float x = -20; x < kSize + 20; x += rng.uni(18, 34)) m.circle(x, far(x) + 10, rng.uni(20, 38), 2);
  m.add(Box{0, 900, kSize, 1200}, [&](float x, float y) { return far(x) + 12 - y; });
  paint_fn(c, m, [](int x, int y) {
    return mix(hex(0x2f6b3a), hex(0x447f3e), vnoise(float(x) / 20.f, float(y) / 20.f, 116));
  });
  m.add(
      Box{0, 1000, kSize, kSize}, [&](float x, float y) { return near(x) - y; }, 2);
  paint_fn(c, m, [&](int x, int y) {
    // depth goes from 0 at the crest to 1 at 420 px below it.
    const float depth = clamp01((float(y) - near(float(x))) / 420);
    const Rgb base = mix(hex(0x86c657), hex(0x3f8a35), depth);
    // Noise cells 70 px wide and 7 px tall make horizontal wind streaks, which fade with depth.
    const float streak = smoothstep(0.55f, 0.8f, vnoise(float(x) / 70.f, float(y) / 7.f, 117));
    return mix(base, hex(0xc1e27a), streak * 0.45f * (1 - depth));
  });
  // A broad tree on the hill and a red-roofed house.
  m.stroke(wobble({{1150, 1140}, {1145, 1000}, {1160, 900}}, 6, 1 / 60.f, 118), 36, 22);
  m.stroke({{1150, 980}, {1080, 900}}, 14, 8);
  paint(c, m, hex(0x4f3a2c));
  struct Puff {
    float x, y, r;
  };
  std::vector<Puff> crown;
  // The crown puffs get the same upper-left shading as the clouds, with their own constants.
  for (int i = 0; i < 26; ++i) crown.push_back({1150 + rng.uni(-190, 190), 820 + rng.uni(-150, 80), rng.uni(55, 100)});
  for (const Puff& p : crown) m.circle(p.x, p.y, p.r, 2);
  paint_fn(c, m, [&](int x, int y) {
    float b = 0;
    for (const Puff& p : crown) {
      const float dx = (float(x) - p.x) / p.r, dy = (float(y) - p.y) / p.r;
      if (dx * dx + dy * dy > 1.05f) continue;
      b = std::max(b, 0.45f - 0.4f * dx - 0.55f * dy);
    }
    b += (fbm(float(x), float(y), 1 / 14.f, 2, 119) - 0.5f) * 0.35f;
    return mix(hex(0x1f4d2a), hex(0x6fa446), smoothstep(0.2f, 0.9f, b));
  });
  m.rect(380, 1010, 480, 1060);
  paint(c, m, hex(0xf4efe2));
  m.polygon({{368, 1014}, {430, 975}, {492, 1014}});
  paint(c, m, hex(0xc2412f));
  m.rect(400, 1025, 416, 1045);
  m.rect(445, 1025, 461, 1045);
  paint(c, m, hex(0x3a4a66));
  // Grass in front, and warm light from the upper left.
  for (int i = 0; i < 420; ++i) {
    const float x = rng.uni(-10, kSize + 10), base = rng.uni(1380, 1560), h = rng.uni(40, 110), lean = rng.uni(-30, 30);
    m.polygon({{x - 7, base}, {x + lean, base - h}, {x + 7, base}});
  }
  paint_fn(c, m, [](int x, int y) {
    return mix(hex(0x2f7a2f), hex(0x5fa542), vnoise(float(x) / 25.f, float(y) / 60.f, 120));
  });
  c.each([](int x, int y, Rgb& p) {
    // Warm light from (-200, -200) that reaches zero at 2300 px; at (0, 0) the distance is about
    // 283, so t is about 0.88 and alpha about 0.25.
    const float t = clamp01(1 - std::hypot(float(x) + 200, float(y) + 200) / 2300.f);
    blend_px(p, hex(0xffe8b8), t * 0.28f, Blend::screen);
  });
}

}  // namespace previews
