// Opening a signed-in account's workspace, and the database self-check.
#pragma once

#include "app/command.h"

namespace drawlark {

Result<OJson> open_workspace(CommandContext& ctx);
Result<OJson> ping_db(CommandContext& ctx);

}  // namespace drawlark
