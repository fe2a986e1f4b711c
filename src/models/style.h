// Styles (画风): the row of table styles, the view the style commands answer, and the bodies of
// create_style and update_style.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"

namespace drawlark::models {

struct Style {
  std::string id;
  std::string name;
  std::string prompt;
  std::string preview_storage_key;  // empty while the preview is being made
  std::string type;                 // "system" or "custom"
  std::string status;               // "active", "generating", "pending" or "failed"
  std::optional<std::string> error;
  std::string created_at;
  std::string updated_at;

  bool operator==(const Style&) const = default;
};

// The columns read_style reads, in the table's order.
inline constexpr std::string_view kStyleColumns =
    "id, name, prompt, preview_storage_key, type, created_at, updated_at, status, error";

struct StyleView {
  std::string id;
  std::string name;
  std::string prompt;
  std::string preview_storage_key;
  std::string type;
  std::string status;
  std::optional<std::string> error;
  bool editable = false;
  std::string created_at;
};

// editable is true exactly when the type is "custom", byte for byte. updated_at is dropped.
StyleView make_style_view(const Style& style);

OJson write_view(const StyleView& view);
OJson write_views(const std::vector<StyleView>& views);

struct StyleCreate {
  std::string name;
  std::string prompt;
};

std::expected<StyleCreate, std::string> read_style_create(const Json& body);

// Absent and null alike mean not given.
struct StyleUpdate {
  std::optional<std::string> name;
  std::optional<std::string> prompt;
};

std::expected<StyleUpdate, std::string> read_style_update(const Json& body);

}  // namespace drawlark::models
