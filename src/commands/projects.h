// The project commands: create, read, list, update and delete projects.
#pragma once

#include "app/command.h"

namespace drawlark {

Result<OJson> create_project(CommandContext& ctx);
Result<OJson> get_project(CommandContext& ctx);
Result<OJson> list_projects(CommandContext& ctx);
Result<OJson> update_project(CommandContext& ctx);
Result<OJson> delete_project(CommandContext& ctx);

}  // namespace drawlark
