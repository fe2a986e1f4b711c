// The table of every command the page can call, joined from the rows each area declares in its own
// file (commands/<area>.cpp).
#include "commands/registry.h"

#include <initializer_list>
#include <vector>

#include "commands/batch.h"
#include "commands/characters.h"
#include "commands/exports.h"
#include "commands/image_projects.h"
#include "commands/jobs.h"
#include "commands/projects.h"
#include "commands/replacement.h"
#include "commands/shell.h"
#include "commands/shot_images.h"
#include "commands/shot_order.h"
#include "commands/shot_update.h"
#include "commands/shots.h"
#include "commands/split.h"
#include "commands/styles.h"
#include "commands/video.h"
#include "commands/workspace.h"

namespace drawlark {

CommandTable command_table() {
  // The joined table is built by a function-local static initializer, which C++ runs exactly once,
  // even when the first calls arrive at the same time. Every later call returns that same joined
  // vector.
  static const std::vector<CommandSpec> table = [] {
    std::vector<CommandSpec> joined;
    // Each area's rows are appended in the order of this list, so the table keeps that order: the
    // shell rows come first and the replacement rows last.
    for (CommandTable area : {shell_commands(), workspace_commands(), project_commands(), shot_commands(),
                              shot_image_commands(), shot_order_commands(), shot_update_commands(), batch_commands(),
                              job_commands(), split_commands(), style_commands(), character_commands(),
                              export_commands(), image_project_commands(), video_commands(), replacement_commands()})
      joined.insert(joined.end(), area.begin(), area.end());
    return joined;
  }();
  return table;
}

}  // namespace drawlark
