// split_storyboard: checks the token, the script and the project's style, registers the split job
// and starts it as a detached task; the page follows the job with get_job.
#pragma once

#include "app/command.h"

namespace drawlark {

CommandTable split_commands();

}  // namespace drawlark
