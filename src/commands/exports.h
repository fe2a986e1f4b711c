// The export commands of comic projects: a comic strip, a zip of the images, and saving an export file.
#pragma once

#include "app/command.h"

namespace drawlark {

CommandTable export_commands();

}  // namespace drawlark
