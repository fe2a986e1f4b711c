// generate_batch: starts the batch image job of a project and answers its ticket at once; the page
// then follows the job through get_job.
#pragma once

#include "app/command.h"

namespace drawlark {

CommandTable batch_commands();

}  // namespace drawlark
