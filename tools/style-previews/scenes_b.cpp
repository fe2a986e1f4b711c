// Presets 7-12: riso print, ugly-cute marker sketch, clay, lo-fi doodle, European picture book,
// loose ink and gouache.
#include <cmath>

#include "scenes.h"

namespace previews {

namespace {

// Returns the four corners in order (x0,y0), (x1,y0), (x1,y1), (x0,y1) without repeating the
// first, so the result can be filled as a polygon directly but must go through closed() before it
// is stroked as a loop.
std::vector<P> rect_pts(float x0, float y0, float x1, float y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }
// Appends a copy of the first vertex so that a stroke along the points also draws the last edge
// back to the start; the argument is taken by value, so the caller's vector is left unchanged.
std::vector<P> closed(std::vector<P> v) {
  v.push_back(v.front());
  return v;
}
// Moves every point of a copy by (dx, dy); it is used both for the offset drop shadows and for the
// misregistered outline pass.
std::vector<P> shifted(std::vector<P> v, float dx, float dy) {
  for (P& p : v) p = {p.x + dx, p.y + dy};
  return v;
}

}  // namespace

// ---- 7 版画印刷风 ---------------------------------------------------------------------------

void draw_printmaking(Canvas& c) {
  const Rgb wall = hex(0xf3b3c0), floor_col = hex(0xf6c7a0), mint = hex(0xa6dcc6), butter = hex(0xf6d98b);
  const Rgb lavender = hex(0xb9aadb), teal = hex(0x5ea9a1), navy = hex(0x2c2e55), peach = hex(0xf29e7e);
  // Everything above row 1080 is wall and everything below is floor; the navy line painted along y
  // = 1080 near the end hides the hard seam between the two.
  c.each([&](int, int y, Rgb& p) { p = y < 1080 ? wall : floor_col; });
  Mask m;
  // Flat shapes with a hard offset shadow; their ink outlines go on a second, misregistered pass.
  std::vector<std::vector<P>> outlines;
  // The shadow is painted before the fill so the fill covers the part of the shadow that overlaps
  // it, leaving only a crescent offset by (26, 18). Every call records its polygon in outlines,
  // including the shadowless ones, so the final ink pass outlines every flat shape in the order it
  // was drawn.
  auto flat = [&](const std::vector<P>& poly, Rgb col, bool shadow = true) {
    if (shadow) {
      m.polygon(shifted(poly, 26, 18));
      paint(c, m, navy, 0.18f);
    }
    m.polygon(poly);
    paint(c, m, col);
    outlines.push_back(poly);
  };
  // The window with a sunset city.
  flat(rect_pts(170, 170, 790, 790), mint);
  // The loop indexes bands[3 - i], so the top band (i = 0) takes the last colour and the bottom
  // band takes the first. Each band is 140 px tall and reaches one pixel further, so four bands
  // exactly cover rows 200 to 760 without gaps between them.
  const Rgb bands[] = {hex(0xf9e3a3), hex(0xf9c59a), hex(0xf4a3b3), hex(0xc9a6d8)};
  for (int i = 0; i < 4; ++i) {
    m.rect(200, 200.f + float(i) * 140, 760, 200.f + float(i + 1) * 140 + 1);
    paint(c, m, bands[3 - i]);
  }
  m.circle(560, 520, 70);
  paint(c, m, hex(0xfff2c2));
  // A fixed seed makes the scene the same on every run. The same generator then feeds the books
  // and the leaves, so adding or removing draws here changes everything drawn after it.
  Rng rng(121);
  // Buildings are placed left to right with random widths of 40 to 90 px and 4 px gaps, all
  // standing on y = 760. std::min clips the last building to the inner edge of the frame, so
  // nothing spills past x = 760.
  for (float x = 200; x < 760;) {
    const float w = rng.uni(40, 90), h = rng.uni(120, 330);
    m.rect(x, 760 - h, std::min(x + w, 760.f), 760);
    paint(c, m, rng.chance(0.5f) ? lavender : hex(0x9d8fc9));
    x += w + 4;
  }
  // The window cross is painted after the skyline so the mullions sit in front of the buildings.
  // Both bars go into the mask before a single paint call.
  m.rect(465, 200, 495, 760);
  m.rect(200, 465, 760, 495);
  paint(c, m, mint);
  // Shelves with books.
  for (const float y : {330.f, 560.f}) {
    flat(rect_pts(980, y, 1420, y + 26), teal);
    for (float x = 1000; x < 1380;) {
      const float w = rng.uni(26, 48), h = rng.uni(80, 150);
      const Rgb book[] = {butter, peach, lavender, mint, hex(0xe8697d)};
      if (rng.chance(0.85f)) flat(rect_pts(x, y - h, x + w, y), book[rng.range(0, 4)], false);
      x += w + 3;
    }
  }
  // Desk, lamp, mug and a plant.
  flat(rect_pts(130, 900, 930, 945), teal);
  flat(rect_pts(160, 945, 190, 1250), teal);
  flat(rect_pts(870, 945, 900, 1250), teal);
  // The lamp base is drawn first, then the arm as a 12 px stroke from the base up to the shade,
  // and then the shade on top of the arm's end.
  flat({{240, 900}, {340, 900}, {320, 880}, {260, 880}}, navy);
  m.stroke({{290, 880}, {350, 720}, {440, 700}}, 12);
  paint(c, m, navy);
  flat({{380, 690}, {500, 650}, {540, 780}, {420, 800}}, butter);
  // The light cone starts at the shade's lower edge and is painted at 45% so the desk and the wall
  // still show through it.
  m.polygon({{420, 800}, {540, 780}, {760, 900}, {360, 900}});
  paint(c, m, hex(0xfff0b0), 0.45f);
  flat(rect_pts(640, 820, 710, 900), peach);
  // The handle is a ring of radius 24 and width 14 around (712, 860). Its inner part overlaps the
  // mug body, but since both are peach the overlap does not show.
  m.add(around(725, 860, 30, 30), [](float x, float y) { return std::abs(sd_circle(x, y, 712, 860, 24)) - 7; });
  paint(c, m, peach);
  flat({{1180, 1180}, {1340, 1180}, {1310, 1340}, {1210, 1340}}, peach);
  // The nine leaves fan out around straight up: the angles run from -π/2 - 1.28 to -π/2 + 1.28 in
  // steps of 0.32. Each leaf is a kite from the pot rim to its tip, 30 px wide on each side at 55%
  // of its length. For i = 4, a = -π/2 and the tip lies directly above (1260, 1180), while side =
  // (30, 0) widens the leaf horizontally.
  for (int i = 0; i < 9; ++i) {
    const float a = -kPi / 2 + (float(i) - 4) * 0.32f, len = rng.uni(130, 210);
    const P tip{1260 + len * std::cos(a), 1180 + len * std::sin(a)};
    const P side{-std::sin(a) * 30, std::cos(a) * 30};
    const P mid{1260 + len * 0.55f * std::cos(a), 1180 + len * 0.55f * std::sin(a)};
    flat({{1260, 1180}, {mid.x + side.x, mid.y + side.y}, tip, {mid.x - side.x, mid.y - side.y}},
         i % 2 ? hex(0x5aa27a) : hex(0x7fc08f), false);
  }
  // A rug and a sleeping cat.
  flat(circle_pts(620, 1380, 360, 90, 64), lavender);
  flat(circle_pts(620, 1350, 120, 55, 48), navy);
  flat({{530, 1325}, {545, 1270}, {575, 1310}}, navy, false);
  flat({{590, 1310}, {610, 1265}, {630, 1312}}, navy, false);
  m.stroke(quad({735, 1360}, {800, 1330}, {760, 1300}, 16), 14, 8);
  paint(c, m, navy);
  // Ink outlines, printed a few pixels off register.
  for (const auto& poly : outlines) m.stroke(shifted(closed(poly), 5, 3), 5);
  m.add(Box{0, 1070, kSize, 1090}, [](float, float y) { return std::abs(y - 1080) - 3; });
  paint(c, m, navy, 0.85f);
  // Stencil-print grain and film grain.
  c.each([](int x, int y, Rgb& p) {
    const float speck = smoothstep(0.72f, 0.8f, vnoise(float(x) / 2.4f, float(y) / 2.4f, 122));
    const float blot = (fbm(float(x), float(y), 1 / 60.f, 2, 123) - 0.5f) * 0.08f;
    p = add(mix(p, hex(0xfdf6ec), speck * 0.35f), Rgb{blot, blot, blot});
  });
}

// ---- 8 丑萌手绘 -----------------------------------------------------------------------------

void draw_ugly_cute(Canvas& c) {
  c.each([](int, int, Rgb& p) { p = hex(0xfcfbf7); });
  Mask m;
  Rng rng(131);
  // Builds a coverage modifier that scales the mask value by 0.55 to 1. Because the noise is
  // stretched vertically (x/3, y/6), the result looks like streaky crayon wax, and no pixel drops
  // below 55% of its coverage.
  auto waxy = [](std::uint32_t seed) {
    return [seed](int x, int y, float v) {
      return v * (0.55f + 0.45f * smoothstep(0.3f, 0.6f, vnoise(float(x) / 3.f, float(y) / 6.f, seed)));
    };
  };
  // Scribbled colour, back and forth, running over the outline.
  auto scribble = [&](Box b, auto sd, Rgb col, float angle, float spacing, std::uint32_t seed) {
    std::vector<P> zig;
    const float cx = (b.x0 + b.x1) / 2, cy = (b.y0 + b.y1) / 2, r = std::hypot(b.x1 - b.x0, b.y1 - b.y0) / 2;
    const float ca = std::cos(angle), sa = std::sin(angle);
    int k = 0;
    for (float t = -r; t < r; t += spacing, ++k) {
      const float u = (k % 2 ? -r : r) + rng.uni(-20, 20);
      zig.push_back({cx + u * ca - t * sa, cy + u * sa + t * ca});
    }
    m.stroke(wobble(zig, 6, 1 / 50.f, seed), 12);
    m.cut(Box{b.x0 - 40, b.y0 - 40, b.x1 + 40, b.y1 + 40},
          [&](float x, float y) { return -(sd(x, y) - 12 * rng.uni(0.f, 1.f)); });
    m.cut(Box{cx - 1.5f * r - 40, cy - 1.5f * r - 40, cx + 1.5f * r + 40, cy + 1.5f * r + 40}, [&](float x, float y) {
      return (x < b.x0 - 30 || x > b.x1 + 30 || y < b.y0 - 30 || y > b.y1 + 30) ? -1.f : 1.f;
    });
    // Multiply blending lets overlapping scribbles and crossings darken each other instead of
    // covering one another.
    paint(c, m, col, 1, Blend::multiply, waxy(seed));
  };
  auto line = [&](std::vector<P> pts, float w, std::uint32_t seed) {
    m.stroke(wobble(pts, 7, 1 / 60.f, seed), w);
    paint(c, m, hex(0x1c1c1c), 1, Blend::normal, waxy(seed + 1));
  };
  // Ground and a crooked street.
  scribble(
      Box{0, 1150, kSize, kSize}, [](float, float y) { return 1160 - y; }, hex(0x8bd36b), 0.3f, 20, 132);
  line({{-10, 1160}, {500, 1140}, {1000, 1175}, {1546, 1150}}, 6, 133);
  // Both street edges end 10 px past the bottom edge, so their wobbling ends never show inside the
  // canvas.
  line({{620, 1165}, {380, kSize + 10}}, 6, 134);
  line({{760, 1165}, {1180, kSize + 10}}, 6, 135);
  // A house with a wonky roof.
  const std::vector<P> walls{{980, 800}, {1330, 830}, {1320, 1160}, {990, 1150}};
  const std::vector<P> roof{{950, 820}, {1150, 610}, {1370, 850}};
  scribble(
      bounds(walls, 0), [&](float x, float y) { return sd_polygon(x, y, walls); }, hex(0xf7e06a), 0.9f, 22, 136);
  scribble(
      bounds(roof, 0), [&](float x, float y) { return sd_polygon(x, y, roof); }, hex(0xe8493b), -0.4f, 20, 137);
  line(closed(walls), 6, 138);
  line(closed(roof), 6, 139);
  // The door is an open polyline whose bottom ends stand on the wall's lower edge, so it is
  // deliberately left unclosed.
  line({{1120, 1155}, {1120, 1000}, {1200, 995}, {1205, 1158}}, 6, 140);
  line(closed(rect_pts(1010, 880, 1080, 950)), 5, 141);
  // A lollipop tree.
  scribble(
      around(230, 700, 170, 150), [](float x, float y) { return sd_ellipse(x, y, 230, 700, 170, 150); }, hex(0x3fb34f),
      0.6f, 20, 142);
  // The trunk is scribbled after the crown, so its brown multiplies over the green where the two
  // overlap.
  scribble(
      Box{205, 840, 255, 1160}, [](float x, float y) { return sd_box(x, y, 230, 1000, 24, 160); }, hex(0x8a5a2b), 1.4f,
      16, 143);
  line(circle_pts(230, 700, 175, 150, 40), 6, 144);
  // A sun with uneven rays and a cloud.
  scribble(
      around(1370, 200, 110, 110), [](float x, float y) { return sd_circle(x, y, 1370, 200, 100); }, hex(0xffc928),
      0.2f, 18, 145);
  // The ray angles run from 1.2 to 6.8 rad in steps of 0.7, which covers about 5.6 rad rather than
  // a full turn. That leaves one wider gap, and each ray also gets its own random length of 170 to
  // 240 px.
  for (int i = 0; i < 9; ++i) {
    const float a = float(i) * 0.7f + 1.2f, r0 = 125, r1 = rng.uni(170, 240);
    line({{1370 + r0 * std::cos(a), 200 + r0 * std::sin(a)}, {1370 + r1 * std::cos(a), 200 + r1 * std::sin(a)}}, 5,
         146 + std::uint32_t(i));
  }
  std::vector<P> cloud;
  // The five arc centres are 90 px apart, and every odd one is lifted by 40 px. Their points are
  // concatenated into one path and closed, so the whole cloud is drawn as a single wobbling
  // stroke.
  for (int i = 0; i < 5; ++i) {
    const auto arc = circle_pts(380 + float(i) * 90, 230 - (i % 2 ? 40.f : 0.f), 70, 60, 12, kPi, kPi);
    cloud.insert(cloud.end(), arc.begin(), arc.end());
  }
  cloud.push_back(cloud.front());
  m.stroke(wobble(cloud, 6, 1 / 60.f, 160), 6);
  paint(c, m, hex(0x3b7be0), 1, Blend::normal, waxy(161));
  // The hero: a lopsided head on a tiny body.
  scribble(
      around(690, 720, 230, 200), [](float x, float y) { return sd_ellipse(x, y, 690, 720, 230, 190); }, hex(0xffd2b0),
      0.8f, 24, 162);
  line(circle_pts(690, 720, 235, 195, 60), 7, 163);
  // The two eyes differ in size (34 vs 20) on purpose; each white highlight sits up and to the
  // left of its pupil.
  m.circle(600, 680, 34).circle(790, 700, 20);
  paint(c, m, hex(0x1c1c1c), 1, Blend::normal, waxy(164));
  m.circle(590, 668, 10).circle(785, 693, 6);
  paint(c, m, {1, 1, 1});
  line(quad({610, 810}, {700, 880}, {800, 800}, 12), 7, 165);
  scribble(
      around(560, 790, 40, 25), [](float x, float y) { return sd_ellipse(x, y, 560, 790, 40, 24); }, hex(0xff6f8a),
      0.0f, 12, 166);
  scribble(
      around(830, 800, 40, 25), [](float x, float y) { return sd_ellipse(x, y, 830, 800, 40, 24); }, hex(0xff6f8a),
      0.0f, 12, 167);
  const std::vector<P> shirt{{640, 905}, {750, 910}, {790, 1080}, {610, 1070}};
  scribble(
      bounds(shirt, 0), [&](float x, float y) { return sd_polygon(x, y, shirt); }, hex(0x5aa6ff), 0.5f, 20, 168);
  line(closed(shirt), 6, 169);
  line({{650, 940}, {540, 1000}, {500, 960}}, 6, 170);
  line({{770, 950}, {880, 900}, {900, 840}}, 6, 171);
  line({{650, 1070}, {630, 1190}, {590, 1195}}, 6, 172);
  line({{760, 1075}, {790, 1190}, {840, 1185}}, 6, 173);
}

// ---- 9 3D 黏土/胶体雕刻风 ------------------------------------------------------------------

namespace {

// A lump of clay: the inside of sd raised into a rounded bevel of `radius`, lit from the upper left,
// with soft lumps and a few fingerprints pressed into it.
template <class F>
void clay(Canvas& c, Box b, F sd, Rgb base, float radius, std::uint32_t seed) {
  // Height is a quarter-circle bevel. With t = clamp01(-sd/radius), the height is
  // radius·√(1-(1-t)²). For example, radius 30 and sd = -15 give t = 0.5 and h ≈ 26, and from a
  // depth of `radius` inward the surface is flat. Fbm adds lumps up to 2.2 high. Fingerprints sit
  // on a 230 × 260 grid, shifted in x by 37·(seed % 7), and each ripples within 38 px of its cell
  // centre, fading to nothing at its rim.
  auto height = [&](float x, float y) {
    const float t = clamp01(-sd(x, y) / radius);
    float h = radius * std::sqrt(1 - (1 - t) * (1 - t));
    h += 2.2f * fbm(x, y, 1 / 26.f, 3, seed);
    const float fx = std::fmod(std::abs(x - 37.f * float(seed % 7)), 230.f) - 115,
                fy = std::fmod(std::abs(y), 260.f) - 130;
    const float r = std::hypot(fx, fy);
    if (r < 38) h += 0.5f * std::sin(r * 1.6f) * (1 - r / 38);
    return h;
  };
  // The light vector has a length of about 1 and points up, left and toward the viewer, so
  // surfaces facing the upper left come out brightest.
  const float lx = -0.45f, ly = -0.62f, lz = 0.64f;
  // The box is grown by 2 px so the antialiased rim is included. Pixels with d > 1 are skipped,
  // and coverage clamp01(0.5 - d) runs from 1 at d ≤ -0.5 down to 0 at d ≥ 0.5.
  c.each(Box{b.x0 - 2, b.y0 - 2, b.x1 + 2, b.y1 + 2}, [&](int xi, int yi, Rgb& p) {
    const float x = float(xi) + 0.5f, y = float(yi) + 0.5f;
    const float d = sd(x, y);
    if (d > 1) return;
    // The slopes come from central differences one pixel to each side. The normal is (-hx, -hy, 1)
    // normalised, so a flat plateau gives (0, 0, 1).
    const float hx = (height(x + 1, y) - height(x - 1, y)) / 2, hy = (height(x, y + 1) - height(x, y - 1)) / 2;
    const float nl = std::sqrt(hx * hx + hy * hy + 1);
    const float nx = -hx / nl, ny = -hy / nl, nz = 1 / nl;
    const float diff = std::max(0.f, nx * lx + ny * ly + nz * lz);
    // 2·diff·nz - lz is the z component of the light reflected about the normal, as long as diff
    // is not clamped. Raising it to the 12th power gives a small, tight highlight.
    const float spec = std::pow(std::max(0.f, 2 * diff * nz - lz), 12.f) * 0.12f;  // towards the camera
    // Unlit areas keep 42% of the base colour. A flat top gets diff = lz = 0.64, so it ends up at
    // about 0.87 of the base colour.
    const Rgb col = add(scale(base, 0.42f + 0.7f * diff), Rgb{spec, spec, spec});
    blend_px(p, col, clamp01(0.5f - d), Blend::normal);
  });
}

}  // namespace

void draw_clay(Canvas& c) {
  // The backdrop is a vertical gradient down to y = 1240 and a second gradient for the floor below
  // it. Both are darkened by up to 25% as |x - 768| grows from 300 to 900 px, which darkens the
  // sides.
  c.each([](int x, int y, Rgb& p) {
    p = y < 1240 ? mix(hex(0x88929c), hex(0xb9bec2), float(y) / 1240.f)
                 : mix(hex(0xaeb2b4), hex(0x8f9496), (float(y) - 1240) / 296.f);
    p = mix(p, hex(0x6f7a86), 0.25f * smoothstep(300, 900, std::abs(float(x) - 768)));
  });
  Mask m;
  Rng rng(141);
  for (int i = 0; i < 14; ++i) m.circle(rng.uni(0, kSize), rng.uni(80, 1100), rng.uni(30, 90), 2);
  paint(c, m, hex(0xd9dde0), 0.35f);
  m.rect(150, 380, 420, 1240, 30).rect(1140, 300, 1420, 1240, 30);
  paint(c, m, hex(0x7a838c), 0.6f);
  // The blur comes after the background shapes and before the shadow and the figure, so only the
  // backdrop is soft while the sculpture stays sharp.
  c = blur(c, 14);
  m.ellipse(768, 1300, 300, 50, 40);
  paint(c, m, hex(0x3e4347), 0.5f);
  // Legs, body, arms, scarf, neck, head, hair, ears, eyes and a flat downturned mouth.
  const Rgb skin = hex(0xc7a991), sweater = hex(0x8795a2), trousers = hex(0x5f666e);
  // The parts are drawn back to front, with each clay call blending over the earlier ones:
  // trousers, shoes, body, arms, hands, neck, scarf, head, ears, hair, eye whites, pupils, lids,
  // nose.
  clay(
      c, Box{660, 1000, 880, 1320},
      [](float x, float y) {
        // Taking the minimum of two distances joins the two legs into one shape, which is then
        // bevelled as a single lump.
        return std::min(sd_box(x, y, 720, 1150, 40, 150, 0, 30), sd_box(x, y, 816, 1150, 40, 150, 0, 30));
      },
      trousers, 26, 142);
  clay(
      c, Box{680, 1250, 880, 1320},
      [](float x, float y) {
        return std::min(sd_box(x, y, 705, 1290, 62, 28, 0, 22), sd_box(x, y, 832, 1290, 62, 28, 0, 22));
      },
      hex(0x3b3f45), 20, 143);
  clay(
      c, Box{600, 640, 940, 1080}, [](float x, float y) { return sd_box(x, y, 768, 860, 140, 220, 0, 70); }, sweater,
      60, 144);
  clay(
      c, Box{560, 680, 980, 1150},
      [](float x, float y) {
        // Subtracting 34 from the segment distances turns each arm into a capsule 68 px thick.
        return std::min(sd_segment(x, y, {620, 720}, {600, 1080}), sd_segment(x, y, {916, 720}, {936, 1080})) - 34;
      },
      sweater, 30, 145);
  clay(
      c, Box{560, 1060, 980, 1150},
      [](float x, float y) { return std::min(sd_circle(x, y, 600, 1105, 36), sd_circle(x, y, 936, 1105, 36)); }, skin,
      26, 146);
  clay(
      c, Box{700, 560, 840, 700}, [](float x, float y) { return sd_box(x, y, 768, 620, 44, 70, 0, 30); }, skin, 30,
      147);
  clay(
      c, Box{620, 620, 920, 720},
      [](float x, float y) {
        return std::min(sd_box(x, y, 768, 668, 150, 40, 0, 36), sd_box(x, y, 880, 760, 36, 90, 0.2f, 30));
      },
      hex(0xff6a1c), 34, 148);
  const std::vector<P> head{{676, 220}, {860, 220}, {884, 420}, {846, 556}, {768, 600}, {690, 556}, {652, 420}};
  // Adding 2 to the distance shrinks the head outline by 2 px, and the bounds are padded by 4 px
  // so the antialiased rim fits inside the box.
  clay(
      c, bounds(head, 4), [&](float x, float y) { return sd_polygon(x, y, head) + 2; }, skin, 70, 149);
  clay(
      c, Box{620, 360, 920, 470},
      [](float x, float y) { return std::min(sd_ellipse(x, y, 648, 410, 24, 44), sd_ellipse(x, y, 888, 410, 24, 44)); },
      skin, 20, 150);
  clay(
      c, Box{650, 150, 890, 290}, [](float x, float y) { return sd_box(x, y, 768, 225, 108, 62, 0, 40); },
      hex(0x4a4e55), 40, 151);
  clay(
      c, Box{680, 370, 860, 440},
      [](float x, float y) { return std::min(sd_ellipse(x, y, 725, 405, 34, 26), sd_ellipse(x, y, 811, 405, 34, 26)); },
      hex(0xf1ede6), 12, 152);
  clay(
      c, Box{700, 400, 840, 440},
      [](float x, float y) { return std::min(sd_circle(x, y, 727, 418, 9), sd_circle(x, y, 809, 418, 9)); },
      hex(0x1e2024), 6, 153);
  clay(
      c, Box{680, 370, 860, 412},
      [](float x, float y) {
        // Taking the maximum with y - 408 keeps only the part of each enlarged ellipse above y =
        // 408. The lids therefore cover the upper half of the eyes down to just above the pupils
        // (418 ± 9), which makes the eyes look half closed.
        return std::max(std::min(sd_ellipse(x, y, 725, 405, 38, 30), sd_ellipse(x, y, 811, 405, 38, 30)), y - 408);
      },
      mix(skin, hex(0x8a6f5e), 0.25f), 10, 154);
  clay(
      c, Box{740, 420, 800, 500}, [](float x, float y) { return sd_ellipse(x, y, 768, 468, 22, 34); }, skin, 20, 155);
  m.stroke({{730, 532}, {750, 524}, {786, 524}, {806, 532}}, 9);
  paint(c, m, hex(0x6b4a42));
}

// ---- 10 粗糙低保真插画风 --------------------------------------------------------------------

void draw_lofi_doodle(Canvas& c) {
  // Drawn on a coarse grid without smoothing, then enlarged pixel for pixel: jagged mouse lines.
  const int n = 384, k = kSize / n;
  // The whole scene is drawn on an n × n canvas with its own n × n mask. A softness of 0.02 makes
  // every edge nearly binary, so the pixel steps survive the enlargement.
  Canvas s(n, n, hex(0xffffff));
  Mask m(n, n);
  const float hard = 0.02f;
  auto line = [&](std::vector<P> pts, float w, std::uint32_t seed, Rgb col = hex(0x000000)) {
    m.stroke(wobble(pts, 2.5f, 1 / 15.f, seed), w, w, hard);
    paint(s, m, col);
  };
  // The sky covers the top 120 rows of the small grid, and the grass polygon slopes from y = 300
  // on the left to y = 280 on the right.
  m.rect(0, 0, 384, 120, 0, hard);
  paint(s, m, hex(0x3ff2ff));
  m.polygon({{0, 300}, {384, 280}, {384, 384}, {0, 384}}, hard);
  paint(s, m, hex(0x39ff14));
  m.circle(320, 50, 34, hard);
  paint(s, m, hex(0xfff200));
  // The eight rays are 0.8 rad apart, which sums to 6.4 rad, so the last ray lands just past the
  // first and the spacing looks slightly uneven.
  for (int i = 0; i < 8; ++i) {
    const float a = float(i) * 0.8f;
    line({{320 + 40 * std::cos(a), 50 + 40 * std::sin(a)}, {320 + 58 * std::cos(a), 50 + 58 * std::sin(a)}}, 2,
         180 + std::uint32_t(i), hex(0xff8800));
  }
  // The character: the fill spills past a broken outline.
  m.ellipse(170, 150, 78, 70, hard);
  paint(s, m, hex(0xff3fb4));
  m.ellipse(165, 152, 70, 64, hard);
  paint(s, m, hex(0xff8ad8));
  auto outline = circle_pts(168, 150, 74, 68, 40, 0.3f, 2 * kPi - 0.6f);
  line(outline, 2, 190);
  m.circle(140, 140, 26, hard).circle(200, 138, 30, hard);
  paint(s, m, hex(0xffffff));
  line(circle_pts(140, 140, 26, 26, 24, 0, 2 * kPi - 0.3f), 2, 191);
  line(circle_pts(200, 138, 30, 30, 24, 0.5f, 2 * kPi - 0.4f), 2, 192);
  m.circle(148, 146, 8, hard).circle(190, 130, 9, hard);
  paint(s, m, hex(0x000000));
  line(quad({140, 190}, {165, 210}, {205, 185}, 10), 2, 193);
  Rng rng(194);
  // The 14 hair strands start at y = 88 on the top of the head and curve upward with random
  // control points.
  for (int i = 0; i < 14; ++i) {
    const float x0 = rng.uni(110, 230);
    line(quad({x0, 88}, {x0 + rng.uni(-40, 40), rng.uni(20, 60)}, {x0 + rng.uni(-70, 70), rng.uni(10, 80)}, 10), 1.5f,
         200 + std::uint32_t(i));
  }
  m.polygon({{140, 215}, {205, 212}, {215, 290}, {130, 295}}, hard);
  paint(s, m, hex(0xfff200));
  line({{140, 215}, {130, 295}, {215, 290}, {205, 212}}, 2, 220);
  // The four limbs are cubic Béziers starting on the dress corners, each sampled with 20 points.
  line(bezier({145, 230}, {60, 200}, {120, 330}, {20, 280}, 20), 2.5f, 221);
  line(bezier({205, 228}, {300, 170}, {260, 330}, {360, 250}, 20), 2.5f, 222);
  line(bezier({150, 292}, {120, 330}, {170, 350}, {95, 372}, 20), 2.5f, 223);
  line(bezier({200, 290}, {250, 320}, {200, 350}, {270, 374}, 20), 2.5f, 224);
  line({{40, 40}, {70, 20}, {100, 45}, {130, 15}}, 2, 225, hex(0xff3fb4));
  // Each output pixel copies the small-canvas pixel at (x/k, y/k), so every small pixel becomes a
  // k × k block with no smoothing.
  c.each([&](int x, int y, Rgb& p) { p = s.at(x / k, y / k); });
}

// ---- 11 欧式复古暖调绘本风 -----------------------------------------------------------------

void draw_euro_storybook(Canvas& c) {
  const Rgb cream = hex(0xf2e3c2), caramel = hex(0xc0773a), mustard = hex(0xd9a62e), sage = hex(0x98ad84);
  const Rgb red = hex(0xc4442f), brown = hex(0x3b2a20);
  // The background shifts from cream toward peach along the diagonal and reaches full peach where
  // x + y = 3000.
  c.each([&](int x, int y, Rgb& p) { p = mix(cream, hex(0xf7d9a8), clamp01((float(x) + float(y)) / 3000.f)); });
  Mask m;
  // Like the marker wax in preset 8, this scales coverage to between 0.5 and 0.95. Because the
  // noise coordinates mix x with y/9, the grain slants like crayon on paper.
  auto crayon = [](std::uint32_t seed) {
    return [seed](int x, int y, float v) {
      const float g = smoothstep(0.25f, 0.6f, vnoise(float(x) / 3.5f + float(y) / 9.f, float(y) / 2.2f, seed));
      return v * (0.5f + 0.45f * g);
    };
  };
  // The outline tapers from 5.5 to 4 px, and its opacity varies between 65% and 100% with fine
  // noise, so the ink looks unevenly loaded.
  auto ink = [&](std::vector<P> pts, std::uint32_t seed) {
    m.stroke(wobble(pts, 4, 1 / 45.f, seed), 5.5f, 4);
    paint(c, m, brown, 1, Blend::normal, [seed](int x, int y, float v) {
      return v * (0.65f + 0.35f * vnoise(float(x) / 4.f, float(y) / 4.f, seed + 1));
    });
  };
  m.circle(1200, 330, 150, 2);
  paint(c, m, mustard, 1, Blend::multiply, crayon(201));
  // The sun's ink circle is centred 5 px right and down from its fill, so it prints slightly off
  // the colour.
  ink(circle_pts(1205, 335, 150, 150, 60), 202);
  // Both hills are huge circles whose centres lie at or below the bottom of the picture, so only
  // their tops show as rolling ground.
  m.circle(400, 1500, 700, 2);
  paint(c, m, sage, 1, Blend::multiply, crayon(203));
  m.circle(1250, 1600, 760, 2);
  paint(c, m, mustard, 0.85f, Blend::multiply, crayon(204));
  // Trees as triangles and lollipops.
  for (int i = 0; i < 4; ++i) {
    // The trees sit 140 px apart, starting at x = 130, and alternate between bases at y = 950 and
    // y = 990 and between two greens.
    const float x = 130 + float(i) * 140, base = 950 + float(i % 2) * 40;
    m.polygon({{x - 60, base}, {x, base - 260}, {x + 60, base}}, 2);
    paint(c, m, i % 2 ? sage : hex(0x6f8d62), 1, Blend::multiply, crayon(205 + std::uint32_t(i)));
    ink({{x - 60, base}, {x, base - 260}, {x + 60, base}, {x - 60, base}}, 210 + std::uint32_t(i));
    ink({{x, base}, {x, base + 60}}, 215 + std::uint32_t(i));
  }
  // The house.
  m.rect(900, 760, 1240, 1040, 0, 2);
  paint(c, m, red, 1, Blend::multiply, crayon(220));
  m.polygon({{870, 770}, {1070, 600}, {1270, 770}}, 2);
  paint(c, m, caramel, 1, Blend::multiply, crayon(221));
  m.rect(1040, 900, 1110, 1040, 30, 2);
  m.rect(940, 820, 1010, 880, 0, 2).rect(1140, 820, 1210, 880, 0, 2);
  // The door and windows are painted at 90% with normal blending, unlike the multiplied fills, so
  // they cover the red wall instead of tinting it.
  paint(c, m, hex(0xf6e7c4), 0.9f, Blend::normal, crayon(222));
  // The wall and roof outlines use corners a few pixels off the filled shapes, so the ink does not
  // line up exactly with the colour.
  ink({{896, 1044}, {905, 765}, {1236, 770}, {1242, 1040}}, 223);
  ink({{866, 772}, {1072, 596}, {1275, 775}, {866, 772}}, 224);
  ink({{940, 820}, {1010, 820}, {1010, 880}, {940, 880}, {940, 820}}, 225);
  ink({{1140, 820}, {1210, 820}, {1210, 880}, {1140, 880}, {1140, 820}}, 226);
  // A child with big eyes and a red dress, and a caramel fox.
  m.polygon({{620, 930}, {720, 930}, {790, 1230}, {550, 1230}}, 2);
  paint(c, m, red, 1, Blend::multiply, crayon(227));
  ink({{620, 930}, {720, 930}, {790, 1230}, {550, 1230}, {620, 930}}, 228);
  m.circle(670, 830, 110, 2);
  paint(c, m, hex(0xf3c9a0), 1, Blend::multiply, crayon(229));
  ink(circle_pts(670, 830, 112, 112, 60), 230);
  m.polygon({{565, 800}, {600, 700}, {700, 705}, {775, 790}, {700, 740}}, 2);
  paint(c, m, caramel, 1, Blend::multiply, crayon(231));
  m.circle(630, 840, 30, 2).circle(715, 840, 30, 2);
  paint(c, m, {1, 1, 1});
  // The pupils are offset 6 px right and down from the whites, so the eyes look down and to the
  // side.
  m.circle(636, 846, 14, 2).circle(720, 846, 14, 2);
  paint(c, m, brown);
  m.circle(600, 885, 18, 2).circle(745, 885, 18, 2);
  paint(c, m, hex(0xe2806a), 0.6f);
  ink(quad({650, 900}, {672, 915}, {695, 900}, 8), 232);
  ink({{620, 1230}, {615, 1330}}, 233);
  ink({{720, 1230}, {725, 1330}}, 234);
  const std::vector<P> fox{{880, 1300}, {1020, 1230}, {1160, 1300}, {1080, 1360}, {940, 1360}};
  // The fox body and tail are added to the mask together and filled in one paint call, so they do
  // not multiply over each other where they overlap.
  m.polygon(fox, 2);
  m.polygon({{1100, 1300}, {1180, 1180}, {1210, 1260}}, 2);
  paint(c, m, caramel, 1, Blend::multiply, crayon(235));
  ink(closed(fox), 236);
  ink({{1100, 1300}, {1180, 1180}, {1210, 1260}, {1160, 1300}}, 237);
  m.circle(1180, 1250, 9, 2);
  paint(c, m, brown);
  // Coloured-pencil hatching in the sky.
  Rng rng(238);
  // Seventy short strokes, each 26 px right and 40 px up, are scattered over the sky band from y =
  // 60 to 620, then painted together at 50%.
  for (int i = 0; i < 70; ++i) {
    const float x = rng.uni(0, kSize), y = rng.uni(60, 620);
    m.line({x, y}, {x + 26, y - 40}, 3);
  }
  paint(c, m, hex(0xe6a36b), 0.5f);
  paper(c, {1, 1, 1}, 0.08f, 1 / 5.f, 239);
}

// ---- 12 松散墨水线条与写意水粉风 -----------------------------------------------------------

void draw_loose_ink_gouache(Canvas& c) {
  const Rgb offwhite = hex(0xf2ede1), ochre = hex(0xcf9440), ultra = hex(0x3a4fa3), olive = hex(0x7d8a3c),
            ink = hex(0x1b1d24);
  c.each([&](int, int, Rgb& p) { p = offwhite; });
  Mask m;
  // Gouache: opaque, with dry streaks where the brush ran out.
  auto gouache = [&](std::vector<P> poly, Rgb col, float angle, std::uint32_t seed) {
    // The fill edge is the polygon distance pushed in and out by fbm, up to ±20 px, which gives a
    // rough brushed border; the bounds are padded by 30 px to leave room for it.
    m.add(
        bounds(poly, 30),
        [&](float x, float y) { return sd_polygon(x, y, poly) + (fbm(x, y, 1 / 40.f, 3, seed) - 0.5f) * 40; }, 2);
    const float ca = std::cos(angle), sa = std::sin(angle);
    // The colour is sampled in coordinates rotated by `angle` and stretched 60:5, so the noise
    // forms long streaks along the stroke direction. Inside them the paint lightens by up to 0.08
    // per channel.
    paint_fn(c, m, [=](int x, int y) {
      const float u = float(x) * ca + float(y) * sa, v = -float(x) * sa + float(y) * ca;
      const float streak = vnoise(u / 60.f, v / 5.f, seed + 1);
      return mix(col, add(col, Rgb{0.08f, 0.08f, 0.07f}), streak);
    });
    // |sd + 10| - 14 is negative only where sd lies between -24 and 4, which is a band from 24 px
    // inside the clean polygon edge to 4 px outside it. Inside that band, offwhite shows only
    // where the streak noise exceeds 0.55, which makes the dry-brush gaps.
    m.add(
        bounds(poly, 30), [&](float x, float y) { return std::abs(sd_polygon(x, y, poly) + 10) - 14; }, 2);
    paint(c, m, offwhite, 1, Blend::normal, [=](int x, int y, float v) {
      const float u = float(x) * ca + float(y) * sa, w = -float(x) * sa + float(y) * ca;
      return v * smoothstep(0.55f, 0.75f, vnoise(u / 40.f, w / 3.f, seed + 2));
    });
  };
  // The layers are painted in order and each one covers the earlier ones: wall, window, its top
  // bar, floor, table, plant, body, face, hair.
  gouache({{60, 80}, {1480, 60}, {1460, 760}, {80, 790}}, ochre, 0.05f, 241);
  gouache({{900, 150}, {1380, 140}, {1390, 640}, {910, 650}}, hex(0x8fb2d6), 1.5f, 242);
  gouache({{880, 110}, {1420, 100}, {1400, 190}, {860, 210}}, ultra, 0.02f, 243);
  gouache({{60, 860}, {1480, 840}, {1490, 1490}, {50, 1480}}, hex(0xd8cdb3), 0.1f, 244);
  gouache({{150, 1000}, {950, 980}, {930, 1060}, {170, 1080}}, ultra, 0.0f, 245);
  gouache({{1050, 520}, {1320, 500}, {1340, 760}, {1060, 790}}, olive, 1.2f, 246);
  gouache({{380, 380}, {720, 370}, {760, 980}, {350, 990}}, ultra, 1.4f, 247);
  gouache({{400, 160}, {700, 150}, {710, 420}, {420, 430}}, hex(0xe9c6a3), 0.7f, 248);
  gouache({{380, 120}, {720, 110}, {700, 220}, {390, 250}}, hex(0x3c2f2a), 0.1f, 249);
  // Pen lines over the paint, loose and a little off.
  auto pen = [&](std::vector<P> pts, std::uint32_t seed, float w = 3.2f) {
    // Each pen line wobbles by up to 5 px and tapers from w to 0.6·w.
    m.stroke(wobble(pts, 5, 1 / 70.f, seed), w, w * 0.6f);
    paint(c, m, ink);
  };
  pen(circle_pts(556, 285, 160, 150, 50, 0.2f, 2 * kPi - 0.1f), 250);
  pen(quad({500, 330}, {556, 350}, {610, 330}, 10), 251);
  pen({{500, 270}, {520, 268}}, 252);
  pen({{590, 268}, {612, 270}}, 253);
  pen({{400, 440}, {380, 700}, {360, 990}}, 254);
  pen({{710, 440}, {740, 700}, {770, 990}}, 255);
  pen({{130, 990}, {980, 970}}, 256);
  pen({{200, 1075}, {190, 1450}}, 257);
  pen({{900, 1060}, {920, 1450}}, 258);
  pen({{1080, 860}, {1080, 960}, {1160, 960}, {1160, 860}}, 259);
  pen(quad({1160, 880}, {1210, 905}, {1160, 940}, 10), 260);
  pen({{860, 100}, {1420, 90}}, 261);
  pen({{900, 150}, {900, 660}, {1390, 650}, {1380, 140}}, 262);
  pen({{1140, 140}, {1150, 650}}, 263, 2.4f);
  Rng rng(264);
  // The shadow strokes start 7 px apart from x = 1180 and each slants 40 px left over 120 px of
  // drop. Their ends are jittered, and each stroke gets its own seed.
  for (int i = 0; i < 40; ++i) {  // hatching in the shadows
    const float x = 1180 + float(i) * 7 + rng.uni(-2, 2);
    pen({{x, 1100 + rng.uni(-10, 10)}, {x - 40, 1220 + rng.uni(-10, 10)}}, 270 + std::uint32_t(i), 2);
  }
  // Thirty nearly horizontal strokes, 11 px apart from y = 1120, shade the floor under the table.
  for (int i = 0; i < 30; ++i) {
    const float y = 1120 + float(i) * 11;
    pen({{300 + rng.uni(-8, 8), y}, {560 + rng.uni(-20, 20), y + 8}}, 320 + std::uint32_t(i), 1.8f);
  }
  c.each([](int x, int y, Rgb& p) {
    // A warm screen glow comes from the left. Its strength is 0.18 at x = 0, falls to 0 at x =
    // 900, and also weakens down the page: at x = 450, y = 0 it is 0.09.
    blend_px(p, hex(0xfff6e0), 0.18f * clamp01(1 - float(x) / 900.f) * clamp01(1 - float(y) / 3000.f), Blend::screen);
  });
  paper(c, {1, 1, 1}, 0.06f, 1 / 6.f, 350);
}

}  // namespace previews
