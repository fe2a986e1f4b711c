// The commands answered at once: ping, open_external, close_workspace.
#pragma once

#include "app/command.h"

namespace drawlark {

CommandTable shell_commands();

}  // namespace drawlark
