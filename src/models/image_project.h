// Image projects (图片创作): generated outputs, the draft the user edits, the reference list with
// its version, and the whole project as get_image_project answers it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"

namespace drawlark::models {

// A row of image_project_outputs (project_id not read) and its JSON form.
struct ImageProjectOutput {
  std::string id;
  std::string storage_key;
  std::string prompt;
  std::string aspect_ratio;
  std::string created_at;  // with milliseconds

  bool operator==(const ImageProjectOutput&) const = default;
};

// The columns read_image_project_output reads, in the table's order.
inline constexpr std::string_view kImageProjectOutputColumns = "id, storage_key, prompt, aspect_ratio, created_at";

// Read from the draft argument of save_image_project and generate_project_image; the reader
// checks the JSON shape only.
struct ImageProjectDraft {
  std::string name;
  std::string prompt;  // stored in the projects row's script column
  std::string aspect_ratio;

  bool operator==(const ImageProjectDraft&) const = default;
};

std::expected<ImageProjectDraft, std::string> read_image_project_draft(const Json& body);

struct ImageProjectReferences {
  std::vector<std::string> sources;  // data URLs in position order
  std::string version;
};

struct ImageProjectDetail {
  ImageProjectDraft draft;
  ImageProjectReferences references;
  std::vector<ImageProjectOutput> outputs;  // newest first
  bool busy = false;
};

OJson write_view(const ImageProjectOutput& output);
OJson write_views(const std::vector<ImageProjectOutput>& outputs);
OJson write_view(const ImageProjectDraft& draft);
OJson write_view(const ImageProjectReferences& references);
OJson write_view(const ImageProjectDetail& detail);

}  // namespace drawlark::models
