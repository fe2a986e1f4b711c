/*
 * Reads style rows from SQLite by column name, turns them into views with an editable flag derived
 * from the type, and writes those views as OJson objects. Create and update bodies are parsed by
 * two records::Record tables with the same field names, differing only in whether the target
 * members are required strings or optionals.
 */
#include "models/style.h"

#include "db/row.h"
#include "models/record.h"
#include "models/rows.h"
#include "models/view_util.h"

namespace drawlark::models {

namespace {

// Neither field carries kHasDefault, so a create body must give both name and prompt.
const records::Record<StyleCreate> kStyleCreate{"StyleCreate",
                                                {{"name", &StyleCreate::name}, {"prompt", &StyleCreate::prompt}}};
// Both positions must be there in the array form (each may be null).
const records::Record<StyleUpdate> kStyleUpdate{"StyleUpdate",
                                                {{"name", &StyleUpdate::name}, {"prompt", &StyleUpdate::prompt}}};

}  // namespace

// preview_storage_key is read as required text, and only error uses an opt_ accessor.
Style read_style(SQLite::Statement& statement) {
  const db::Row row(statement);
  return Style{
      .id = row.text("id"),
      .name = row.text("name"),
      .prompt = row.text("prompt"),
      .preview_storage_key = row.text("preview_storage_key"),
      .type = row.text("type"),
      .status = row.text("status"),
      .error = row.opt_text("error"),
      .created_at = row.text("created_at"),
      .updated_at = row.text("updated_at"),
  };
}

StyleView make_style_view(const Style& s) {
  return StyleView{
      .id = s.id,
      .name = s.name,
      .prompt = s.prompt,
      .preview_storage_key = s.preview_storage_key,
      .type = s.type,
      .status = s.status,
      .error = s.error,
      .editable = s.type == "custom",
      .created_at = s.created_at,
  };
}

// error is the only optional key, and it is still always written, through detail::or_null.
OJson write_view(const StyleView& s) {
  OJson v = OJson::object();
  v["id"] = s.id;
  v["name"] = s.name;
  v["prompt"] = s.prompt;
  v["preview_storage_key"] = s.preview_storage_key;
  v["type"] = s.type;
  v["status"] = s.status;
  v["error"] = detail::or_null(s.error);
  v["editable"] = s.editable;
  v["created_at"] = s.created_at;
  return v;
}

OJson write_views(const std::vector<StyleView>& views) { return detail::list_of(views); }

std::expected<StyleCreate, std::string> read_style_create(const Json& body) { return kStyleCreate.read(body); }

std::expected<StyleUpdate, std::string> read_style_update(const Json& body) { return kStyleUpdate.read(body); }

}  // namespace drawlark::models
