// reorder_shots: the list form and the placement form of a new storyboard order
// (services/shots/shot_order.h).
#pragma once

#include "app/command.h"

namespace drawlark {

CommandTable shot_order_commands();

}  // namespace drawlark
