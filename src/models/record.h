// How a command body is read: a record arrives as a JSON object (keys = field names) or as an
// array of its fields in declaration order. This reader checks a body against the record's field
// table and hands back one slot per field (absent / null / value). A typed record (Record<R>)
// declares each field once, with the member it fills, so that its check and its typed read come
// from the same list. Errors are descriptions for the invalid-arguments text.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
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
  I64,  // a JSON integer in the signed 64-bit range; fractions refused
  OptI64,
  F64,  // any JSON number
  OptF64,
  TextList,  // an array of strings
  OptTextList,
  JsonValue,  // any JSON document
  OptJsonValue,
  Nested,  // another record, in either form
  OptNested,
  NestedList,  // an array of records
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

// ---- typed records ------------------------------------------------------------------------------

// The field type of a member, and how the member takes its slot. A left-out field keeps the
// member's default. Member types and their field types:
//   std::string Text, std::optional<std::string> OptText, ThreeState ThreeStateText (see
//   models/three_state.h), bool Bool, std::optional<bool> OptBool, std::int64_t I64,
//   std::optional<std::int64_t> OptI64, double F64, std::optional<double> OptF64,
//   std::vector<std::string> TextList, std::optional<std::vector<std::string>> OptTextList,
//   Json JsonValue, std::optional<Json> OptJsonValue; std::optional<another record> OptNested.
template <class M>
struct MemberField;  // no field type for this member type

template <FieldType Type, class M>
struct PlainField {
  static constexpr FieldType type = Type;
  static void assign(M& out, const Slot& slot) {
    if (slot.given()) out = slot.value->get<M>();
  }
};

template <FieldType Type, class M>
struct OptionalField {
  static constexpr FieldType type = Type;
  static void assign(std::optional<M>& out, const Slot& slot) {
    if (slot.given())
      out = slot.value->get<M>();
    else
      out.reset();
  }
};

template <>
struct MemberField<std::string> : PlainField<FieldType::Text, std::string> {};
template <>
struct MemberField<bool> : PlainField<FieldType::Bool, bool> {};
template <>
struct MemberField<std::int64_t> : PlainField<FieldType::I64, std::int64_t> {};
template <>
struct MemberField<double> : PlainField<FieldType::F64, double> {};
template <>
struct MemberField<std::vector<std::string>> : PlainField<FieldType::TextList, std::vector<std::string>> {};
template <>
struct MemberField<Json> : PlainField<FieldType::JsonValue, Json> {};
template <>
struct MemberField<std::optional<std::string>> : OptionalField<FieldType::OptText, std::string> {};
template <>
struct MemberField<std::optional<bool>> : OptionalField<FieldType::OptBool, bool> {};
template <>
struct MemberField<std::optional<std::int64_t>> : OptionalField<FieldType::OptI64, std::int64_t> {};
template <>
struct MemberField<std::optional<double>> : OptionalField<FieldType::OptF64, double> {};
template <>
struct MemberField<std::optional<std::vector<std::string>>>
    : OptionalField<FieldType::OptTextList, std::vector<std::string>> {};
template <>
struct MemberField<std::optional<Json>> : OptionalField<FieldType::OptJsonValue, Json> {};

// Given to a field that may be left out (see FieldSpec::has_default).
inline constexpr bool kHasDefault = true;

template <class R>
class Record;

// One field of a typed record: its name, the member it fills and whether it may be left out.
template <class R>
struct Field {
  FieldSpec spec;
  // Fills the member from the field's slot once the whole body has been checked.
  std::function<std::optional<std::string>(R&, const Slot&)> fill;

  template <class M>
  Field(std::string_view name, M R::*member, bool has_default = false)
      : spec{name, MemberField<M>::type, has_default},
        fill([member](R& out, const Slot& slot) -> std::optional<std::string> {
          MemberField<M>::assign(out.*member, slot);
          return std::nullopt;
        }) {}

  // A nested record, absent or null when not given.
  template <class N>
  Field(std::string_view name, std::optional<N> R::*member, const Record<N>& nested, bool has_default = false)
      : spec{name, FieldType::OptNested, has_default, &nested.spec()},
        fill([member, &nested](R& out, const Slot& slot) -> std::optional<std::string> {
          if (!slot.given()) {
            (out.*member).reset();
            return std::nullopt;
          }
          auto read = nested.read(*slot.value);
          if (!read) return std::move(read).error();
          out.*member = std::move(*read);
          return std::nullopt;
        }) {}
};

// A record declared once: the field list the check uses and the typed read, in one table.
template <class R>
class Record {
 public:
  Record(std::string_view name, std::initializer_list<Field<R>> fields) : spec_{name, {}} {
    spec_.fields.reserve(fields.size());
    fills_.reserve(fields.size());
    for (const auto& f : fields) {
      spec_.fields.push_back(f.spec);
      fills_.push_back(f.fill);
    }
  }

  const RecordSpec& spec() const { return spec_; }

  std::optional<std::string> check(const Json& body) const { return check_record(spec_, body); }

  // The typed value, or the description of the first fault (the same as check gives).
  std::expected<R, std::string> read(const Json& body) const {
    auto slots = read_record(spec_, body);
    if (!slots) return std::unexpected(std::move(slots).error());
    R out{};
    for (std::size_t i = 0; i < fills_.size(); ++i)
      if (auto bad = fills_[i](out, (*slots)[i])) return std::unexpected(std::move(*bad));
    return out;
  }

 private:
  RecordSpec spec_;
  std::vector<std::function<std::optional<std::string>(R&, const Slot&)>> fills_;
};

// A view as the page receives it: compact, keys in written order, text as UTF-8 (not escaped).
std::string write_json(const OJson& view);

}  // namespace drawlark::records
