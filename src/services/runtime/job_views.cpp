/*
 * Builds the page's job views from the in-memory JobRegistry and asks ensure_project_exists
 * whether the project is still in the database, so a job of a removed project answers that check's
 * failure instead of a snapshot.
 */
#include "services/runtime/job_views.h"

#include "services/runtime/jobs.h"
#include "services/shots/shot_lookups.h"
#include "services/shots/shot_lookups_db.h"

namespace drawlark {

Result<models::Job> project_job(const JobRegistry& jobs, DbPool& pool, std::string_view job_id) {
  auto entry = jobs.find_job(job_id);
  // A job without a project_id is reported exactly like an unknown id.
  if (!entry || !entry->project_id) return fail("任务不存在", ErrorCode::NotFound);
  TRY(ensure_project_exists(pool, *entry->project_id));
  return job_snapshot(*entry);
}

Result<std::vector<models::Job>> project_active_jobs(const JobRegistry& jobs, DbPool& pool,
                                                     std::string_view project_id) {
  TRY(ensure_project_exists(pool, project_id));
  std::vector<models::Job> views;
  for (const JobEntry& entry : jobs.active_jobs(project_id)) views.push_back(job_snapshot(entry));
  return views;
}

}  // namespace drawlark
