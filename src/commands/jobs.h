// The job commands that read the registry: one job's snapshot, and a project's active jobs. Both
// first confirm that the project is in the calling session's database, since the registry is shared
// by every account opened during the run.
#pragma once

#include "app/command.h"

namespace drawlark {

CommandTable job_commands();

}  // namespace drawlark
