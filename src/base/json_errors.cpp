#include "base/json_errors.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace drawlark {

namespace {

// Builds the value as the library's own reader would, except for a list of bytes at one of the
// named top-level members, which goes into one byte each as it is read, and the lists the packer
// chooses, which are packed element by element.
class ByteListReader : public nlohmann::json_sax<Json> {
 public:
  ByteListReader(std::span<const std::string_view> byte_keys, const ListPacker* packer, std::size_t budget)
      : byte_keys_(byte_keys), packing_(packer, &spent_), budget_(budget) {}

  Json take() { return std::move(root_); }
  // Whether the reading stopped because the tree would have cost more than the budget.
  bool over_budget() const { return over_budget_; }

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override {
    if (in_bytes_ && v >= 0 && v <= 255) return push_byte(static_cast<std::uint8_t>(v));
    return put(Json(v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (in_bytes_ && v <= 255) return push_byte(static_cast<std::uint8_t>(v));
    return put(Json(v));
  }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override {
    if (!charge(v.size() > kShortText ? v.size() + kAllocation : 0)) return false;
    return put(Json(std::move(v)));
  }
  bool binary(binary_t& v) override {
    if (!charge(v.size() + kAllocation)) return false;
    return put(Json::binary(std::move(v)));
  }
  bool start_object(std::size_t) override {
    if (!charge(kContainer)) return false;
    open(Json::object());
    return true;
  }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    close();
    return true;
  }
  bool start_array(std::size_t) override {
    const bool bytes_here = stack_.size() == 1 && stack_.back()->is_object() &&
                            std::ranges::find(byte_keys_, std::string_view(key_)) != byte_keys_.end();
    if (!charge(kContainer)) return false;
    open(Json::array());
    if (bytes_here) {
      in_bytes_ = true;
      bytes_.clear();
    }
    return true;
  }
  bool end_array() override {
    if (in_bytes_) {
      in_bytes_ = false;
      *stack_.back() = Json::binary(std::move(bytes_));
      bytes_ = {};
    }
    close();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool push_byte(std::uint8_t b) {
    bytes_.push_back(b);
    return true;
  }
  // Something other than a byte in a list read as bytes: it becomes the list of numbers it is.
  void leave_bytes() {
    if (!in_bytes_) return;
    in_bytes_ = false;
    Json& list = *stack_.back();
    for (std::uint8_t b : bytes_) list.push_back(Json(static_cast<std::uint64_t>(b)));
    bytes_ = {};
  }
  Json* top() const { return stack_.empty() ? nullptr : stack_.back(); }
  // Counts what a value placed now costs besides what the caller passed (its own heap); false once
  // the total passes the budget. A value inside an element of a packed list counts as any other
  // until the element is packed (base/list_packing.h): an element that never packs, or holds more
  // than the budget, is bounded like the rest of the body.
  bool charge(std::size_t own) {
    packing_.counting(top());
    std::size_t cost = own + kValue;
    if (in_bytes_) cost += bytes_.size() * 2 * kValue;  // the bytes read so far become numbers
    if (!stack_.empty() && stack_.back()->is_object())
      cost += kMember + (key_.size() > kShortText ? key_.size() + kAllocation : 0);
    else if (!stack_.empty())
      cost += kValue;  // the spare room of a growing list, on average
    spent_ += cost;
    if (spent_ <= budget_) return true;
    over_budget_ = true;
    return false;
  }
  bool put(Json v) {
    if (!charge(0)) return false;
    const bool element = packing_.takes(top());
    place(std::move(v));
    if (element) packing_.element_done();
    return true;
  }
  void open(Json empty) {
    Json* parent = top();
    Json* made = place(std::move(empty));
    stack_.push_back(made);
    packing_.opened(parent, made, key_);
  }
  void close() {
    stack_.pop_back();
    packing_.closed();
  }
  // Puts `v` where the reader is (the root, the member of the last key, the end of a list).
  Json* place(Json v) {
    leave_bytes();
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (packing_.takes(&parent)) {
      packing_.element() = std::move(v);
      return &packing_.element();
    }
    if (parent.is_object()) {
      Json& slot = parent[key_];
      slot = std::move(v);
      return &slot;
    }
    parent.push_back(std::move(v));
    return &parent.back();
  }

  // What values cost in the tree, roughly as the library and the allocator make them.
  static constexpr std::size_t kValue = sizeof(Json);
  static constexpr std::size_t kAllocation = 16;  // the allocator's own bytes for each block
  static constexpr std::size_t kShortText = 15;   // texts this long stay inside their string
  static constexpr std::size_t kContainer = 48 + kAllocation;
  static constexpr std::size_t kMember = 32 + 32 + kAllocation;  // the key's string and the map's node

  std::span<const std::string_view> byte_keys_;
  ListPacking packing_;
  std::size_t budget_;
  std::size_t spent_ = 0;
  bool over_budget_ = false;
  Json root_;
  std::vector<Json*> stack_;
  std::string key_;
  bool in_bytes_ = false;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace

// By a pass that skips strings and builds nothing.
bool json_nests_too_deep(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if (c == ']' || c == '}') {
      if (depth == 0) break;  // unbalanced: the parser refuses it
      --depth;
    }
  }
  return false;
}

std::string describe(JsonParseFailure failure) {
  if (failure == JsonParseFailure::TooDeep) return fmt::format("nests deeper than {} levels", kMaxJsonDepth);
  if (failure == JsonParseFailure::TooLarge) return "holds too many values to read";
  return "is not valid JSON";
}

std::expected<Json, JsonParseFailure> parse_json_bounded(std::string_view text, std::size_t max_depth,
                                                         std::span<const std::string_view> byte_keys) {
  return parse_json_bounded(text, max_depth, byte_keys, nullptr);
}

std::expected<Json, JsonParseFailure> parse_json_bounded(std::string_view text, std::size_t max_depth,
                                                         std::span<const std::string_view> byte_keys,
                                                         const ListPacker* packer) {
  if (json_nests_too_deep(text, max_depth)) return std::unexpected(JsonParseFailure::TooDeep);
  ByteListReader reader(byte_keys, packer, kFreeTreeBytes + kMaxTreePerTextByte * text.size());
  bool read = false;
  try {
    read = Json::sax_parse(text, &reader);
  } catch (const Json::exception&) {
    read = false;
  }
  if (!read) return std::unexpected(reader.over_budget() ? JsonParseFailure::TooLarge : JsonParseFailure::Invalid);
  return reader.take();
}

std::expected<Json, JsonParseFailure> parse_json_bounded(std::string_view text, std::size_t max_depth) {
  if (json_nests_too_deep(text, max_depth)) return std::unexpected(JsonParseFailure::TooDeep);
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::unexpected(JsonParseFailure::Invalid);
  return value;
}

std::string describe_unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string:
      return fmt::format("string {}", v.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(found), expected);
}

std::string invalid_value(const Json& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_unexpected(found), expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view field) { return fmt::format("missing field `{}`", field); }
std::string duplicate_field(std::string_view field) { return fmt::format("duplicate field `{}`", field); }

std::optional<std::string> check_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return invalid_value(v, "i64");
    return std::nullopt;
  }
  if (v.is_number_integer()) return std::nullopt;
  return invalid_type(v, "i64");
}

std::optional<std::string> check_text(const Json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return std::nullopt;
}

std::optional<std::string> check_text_list(const Json& v) { return check_list(v, check_text); }

}  // namespace drawlark
