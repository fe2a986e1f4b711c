/*
 * Reads project rows by column name, and reads the bodies of create_project and update_project
 * through field tables. It also derives a summary from a row and writes summaries as JSON. A
 * summary starts from summary_of with placeholder derived values. The caller replaces status,
 * style_name and shot_count before write_view turns it into the object the project commands
 * answer.
 */
#include "models/project.h"

#include "db/row.h"
#include "models/record.h"
#include "models/rows.h"
#include "models/view_util.h"

namespace drawlark::models {

using records::kHasDefault;

namespace {

// Only name must be given. The other three are optional and carry kHasDefault, so in the array
// form a one-element array such as ["My comic"] reads with script, type and aspect_ratio as none.
const records::Record<ProjectCreate> kProjectCreate{"ProjectCreate",
                                                    {{"name", &ProjectCreate::name},
                                                     {"script", &ProjectCreate::script, kHasDefault},
                                                     {"type", &ProjectCreate::type, kHasDefault},
                                                     {"aspect_ratio", &ProjectCreate::aspect_ratio, kHasDefault}}};

// The first four positions must be there in the array form (each may be null).
const records::Record<ProjectUpdate> kProjectUpdate{
    "ProjectUpdate",
    {{"name", &ProjectUpdate::name},
     {"script", &ProjectUpdate::script},
     {"status", &ProjectUpdate::status},
     {"aspect_ratio", &ProjectUpdate::aspect_ratio},
     {"style_id", &ProjectUpdate::style_id, kHasDefault},
     {"narrator_voice_id", &ProjectUpdate::narrator_voice_id, kHasDefault}}};

}  // namespace

// The nullable columns style_id, narrator_voice_id and cover_storage_key are read with opt_text,
// and the rest with text.
Project read_project(SQLite::Statement& statement) {
  const db::Row row(statement);
  return Project{
      .id = row.text("id"),
      .name = row.text("name"),
      .script = row.text("script"),
      .status = row.text("status"),
      .style_id = row.opt_text("style_id"),
      .narrator_voice_id = row.opt_text("narrator_voice_id"),
      .aspect_ratio = row.text("aspect_ratio"),
      .type = row.text("type"),
      .cover_storage_key = row.opt_text("cover_storage_key"),
      .created_at = row.text("created_at"),
      .updated_at = row.text("updated_at"),
  };
}

ProjectSummary summary_of(const Project& p) {
  return ProjectSummary{
      .id = p.id,
      .name = p.name,
      .script = p.script,
      .status = p.status,
      .style_id = p.style_id,
      .style_name = std::nullopt,
      .narrator_voice_id = p.narrator_voice_id,
      .aspect_ratio = p.aspect_ratio,
      .type = p.type,
      .shot_count = 0,
      .cover_storage_key = p.cover_storage_key,
      .created_at = p.created_at,
      .updated_at = p.updated_at,
  };
}

// Every key is set on each call, the optional ones through detail::or_null. The Job writer
// differs: it leaves some unset keys out.
OJson write_view(const ProjectSummary& s) {
  OJson v = OJson::object();
  v["id"] = s.id;
  v["name"] = s.name;
  v["script"] = s.script;
  v["status"] = s.status;
  v["style_id"] = detail::or_null(s.style_id);
  v["style_name"] = detail::or_null(s.style_name);
  v["narrator_voice_id"] = detail::or_null(s.narrator_voice_id);
  v["aspect_ratio"] = s.aspect_ratio;
  v["type"] = s.type;
  v["shot_count"] = s.shot_count;
  v["cover_storage_key"] = detail::or_null(s.cover_storage_key);
  v["created_at"] = s.created_at;
  v["updated_at"] = s.updated_at;
  return v;
}

OJson write_views(const std::vector<ProjectSummary>& summaries) { return detail::list_of(summaries); }

std::expected<ProjectCreate, std::string> read_project_create(const Json& body) { return kProjectCreate.read(body); }

std::expected<ProjectUpdate, std::string> read_project_update(const Json& body) { return kProjectUpdate.read(body); }

}  // namespace drawlark::models
