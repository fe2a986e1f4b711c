// Long lists of small records read one element at a time while a JSON value is built from its
// text. A tree of many small objects costs ten times its text or more (a node, a map and a key for
// each member); a chosen list is kept as packed bytes instead: each element, once read whole, is
// handed to the packer, which appends its record in a packed form, and the element's tree goes.
//
// A packed list stays an array in the tree: its first element is a binary value (the packer's
// subtype) holding the packed records of the elements read so far. The first element that does
// not read ends the packing: it and every later element stand in the array as they are, so that
// the list's reader meets them and refuses them with its own words. A list whose every element
// was packed is an array of the one binary value; an empty list stays empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/app_error.h"

namespace drawlark {

// One step from a value to a member of it: an object's key or a list's position.
using JsonStep = std::variant<std::string, std::size_t>;

class ListPacker {
 public:
  virtual ~ListPacker() = default;
  // The subtype under which the list that opens at `path` (from the top of the value) is packed,
  // or none to build it as it is.
  virtual std::optional<std::uint8_t> packs(std::span<const JsonStep> path) const = 0;
  // Appends the packed record of one whole element of such a list to `out`; false when the element
  // does not read (what it appended then is taken back).
  virtual bool pack(std::uint8_t subtype, const Json& element, std::vector<std::uint8_t>& out) const = 0;
};

// The packed bytes at the head of `list` under `subtype`, or null when the list does not start
// with them.
const std::vector<std::uint8_t>* packed_head(const Json& list, std::uint8_t subtype);

// The part of a SAX tree builder that packs lists. The builder keeps its own stack of open
// containers and tells this part when a container opens and closes and where a value goes.
class ListPacking {
 public:
  explicit ListPacking(const ListPacker* packer) : packer_(packer) {}

  // Whether a list is being packed: what is placed now is part of one of its elements.
  bool active() const { return list_ != nullptr; }
  // Whether a value placed now goes into the element of a packed list rather than into `parent`.
  bool takes(const Json* parent) const { return list_ != nullptr && parent == list_; }
  // Where that value goes.
  Json& element() { return element_; }

  // A container was placed and opened: `made` under `parent` (null: the root) at `key` (the member
  // name when the parent is an object).
  void opened(const Json* parent, Json* made, const std::string& key);
  // The innermost open container closed (the builder has taken it off its stack).
  void closed();
  // A value other than a container was placed where takes() said: the element is whole.
  void element_done();

 private:
  const ListPacker* packer_;
  std::vector<JsonStep> path_;  // to the innermost open container
  Json* list_ = nullptr;        // the list being packed
  std::size_t list_depth_ = 0;  // path_.size() while the list is the innermost open container
  std::uint8_t subtype_ = 0;
  std::vector<std::uint8_t> packed_;
  Json element_;
};

}  // namespace drawlark
