// The job views the page asks for: one job of an existing project, or a project's active jobs.
#pragma once

#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "models/job.h"

namespace drawlark {

class DbPool;
class JobRegistry;

// The job with that id, when it belongs to a project that still exists ("任务不存在", not_found, when
// there is no such job or it has no project).
Result<models::Job> project_job(const JobRegistry& jobs, DbPool& pool, std::string_view job_id);

// The project's pending and running jobs (shot moves left out), oldest first, once the project is found.
Result<std::vector<models::Job>> project_active_jobs(const JobRegistry& jobs, DbPool& pool,
                                                     std::string_view project_id);

}  // namespace drawlark
