// Small helpers shared by the record files (not used outside src/models).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/app_error.h"
#include "models/record.h"

namespace drawlark::models::detail {

template <class T>
OJson or_null(const std::optional<T>& v) {
  if (!v) return nullptr;
  return OJson(*v);
}

inline OJson or_null(const std::optional<Json>& v) {
  if (!v) return nullptr;
  return OJson(*v);
}

template <class T>
OJson list_of(const std::vector<T>& items) {
  OJson out = OJson::array();
  for (const auto& item : items) out.push_back(write_view(item));
  return out;
}

inline std::optional<std::vector<std::string>> opt_text_list(const records::Slot& slot) {
  if (!slot.given()) return std::nullopt;
  return slot.value->get<std::vector<std::string>>();
}

}  // namespace drawlark::models::detail
