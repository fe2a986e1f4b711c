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

// An object built key after key in the order given, for keys known to be distinct: no key is
// searched for and the room for all of them is taken once.
class ViewObject {
 public:
  explicit ViewObject(std::size_t keys) { json_.get_ref<OJson::object_t&>().reserve(keys); }
  ViewObject& add(std::string key, OJson value) {
    json_.get_ref<OJson::object_t&>().emplace_back(std::move(key), std::move(value));
    return *this;
  }
  OJson take() { return std::move(json_); }

 private:
  OJson json_ = OJson::object();
};

template <class T>
OJson list_of(const std::vector<T>& items) {
  OJson out = OJson::array();
  out.get_ref<OJson::array_t&>().reserve(items.size());
  for (const auto& item : items) out.push_back(write_view(item));
  return out;
}

}  // namespace drawlark::models::detail
