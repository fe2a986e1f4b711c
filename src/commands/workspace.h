// Opening a signed-in account's workspace, and the database self-check.
#pragma once

#include "app/command.h"

namespace drawlark {

CommandTable workspace_commands();

}  // namespace drawlark
