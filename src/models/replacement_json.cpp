/*
 * Parses stored JSON text through a SAX handler that builds the document itself. This lets it cap
 * nesting, keep the keys given twice beside an object's members, and pack the lists a ListPacker
 * chooses while they arrive. The value readers each check one JSON value and return the refusal
 * message instead of throwing, and read_record and read_record_list in the header combine them
 * field by field. The writers append compact JSON to a caller's string, and ObjectWriter places
 * the commas between keys written in the caller's order.
 */
#include "models/replacement_json.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace drawlark::models::replacement_json {
namespace {

// With 126 containers open, a new one makes 127 and is accepted. With 127 open, the next is
// refused, so at most 127 levels are open at once.
constexpr std::size_t kMaxDepth = 128;  // this many levels of nesting or more are refused
// The member under which an object keeps its repeated keys. Text that reaches the parser is
// valid UTF-8, so no key read from it can be this one.
const std::string kRepeatedKeys = "\xFF";

// Builds the value like the library's own builder, refusing deep nesting and noting repeated keys;
// the lists the packer chooses are packed element by element.
class StoredBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit StoredBuilder(const ListPacker* packer) : packing_(packer) {}

  Json root;
  std::optional<std::string> fault;

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool b) override { return put(Json(b)); }
  bool number_integer(number_integer_t n) override { return put(Json(n)); }
  bool number_unsigned(number_unsigned_t n) override { return put(Json(n)); }
  bool number_float(number_float_t d, const string_t&) override { return put(Json(d)); }
  bool string(string_t& s) override { return put(Json(std::move(s))); }
  bool binary(binary_t&) override {
    fault = "binary values are not JSON text";
    return false;
  }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& key) override {
    Json& object = *stack_.back();
    auto it = object.find(key);
    // A key already in the object is listed in the repeated-keys member, which operator[] creates
    // as an array on first use; a key given three times is listed twice.
    if (it != object.end()) object[kRepeatedKeys].push_back(key);
    // target_ marks the member slot that place() fills with the next value, so a repeated key
    // keeps its last value.
    target_ = &object[key];
    key_ = std::move(key);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    fault = e.what();
    return false;
  }

 private:
  Json* top() const { return stack_.empty() ? nullptr : stack_.back(); }
  // Stores a value by precedence: as root when nothing is open, in the packer's element slot when
  // the packer takes the open container, appended to an open array, or else in the member slot
  // key() prepared. The returned address lets open() push a new container.
  Json* place(Json value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    Json& parent = *stack_.back();
    if (packing_.takes(&parent)) {
      packing_.element() = std::move(value);
      return &packing_.element();
    }
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *target_ = std::move(value);
    return target_;
  }
  // takes() is asked before place() so that element_done() follows only a scalar that went into
  // the packer's element slot.
  bool put(Json value) {
    const bool element = packing_.takes(top());
    place(std::move(value));
    if (element) packing_.element_done();
    return true;
  }
  // The depth check comes before place(), so a refused container adds nothing. The parent is taken
  // before place(), and the packer is told of the new container once it is on the stack.
  bool open(Json empty) {
    if (stack_.size() + 1 >= kMaxDepth) {
      fault = "recursion limit exceeded";
      return false;
    }
    Json* parent = top();
    Json* made = place(std::move(empty));
    stack_.push_back(made);
    packing_.opened(parent, made, key_);
    return true;
  }
  bool close() {
    stack_.pop_back();
    packing_.closed();
    return true;
  }

  ListPacking packing_;
  std::vector<Json*> stack_;
  Json* target_ = nullptr;
  std::string key_;
};

// Why a text is not a UUID in any of the four forms.
std::string uuid_reason(std::string_view text) {
  // A text of 32, 36, 38 or 45 characters has an accepted length, so its failure lies in the
  // characters; any other length is named, e.g. 35 gives "invalid length 35, expected 32, 36, 38
  // or 45 characters".
  switch (text.size()) {
    case 32:
    case 36:
    case 38:
    case 45:
      return "invalid character or group layout";
    default:
      return fmt::format("invalid length {}, expected 32, 36, 38 or 45 characters", text.size());
  }
}

// Accepts only integer JSON numbers that fit T: for u16, 70000 is an invalid value because it
// exceeds 65535, -1 is an invalid value, and 3.0 or a string is an invalid type.
template <class T>
Fault read_unsigned(const Json& v, T& out, std::string_view expected) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max()) return invalid_value(v, expected);
    out = static_cast<T>(n);
    return std::nullopt;
  }
  if (v.is_number_integer()) {  // only negative integers are stored so
    const auto n = v.get<std::int64_t>();
    if (n < 0) return invalid_value(v, expected);
    if (static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max()) return invalid_value(v, expected);
    out = static_cast<T>(n);
    return std::nullopt;
  }
  return invalid_type(v, expected);
}

}  // namespace

std::expected<Json, std::string> parse_stored(std::string_view text, const ListPacker* packer) {
  // A byte order mark is refused up front, reported as if no value started at the first character.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("expected value at line 1 column 1"));
  StoredBuilder builder(packer);
  // Strict mode refuses anything but whitespace after the value; the fallback message covers a
  // stop with no fault recorded.
  if (!Json::sax_parse(text, &builder, Json::input_format_t::json, /*strict=*/true))
    return std::unexpected(builder.fault.value_or("unreadable JSON"));
  return std::move(builder.root);
}

const Json* repeated_keys(const Json& object) {
  auto it = object.find(kRepeatedKeys);
  return it == object.end() ? nullptr : &*it;
}

// read_u64 names its expected type usize in its messages.
Fault read_u16(const Json& v, std::uint16_t& out) { return read_unsigned(v, out, "u16"); }
Fault read_u32(const Json& v, std::uint32_t& out) { return read_unsigned(v, out, "u32"); }
Fault read_u64(const Json& v, std::uint64_t& out) { return read_unsigned(v, out, "usize"); }

Fault read_text(const Json& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.get_ref<const std::string&>();
  return std::nullopt;
}

Fault read_bool(const Json& v, bool& out) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  out = v.get<bool>();
  return std::nullopt;
}

Fault read_uuid(const Json& v, Uuid& out) {
  if (!v.is_string()) return invalid_type(v, "a formatted UUID string");
  const std::string& text = v.get_ref<const std::string&>();
  auto id = Uuid::parse(text);
  if (!id) return "UUID parsing failed: " + uuid_reason(text);
  out = *id;
  return std::nullopt;
}

// Each of the first four elements must be a number, integer or not, read as double. A short array
// fails at its first missing index, e.g. [1,2] reports length 2. A longer one is checked only
// after four good numbers, so [1,2,3,4,"x"] gives the too-long message rather than a type error.
Fault read_box(const Json& v, Family family, std::array<double, 4>& out) {
  if (!v.is_array()) return invalid_type(v, "an array of length 4");
  for (std::size_t i = 0; i < 4; ++i) {
    if (i >= v.size()) return invalid_length(i, "an array of length 4");
    const Json& e = v[i];
    if (!e.is_number()) return invalid_type(e, "f64");
    out[i] = e.get<double>();
  }
  if (v.size() > 4) return too_long_array(v.size(), family);
  return std::nullopt;
}

Fault read_u32_list(const Json& v, std::vector<std::uint32_t>& out) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  // Sized first so that each element is read in place; when an element is refused, the list is
  // left partly filled and the first fault is returned.
  out.assign(v.size(), 0);
  for (std::size_t i = 0; i < v.size(); ++i)
    if (Fault bad = read_u32(v[i], out[i])) return bad;
  return std::nullopt;
}

Fault read_text_list(const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  out.assign(v.size(), {});
  for (std::size_t i = 0; i < v.size(); ++i)
    if (Fault bad = read_text(v[i], out[i])) return bad;
  return std::nullopt;
}

// An argument reports its whole length against "fewer elements in array"; stored text gets the
// trailing-characters message instead.
std::string too_long_array(std::size_t length, Family family) {
  if (family == Family::Argument) return invalid_length(length, "fewer elements in array");
  return "trailing characters: array longer than its record";
}

// ---- writing -------------------------------------------------------------------------------------

void write_text(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void write_u64(std::string& out, std::uint64_t n) {
  // The largest u64 has 20 digits, so the conversion always fits.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

void write_f64(std::string& out, double d) {
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view shortest(buf, static_cast<std::size_t>(end - buf));
  const auto e = shortest.find('e');
  if (e == std::string_view::npos) {
    out += shortest;
    // A whole value such as 3 becomes 3.0; texts holding n or i, the nan and inf spellings of
    // to_chars, are left as they are.
    if (shortest.find_first_of(".ni") == std::string_view::npos) out += ".0";
    return;
  }
  // The exponent without a plus sign or leading zeros: 1e-5, 1e21.
  out += shortest.substr(0, e + 1);
  std::string_view exponent = shortest.substr(e + 1);
  // to_chars writes a signed exponent of at least two digits, e.g. 1e+21 and 1e-05, which these
  // steps turn into 1e21 and 1e-5; no .0 is added in this form.
  if (exponent.starts_with('+')) exponent.remove_prefix(1);
  if (exponent.starts_with('-')) {
    out += '-';
    exponent.remove_prefix(1);
  }
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  out += exponent;
}

void write_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

void write_uuid(std::string& out, const Uuid& id) {
  out += '"';
  out += id.str();
  out += '"';
}

std::string& ObjectWriter::key(std::string_view name) {
  // first_ puts the comma before every key but the first; the returned string is the same buffer,
  // so the value follows the colon directly.
  if (!first_) out_ += ',';
  first_ = false;
  out_ += '"';
  out_ += name;
  out_ += "\":";
  return out_;
}

}  // namespace drawlark::models::replacement_json
