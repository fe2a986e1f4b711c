// The application window: GTK with a WebKitGTK view showing the embedded pages.
#pragma once

namespace drawlark {

class Core;

// Runs the window until it is closed. Returns the process exit status.
int run_window_host(Core& core, int argc, char** argv);

}  // namespace drawlark
