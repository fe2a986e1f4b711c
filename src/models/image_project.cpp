/*
 * Moves image-project data in and out of the app's formats. An output row is read by column name
 * from a database statement, a draft is read from a command body through a field table, and each
 * type has its own JSON writer. The detail writer builds on the other writers, nesting the draft,
 * the references and the output list under their keys.
 */
#include "models/image_project.h"

#include "db/row.h"
#include "models/record.h"
#include "models/rows.h"
#include "models/view_util.h"

namespace drawlark::models {

namespace {

// All three fields are plain strings with no default, so a body must carry each one, by key or in
// the first three array positions, and null is refused for any of them.
const records::Record<ImageProjectDraft> kImageProjectDraft{"ImageProjectDraft",
                                                            {{"name", &ImageProjectDraft::name},
                                                             {"prompt", &ImageProjectDraft::prompt},
                                                             {"aspect_ratio", &ImageProjectDraft::aspect_ratio}}};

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
  return kImageProjectDraft.read(body);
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
