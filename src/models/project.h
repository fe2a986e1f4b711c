// Projects: the row of table projects, the summary the project commands answer, and the bodies of
// create_project and update_project.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "models/three_state.h"

namespace drawlark::models {

// One row of table projects. tts_speaker, tts_speech_rate and replacement_draft are not read.
struct Project {
  std::string id;
  std::string name;
  std::string script;
  std::string status;
  std::optional<std::string> style_id;
  std::optional<std::string> narrator_voice_id;
  std::string aspect_ratio;
  std::string type;
  std::optional<std::string> cover_storage_key;
  std::string created_at;
  std::string updated_at;

  bool operator==(const Project&) const = default;
};

// The columns read_project reads, in the table's order.
inline constexpr std::string_view kProjectColumns =
    "id, name, script, status, style_id, aspect_ratio, created_at, updated_at, type, cover_storage_key, "
    "narrator_voice_id";

// What create_project, get_project, list_projects and update_project answer per project.
struct ProjectSummary {
  std::string id;
  std::string name;
  std::string script;
  std::string status;  // the derived status
  std::optional<std::string> style_id;
  std::optional<std::string> style_name;
  std::optional<std::string> narrator_voice_id;
  std::string aspect_ratio;
  std::string type;
  std::int64_t shot_count = 0;
  std::optional<std::string> cover_storage_key;
  std::string created_at;
  std::string updated_at;
};

// The stored values copied over; status is the stored one, style_name none and shot_count 0 until
// the caller fills the derived values.
ProjectSummary summary_of(const Project& project);

OJson write_view(const ProjectSummary& summary);
OJson write_views(const std::vector<ProjectSummary>& summaries);

// Body of create_project.
struct ProjectCreate {
  std::string name;
  std::optional<std::string> script;
  std::optional<std::string> type;
  std::optional<std::string> aspect_ratio;
};

std::expected<ProjectCreate, std::string> read_project_create(const Json& body);

// Body of update_project. The optional texts treat absent and null alike (not given).
struct ProjectUpdate {
  std::optional<std::string> name;
  std::optional<std::string> script;
  std::optional<std::string> status;
  std::optional<std::string> aspect_ratio;
  ThreeState style_id;
  ThreeState narrator_voice_id;
};

std::expected<ProjectUpdate, std::string> read_project_update(const Json& body);

}  // namespace drawlark::models
