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
  std::string key;                                // the per-run key (random unless given)
};

// Serves until SIGINT or SIGTERM; prints "serving http://127.0.0.1:PORT/?key=KEY" once ready.
int run_headless_host(Core& core, const HeadlessOptions& options);

}  // namespace drawlark
