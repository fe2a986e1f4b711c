// The image project commands: the draft, its references, generating and exporting its pictures.
#pragma once

#include "app/command.h"

namespace drawlark {

CommandTable image_project_commands();

}  // namespace drawlark
