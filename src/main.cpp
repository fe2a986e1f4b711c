// drawlark: `--serve` runs the headless host on loopback in this process; without it the window
// opens in drawlark-window (beside this program), so that the headless host never loads the
// window toolkit.
#include <cstdio>

#include "commands/registry.h"
#include "host/program.h"

namespace {

#ifndef DRAWLARK_HAVE_WINDOW_HOST
int no_window_host(char**) {
  std::fputs("this build has no window host; run with --serve\n", stderr);
  return 1;
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef DRAWLARK_HAVE_WINDOW_HOST
  const drawlark::WindowStart window{.hand_over = &drawlark::exec_window_program};
#else
  const drawlark::WindowStart window{.hand_over = &no_window_host};
#endif
  return drawlark::run_program(argc, argv, drawlark::command_table(), window);
}
