// Shots: the rows of tables shots and shot_images, the storyboard row the video side reads, the
// views the shot commands answer, the JSON value forms and snapshot equalities of the act rewrite,
// and the bodies of add_shot, update_shot, reorder_shots, generate_shot and regenerate_shot.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/app_error.h"
#include "models/three_state.h"

namespace drawlark::models {

// ---- rows -------------------------------------------------------------------------------------

// One row of table shots. video_clip_id is not read.
struct Shot {
  std::string id;
  std::string project_id;
  std::int32_t index = 0;
  std::string content;
  std::optional<std::string> prompt;
  std::optional<std::string> style_hint;
  std::optional<std::string> style_id;
  std::string status;
  std::optional<std::string> selected_image_id;
  std::optional<std::int64_t> act_index;
  std::optional<std::string> act_title;
  std::optional<std::string> act_scene;
  std::optional<std::string> act_mood;
  std::optional<std::string> shot_size;
  std::optional<std::string> camera;
  std::optional<std::string> audio;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string created_at;
  std::string updated_at;

  bool operator==(const Shot&) const = default;
};

// One row of table shot_images.
struct ShotImage {
  std::string id;
  std::string shot_id;
  std::string storage_key;
  std::optional<std::string> prompt;
  std::optional<Json> params;  // the stored JSON text, parsed
  bool is_selected = false;
  std::string created_at;

  bool operator==(const ShotImage&) const = default;
};

// One row of the storyboard query: shots.id AS shot_id, shots."index" AS idx, and the act and
// direction columns under their own names.
struct ActShot {
  std::string shot_id;
  std::int32_t idx = 0;
  std::optional<std::int64_t> act_index;
  std::optional<std::string> act_title;
  std::optional<std::string> act_scene;
  std::optional<std::string> act_mood;
  std::string content;
  std::optional<std::string> shot_size;
  std::optional<std::string> camera;
  std::optional<std::string> audio;

  bool operator==(const ActShot&) const = default;
};

// The columns each reader reads, in the table's order. The storyboard row reads table shots
// under the name s ("FROM shots s").
inline constexpr std::string_view kShotColumns =
    "id, project_id, \"index\", content, prompt, style_hint, style_id, status, selected_image_id, created_at, "
    "updated_at, start_ms, end_ms, act_index, act_title, act_scene, act_mood, shot_size, camera, audio";
inline constexpr std::string_view kShotImageColumns =
    "id, shot_id, storage_key, prompt, params, is_selected, created_at";
inline constexpr std::string_view kActShotColumns =
    "s.id AS shot_id, s.\"index\" AS idx, s.act_index, s.act_title, s.act_scene, s.act_mood, s.content, s.shot_size, "
    "s.camera, s.audio";

// ---- views ------------------------------------------------------------------------------------

struct CharacterSummary {
  std::string id;
  std::string name;
  std::optional<std::string> primary_image_storage_key;
};

struct ShotView {
  std::string id;
  std::string project_id;
  std::int32_t index = 0;
  std::string content;
  std::optional<std::string> prompt;
  std::optional<std::string> style_hint;
  std::optional<std::string> style_id;
  std::optional<std::string> style_name;
  std::string status;
  std::vector<std::string> character_ids;
  std::vector<CharacterSummary> characters;  // same order as character_ids
  std::optional<std::string> selected_image_storage_key;
  std::int64_t image_count = 0;
  std::optional<std::int64_t> act_index;
  std::optional<std::string> act_title;
  std::optional<std::string> act_scene;
  std::optional<std::string> act_mood;
  std::optional<std::string> shot_size;
  std::optional<std::string> camera;
  std::optional<std::string> audio;
  std::string created_at;
  std::string updated_at;
};

// The row's values copied over; the derived values (style_name, characters, selected image key,
// image_count) start empty for the caller to fill.
ShotView shot_view_of(const Shot& shot);

struct ShotImageView {
  std::string id;
  std::string storage_key;
  std::optional<std::string> prompt;
  std::optional<Json> params;
  bool is_selected = false;
  std::string created_at;
};

ShotImageView shot_image_view_of(const ShotImage& image);

OJson write_view(const CharacterSummary& summary);
OJson write_view(const ShotView& view);
OJson write_views(const std::vector<ShotView>& views);
OJson write_view(const ShotImageView& view);
OJson write_views(const std::vector<ShotImageView>& views);

// ---- JSON value forms and snapshot equalities (act rewrite) -------------------------------------

// Every field under its column name, none left out (shot_id included for images).
Json shot_value(const Shot& shot);
Json shot_values(const std::vector<Shot>& shots);
Json shot_image_value(const ShotImage& image);
Json shot_image_values(const std::vector<ShotImage>& images);

struct ShotOrderEntry {
  std::string shot_id;
  std::int32_t index = 0;
  std::optional<std::int64_t> act_index;

  bool operator==(const ShotOrderEntry&) const = default;
};

std::vector<ShotOrderEntry> order_entries(const std::vector<Shot>& shots);

// (shot id, character id)
using CharacterBinding = std::pair<std::string, std::string>;

bool same_order(const std::vector<ShotOrderEntry>& a, const std::vector<ShotOrderEntry>& b);
bool same_shots(const std::vector<Shot>& a, const std::vector<Shot>& b);             // by JSON value
bool same_images(const std::vector<ShotImage>& a, const std::vector<ShotImage>& b);  // by JSON value
bool same_bindings(const std::vector<CharacterBinding>& a, const std::vector<CharacterBinding>& b);
bool same_ids(const std::vector<std::string>& a, const std::vector<std::string>& b);

// ---- bodies -----------------------------------------------------------------------------------

// Body of add_shot: absent and null alike mean none.
struct ShotAdd {
  std::optional<std::string> content;
  std::optional<std::string> prompt;
};

std::expected<ShotAdd, std::string> read_shot_add(const Json& body);

// Body of update_shot. The optional fields treat absent and null alike (not given).
struct ShotUpdate {
  std::optional<std::string> content;
  ThreeState prompt;
  ThreeState style_hint;
  ThreeState style_id;
  std::optional<std::vector<std::string>> character_ids;  // a list (also empty) replaces the bindings
  std::optional<std::string> shot_size;
  std::optional<std::string> camera;
  std::optional<std::string> audio;
  std::optional<std::string> act_title;
  std::optional<std::string> act_scene;
  std::optional<std::string> act_mood;
};

std::expected<ShotUpdate, std::string> read_shot_update(const Json& body);

struct ShotPlacement {
  std::string shot_id;
  std::string target_shot_id;
  bool after = false;  // true: after the target; false: before it

  bool operator==(const ShotPlacement&) const = default;
};

// Body of reorder_shots: with a placement one shot moves and shot_ids is ignored.
struct OrderIn {
  std::vector<std::string> shot_ids;
  std::optional<ShotPlacement> placement;
};

std::expected<OrderIn, std::string> read_order_in(const Json& body);

// Body of generate_shot and regenerate_shot.
struct GenerateIn {
  std::optional<std::string> aspect_ratio;
  std::optional<std::int64_t> seed;
  std::optional<double> ref_strength;
};

std::expected<GenerateIn, std::string> read_generate_in(const Json& body);

}  // namespace drawlark::models
