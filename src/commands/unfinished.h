// The body of a command whose arguments and guard are checked but whose work is not available
// yet: it answers "该功能尚未提供". An area replaces it with its command when that is built.
#pragma once

#include "app/command.h"

namespace drawlark {

Result<OJson> unfinished(CommandContext& ctx);

}  // namespace drawlark
