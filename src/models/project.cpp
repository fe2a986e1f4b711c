#include "models/project.h"

#include "db/row.h"
#include "models/record.h"
#include "models/view_util.h"

namespace drawlark::models {

using records::FieldType;
using records::RecordSpec;

namespace {

const RecordSpec kProjectCreate{"ProjectCreate",
                                {{"name", FieldType::Text},
                                 {"script", FieldType::OptText, true},
                                 {"type", FieldType::OptText, true},
                                 {"aspect_ratio", FieldType::OptText, true}}};

// The first four positions must be there in the array form (each may be null).
const RecordSpec kProjectUpdate{"ProjectUpdate",
                                {{"name", FieldType::OptText},
                                 {"script", FieldType::OptText},
                                 {"status", FieldType::OptText},
                                 {"aspect_ratio", FieldType::OptText},
                                 {"style_id", FieldType::ThreeStateText, true},
                                 {"narrator_voice_id", FieldType::ThreeStateText, true}}};

}  // namespace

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

std::expected<ProjectCreate, std::string> read_project_create(const Json& body) {
  auto slots = records::read_record(kProjectCreate, body);
  if (!slots) return std::unexpected(std::move(slots).error());
  const auto& s = *slots;
  return ProjectCreate{
      .name = s[0].text(),
      .script = records::opt_text(s[1]),
      .type = records::opt_text(s[2]),
      .aspect_ratio = records::opt_text(s[3]),
  };
}

std::optional<std::string> check_ProjectCreate(const Json& body) { return records::check_record(kProjectCreate, body); }

std::expected<ProjectUpdate, std::string> read_project_update(const Json& body) {
  auto slots = records::read_record(kProjectUpdate, body);
  if (!slots) return std::unexpected(std::move(slots).error());
  const auto& s = *slots;
  return ProjectUpdate{
      .name = records::opt_text(s[0]),
      .script = records::opt_text(s[1]),
      .status = records::opt_text(s[2]),
      .aspect_ratio = records::opt_text(s[3]),
      .style_id = ThreeState::from(s[4]),
      .narrator_voice_id = ThreeState::from(s[5]),
  };
}

std::optional<std::string> check_ProjectUpdate(const Json& body) { return records::check_record(kProjectUpdate, body); }

}  // namespace drawlark::models
