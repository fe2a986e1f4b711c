// The headless host: the same commands, pages and media over HTTP on 127.0.0.1, for tests and
// machines without a display.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace drawlark {

class Core;

struct HeadlessOptions {
  std::uint16_t port = 0;                         // 0: any free port
  std::optional<std::filesystem::path> save_dir;  // where save-as dialogs save; none: cancelled
  // Where files chosen in a page's file chooser are received; emptied at start. Empty: the page
  // is offered no dialogs.
  std::filesystem::path staging_dir;
  std::string key;  // the per-run key (random unless given)
};

// Serves until SIGINT or SIGTERM; prints "serving http://127.0.0.1:PORT/?key=KEY" once ready, and
// "save folder: DIR" on a line of its own on standard error when there is one.
int run_headless_host(Core& core, const HeadlessOptions& options);

}  // namespace drawlark
