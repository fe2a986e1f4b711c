#include "models/image_project.h"

#include "db/row.h"
#include "models/record.h"
#include "models/view_util.h"

namespace drawlark::models {

using records::FieldType;
using records::RecordSpec;

namespace {

const RecordSpec kImageProjectDraft{"ImageProjectDraft",
                                    {{"name", FieldType::Text},
                                     {"prompt", FieldType::Text},
                                     {"aspect_ratio", FieldType::Text}}};

}  // namespace

ImageProjectOutput read_image_project_output(SQLite::Statement& statement) {
  const db::Row row(statement);
  return ImageProjectOutput{
      .id = row.text("id"),
      .storage_key = row.text("storage_key"),
      .prompt = row.text("prompt"),
      .aspect_ratio = row.text("aspect_ratio"),
      .created_at = row.text("created_at"),
  };
}

std::expected<ImageProjectDraft, std::string> read_image_project_draft(const Json& body) {
  auto slots = records::read_record(kImageProjectDraft, body);
  if (!slots) return std::unexpected(std::move(slots).error());
  const auto& s = *slots;
  return ImageProjectDraft{.name = s[0].text(), .prompt = s[1].text(), .aspect_ratio = s[2].text()};
}

std::optional<std::string> check_ImageProjectDraft(const Json& body) {
  return records::check_record(kImageProjectDraft, body);
}

OJson write_view(const ImageProjectOutput& o) {
  OJson v = OJson::object();
  v["id"] = o.id;
  v["storage_key"] = o.storage_key;
  v["prompt"] = o.prompt;
  v["aspect_ratio"] = o.aspect_ratio;
  v["created_at"] = o.created_at;
  return v;
}

OJson write_views(const std::vector<ImageProjectOutput>& outputs) { return detail::list_of(outputs); }

OJson write_view(const ImageProjectDraft& d) {
  OJson v = OJson::object();
  v["name"] = d.name;
  v["prompt"] = d.prompt;
  v["aspect_ratio"] = d.aspect_ratio;
  return v;
}

OJson write_view(const ImageProjectReferences& r) {
  OJson v = OJson::object();
  v["sources"] = OJson(r.sources);
  v["version"] = r.version;
  return v;
}

OJson write_view(const ImageProjectDetail& d) {
  OJson v = OJson::object();
  v["draft"] = write_view(d.draft);
  v["references"] = write_view(d.references);
  v["outputs"] = write_views(d.outputs);
  v["busy"] = d.busy;
  return v;
}

}  // namespace drawlark::models
