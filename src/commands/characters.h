// The character commands: characters with their images, and the sources of clothing and products.
#pragma once

#include "app/command.h"

namespace drawlark {

CommandTable character_commands();

}  // namespace drawlark
