// Presets 13-18: Shanghai calendar poster, picture-story book, photorealism, 1970s cel animation,
// clear-line town, neo-Chinese trend poster.
#include <algorithm>
#include <cmath>

#include "scenes.h"

namespace previews {

namespace {

// Returns a copy of the polygon with its first point appended, so that stroking the result also
// draws the closing edge. The input must not be empty, because front() is read.
std::vector<P> closed_c(std::vector<P> v) {
  v.push_back(v.front());
  return v;
}

}  // namespace

// ---- 13 老上海月份牌商业画风 ---------------------------------------------------------------

void draw_shanghai_calendar(Canvas& c) {
  const Rgb rouge = hex(0xb5263b), teal = hex(0x2c7470), gold = hex(0xd9a43a), skin = hex(0xf6e0cf),
            jade = hex(0x5fa88a);
  // The gradient parameter is (y - 150) / 1250, clamped to 0..1. Rows above 150 get the first
  // colour and rows below 1400 get the second; for example, y = 775 gives an even 0.5 mix.
  c.each([](int, int y, Rgb& p) { p = mix(hex(0xf4cda9), hex(0xb8d3bd), clamp01((float(y) - 150) / 1250.f)); });
  Mask m;
  // Soft peonies behind the figure.
  Rng rng(401);
  // The nine peonies use a fixed seed. Odd i go to the left band (x 150-450) and even i to the
  // right band (x 1080-1400), so five land on the right and four on the left, all outside the
  // figure's x range of 560-960.
  for (int i = 0; i < 9; ++i) {
    const float x = i % 2 ? rng.uni(150, 450) : rng.uni(1080, 1400), y = rng.uni(250, 1350), r = rng.uni(60, 110);
    m.circle(x, y, r, 30);
    paint(c, m, mix(rouge, hex(0xf08aa0), 0.5f), 0.8f);
    // The highlight is offset up and left by 15% of the radius and is 45% of the bloom's size. The
    // leaf ellipse that follows sits below and right of the bloom, at (0.9r, 0.6r).
    m.circle(x - r * 0.15f, y - r * 0.15f, r * 0.45f, 25);
    paint(c, m, hex(0xffe0e6), 0.7f);
    m.ellipse(x + r * 0.9f, y + r * 0.6f, r * 0.7f, r * 0.3f, 20);
    paint(c, m, hex(0x4f8a5a), 0.6f);
  }
  // The figure: qipao with an S curve, rounded arm holding a round fan.
  const std::vector<P> dress{{640, 600},  {890, 600},  {930, 700},  {860, 930}, {930, 1200},
                             {960, 1420}, {560, 1420}, {610, 1180}, {660, 930}, {600, 700}};
  m.polygon(dress, 3);
  paint_fn(c, m, [&](int x, int y) {
    // The shading axis sways with height: at y = 600 the centre is 770, and it swings up to ±40
    // px. side is the distance from that axis in units of 190 px, so x = 960 at y = 600 gives side
    // = 1.
    const float centre = 770 + 40 * std::sin((float(y) - 600) / 260.f);
    const float side = (float(x) - centre) / 190.f;
    // The left edge (side < -0.9) stays the lighter red and blends into rouge by side 0.1. From
    // side 0.3 to 1.1 it darkens again; at side = 1 the second smoothstep is already about 0.96.
    const Rgb shaded =
        mix(mix(hex(0xe2546a), rouge, smoothstep(-0.9f, 0.1f, side)), hex(0x6b1222), smoothstep(0.3f, 1.1f, side));
    // Gold print dots appear only where the value noise, sampled on a 14 px scale, rises past
    // 0.72. They reach full strength at 0.8 and are blended at no more than 30%.
    const float dot = smoothstep(0.72f, 0.8f, vnoise(float(x) / 14.f, float(y) / 14.f, 402));
    return mix(shaded, gold, dot * 0.3f);
  });
  // The collar line runs along the top edge of the dress polygon, which is at y = 600.
  m.stroke({{640, 610}, {890, 610}}, 16);
  paint(c, m, gold, 0.8f);
  // The arm stroke and the neck rectangle share one mask, so the paint_fn below gives both the
  // same skin tone. It darkens by up to 50% as x goes from 760 to 1000.
  m.stroke({{880, 660}, {950, 760}, {990, 820}}, 62, 46);
  m.rect(725, 520, 805, 620, 30, 3);
  paint_fn(c, m, [&](int x, int) { return mix(skin, hex(0xd9a990), smoothstep(760, 1000, float(x)) * 0.5f); });
  // The fan's gradient is measured from (990, 740), up and left of the disc centre, and reaches
  // full jade at 180 px. This lights the upper-left side.
  m.circle(1030, 780, 130, 3);
  paint_fn(c, m, [&](int x, int y) {
    return mix(hex(0xcfe6d6), jade, clamp01(std::hypot(float(x) - 990, float(y) - 740) / 180));
  });
  // Taking the absolute distance minus 6 keeps a band 6 px either side of the radius-130 rim. It
  // is painted gold in one pass with the handle, which starts at y = 910, the fan's lower edge
  // (780 + 130).
  m.add(
      around(1030, 780, 140, 140), [](float x, float y) { return std::abs(sd_circle(x, y, 1030, 780, 130)) - 6; }, 2);
  m.line({1030, 910}, {1040, 1080}, 12);
  paint(c, m, gold);
  // The hand is drawn after the fan and rim, so it sits over them.
  m.circle(990, 830, 40, 3);
  paint(c, m, skin);
  // Face with rubbed-charcoal softness, a bob of glossy black hair.
  m.ellipse(765, 440, 100, 124, 3);
  paint_fn(c, m, [&](int x, int y) {
    // The blush is two Gaussian spots at (715, 480) and (815, 480). Taking max rather than sum
    // keeps any overlap from doubling. At 38 px from a spot the weight is e^-1, about 0.37.
    const float cheek = std::max(std::exp(-std::pow(std::hypot(float(x) - 715, float(y) - 480) / 38, 2.f)),
                                 std::exp(-std::pow(std::hypot(float(x) - 815, float(y) - 480) / 38, 2.f)));
    // edge is the elliptical radius normalised to the face outline, so it is 1 on the rim.
    // Darkening starts at 0.6 and reaches at most 60%.
    const float edge = clamp01(std::hypot((float(x) - 765) / 100, (float(y) - 440) / 124));
    return mix(mix(skin, hex(0xf2a0a0), cheek * 0.55f), hex(0xd8a48c), smoothstep(0.6f, 1.f, edge) * 0.6f);
  });
  m.add(
      Box{640, 280, 890, 560},
      [](float x, float y) {
        // max with y - 420 cuts the cap ellipse off below y = 420. The two side boxes sit at 765 ±
        // 97. The fringe is one ellipse minus another, because max with a negated distance
        // subtracts. min({...}) unites all three pieces.
        const float cap = std::max(sd_ellipse(x, y, 765, 405, 128, 128), y - 420);
        const float sides = std::min(sd_box(x, y, 668, 470, 34, 90, 0, 30), sd_box(x, y, 862, 470, 34, 90, 0, 30));
        const float fringe = std::max(sd_ellipse(x, y, 765, 372, 112, 62), -sd_ellipse(x, y, 810, 412, 96, 30));
        return std::min({cap, sides, fringe});
      },
      3);
  paint(c, m, hex(0x17151c));
  // A lighter stroke at 70% over the black hair gives it its gloss.
  m.stroke(circle_pts(765, 405, 105, 100, 30, 3.6f, 1.0f), 14, 4);
  paint(c, m, hex(0x6a6a80), 0.7f);
  // The eyes (the lower pair of curves) and brows (the upper pair) share one mask and are painted
  // in a single pass.
  m.stroke(quad({705, 445}, {725, 436}, {745, 447}, 8), 4).stroke(quad({785, 447}, {805, 436}, {825, 445}, 8), 4);
  m.stroke(quad({698, 420}, {722, 410}, {748, 418}, 8), 3).stroke(quad({782, 418}, {808, 410}, {832, 420}, 8), 3);
  paint(c, m, hex(0x2a1c1c));
  m.ellipse(765, 525, 20, 9, 2);
  paint(c, m, hex(0xc0283a));
  // The blur runs before the dot screen and the border, so those stay crisp while the painted
  // image softens.
  c = blur(c, 2.2f);
  // Print: a fine dot screen, slightly off register, then the ornamental border on yellowed paper.
  c.each([](int x, int y, Rgb& p) {
    // The dots multiply the channels by unequal amounts: full coverage gives factors 0.95, 0.93
    // and 0.91. Blue loses the most, which warms the dotted areas.
    const float dots = halftone(float(x), float(y), 0.25f, 7, 0.26f);
    p = mul(p, Rgb{1 - dots * 0.05f, 1 - dots * 0.07f, 1 - dots * 0.09f});
  });
  // The full canvas minus a box of half-size 628 around 768 leaves a margin band from 0 to 140 and
  // from 1396 outward. This matches the cut's Box.
  m.rect(0, 0, kSize, kSize);
  m.cut(Box{140, 140, 1396, 1396}, [](float x, float y) { return sd_box(x, y, 768, 768, 628, 628); });
  paint(c, m, hex(0xefdcb2));
  // The absolute box distance minus 34 gives a teal band at half-sizes 634-702. Centred on 768,
  // that spans 66-134 px from the picture centre's edge, inside the paper margin.
  m.add(Box{0, 0, kSize, kSize}, [](float x, float y) { return std::abs(sd_box(x, y, 768, 768, 668, 668)) - 34; });
  paint(c, m, teal);
  // Half-size 630 puts one gold hairline at 134-142, straddling the picture edge at 140. Half-size
  // 706 puts the other at 58-66, just outside the teal band.
  for (const float inset : {706.f, 630.f})
    m.add(Box{0, 0, kSize, kSize},
          [=](float x, float y) { return std::abs(sd_box(x, y, 768, 768, inset, inset)) - 4; });
  paint(c, m, gold);
  // Diamonds step 62.8 px along 140-1396 on the four lines at 100 and 1436, centred in the teal
  // band. A rotation of 0.785 rad (about 45°) turns the squares into diamonds.
  for (float t = 140; t <= 1396; t += 62.8f)
    for (const P p : {P{t, 100}, P{t, 1436}, P{100, t}, P{1436, t}})
      m.add(around(p.x, p.y, 14, 14), [=](float x, float y) { return sd_box(x, y, p.x, p.y, 10, 10, 0.785f); });
  // The corner discs share the mask with the diamonds, so one gold pass paints both.
  for (const P p : {P{100, 100}, P{1436, 100}, P{100, 1436}, P{1436, 1436}}) m.circle(p.x, p.y, 44);
  paint(c, m, gold);
  paper(c, {1, 1, 1}, 0.06f, 1 / 8.f, 403);
}

// ---- 14 经典中式复古连环画风 ---------------------------------------------------------------

void draw_lianhuanhua(Canvas& c) {
  const Rgb ink = hex(0x1b1812), red = hex(0xa5412c);
  c.each([](int x, int y, Rgb& p) {
    // A three-octave fbm at 1/160 scale stains the paper. Only values above 0.45 darken it, and by
    // at most 70%.
    const float blotch = fbm(float(x), float(y), 1 / 160.f, 3, 411);
    p = mix(hex(0xe9dcb8), hex(0xcdb888), smoothstep(0.45f, 0.8f, blotch) * 0.7f);
  });
  Mask m;
  // lines inks whatever is currently in the mask, fully opaque unless an alpha is given.
  auto lines = [&](float alpha = 1.f) { paint(c, m, ink, alpha); };
  // Mountains: a firm contour, parallel hatching thinning away from it.
  auto ridge_y = [](float x, float base, std::uint32_t seed) {
    // The fbm's y is fixed at 1.3, so it acts as a 1D profile along x. The power of 1.4 sharpens
    // the peaks. For example, fbm = 0.5 gives 0.5^1.4 ≈ 0.38, so the crest sits about 330 · 0.38 ·
    // 1.5 ≈ 188 px above base.
    return base - 330 * std::pow(fbm(x, 1.3f, 1 / 380.f, 3, seed), 1.4f) * 1.5f;
  };
  // The far range (base 620) is drawn first and the near range (base 820) second, so the near one
  // overlaps it.
  for (const auto& [base, seed] : {std::pair{620.f, 412u}, std::pair{820.f, 413u}}) {
    std::vector<P> crest;
    for (float x = 100; x <= 1436; x += 8) crest.push_back({x, ridge_y(x, base, seed)});
    m.stroke(wobble(crest, 2, 1 / 50.f, seed), 5, 3);
    lines();
    // Hatching covers depths of 4-260 px below the crest. Its width tapers linearly from 3.2 at
    // the crest to 0 at 260 and is scaled by noise between 0.6 and 1.2. At depth 130 it is
    // therefore 0.96-1.92 px.
    c.each(Box{100, 150, 1436, base + 260}, [&](int x, int y, Rgb& p) {
      const float depth = float(y) - ridge_y(float(x), base, seed);
      if (depth < 4 || depth > 260) return;
      const float w = 3.2f * (1 - depth / 260) * (0.6f + 0.6f * vnoise(float(x) / 90.f, 0.5f, seed));
      blend_px(p, ink, hatch(float(x), float(y), 1.1f, 11, w), Blend::normal);
    });
    m.add(Box{100, 150, 1436, base + 300}, [&](float x, float y) { return y - ridge_y(x, base, seed) - 262; });
    m.cut(Box{100, 150, 1436, base + 300}, [&](float x, float y) { return ridge_y(x, base, seed) - y; });
    paint(c, m, hex(0xe6d8b2));
  }
  // Curling clouds.
  for (const P o : {P{380, 260}, P{1100, 230}}) {
    for (int k = 0; k < 3; ++k) {
      std::vector<P> spiral;
      for (int i = 0; i <= 60; ++i) {
        // Each curl winds two full turns (4π) while its radius shrinks from 55 to 11 and is
        // squashed to 0.7 vertically. The three curls sit 95 px apart, with a swash curve beneath
        // them.
        const float t = float(i) / 60.f, a = 4.f * kPi * t, r = 55 * (1 - t * 0.8f);
        spiral.push_back({o.x + float(k) * 95 + r * std::cos(a), o.y + r * std::sin(a) * 0.7f});
      }
      m.stroke(spiral, 4, 2);
    }
    m.stroke(quad({o.x - 80, o.y + 40}, {o.x + 100, o.y + 70}, {o.x + 330, o.y + 40}, 20), 4);
  }
  lines();
  // A pavilion on the left.
  m.stroke(quad({160, 760}, {330, 700}, {520, 760}, 24), 6);
  m.stroke({{160, 760}, {200, 780}, {480, 780}, {520, 760}}, 4);
  for (const float x : {220.f, 300.f, 380.f, 460.f}) m.stroke({{x, 780}, {x, 1000}}, 5);
  m.stroke({{180, 1000}, {500, 1000}}, 6);
  lines();
  // Flat hatching at angle 0 in the 50 px band under the eave shades the porch.
  c.each(Box{200, 780, 480, 830},
         [&](int x, int y, Rgb& p) { blend_px(p, ink, hatch(float(x), float(y), 0, 7, 2.2f), Blend::normal); });
  // A pine on the right.
  m.stroke(wobble({{1250, 1240}, {1230, 900}, {1270, 640}, {1240, 480}}, 6, 1 / 80.f, 414), 10, 4);
  m.stroke(wobble({{1300, 1240}, {1285, 900}, {1310, 660}, {1255, 480}}, 6, 1 / 80.f, 415), 10, 4);
  Rng rng(416);
  for (const P t : {P{1250, 500}, P{1180, 620}, P{1340, 660}, P{1160, 800}, P{1360, 850}}) {
    for (int i = 0; i < 30; ++i) {
      // Each cluster fans 30 needles across angles from -0.05π to -0.95π. With y pointing down,
      // that is the upper half. Lengths are 60-90 px and the spread is flattened to 0.6
      // vertically.
      const float a = -kPi * (0.05f + 0.9f * float(i) / 29.f), len = rng.uni(60, 90);
      m.line(t, {t.x + len * std::cos(a), t.y + len * std::sin(a) * 0.6f}, 2.2f);
    }
  }
  lines();
  c.each(Box{1240, 500, 1310, 1240}, [&](int x, int y, Rgb& p) {
    // The boundary x = 1262 + 0.02 (y - 500) leans about 15 px over the trunk's 740 rows. It
    // shades only the part right of that line.
    if (float(x) > 1262 + 0.02f * (float(y) - 500))
      blend_px(p, ink, hatch(float(x), float(y), 0.5f, 8, 2.4f), Blend::normal);
  });
  // A figure in a long robe holding a banner.
  const std::vector<P> robe{{690, 800}, {810, 800}, {880, 1220}, {620, 1220}};
  // The robe is first filled with paper colour to hide the landscape behind it, and then outlined
  // through closed_c.
  m.polygon(robe, 1.5f);
  paint(c, m, hex(0xe6d8b2));
  m.stroke(closed_c(robe), 5);
  m.stroke({{750, 820}, {735, 1220}}, 3).stroke({{700, 960}, {800, 960}}, 6);
  // A radius-52 disc inked and then a radius-47 disc in paper colour leave a 5 px head outline.
  m.circle(750, 740, 52);
  lines();
  m.circle(750, 740, 47);
  paint(c, m, hex(0xe9dcb8));
  m.polygon({{690, 712}, {810, 712}, {790, 670}, {710, 670}});
  m.stroke({{730, 745}, {742, 745}}, 4).stroke({{758, 745}, {770, 745}}, 4).stroke({{738, 770}, {762, 770}}, 3);
  m.stroke({{880, 520}, {870, 1230}}, 7);
  lines();
  c.each(Box{800, 820, 880, 1220}, [&](int x, int y, Rgb& p) {
    // The crosshatch stays more than 4 px inside the robe, so it never touches the outline, and
    // only covers x > 790. Taking max of the two hatch sets keeps crossings from darkening twice.
    if (sd_polygon(float(x), float(y), robe) < -4 && float(x) > 790)
      blend_px(p, ink, std::max(hatch(float(x), float(y), 0.8f, 9, 2), hatch(float(x), float(y), -0.6f, 11, 1.6f)),
               Blend::normal);
  });
  const std::vector<P> flag{{876, 530}, {1080, 560}, {1040, 620}, {1090, 690}, {872, 680}};
  m.polygon(flag, 1.5f);
  // The coverage callback scales the red by noise between 0.75 and 1.0. Multiply blending keeps
  // the paper texture showing through.
  paint(c, m, red, 0.9f, Blend::multiply,
        [](int x, int y, float v) { return v * (0.75f + 0.25f * vnoise(float(x) / 5.f, float(y) / 5.f, 417)); });
  m.stroke(closed_c(flag), 4);
  lines();
  // Frame and the empty caption box.
  m.rect(0, 0, kSize, kSize);
  // The picture box is 768 ± 668 by 675 ± 575, which is 100-1436 by 100-1250. Everything outside
  // it, including the caption area, gets paper colour at 85%.
  m.cut(Box{100, 100, 1436, 1250}, [](float x, float y) { return sd_box(x, y, 768, 675, 668, 575); });
  paint(c, m, hex(0xe9dcb8), 0.85f);
  m.add(Box{0, 0, kSize, kSize}, [](float x, float y) { return std::abs(sd_box(x, y, 768, 675, 668, 575)) - 4; });
  // The caption box is centred at y = 1370 with half-height 70, so it spans 1300-1440 and is ruled
  // with a 1.8 px line.
  m.add(Box{0, 0, kSize, kSize}, [](float x, float y) { return std::abs(sd_box(x, y, 768, 1370, 668, 70)) - 1.8f; });
  lines();
  paper(c, {1, 1, 1}, 0.07f, 1 / 5.f, 418);
}

// ---- 15 现代高精写实风 ---------------------------------------------------------------------

void draw_hyperreal(Canvas& c) {
  c.each([](int x, int y, Rgb& p) {
    // A vertical falloff is mixed with a warm glow centred at (300, 300). The glow fades out at
    // 900 px and is applied at up to 60%.
    p = mix(hex(0x2a2624), hex(0x0e0f12), clamp01(float(y) / 1000.f));
    p = mix(p, hex(0x3a3028), clamp01(1 - std::hypot(float(x) - 300, float(y) - 300) / 900) * 0.6f);
  });
  Mask m;
  Rng rng(421);
  // The 26 additive discs are split so that two in three, where i % 3 is nonzero, use the warm
  // colour. Each has an alpha of 0.08-0.22. The blur afterwards defocuses them.
  for (int i = 0; i < 26; ++i) {
    const float x = rng.uni(0, kSize), y = rng.uni(60, 900), r = rng.uni(30, 110);
    m.circle(x, y, r, 3);
    paint(c, m, i % 3 ? hex(0xffb45a) : hex(0x58b4b0), rng.uni(0.08f, 0.22f), Blend::add);
  }
  c = blur(c, 5);
  // The table, in focus near the subject.
  const float table = 1040;
  c.each(Box{0, table, kSize - 1, kSize - 1}, [&](int x, int y, Rgb& p) {
    const float t = (float(y) - table) / (kSize - table);
    // Sampling x at 1/300 against y at 1/9, plus a sine wobble, stretches the noise into wavy
    // horizontal wood streaks.
    const float grain = vnoise(float(x) / 300.f + std::sin(float(y) / 40.f) * 0.2f, float(y) / 9.f, 422);
    p = mix(mix(hex(0x3b2618), hex(0x5a3a24), grain * 0.6f), hex(0x24170f), t * 0.6f);
    // The additive sheen falls off as exp(-6t): it is 0.4 at the table's back edge and about 0.02
    // by t = 0.5.
    p = add(p, scale(hex(0x4a3a2c), std::exp(-t * 6) * 0.4f));
  });
  // Contact shadow and a faint reflection.
  const P o{768, 800};
  const float r = 250;
  // The sphere's bottom is at 800 + 250 = 1050, just past the table line at 1040. The shadow
  // ellipse therefore sits under the point of contact.
  m.ellipse(o.x, table + 30, 300, 40, 40);
  paint(c, m, hex(0x000000), 0.75f);
  // The sphere: glazed ceramic under a warm key light and a cool rim.
  auto env = [](float ny) { return mix(hex(0x5a4a3c), hex(0x15110e), clamp01(0.5f + ny * 0.5f)); };
  c.each(around(o.x, o.y, r + 2, r + 2), [&](int xi, int yi, Rgb& p) {
    // Pixel centres are mapped into sphere space, where the silhouette is the unit circle.
    const float x = (float(xi) + 0.5f - o.x) / r, y = (float(yi) + 0.5f - o.y) / r;
    const float rr = x * x + y * y;
    // (1 - distance) · r is the number of pixels inside the rim, plus 0.5. A pixel centre on the
    // rim gets 0.5 coverage, and one half a pixel outside gets 0.
    const float cov = clamp01((1 - std::sqrt(rr)) * r + 0.5f);
    if (cov <= 0) return;
    const float z = std::sqrt(std::max(0.f, 1 - rr));
    // The key light direction (-0.55, -0.55, 0.63) has length of about 1.0. It points up, left and
    // toward the viewer.
    const float l1x = -0.55f, l1y = -0.55f, l1z = 0.63f;
    const float diff = std::max(0.f, x * l1x + y * l1y + z * l1z);
    // The half vector between the light and the view axis (0, 0, 1) is normalised by hl. An
    // exponent of 140 gives the tight highlight and an exponent of 12 the broad sheen.
    const float hx = l1x, hy = l1y, hz = l1z + 1, hl = std::sqrt(hx * hx + hy * hy + hz * hz);
    const float spec = std::pow(std::max(0.f, (x * hx + y * hy + z * hz) / hl), 140.f) * 2.2f;
    const float soft = std::pow(std::max(0.f, (x * hx + y * hy + z * hz) / hl), 12.f) * 0.18f;
    // The rim grows as (1 - z)^3 toward the silhouette. The x · 0.8 + 0.2 factor keeps it to the
    // right, where x > -0.25.
    const float rim = std::pow(1 - z, 3.f) * std::max(0.f, x * 0.8f + 0.2f);
    // This is Schlick's approximation with a base reflectance of 0.04. It reaches 1 at the
    // silhouette, where z = 0.
    const float fresnel = 0.04f + 0.96f * std::pow(1 - z, 5.f);
    // Only the lower half, where y > 0 with y pointing down, picks up bounce light from the table.
    const float bounce = std::max(0.f, y) * 0.25f;
    Rgb col = add(scale(hex(0x9c2f2a), 0.08f + 0.95f * diff), scale(hex(0x7a3a20), bounce));
    col = mix(col, env(2 * z * y - y), fresnel * 0.6f);
    col = add(col, add(scale(hex(0xfff1de), spec + soft), scale(hex(0x78c8d0), rim * 0.7f)));
    // Blending by cov rather than overwriting anti-aliases the silhouette.
    blend_px(p, col, cov, Blend::normal);
  });
  c.each(Box{o.x - 320, table, o.x + 320, table + 200}, [&](int x, int y, Rgb& p) {
    const float d = sd_ellipse(float(x), float(y), o.x, table + 40, 200, 70);
    // A faint additive red reflection grows over the first 60 px inside the ellipse, to at most
    // 0.18.
    blend_px(p, hex(0x6a1c18), clamp01(-d / 60) * 0.18f, Blend::add);
  });
  // Water drops on the table.
  for (const P d : {P{1120, 1180}, P{1190, 1215}, P{420, 1290}, P{1020, 1330}}) {
    // The drops draw from the same rng after the 26 bokeh draws, so changing the bokeh loop
    // changes the drop sizes.
    const float rx = rng.uni(14, 26), ry = rx * 0.55f;
    m.ellipse(d.x, d.y, rx, ry, 1.5f);
    paint(c, m, hex(0x120b07), 0.5f);
    m.ellipse(d.x + rx * 0.1f, d.y + ry * 0.2f, rx * 0.7f, ry * 0.55f, 3);
    paint(c, m, hex(0x8a6a50), 0.5f);
    m.ellipse(d.x - rx * 0.35f, d.y - ry * 0.35f, rx * 0.22f, ry * 0.22f, 1.2f);
    paint(c, m, hex(0xfff4e6), 0.95f);
  }
  // Vignette and a neutral grade.
  c.each([](int x, int y, Rgb& p) {
    // The vignette dims by up to 45% between 500 and 1200 px from (768, 760).
    const float v = 1 - 0.45f * smoothstep(500, 1200, std::hypot(float(x) - 768, float(y) - 760));
    p = scale(p, v);
    // Gamma 0.95 on red and green and 0.97 on blue lifts the midtones, slightly warmer.
    p = {std::pow(clamp01(p.r), 0.95f), std::pow(clamp01(p.g), 0.95f), std::pow(clamp01(p.b), 0.97f)};
  });
}

// ---- 16 70年代欧洲传统手绘动画风 -----------------------------------------------------------

void draw_euro_70s_animation(Canvas& c) {
  const Rgb brick = hex(0xb0452e), cobalt = hex(0x2d56a8), ochre = hex(0xd39a36), ink = hex(0x1e1612);
  auto drybrush = [](int x, int y, std::uint32_t seed, float angle) {
    // The coordinates are rotated by angle, and the noise is sampled at u/90 against v/4. This
    // makes streaks that run along the angle, like dry brush marks.
    const float u = float(x) * std::cos(angle) + float(y) * std::sin(angle),
                v = -float(x) * std::sin(angle) + float(y) * std::cos(angle);
    return vnoise(u / 90.f, v / 4.f, seed);
  };
  c.each([&](int x, int y, Rgb& p) {
    p = mix(hex(0x2e5fb4), hex(0x9fc0e2), clamp01(float(y) / 800.f));
    p = mix(p, hex(0xc9dcef), smoothstep(0.6f, 0.9f, drybrush(x, y, 431, 0.05f)) * 0.35f);
  });
  Mask m;
  // The hill is a sine with amplitude 70 and a period of 2π · 300, about 1885 px.
  auto hill = [](float x, float base, float amp, float f) { return base - amp * std::sin(x / f); };
  m.add(
      Box{0, 600, kSize, kSize}, [&](float x, float y) { return hill(x, 820, 70, 300) - y; }, 2);
  paint_fn(c, m, [&](int x, int y) { return mix(hex(0x8aa046), hex(0xb6b04c), drybrush(x, y, 432, -0.1f)); });
  // The village: round huts with thatched cones behind a palisade.
  Rng rng(433);
  for (int i = 0; i < 6; ++i) {
    // The huts are spaced 250 px apart with ±30 px jitter. Each base sits 90 px below the hill
    // line at its x, so the hut is set into the slope. Half-widths are 80-110.
    const float x = 120 + float(i) * 250 + rng.uni(-30, 30), base = hill(x, 820, 70, 300) + 90, w = rng.uni(80, 110);
    m.rect(x - w, base - 110, x + w, base, 10, 2);
    paint_fn(c, m, [&](int px, int py) { return mix(hex(0xa46a3f), hex(0xc58a55), drybrush(px, py, 434, 1.5f)); });
    // The roof apex rises 270 px above the base, and the eaves overhang the walls by 25 px on each
    // side.
    m.polygon({{x - w - 25, base - 100}, {x, base - 270}, {x + w + 25, base - 100}}, 2);
    paint_fn(c, m, [&](int px, int py) { return mix(ochre, hex(0xecc46a), drybrush(px, py, 435, 1.2f)); });
    m.rect(x - 20, base - 70, x + 20, base, 16, 2);
    paint(c, m, hex(0x3b2414));
  }
  // Stakes 28 px wide every 34 px leave 6 px gaps. The loop starts at -10 and runs past kSize so
  // the row covers both edges, and all stakes are painted in one batch.
  for (float x = -10; x < kSize + 20; x += 34) {
    const float base = 1010;
    m.polygon({{x, base}, {x, base - 110}, {x + 14, base - 135}, {x + 28, base - 110}, {x + 28, base}}, 2);
  }
  paint_fn(c, m, [&](int px, int py) { return mix(hex(0x7a4a2a), hex(0x9b6238), drybrush(px, py, 436, 1.57f)); });
  m.rect(0, 1000, kSize, kSize);
  paint_fn(c, m, [&](int px, int py) { return mix(hex(0x6f8f3a), hex(0x93a844), drybrush(px, py, 437, 0)); });
  // The cel character: a caricature with a huge nose, a drooping moustache and a striped tunic.
  auto cel = [&](Rgb col) { paint(c, m, col); };
  // The ink's coverage is scaled by noise between 0.8 and 1.0, so the outlines look unevenly
  // inked.
  auto outline = [&]() {
    paint(c, m, ink, 1, Blend::normal,
          [](int x, int y, float v) { return v * (0.8f + 0.2f * vnoise(float(x) / 6.f, float(y) / 6.f, 438)); });
  };
  const std::vector<P> body = circle_pts(760, 1380, 300, 260, 80);
  m.polygon(body, 1.5f);
  c.each(Box{460, 1120, 1060, kSize}, [&](int x, int y, Rgb& p) {
    if (m.at(x, y) > 0)
      blend_px(p, (int(float(x) / 60.f + float(y) / 200.f) % 2) ? cobalt : hex(0xe9e2d0), m.at(x, y), Blend::normal);
  });
  // The loop above only reads the mask, so it is cleared explicitly before the outline shapes are
  // added.
  m.clear();
  m.stroke(body, 8);
  m.rect(470, 1290, 1050, 1340, 10);
  outline();
  // The inner rectangle is inset 4 px from the outlined one, which leaves a 4 px ink border around
  // the brick belt.
  m.rect(474, 1294, 1046, 1336, 8);
  cel(brick);
  m.ellipse(760, 880, 190, 180, 1.5f);
  // The ring is painted in skin tone along with the fill, so the fill extends under the outline.
  // The same ring is then inked.
  m.add(around(760, 880, 200, 190),
        [](float x, float y) { return std::abs(sd_ellipse(x, y, 760, 880, 190, 180)) - 4; });
  cel(hex(0xf2b98e));
  m.add(around(760, 880, 200, 190),
        [](float x, float y) { return std::abs(sd_ellipse(x, y, 760, 880, 190, 180)) - 4; });
  outline();
  m.add(Box{560, 640, 960, 800},
        [](float x, float y) { return std::max(sd_ellipse(x, y, 760, 790, 200, 150), y - 790); });
  cel(brick);
  m.add(Box{560, 640, 960, 800},
        [](float x, float y) { return std::abs(std::max(sd_ellipse(x, y, 760, 790, 200, 150), y - 790)) - 4; });
  m.rect(555, 770, 965, 810, 12);
  outline();
  m.rect(560, 775, 960, 805, 10);
  cel(ochre);
  m.ellipse(690, 860, 34, 40).ellipse(830, 860, 34, 40);
  cel({1, 1, 1});
  m.add(around(760, 860, 120, 60), [](float x, float y) {
    return std::min(std::abs(sd_ellipse(x, y, 690, 860, 34, 40)), std::abs(sd_ellipse(x, y, 830, 860, 34, 40))) - 3;
  });
  // The pupils sit 10 px inward and 8 px down from the eye centres.
  m.circle(700, 868, 12).circle(820, 868, 12);
  outline();
  const std::vector<P> moustache{{760, 960}, {650, 980},  {560, 1080}, {600, 1010}, {700, 1000},
                                 {760, 990}, {820, 1000}, {920, 1010}, {960, 1080}, {870, 980}};
  m.polygon(moustache, 1.5f);
  cel(hex(0xe08a2a));
  m.stroke(closed_c(moustache), 6);
  outline();
  // The nose is drawn after the moustache so it overlaps it. The (x + y) gradient darkens it
  // toward the lower right.
  m.ellipse(760, 935, 95, 75, 1.5f);
  paint_fn(c, m, [](int x, int y) {
    return mix(hex(0xf2a07a), hex(0xc9704e), smoothstep(0.2f, 1.f, (float(x) - 700 + float(y) - 900) / 150.f));
  });
  m.add(around(760, 935, 105, 85), [](float x, float y) { return std::abs(sd_ellipse(x, y, 760, 935, 95, 75)) - 4; });
  outline();
  // Film: grain, a warm fade, dust and scratches.
  c.each([](int x, int y, Rgb& p) {
    // The grain adds ±0.025. The image is faded 10% toward warm white and vignetted by up to 30%
    // between 600 and 1150 px.
    const float g = (vnoise(float(x) / 1.7f, float(y) / 1.7f, 439) - 0.5f) * 0.05f;
    p = add(mix(p, hex(0xf3e1c0), 0.1f), Rgb{g, g, g});
    p = scale(p, 1 - 0.3f * smoothstep(600, 1150, std::hypot(float(x) - 768, float(y) - 768)));
  });
  // The scratches jitter their lower end by ±8 px. These draws, like the 40 dust specks, continue
  // the rng that placed the huts.
  for (const float x : {310.f, 1120.f, 1390.f}) m.line({x, 0}, {x + rng.uni(-8, 8), kSize}, 2);
  paint(c, m, hex(0xfff6e6), 0.35f);
  for (int i = 0; i < 40; ++i) m.circle(rng.uni(0, kSize), rng.uni(0, kSize), rng.uni(1.5f, 4));
  paint(c, m, hex(0x2a1e14), 0.5f);
}

// ---- 17 法比清线速写风 ---------------------------------------------------------------------

void draw_ligne_claire(Canvas& c) {
  const Rgb ink = hex(0x111111);
  const float s = 48;
  // In this isometric projection the i and j axes run at ±30° (0.866 and 0.5), with s = 48 px per
  // unit, and z lifts straight up. For example, iso(18, 0, 0) = (1516.2, 832) and iso(18, 18, 0) =
  // (768, 1264).
  auto iso = [&](float i, float j, float z) { return P{768 + (i - j) * s * 0.866f, 400 + (i + j) * s * 0.5f - z * s}; };
  c.each([](int, int, Rgb& p) { p = hex(0x9fd4ee); });
  Mask m;
  std::vector<std::vector<P>> outlines;
  // face fills at once but queues the outline. flush inks all queued outlines in one pass, so they
  // sit above that group's fills but under anything drawn later.
  auto face = [&](std::vector<P> poly, Rgb col) {
    m.polygon(poly, 1.2f);
    paint(c, m, col);
    outlines.push_back(closed_c(poly));
  };
  auto flush = [&]() {
    for (const auto& o : outlines) m.stroke(o, 3.2f);
    paint(c, m, ink);
    outlines.clear();
  };
  // Ground, streets, the harbour.
  face({iso(0, 0, 0), iso(18, 0, 0), iso(18, 18, 0), iso(0, 18, 0)}, hex(0xeadcc0));
  // The harbour strip covers j 14-18. The two streets cross at 7-8.6 in i and in j.
  face({iso(0, 14, 0), iso(18, 14, 0), iso(18, 18, 0), iso(0, 18, 0)}, hex(0x4fa3d6));
  face({iso(0, 7, 0), iso(14, 7, 0), iso(14, 8.6f, 0), iso(0, 8.6f, 0)}, hex(0xc9c2b2));
  face({iso(7, 0, 0), iso(8.6f, 0, 0), iso(8.6f, 14, 0), iso(7, 14, 0)}, hex(0xc9c2b2));
  flush();
  // i and j are the near corner, w runs along i, d along j and h is the height. gable chooses a
  // pitched roof over a flat one.
  struct House {
    float i, j, w, d, h;
    Rgb wall, roof;
    bool gable;
  };
  const House houses[] = {
      {0.5f, 0.5f, 3, 3, 5, hex(0xf2e2b0), hex(0xc4472f), true},
      {4, 0.5f, 2.5f, 3, 3.5f, hex(0xf7f3ea), hex(0x3d6fb4), false},
      {9.5f, 0.5f, 3.5f, 2.5f, 4, hex(0xe9b9a0), hex(0xc4472f), true},
      {13.5f, 0.5f, 3, 3, 6, hex(0xf1d264), hex(0x6f6f6f), false},
      {0.5f, 4, 3, 2.5f, 3, hex(0xbcd7a0), hex(0xc4472f), true},
      {9.5f, 4, 3, 2.5f, 2.8f, hex(0xf7f3ea), hex(0xc4472f), true},
      {13.5f, 4.5f, 3, 2, 3.5f, hex(0xe9b9a0), hex(0x3d6fb4), false},
      {0.5f, 9.5f, 3.5f, 3, 4, hex(0xf1d264), hex(0xc4472f), true},
      {4.5f, 10, 2, 3, 2.5f, hex(0xf7f3ea), hex(0xc4472f), true},
      {9.5f, 9.5f, 3, 3.5f, 4.5f, hex(0xbcd7a0), hex(0x6f6f6f), false},
      {13.5f, 9.5f, 3.5f, 3, 3, hex(0xf2e2b0), hex(0xc4472f), true},
  };
  std::vector<House> order(std::begin(houses), std::end(houses));
  // The sum i + j + w + d of the far corner grows toward the viewer, so ascending order paints far
  // houses first. Sums run from 7 up to 29.5. Equal sums, such as the houses at (4, 0.5) and (0.5,
  // 4), both at 10, come out in no fixed order.
  std::sort(order.begin(), order.end(),
            [](const House& a, const House& b) { return a.i + a.j + a.w + a.d < b.i + b.j + b.w + b.d; });
  for (const House& b : order) {
    const float i1 = b.i + b.w, j1 = b.j + b.d;
    // Only the two faces toward the viewer are drawn: the one at j1 and, shaded to 0.82, the one
    // at i1.
    face({iso(b.i, j1, 0), iso(i1, j1, 0), iso(i1, j1, b.h), iso(b.i, j1, b.h)}, b.wall);
    face({iso(i1, b.j, 0), iso(i1, j1, 0), iso(i1, j1, b.h), iso(i1, b.j, b.h)}, scale(b.wall, 0.82f));
    // Window panes are 0.45 by 0.6 units, on a grid 0.9 units across and 1.2 units up. They stop
    // short of each wall's edges and top.
    for (float u = b.i + 0.5f; u < i1 - 0.4f; u += 0.9f)
      for (float z = 0.8f; z < b.h - 0.6f; z += 1.2f)
        face({iso(u, j1, z), iso(u + 0.45f, j1, z), iso(u + 0.45f, j1, z + 0.6f), iso(u, j1, z + 0.6f)}, hex(0x6d9fc8));
    for (float v = b.j + 0.5f; v < j1 - 0.4f; v += 0.9f)
      for (float z = 0.8f; z < b.h - 0.6f; z += 1.2f)
        face({iso(i1, v, z), iso(i1, v + 0.45f, z), iso(i1, v + 0.45f, z + 0.6f), iso(i1, v, z + 0.6f)}, hex(0x557fa3));
    face({iso(b.i + 0.6f, j1, 0), iso(b.i + 1.2f, j1, 0), iso(b.i + 1.2f, j1, 1.1f), iso(b.i + 0.6f, j1, 1.1f)},
         hex(0x7a4a2a));
    if (b.gable) {
      // The ridge runs along i at mid-depth jm and rises 1.6 units. The gable triangle reuses the
      // shaded wall colour, and the back slope is darkened to 0.8.
      const float jm = b.j + b.d / 2, rh = 1.6f;
      face({iso(b.i, j1, b.h), iso(i1, j1, b.h), iso(i1, jm, b.h + rh), iso(b.i, jm, b.h + rh)}, b.roof);
      face({iso(i1, b.j, b.h), iso(i1, j1, b.h), iso(i1, jm, b.h + rh)}, scale(b.wall, 0.82f));
      face({iso(b.i, b.j, b.h), iso(i1, b.j, b.h), iso(i1, jm, b.h + rh), iso(b.i, jm, b.h + rh)}, scale(b.roof, 0.8f));
    } else {
      face({iso(b.i, b.j, b.h), iso(i1, b.j, b.h), iso(i1, j1, b.h), iso(b.i, j1, b.h)}, b.roof);
    }
    // Flushing after each house inks its outlines before nearer houses cover them.
    flush();
  }
  // Trees, people, a car and a boat.
  auto tree = [&](float i, float j) {
    // The crown is a 40 px circle centred 20 px above the trunk top. The outline pass strokes the
    // trunk again and rings the crown.
    const P base = iso(i, j, 0), top = iso(i, j, 1.6f);
    m.stroke({base, top}, 10);
    paint(c, m, hex(0x7a4a2a));
    m.circle(top.x, top.y - 20, 40, 1.2f);
    paint(c, m, hex(0x5fae4a));
    m.stroke({base, top}, 3.2f);
    m.add(around(top.x, top.y - 20, 44, 44),
          [=](float x, float y) { return std::abs(sd_circle(x, y, top.x, top.y - 20, 40)) - 1.6f; });
    paint(c, m, ink);
  };
  // The trees are drawn after all the houses, with no depth sort, so they always sit on top.
  for (const auto& [i, j] :
       {std::pair{6.5f, 2.f}, std::pair{6.5f, 5.f}, std::pair{12.5f, 12.5f}, std::pair{3.5f, 13.5f}})
    tree(i, j);
  Rng rng(441);
  const Rgb coats[] = {hex(0xc4472f), hex(0xf1d264), hex(0x3d6fb4), hex(0x5fae4a)};
  for (int k = 0; k < 10; ++k) {
    // Odd k place a person on the street strip along j (i 7.2-8.4) and even k on the one along i,
    // both inside the 7-8.6 street band. Coats cycle through the four colours.
    const P p =
        k % 2 ? iso(rng.uni(7.2f, 8.4f), rng.uni(0.5f, 13.5f), 0) : iso(rng.uni(0.5f, 13.5f), rng.uni(7.2f, 8.4f), 0);
    m.add(
        around(p.x, p.y - 22, 12, 24), [=](float x, float y) { return sd_box(x, y, p.x, p.y - 18, 9, 18, 0, 8); },
        1.2f);
    paint(c, m, coats[k % 4]);
    m.circle(p.x, p.y - 44, 9, 1.2f);
    paint(c, m, hex(0xf6d7bd));
    m.add(around(p.x, p.y - 30, 16, 30), [=](float x, float y) {
      return std::min(std::abs(sd_box(x, y, p.x, p.y - 18, 9, 18, 0, 8)), std::abs(sd_circle(x, y, p.x, p.y - 44, 9))) -
             1.4f;
    });
    paint(c, m, ink);
  }
  // The car is a box 2 units long, 1 unit deep and 0.8 units high on the street, showing its
  // front, top and side faces. The boat's hull dips to z = -0.2 so it sits in the water. One flush
  // outlines all of them.
  face({iso(10, 7.3f, 0), iso(12, 7.3f, 0), iso(12, 7.3f, 0.8f), iso(10, 7.3f, 0.8f)}, hex(0xc4472f));
  face({iso(10, 7.3f, 0.8f), iso(12, 7.3f, 0.8f), iso(12, 8.3f, 0.8f), iso(10, 8.3f, 0.8f)}, hex(0xe06a50));
  face({iso(12, 7.3f, 0), iso(12, 8.3f, 0), iso(12, 8.3f, 0.8f), iso(12, 7.3f, 0.8f)}, hex(0x9e3522));
  face({iso(6, 15.5f, 0), iso(10, 15.5f, 0), iso(9.4f, 16.5f, -0.2f), iso(6.4f, 16.5f, -0.2f)}, hex(0xf7f3ea));
  face({iso(8, 16, 0.1f), iso(8, 16, 3.2f), iso(9.6f, 16, 0.3f)}, hex(0xf1d264));
  flush();
}

// ---- 18 现代新国潮插画风 -------------------------------------------------------------------

void draw_neo_chinese(Canvas& c) {
  const Rgb vermilion = hex(0xe0452b), gold = hex(0xe6aa2e), azurite = hex(0x2a5caa), malachite = hex(0x2f9e8f),
            ink = hex(0x1a1a1f);
  const Rgb paper_col = hex(0xf4ecdc);
  c.each([&](int, int, Rgb& p) { p = paper_col; });
  Mask m;
  auto gilt = [&]() {
    paint_fn(c, m, [&](int x, int y) {
      // The sheen bands run diagonally with a period of 2π · 90, about 565 px, along x + y. Flecks
      // sampled at 1/3 scale lighten the gold by up to 50%.
      const float sheen = 0.5f + 0.5f * std::sin((float(x) + float(y)) / 90.f);
      const float fleck = smoothstep(0.75f, 0.85f, vnoise(float(x) / 3.f, float(y) / 3.f, 451));
      return mix(mix(gold, hex(0xf8dc8a), sheen * 0.6f), hex(0xfff3c8), fleck * 0.5f);
    });
  };
  // The sun, ringed in gold.
  m.circle(1080, 470, 300, 1.5f);
  paint(c, m, vermilion);
  // The ring's band covers radii 311-325, leaving an 11 px gap of paper outside the radius-300
  // disc.
  m.add(around(1080, 470, 330, 330), [](float x, float y) { return std::abs(sd_circle(x, y, 1080, 470, 318)) - 7; });
  gilt();
  // Stylised peaks with gold contour lines.
  struct Peak {
    float x, w, top;
    Rgb col;
  };
  // The peaks are drawn left to right, so each overlaps the one before it.
  for (const Peak& pk : {Peak{380, 360, 520, azurite}, Peak{760, 300, 640, malachite}, Peak{1180, 380, 700, azurite}}) {
    const std::vector<P> shape =
        bezier({pk.x - pk.w, 1100}, {pk.x - pk.w * 0.3f, 1000}, {pk.x - 60, pk.top}, {pk.x, pk.top}, 30);
    std::vector<P> poly = shape;
    const auto right = bezier({pk.x, pk.top}, {pk.x + 60, pk.top}, {pk.x + pk.w * 0.3f, 1000}, {pk.x + pk.w, 1100}, 30);
    // The right half's first point is the apex, already the last point of the left half, so it is
    // skipped.
    poly.insert(poly.end(), right.begin() + 1, right.end());
    m.polygon(poly, 1.5f);
    paint_fn(c, m, [&](int, int y) {
      // Each peak's colour holds at its top and fades toward 55% paper at y = 1100.
      return mix(pk.col, mix(pk.col, paper_col, 0.55f), clamp01((float(y) - pk.top) / (1100 - pk.top)));
    });
    for (int k = 1; k <= 3; ++k) {
      std::vector<P> contour;
      for (const P& p : poly)
        contour.push_back({pk.x + (p.x - pk.x) * (1 - 0.22f * float(k)), 1100 - (1100 - p.y) * (1 - 0.22f * float(k))});
      m.stroke(contour, 5);
    }
    gilt();
  }
  // Waves: rows of concentric scales in azurite and malachite.
  const float cell = 120;
  // The scales have radius 60, in rows 60 px apart. Odd rows are offset by half a 120 px cell.
  const float R = cell * 0.5f;
  c.each(Box{0, 1040, kSize - 1, kSize - 1}, [&](int x, int y, Rgb& p) {
    // The lowest row whose nearest scale holds the pixel lies on top.
    const int rmax = int(std::floor((float(y) - 1040 + R) / R));
    for (int r = rmax; r >= std::max(0, rmax - 3); --r) {
      const float cy = 1040 + float(r) * R, ox = (r % 2) ? R : 0;
      // Rounding picks the nearest scale centre in the row.
      const float k = std::round((float(x) - ox) / cell), cx = ox + k * cell;
      const float d = std::hypot(float(x) - cx, float(y) - cy);
      if (d >= R) continue;
      // band counts 15 px rings out from the centre, four per scale. Odd rings are lightened 25%
      // toward paper.
      const float band = d / (R / 4);
      const Rgb base = ((int(k) + r) % 3 == 0) ? malachite : azurite;
      p = int(band) % 2 ? mix(base, paper_col, 0.25f) : base;
      const float line = std::min(fract(band), 1 - fract(band)) * (R / 4);
      // line is the distance in px to the nearest ring boundary. Gold is full within 1.8 px of a
      // boundary and fades to nothing at 2.8 px.
      p = mix(p, gold, clamp01(2.8f - line));
      return;
    }
  });
  // Auspicious clouds: white curls outlined in gold.
  auto cloud = [&](float cx, float cy, float s) {
    const std::vector<P> lobes{{cx - s, cy},
                               {cx, cy - s * 0.5f},
                               {cx + s, cy},
                               {cx + s * 0.4f, cy + s * 0.3f},
                               {cx - s * 0.4f, cy + s * 0.3f}};
    for (const P& l : lobes) m.circle(l.x, l.y, s * 0.55f, 1.5f);
    paint(c, m, hex(0xfffaf0));
    for (const P& l : lobes) {
      std::vector<P> spiral;
      for (int i = 0; i <= 40; ++i) {
        const float t = float(i) / 40.f, a = 3.2f * kPi * t - kPi / 2, r = s * 0.55f * (1 - 0.7f * t);
        spiral.push_back({l.x + r * std::cos(a), l.y + r * std::sin(a)});
      }
      m.stroke(spiral, 6, 3);
    }
    gilt();
  };
  cloud(330, 330, 110);
  cloud(1320, 860, 90);
  cloud(560, 880, 70);
  // A crane in flight.
  m.ellipse(560, 560, 110, 38, 1.5f);
  m.polygon({{520, 560}, {420, 400}, {330, 360}, {470, 440}, {600, 545}}, 1.5f);
  m.polygon({{580, 555}, {700, 420}, {800, 390}, {690, 470}, {640, 570}}, 1.5f);
  m.stroke(quad({660, 545}, {740, 520}, {800, 580}, 16), 12, 8);
  paint(c, m, hex(0xffffff));
  // The black wingtips and the leg share one ink pass. The red crown dot sits at the end of the
  // neck curve.
  m.polygon({{330, 360}, {380, 380}, {420, 400}, {390, 370}}, 1.5f);
  m.polygon({{800, 390}, {760, 412}, {720, 430}, {760, 400}}, 1.5f);
  m.stroke({{440, 570}, {330, 600}}, 6);
  paint(c, m, ink);
  m.circle(800, 574, 12, 1.5f);
  paint(c, m, vermilion);
  // A calligraphic ink sweep.
  const std::vector<P> sweep = bezier({90, 1000}, {400, 900}, {900, 1120}, {1460, 980}, 80);
  for (std::size_t i = 0; i + 1 < sweep.size(); ++i) {
    // With size - 2 as the denominator, the last segment, i = size - 2, gets t = 1. The width 8 +
    // 34 sin(π t^0.7) is 8 at both ends and peaks at 42 near t ≈ 0.37.
    const float t = float(i) / float(sweep.size() - 2);
    m.line(sweep[i], sweep[i + 1], 8 + 34 * std::sin(kPi * std::pow(t, 0.7f)));
  }
  // Noise stretched as x/40 against y/2.5 forms horizontal dry streaks, cutting coverage down to
  // 70%.
  paint(c, m, ink, 1, Blend::normal, [](int x, int y, float v) {
    return v * (0.7f + 0.3f * smoothstep(0.3f, 0.6f, vnoise(float(x) / 40.f, float(y) / 2.5f, 452)));
  });
  paper(c, {1, 1, 1}, 0.05f, 1 / 7.f, 453);
}

}  // namespace previews
