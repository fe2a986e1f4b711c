// Every command of the program: the rows of each area joined into one table, which main hands the core.
#pragma once

#include "app/command.h"

namespace drawlark {

CommandTable command_table();

}  // namespace drawlark
