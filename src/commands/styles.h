// The style commands: creating a style with its preview, editing, finalizing and deleting styles.
#pragma once

#include "app/command.h"

namespace drawlark {

CommandTable style_commands();

}  // namespace drawlark
