// The commands answered at once: ping, open_external, close_workspace.
#pragma once

#include "app/command.h"

namespace drawlark {

Result<OJson> ping(CommandContext& ctx);
Result<OJson> open_external(CommandContext& ctx);
Result<OJson> close_workspace(CommandContext& ctx);

}  // namespace drawlark
