/*
 * Project commands that read their arguments from the CommandContext and pass them to a projects
 * service, together with either the session's database pool or the whole workspace. Each body
 * writes the service's answer as JSON. A failed service call returns through TRY unchanged, so no
 * body here builds an error of its own. The table at the end binds each command name to its
 * argument list and body, and every row ends with arg_guard().
 */
#include "commands/projects.h"

#include "app/core.h"
#include "services/projects/projects.h"
#include "services/runtime/sessions.h"

namespace drawlark {

namespace {

// Shorthand for the database pool of the calling workspace, which most bodies below hand to their
// service.
DbPool& pool_of(CommandContext& ctx) { return *ctx.workspace().pool; }

Result<OJson> create_project(CommandContext& ctx) {
  const models::ProjectCreate& body = ctx.body<models::ProjectCreate>();
  auto summary = TRY(add_project(pool_of(ctx), body));
  return models::write_view(summary);
}

Result<OJson> get_project(CommandContext& ctx) {
  auto summary = TRY(project_summary_by_id(pool_of(ctx), ctx.text("projectId")));
  return models::write_view(summary);
}

// Listing goes through the core's task service and the whole workspace, not the pool alone, unlike
// the other bodies in this file.
Result<OJson> list_projects(CommandContext& ctx) {
  auto summaries = TRY(list_project_summaries(ctx.core.tasks(), ctx.workspace()));
  return models::write_views(summaries);
}

Result<OJson> update_project(CommandContext& ctx) {
  const models::ProjectUpdate& body = ctx.body<models::ProjectUpdate>();
  auto summary = TRY(save_project_edit(pool_of(ctx), ctx.text("projectId"), body));
  return models::write_view(summary);
}

Result<OJson> delete_project(CommandContext& ctx) {
  TRY(remove_project(ctx.workspace(), ctx.text("projectId")));
  // A successful deletion answers JSON null, so the page gets no summary back.
  return OJson(nullptr);
}

}  // namespace

CommandTable project_commands() {
  // The rows are built once, on the first call, and each later call returns the same rows.
  // update_project is the only row that takes both an id and a parsed record body.
  static const std::vector<CommandSpec> rows = {
      {.name = "create_project",
       .args = {arg_record("body", "ProjectCreate", models::read_project_create), arg_guard()},
       .body = create_project},
      {.name = "delete_project", .args = {arg(ArgKind::Text, "projectId"), arg_guard()}, .body = delete_project},
      {.name = "get_project", .args = {arg(ArgKind::Text, "projectId"), arg_guard()}, .body = get_project},
      {.name = "list_projects", .args = {arg_guard()}, .body = list_projects},
      {.name = "update_project",
       .args = {arg(ArgKind::Text, "projectId"), arg_record("body", "ProjectUpdate", models::read_project_update),
                arg_guard()},
       .body = update_project},
  };
  return rows;
}

}  // namespace drawlark
