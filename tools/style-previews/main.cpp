// Draws the preview pictures of the eighteen system styles into resources/styles/.
//
//   style-previews OUTPUT_DIR [FILE_NAME...]
//
// Every picture is drawn from fixed seeds, so a run gives the same files byte for byte (with the same
// libvips and libwebp). Run by hand; the pictures are committed.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <vips/vips8>

#include "scenes.h"

namespace previews {

const std::vector<Scene>& scenes() {
  static const std::vector<Scene> all = {
      {"bw_comic.webp", draw_bw_comic},
      {"guofeng.webp", draw_guofeng},
      {"anime.webp", draw_anime},
      {"watercolor.webp", draw_watercolor},
      {"cyberpunk.webp", draw_cyberpunk},
      {"ghibli.webp", draw_ghibli},
      {"printmaking.webp", draw_printmaking},
      {"ugly_cute.webp", draw_ugly_cute},
      {"clay.webp", draw_clay},
      {"lofi_doodle.webp", draw_lofi_doodle},
      {"euro_storybook.webp", draw_euro_storybook},
      {"loose_ink_gouache.webp", draw_loose_ink_gouache},
      {"shanghai_calendar.webp", draw_shanghai_calendar},
      {"lianhuanhua.webp", draw_lianhuanhua},
      {"hyperreal.webp", draw_hyperreal},
      {"euro_70s_animation.webp", draw_euro_70s_animation},
      {"ligne_claire.webp", draw_ligne_claire},
      {"neo_chinese.webp", draw_neo_chinese},
  };
  return all;
}

}  // namespace previews

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0])) vips_error_exit(nullptr);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR [FILE_NAME...]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path out = argv[1];
  std::filesystem::create_directories(out);
  const std::set<std::string> only(argv + 2, argv + argc);
  std::vector<const previews::Scene*> todo;
  for (const previews::Scene& s : previews::scenes())
    if (only.empty() || only.contains(s.file)) todo.push_back(&s);
  if (todo.empty()) {
    std::fprintf(stderr, "no such picture\n");
    return 2;
  }
  // The drawings are independent: draw them on a few threads.
  std::vector<std::thread> workers;
  std::atomic<std::size_t> next{0};
  const unsigned n = std::max(1u, std::min(std::thread::hardware_concurrency(), 6u));
  for (unsigned i = 0; i < n; ++i)
    workers.emplace_back([&] {
      for (std::size_t k; (k = next++) < todo.size();) {
        previews::Canvas canvas;
        todo[k]->draw(canvas);
        const std::filesystem::path file = out / todo[k]->file;
        previews::save_webp(canvas, file.string(), 80);
        std::printf("%-26s %8ju bytes\n", todo[k]->file.c_str(), std::uintmax_t(std::filesystem::file_size(file)));
      }
    });
  for (std::thread& t : workers) t.join();
  vips_shutdown();
  return 0;
}
