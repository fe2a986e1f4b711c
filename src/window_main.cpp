// drawlark-window: the program as users run it, the window host over the same core. `drawlark`
// starts it with its own arguments; `--serve` runs the headless host here too.
#include "commands/registry.h"
#include "host/program.h"
#include "host/window_host.h"

int main(int argc, char** argv) {
  return drawlark::run_program(argc, argv, drawlark::command_table(), {.run = &drawlark::run_window_host});
}
