// How a command body is read: a record arrives as a JSON object (keys = field names) or as an
// array of its fields in declaration order. This reader checks a body against the record's field
// table and hands back one slot per field (absent / null / value); each record then builds its
// typed value from the slots. Errors are descriptions for the invalid-arguments text.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"

namespace drawlark::records {

enum class FieldType {
  Text,            // a JSON string; null refused
  OptText,         // a string or null
  ThreeStateText,  // absent / null / a string: three different states
  Bool,
  OptBool,
  I64,             // a JSON integer in the signed 64-bit range; fractions refused
  OptI64,
  F64,             // any JSON number
  OptF64,
  TextList,        // an array of strings
  OptTextList,
  JsonValue,       // any JSON document
  OptJsonValue,
  Nested,          // another record, in either form
  OptNested,
  NestedList,      // an array of records
  OptNestedList,
};

struct RecordSpec;

struct FieldSpec {
  std::string_view name;
  FieldType type;
  // Whether the field may be left out in the array form (and in the object form for required
  // types). Optional types may always be left out of an object.
  bool has_default = false;
  const RecordSpec* nested = nullptr;  // for the nested types
};

struct RecordSpec {
  std::string_view name;
  std::vector<FieldSpec> fields;
};

enum class Presence { Absent, Null, Value };

struct Slot {
  Presence presence = Presence::Absent;
  const Json* value = nullptr;  // points into the body that was read; set for Value

  bool given() const { return presence == Presence::Value; }
  const std::string& text() const { return value->get_ref<const std::string&>(); }
};

// The slots of every field in field order, or the description of the first fault. The slots
// point into `body`, which must outlive them.
std::expected<std::vector<Slot>, std::string> read_record(const RecordSpec& spec, const Json& body);

// For the dispatcher: nothing when the body reads, else the fault's description.
std::optional<std::string> check_record(const RecordSpec& spec, const Json& body);

// Typed access to slots once a body has been read.
std::optional<std::string> opt_text(const Slot& slot);
std::vector<std::string> text_list(const Slot& slot);  // empty when not given
std::optional<std::int64_t> opt_i64(const Slot& slot);
std::optional<double> opt_f64(const Slot& slot);
std::optional<bool> opt_bool(const Slot& slot);

// A view as the page receives it: compact, keys in written order, text as UTF-8 (not escaped).
std::string write_json(const OJson& view);

}  // namespace drawlark::records
