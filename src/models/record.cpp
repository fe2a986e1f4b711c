/*
 * Checks a JSON body against a record's field table and produces one slot per field, recording
 * whether that field was absent, null or given a value. An object body is matched key by key
 * against field names, and an array body position by position. Both forms then check that each
 * field that may not be left out was given. Slots point into the body instead of copying it, and
 * the typed accessors read a slot's value only when it was given.
 */
#include "models/record.h"

#include <fmt/format.h>

#include "base/json_errors.h"

namespace drawlark::records {

namespace {

// The optional types are those whose null is a state of its own and that an object body may omit.
// Plain JsonValue is not among them, since null is a valid document for it.
bool is_optional(FieldType t) {
  switch (t) {
    case FieldType::OptText:
    case FieldType::ThreeStateText:
    case FieldType::OptBool:
    case FieldType::OptI64:
    case FieldType::OptF64:
    case FieldType::OptTextList:
    case FieldType::OptJsonValue:
    case FieldType::OptNested:
    case FieldType::OptNestedList:
      return true;
    default:
      return false;
  }
}

std::string struct_name(const RecordSpec& spec) { return fmt::format("struct {}", spec.name); }

// Checks a present value against its field. Null has already been handled for optional types.
std::optional<std::string> check_value(const FieldSpec& f, const Json& v) {
  // F64 accepts any JSON number, integers included, and JsonValue accepts anything. The nested
  // types recurse through check_record, so a fault deep inside comes back as the inner record's
  // description.
  switch (f.type) {
    case FieldType::Text:
    case FieldType::OptText:
    case FieldType::ThreeStateText:
      return check_text(v);
    case FieldType::Bool:
    case FieldType::OptBool:
      if (!v.is_boolean()) return invalid_type(v, "a boolean");
      return std::nullopt;
    case FieldType::I64:
    case FieldType::OptI64:
      return check_i64(v);
    case FieldType::F64:
    case FieldType::OptF64:
      if (!v.is_number()) return invalid_type(v, "f64");
      return std::nullopt;
    case FieldType::TextList:
    case FieldType::OptTextList:
      return check_text_list(v);
    case FieldType::JsonValue:
    case FieldType::OptJsonValue:
      return std::nullopt;
    case FieldType::Nested:
    case FieldType::OptNested:
      return check_record(*f.nested, v);
    case FieldType::NestedList:
    case FieldType::OptNestedList:
      return check_list(v, [&](const Json& e) { return check_record(*f.nested, e); });
  }
  return std::nullopt;
}

// Null is a state of its own for optional fields; for required ones (and plain JSON values,
// where null is a document) it goes through the type check.
std::optional<std::string> fill_slot(const FieldSpec& f, const Json& v, Slot& slot) {
  if (v.is_null() && is_optional(f.type)) {
    slot.presence = Presence::Null;
    return std::nullopt;
  }
  if (auto bad = check_value(f, v)) return bad;
  slot.presence = Presence::Value;
  slot.value = &v;
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<Slot>, std::string> read_record(const RecordSpec& spec, const Json& body) {
  std::vector<Slot> slots(spec.fields.size());
  if (body.is_object()) {
    // Keys come in ascending byte order; unknown keys are skipped without looking at them.
    for (auto it = body.begin(); it != body.end(); ++it) {
      // A linear scan over the field names: the first field with a matching name takes the value,
      // and the first failing value ends the read.
      for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        if (spec.fields[i].name != it.key()) continue;
        if (auto bad = fill_slot(spec.fields[i], it.value(), slots[i])) return std::unexpected(*bad);
        break;
      }
    }
    // Missing required fields are reported only after all keys are read, naming the first one in
    // field order. For example, ProjectCreate read from {} fails with name missing.
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      const FieldSpec& f = spec.fields[i];
      if (slots[i].presence == Presence::Absent && !f.has_default && !is_optional(f.type))
        return std::unexpected(missing_field(f.name));
    }
    return slots;
  }
  if (body.is_array()) {
    if (body.size() > spec.fields.size())
      return std::unexpected(invalid_length(body.size(), "fewer elements in array"));
    for (std::size_t i = 0; i < body.size(); ++i)
      if (auto bad = fill_slot(spec.fields[i], body[i], slots[i])) return std::unexpected(*bad);
    // Trailing positions without a default must be present even for optional types. For example,
    // ProjectUpdate read from ["a"] fails at index 1 with "struct ProjectUpdate with 6 elements".
    for (std::size_t i = body.size(); i < spec.fields.size(); ++i)
      if (!spec.fields[i].has_default)
        return std::unexpected(
            invalid_length(i, fmt::format("struct {} with {} elements", spec.name, spec.fields.size())));
    return slots;
  }
  return std::unexpected(invalid_type(body, struct_name(spec)));
}

std::optional<std::string> check_record(const RecordSpec& spec, const Json& body) {
  auto read = read_record(spec, body);
  if (!read) return read.error();
  return std::nullopt;
}

std::optional<std::string> opt_text(const Slot& slot) {
  if (!slot.given()) return std::nullopt;
  return slot.text();
}

std::vector<std::string> text_list(const Slot& slot) {
  if (!slot.given()) return {};
  return slot.value->get<std::vector<std::string>>();
}

std::optional<std::int64_t> opt_i64(const Slot& slot) {
  if (!slot.given()) return std::nullopt;
  return slot.value->get<std::int64_t>();
}

std::optional<double> opt_f64(const Slot& slot) {
  if (!slot.given()) return std::nullopt;
  return slot.value->get<double>();
}

std::optional<bool> opt_bool(const Slot& slot) {
  if (!slot.given()) return std::nullopt;
  return slot.value->get<bool>();
}

// Indent -1 gives compact output, and ensure_ascii false keeps UTF-8 unescaped. With the replace
// handler, invalid UTF-8 is replaced instead of raising an error.
std::string write_json(const OJson& view) { return view.dump(-1, ' ', false, OJson::error_handler_t::replace); }

}  // namespace drawlark::records
