// The video replacement commands: importing a video, its draft, choosing people, submitting and assembling the result.
#pragma once

#include "app/command.h"

namespace drawlark {

CommandTable replacement_commands();

}  // namespace drawlark
