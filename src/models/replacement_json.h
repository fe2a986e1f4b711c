// How the records of replacement projects are read and written. A record is read from a JSON
// object or from an array of its fields in declaration order, by one table of fields per record;
// two families read the same tables: stored text (files, worker lines, the projects column), where
// a key given twice is refused, and an argument already parsed from a request. The writers build
// compact JSON text by hand so that the bytes are exactly the records' own spelling.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "base/json_errors.h"
#include "base/list_packing.h"
#include "base/uuid_text.h"

namespace drawlark::models::replacement_json {

enum class Family {
  Stored,    // read from text: a key twice is refused, an over-long array is trailing text
  Argument,  // a value parsed from a request: an over-long array expects "fewer elements in array"
};

// One JSON value from text: only spaces, tabs, CR and LF around it, nested less than 128 levels,
// valid UTF-8, no byte order mark. The keys that an object held more than once are kept beside
// its members, for the record reader to refuse when a record defines them. The lists `packer`
// chooses are packed as they are read (base/list_packing.h).
std::expected<Json, std::string> parse_stored(std::string_view text, const ListPacker* packer = nullptr);

// The keys given more than once in `object` (as parse_stored found them), else none.
const Json* repeated_keys(const Json& object);

using Fault = std::optional<std::string>;

// Value readers: the message forms of a refused value ("invalid type: …, expected u32").
Fault read_u16(const Json& v, std::uint16_t& out);
Fault read_u32(const Json& v, std::uint32_t& out);
Fault read_u64(const Json& v, std::uint64_t& out);
Fault read_text(const Json& v, std::string& out);
Fault read_bool(const Json& v, bool& out);
Fault read_uuid(const Json& v, Uuid& out);
Fault read_box(const Json& v, Family family, std::array<double, 4>& out);
Fault read_u32_list(const Json& v, std::vector<std::uint32_t>& out);
Fault read_text_list(const Json& v, std::vector<std::string>& out);

// Whether a field may be left out, and what null means for it.
enum class Need {
  Required,   // must be given; null refused by its value reader
  Optional,   // absent or null: none; must still stand in an array
  Defaulted,  // absent (or past the end of a short array): the member's default; null refused
};

template <class R>
struct FieldRule {
  std::string_view key;
  Need need;
  // Reads a given value (never null for an Optional field) into the record.
  Fault (*read)(R& out, const Json& value, Family family);
};

template <class R>
struct RecordRules {
  std::string_view name;  // "struct Mark"
  std::vector<FieldRule<R>> fields;
  bool array_form = true;
};

std::string too_long_array(std::size_t length, Family family);

template <class R>
std::expected<R, std::string> read_record(const RecordRules<R>& rules, const Json& v, Family family, R out = R{}) {
  if (v.is_object()) {
    const Json* repeated = family == Family::Stored ? repeated_keys(v) : nullptr;
    std::vector<bool> given(rules.fields.size(), false);
    for (std::size_t i = 0; i < rules.fields.size(); ++i) {
      const FieldRule<R>& field = rules.fields[i];
      auto it = v.find(field.key);
      if (it == v.end()) continue;
      if (repeated)
        for (const Json& key : *repeated)
          if (key.get_ref<const std::string&>() == field.key) return std::unexpected(duplicate_field(field.key));
      given[i] = true;
      if (it->is_null() && field.need == Need::Optional) continue;
      if (Fault bad = field.read(out, *it, family)) return std::unexpected(std::move(*bad));
    }
    for (std::size_t i = 0; i < rules.fields.size(); ++i)
      if (!given[i] && rules.fields[i].need == Need::Required)
        return std::unexpected(missing_field(rules.fields[i].key));
    return out;
  }
  if (v.is_array() && rules.array_form) {
    const std::size_t n = rules.fields.size();
    for (std::size_t i = 0; i < n; ++i) {
      const FieldRule<R>& field = rules.fields[i];
      if (i >= v.size()) {
        if (field.need == Need::Defaulted) continue;
        return std::unexpected(invalid_length(i, std::string(rules.name) + " with " + std::to_string(n) + " elements"));
      }
      const Json& e = v[i];
      if (e.is_null() && field.need == Need::Optional) continue;
      if (Fault bad = field.read(out, e, family)) return std::unexpected(std::move(*bad));
    }
    if (v.size() > n) return std::unexpected(too_long_array(v.size(), family));
    return out;
  }
  return std::unexpected(invalid_type(v, rules.name));
}

// A list of records: a JSON array (null refused: "a sequence"), each element read by `rules`.
template <class R>
Fault read_record_list(const RecordRules<R>& rules, const Json& v, Family family, std::vector<R>& out) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  out.clear();
  out.reserve(v.size());
  for (const Json& e : v) {
    auto read = read_record(rules, e, family);
    if (!read) return std::move(read).error();
    out.push_back(std::move(*read));
  }
  return std::nullopt;
}

// ---- writing -------------------------------------------------------------------------------------

void write_text(std::string& out, std::string_view text);  // a JSON string, UTF-8 kept
void write_u64(std::string& out, std::uint64_t n);
void write_f64(std::string& out, double d);  // shortest round trip; a whole number keeps ".0"
void write_bool(std::string& out, bool b);
void write_uuid(std::string& out, const Uuid& id);  // lowercase hyphenated

// Writes an object's members in the order they are given: `key()` writes the separator, the key
// and the colon; the caller then writes the value.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  std::string& key(std::string_view name);
  void close() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

template <class T, class WriteOne>
void write_list(std::string& out, const std::vector<T>& items, WriteOne&& write_one) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    write_one(out, items[i]);
  }
  out += ']';
}

}  // namespace drawlark::models::replacement_json
