// Long lists of small records read one element at a time while a JSON value is built from its
// text. A tree of many small objects costs ten times its text or more (a node, a map and a key for
// each member); a chosen list is kept as packed bytes instead: each element, once read whole, is
// handed to the packer, which appends its record in a packed form, and the element's tree goes.
// A list inside an element may be packed too (the marks of a shot), so that an element holding a
// long list never stands whole as a tree either.
//
// A packed list stays an array in the tree: its first element is a binary value (the packer's
// subtype) holding the packed records of the elements read so far. The first element that does
// not read ends the packing: it and every later element stand in the array as they are, so that
// the list's reader meets them and refuses them with its own words. A list whose every element
// was packed is an array of the one binary value; an empty list stays empty.
//
// A builder that bounds what its tree costs passes its count: what an element costs is counted
// while the element is read, and once the element is packed its count is taken back and the bytes
// of its packed record are counted in its place. An element that stays a tree stays counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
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
  // or none to build it as it is. Asked for the lists inside the elements of packed lists too.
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
  // `spent`: the builder's count of what its tree costs, kept as said above; null for none.
  explicit ListPacking(const ListPacker* packer, std::size_t* spent = nullptr) : packer_(packer), spent_(spent) {}

  // Whether a value placed now under `parent` is (the start of) an element of a packed list
  // rather than a member of `parent`.
  bool takes(const Json* parent) const { return !lists_.empty() && parent == lists_.back().list; }
  // Where that value goes.
  Json& element() { return lists_.back().element; }
  // Called before the builder counts the cost of a value it places under `parent`: when that value
  // starts an element of a packed list, what was spent before it is noted.
  void counting(const Json* parent);

  // A container was placed and opened: `made` under `parent` (null: the root) at `key` (the member
  // name when the parent is an object).
  void opened(const Json* parent, Json* made, const std::string& key);
  // The innermost open container closed (the builder has taken it off its stack).
  void closed();
  // A value other than a container was placed where takes() said: the element is whole.
  void element_done();

 private:
  struct PackedList {
    Json* list;         // in the tree (or in the element of the list around it)
    std::size_t depth;  // path_.size() while the list is the innermost open container
    std::uint8_t subtype;
    std::vector<std::uint8_t> packed = {};
    Json element = {};             // the element being read
    std::size_t elements = 0;      // read so far
    bool counted = false;          // whether the element being read has its start noted
    std::size_t spent_before = 0;  // the builder's count before it
  };
  void end_list();

  const ListPacker* packer_;
  std::size_t* spent_;
  std::vector<JsonStep> path_;    // to the innermost open container
  std::deque<PackedList> lists_;  // the packed lists open, innermost last; elements stay in place
};

}  // namespace drawlark
