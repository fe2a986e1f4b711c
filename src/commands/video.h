// The video commands of video projects: generating, listing and exporting segments and clips.
#pragma once

#include "app/command.h"

namespace drawlark {

CommandTable video_commands();

}  // namespace drawlark
