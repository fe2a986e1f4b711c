// update_shot: saves the edit of one shot (services/shots/shot_update.h).
#pragma once

#include "app/command.h"

namespace drawlark {

CommandTable shot_update_commands();

}  // namespace drawlark
