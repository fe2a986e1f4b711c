// The project commands: create, read, list, update and delete projects.
#pragma once

#include "app/command.h"

namespace drawlark {

CommandTable project_commands();

}  // namespace drawlark
