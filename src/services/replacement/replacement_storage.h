// Storing a replacement project's document: adopting a document kept outside the database as a new
// project (once per clip), saving the page's document into its project and tidying the clip folder
// afterwards, opening a project, and giving up an imported clip that no document names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.h"
#include "services/replacement/replacement_drafts.h"

namespace drawlark {

struct WorkspaceSession;

// The project made for the document's clip: its id, or the id of the project that adopted the clip
// before (none when that project was deleted since, or when the clip's files are gone).
Result<std::optional<std::string>> adopt_replacement_draft(const WorkspaceSession& session, ProjectDraft draft);

// Stores `draft` as the document of the replacement project `project_id`, with its status, script
// and cover. The clip's description always comes from the stored document or the clip folder,
// never from the page. Afterwards, best effort: the images of removed people, a dropped batch's
// folder and, after a switch to another clip, the old clip's folder go.
Result<void> save_replacement_project(const WorkspaceSession& session, std::string_view project_id, ProjectDraft draft);

// Removes the folder of the imported clip `draft_id` unless a stored document names it.
Result<void> discard_replacement_draft(const WorkspaceSession& session, std::string_view draft_id);

// The name a project adopted for a clip file gets: the file's stem, or "视频换人草稿" when it has
// none worth showing.
std::string adopted_project_name(std::string_view clip_name);

}  // namespace drawlark
