// The shot image commands: generate_shot and regenerate_shot, two names for one operation that
// makes one new image for a shot, stores it and selects it. They run as ordinary command tasks:
// no job, no lock, so they may run beside a batch job of the same project.
#pragma once

#include "app/command.h"

namespace drawlark {

CommandTable shot_image_commands();

}  // namespace drawlark
