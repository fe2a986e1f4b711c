// The shot commands: the storyboard list, adding and deleting shots, and the images of a shot
// (uploading one of the user's own, selecting one, listing them).
#pragma once

#include "app/command.h"

namespace drawlark {

CommandTable shot_commands();

}  // namespace drawlark
