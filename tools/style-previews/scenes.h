// One drawing per system style, each filling a 1536 x 1536 canvas.
#pragma once

#include <string>
#include <vector>

#include "canvas.h"

namespace previews {

struct Scene {
  std::string file;  // e.g. "bw_comic.webp"
  void (*draw)(Canvas&);
};

const std::vector<Scene>& scenes();

// Shared patterns: coverage in [0, 1] of ink at (x, y).
float hatch(float x, float y, float angle, float spacing, float width);
float halftone(float x, float y, float tone, float cell, float angle);
// Tints the whole canvas by a paper texture of the given strength.
void paper(Canvas& c, Rgb base, float strength, float freq, std::uint32_t seed);

}  // namespace previews

namespace previews {
void draw_bw_comic(Canvas&);
void draw_guofeng(Canvas&);
void draw_anime(Canvas&);
void draw_watercolor(Canvas&);
void draw_cyberpunk(Canvas&);
void draw_ghibli(Canvas&);
void draw_printmaking(Canvas&);
void draw_ugly_cute(Canvas&);
void draw_clay(Canvas&);
void draw_lofi_doodle(Canvas&);
void draw_euro_storybook(Canvas&);
void draw_loose_ink_gouache(Canvas&);
void draw_shanghai_calendar(Canvas&);
void draw_lianhuanhua(Canvas&);
void draw_hyperreal(Canvas&);
void draw_euro_70s_animation(Canvas&);
void draw_ligne_claire(Canvas&);
void draw_neo_chinese(Canvas&);
}  // namespace previews
