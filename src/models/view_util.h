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

}  // namespace drawlark::models::detail
