// The shot image commands: generate_shot and regenerate_shot, two names for one operation that
// makes one new image for a shot, stores it and selects it. They run as ordinary command tasks:
// no job, no lock, so they may run beside a batch job of the same project.
#pragma once

#include "app/command.h"

namespace drawlark {

Result<OJson> generate_shot(CommandContext& ctx);
Result<OJson> regenerate_shot(CommandContext& ctx);

}  // namespace drawlark
