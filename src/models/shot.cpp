/*
 * Reads shot and shot-image rows from SQLite statements into structs, copies those into views, and
 * writes the views as OJson objects for the shot commands. It also builds a Json value form of
 * each row and compares snapshot lists by those forms, by plain equality, or by order entries.
 * Request bodies for add, update, reorder and generate are parsed by static records::Record tables
 * declared here, and each read_ function just forwards to its table. Readers look columns up by
 * name, so a query must select every name a reader asks for.
 */
#include "models/shot.h"

#include "db/row.h"
#include "models/record.h"
#include "models/rows.h"
#include "models/view_util.h"

namespace drawlark::models {

using records::kHasDefault;

namespace {

// Both fields carry kHasDefault, so either key may be left out of the body.
const records::Record<ShotAdd> kShotAdd{
    "ShotAdd", {{"content", &ShotAdd::content, kHasDefault}, {"prompt", &ShotAdd::prompt, kHasDefault}}};

// Position 0 must be there in the array form; every later one may be left off.
const records::Record<ShotUpdate> kShotUpdate{"ShotUpdate",
                                              {{"content", &ShotUpdate::content},
                                               {"prompt", &ShotUpdate::prompt, kHasDefault},
                                               {"style_hint", &ShotUpdate::style_hint, kHasDefault},
                                               {"style_id", &ShotUpdate::style_id, kHasDefault},
                                               {"character_ids", &ShotUpdate::character_ids, kHasDefault},
                                               {"shot_size", &ShotUpdate::shot_size, kHasDefault},
                                               {"camera", &ShotUpdate::camera, kHasDefault},
                                               {"audio", &ShotUpdate::audio, kHasDefault},
                                               {"act_title", &ShotUpdate::act_title, kHasDefault},
                                               {"act_scene", &ShotUpdate::act_scene, kHasDefault},
                                               {"act_mood", &ShotUpdate::act_mood, kHasDefault}}};

// No field carries kHasDefault, so a placement must give shot_id, target_shot_id and after;
// kOrderIn below reuses this record to read its placement field.
const records::Record<ShotPlacement> kShotPlacement{"ShotPlacement",
                                                    {{"shot_id", &ShotPlacement::shot_id},
                                                     {"target_shot_id", &ShotPlacement::target_shot_id},
                                                     {"after", &ShotPlacement::after}}};

// The placement's position is required in the array form, though it may be null.
const records::Record<OrderIn> kOrderIn{
    "OrderIn", {{"shot_ids", &OrderIn::shot_ids, kHasDefault}, {"placement", &OrderIn::placement, kShotPlacement}}};

// All three fields carry kHasDefault, so any of them may be left out of the body.
const records::Record<GenerateIn> kGenerateIn{"GenerateIn",
                                              {{"aspect_ratio", &GenerateIn::aspect_ratio, kHasDefault},
                                               {"seed", &GenerateIn::seed, kHasDefault},
                                               {"ref_strength", &GenerateIn::ref_strength, kHasDefault}}};

// Turns an optional into its value or JSON null, so shot_value and shot_image_value write an unset
// column as null instead of leaving the key out; one overload covers text columns, the other
// act_index.
Json json_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json json_or_null(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// Projects each element to Json with value and compares pair by pair, so lists are equal only with
// the same length and matching elements at each position; two empty lists are equal, while the
// same elements in another order are not.
template <class T>
bool same_by(const std::vector<T>& a, const std::vector<T>& b, Json (*value)(const T&)) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (value(a[i]) != value(b[i])) return false;
  return true;
}

}  // namespace

// ---- rows -------------------------------------------------------------------------------------

Shot read_shot(SQLite::Statement& statement) {
  // Each member is filled from the column of the same name, with an opt_ accessor for each
  // optional member, so the statement must select every name used here.
  const db::Row row(statement);
  return Shot{
      .id = row.text("id"),
      .project_id = row.text("project_id"),
      .index = row.i32("index"),
      .content = row.text("content"),
      .prompt = row.opt_text("prompt"),
      .style_hint = row.opt_text("style_hint"),
      .style_id = row.opt_text("style_id"),
      .status = row.text("status"),
      .selected_image_id = row.opt_text("selected_image_id"),
      .act_index = row.opt_i64("act_index"),
      .act_title = row.opt_text("act_title"),
      .act_scene = row.opt_text("act_scene"),
      .act_mood = row.opt_text("act_mood"),
      .shot_size = row.opt_text("shot_size"),
      .camera = row.opt_text("camera"),
      .audio = row.opt_text("audio"),
      .start_ms = row.i64("start_ms"),
      .end_ms = row.i64("end_ms"),
      .created_at = row.text("created_at"),
      .updated_at = row.text("updated_at"),
  };
}

ShotImage read_shot_image(SQLite::Statement& statement) {
  const db::Row row(statement);
  return ShotImage{
      .id = row.text("id"),
      .shot_id = row.text("shot_id"),
      .storage_key = row.text("storage_key"),
      .prompt = row.opt_text("prompt"),
      .params = row.opt_json("params"),
      .is_selected = row.boolean("is_selected"),
      .created_at = row.text("created_at"),
  };
}

// Reads the aliased names shot_id and idx, so the statement must select them under those aliases,
// as kActShotColumns does.
ActShot read_act_shot(SQLite::Statement& statement) {
  const db::Row row(statement);
  return ActShot{
      .shot_id = row.text("shot_id"),
      .idx = row.i32("idx"),
      .act_index = row.opt_i64("act_index"),
      .act_title = row.opt_text("act_title"),
      .act_scene = row.opt_text("act_scene"),
      .act_mood = row.opt_text("act_mood"),
      .content = row.text("content"),
      .shot_size = row.opt_text("shot_size"),
      .camera = row.opt_text("camera"),
      .audio = row.opt_text("audio"),
  };
}

// ---- views ------------------------------------------------------------------------------------

ShotView shot_view_of(const Shot& s) {
  // selected_image_id, start_ms and end_ms are not carried into the view; the view's selected
  // image key and image_count start at nullopt and 0 instead.
  return ShotView{
      .id = s.id,
      .project_id = s.project_id,
      .index = s.index,
      .content = s.content,
      .prompt = s.prompt,
      .style_hint = s.style_hint,
      .style_id = s.style_id,
      .style_name = std::nullopt,
      .status = s.status,
      .character_ids = {},
      .characters = {},
      .selected_image_storage_key = std::nullopt,
      .image_count = 0,
      .act_index = s.act_index,
      .act_title = s.act_title,
      .act_scene = s.act_scene,
      .act_mood = s.act_mood,
      .shot_size = s.shot_size,
      .camera = s.camera,
      .audio = s.audio,
      .created_at = s.created_at,
      .updated_at = s.updated_at,
  };
}

ShotImageView shot_image_view_of(const ShotImage& i) {
  return ShotImageView{
      .id = i.id,
      .storage_key = i.storage_key,
      .prompt = i.prompt,
      .params = i.params,
      .is_selected = i.is_selected,
      .created_at = i.created_at,
  };
}

// The key primary_image_storage_key is assigned unconditionally, so it is written even when no
// image is set.
OJson write_view(const CharacterSummary& c) {
  OJson v = OJson::object();
  v["id"] = c.id;
  v["name"] = c.name;
  v["primary_image_storage_key"] = detail::or_null(c.primary_image_storage_key);
  return v;
}

// Every key is assigned, so each one is always present; optional members go through
// detail::or_null rather than being skipped, characters goes through detail::list_of, and
// character_ids is written as a plain array of strings.
OJson write_view(const ShotView& s) {
  OJson v = OJson::object();
  v["id"] = s.id;
  v["project_id"] = s.project_id;
  v["index"] = s.index;
  v["content"] = s.content;
  v["prompt"] = detail::or_null(s.prompt);
  v["style_hint"] = detail::or_null(s.style_hint);
  v["style_id"] = detail::or_null(s.style_id);
  v["style_name"] = detail::or_null(s.style_name);
  v["status"] = s.status;
  v["character_ids"] = OJson(s.character_ids);
  v["characters"] = detail::list_of(s.characters);
  v["selected_image_storage_key"] = detail::or_null(s.selected_image_storage_key);
  v["image_count"] = s.image_count;
  v["act_index"] = detail::or_null(s.act_index);
  v["act_title"] = detail::or_null(s.act_title);
  v["act_scene"] = detail::or_null(s.act_scene);
  v["act_mood"] = detail::or_null(s.act_mood);
  v["shot_size"] = detail::or_null(s.shot_size);
  v["camera"] = detail::or_null(s.camera);
  v["audio"] = detail::or_null(s.audio);
  v["created_at"] = s.created_at;
  v["updated_at"] = s.updated_at;
  return v;
}

OJson write_views(const std::vector<ShotView>& views) { return detail::list_of(views); }

OJson write_view(const ShotImageView& i) {
  OJson v = OJson::object();
  v["id"] = i.id;
  v["storage_key"] = i.storage_key;
  v["prompt"] = detail::or_null(i.prompt);
  v["params"] = detail::or_null(i.params);
  v["is_selected"] = i.is_selected;
  v["created_at"] = i.created_at;
  return v;
}

OJson write_views(const std::vector<ShotImageView>& views) { return detail::list_of(views); }

// ---- JSON value forms and snapshot equalities ---------------------------------------------------

Json shot_value(const Shot& s) {
  // Holds the columns the view drops (selected_image_id, start_ms, end_ms), so same_shots sees a
  // change in any of them; unset optionals become null through json_or_null.
  return Json{
      {"id", s.id},
      {"project_id", s.project_id},
      {"index", s.index},
      {"content", s.content},
      {"prompt", json_or_null(s.prompt)},
      {"style_hint", json_or_null(s.style_hint)},
      {"style_id", json_or_null(s.style_id)},
      {"status", s.status},
      {"selected_image_id", json_or_null(s.selected_image_id)},
      {"act_index", json_or_null(s.act_index)},
      {"act_title", json_or_null(s.act_title)},
      {"act_scene", json_or_null(s.act_scene)},
      {"act_mood", json_or_null(s.act_mood)},
      {"shot_size", json_or_null(s.shot_size)},
      {"camera", json_or_null(s.camera)},
      {"audio", json_or_null(s.audio)},
      {"start_ms", s.start_ms},
      {"end_ms", s.end_ms},
      {"created_at", s.created_at},
      {"updated_at", s.updated_at},
  };
}

// One element per shot in input order; an empty list gives an empty JSON array, since out starts
// as Json::array().
Json shot_values(const std::vector<Shot>& shots) {
  Json out = Json::array();
  for (const auto& s : shots) out.push_back(shot_value(s));
  return out;
}

// params is copied as its stored Json, or null when none was stored, so images whose params differ
// in any nested key compare unequal in same_images.
Json shot_image_value(const ShotImage& i) {
  return Json{
      {"id", i.id},
      {"shot_id", i.shot_id},
      {"storage_key", i.storage_key},
      {"prompt", json_or_null(i.prompt)},
      {"params", i.params ? *i.params : Json(nullptr)},
      {"is_selected", i.is_selected},
      {"created_at", i.created_at},
  };
}

Json shot_image_values(const std::vector<ShotImage>& images) {
  Json out = Json::array();
  for (const auto& i : images) out.push_back(shot_image_value(i));
  return out;
}

// Keeps only id, index and act_index, in input order, so same_order looks at position data and
// ignores every other column.
std::vector<ShotOrderEntry> order_entries(const std::vector<Shot>& shots) {
  std::vector<ShotOrderEntry> out;
  out.reserve(shots.size());
  for (const auto& s : shots) out.push_back({s.id, s.index, s.act_index});
  return out;
}

// Uses ShotOrderEntry's defaulted ==, so lists match only with equal length and equal entries at
// each position, a null act_index equalling only another null.
bool same_order(const std::vector<ShotOrderEntry>& a, const std::vector<ShotOrderEntry>& b) { return a == b; }

// Projects each shot through shot_value, so two lists match only when every column, nulls
// included, agrees position by position.
bool same_shots(const std::vector<Shot>& a, const std::vector<Shot>& b) { return same_by(a, b, &shot_value); }

bool same_images(const std::vector<ShotImage>& a, const std::vector<ShotImage>& b) {
  return same_by(a, b, &shot_image_value);
}

// Bindings are compared as ordered lists of (shot id, character id) pairs, so the same pairs in a
// different order count as different.
bool same_bindings(const std::vector<CharacterBinding>& a, const std::vector<CharacterBinding>& b) { return a == b; }

// Order and repeats both count: ["a","a"] differs from ["a"], and ["a","b"] differs from
// ["b","a"].
bool same_ids(const std::vector<std::string>& a, const std::vector<std::string>& b) { return a == b; }

// ---- bodies -----------------------------------------------------------------------------------

std::expected<ShotAdd, std::string> read_shot_add(const Json& body) { return kShotAdd.read(body); }

// Like the other read_ functions, returns what its record's read gives: the filled struct, or the
// error text.
std::expected<ShotUpdate, std::string> read_shot_update(const Json& body) { return kShotUpdate.read(body); }

std::expected<OrderIn, std::string> read_order_in(const Json& body) { return kOrderIn.read(body); }

std::expected<GenerateIn, std::string> read_generate_in(const Json& body) { return kGenerateIn.read(body); }

}  // namespace drawlark::models
