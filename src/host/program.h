// The start of the program, shared by both executables: `drawlark` runs the headless host itself and
// hands the window to `drawlark-window`, which shares the core and runs the window host.
#pragma once

#include "app/command.h"

namespace drawlark {

class Core;

// What the program does when started without --serve.
struct WindowStart {
  // Runs the window host in this process once the core is built; returns the exit status.
  int (*run)(Core& core, int argc, char** argv) = nullptr;
  // Without `run`: called before anything is built, to start the window in another program in
  // place of this one. Returns the exit status only when that could not be done.
  int (*hand_over)(char** argv) = nullptr;
};

// Reads the command line (--serve, --port, --data-dir, --save-dir; other options are left to the
// window toolkit), then either runs the headless host on 127.0.0.1 or starts the window, and
// returns the exit status.
int run_program(int argc, char** argv, CommandTable commands, WindowStart window);

// Replaces this process with drawlark-window beside the running program (/proc/self/exe), with the
// same arguments. Returns 1, after saying why on standard error, only when that fails.
int exec_window_program(char** argv);

}  // namespace drawlark
