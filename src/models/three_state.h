// A body field that tells three states apart: the key was absent (keep the stored value), it was
// null (clear it), or it held a text (set it).
#pragma once

#include <optional>
#include <string>

#include "models/record.h"

namespace drawlark::models {

struct ThreeState {
  records::Presence state = records::Presence::Absent;
  std::string value;  // meaningful only when state is Value

  static ThreeState absent() { return {}; }
  static ThreeState null() { return {records::Presence::Null, {}}; }
  static ThreeState of(std::string text) { return {records::Presence::Value, std::move(text)}; }
  static ThreeState from(const records::Slot& slot) {
    if (slot.presence == records::Presence::Value) return of(slot.text());
    return {slot.presence, {}};
  }

  bool is_absent() const { return state == records::Presence::Absent; }
  bool is_null() const { return state == records::Presence::Null; }
  bool has_value() const { return state == records::Presence::Value; }
  // What a column becomes when the field is applied: nothing for absent, NULL or the text otherwise.
  std::optional<std::optional<std::string>> change() const {
    if (is_absent()) return std::nullopt;
    if (is_null()) return std::optional<std::string>{};
    return std::optional<std::string>{value};
  }

  bool operator==(const ThreeState&) const = default;
};

}  // namespace drawlark::models

namespace drawlark::records {

// A ThreeState member is read from a ThreeStateText field.
template <>
struct MemberField<models::ThreeState> {
  static constexpr FieldType type = FieldType::ThreeStateText;
  static void assign(models::ThreeState& out, const Slot& slot) { out = models::ThreeState::from(slot); }
};

}  // namespace drawlark::records
