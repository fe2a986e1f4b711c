#include "base/list_packing.h"

namespace drawlark {

const std::vector<std::uint8_t>* packed_head(const Json& list, std::uint8_t subtype) {
  if (!list.is_array() || list.empty()) return nullptr;
  const Json& head = list.front();
  if (!head.is_binary()) return nullptr;
  const Json::binary_t& bytes = head.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != subtype) return nullptr;
  return &bytes;
}

void ListPacking::counting(const Json* parent) {
  if (!spent_ || !takes(parent)) return;
  PackedList& packing = lists_.back();
  if (packing.counted) return;  // a value counted in two steps
  packing.counted = true;
  packing.spent_before = *spent_;
}

void ListPacking::opened(const Json* parent, Json* made, const std::string& key) {
  if (!packer_) return;
  if (parent == nullptr) {
    path_.emplace_back(std::size_t{0});  // the root: never asked about
    return;
  }
  if (takes(parent))
    path_.emplace_back(lists_.back().elements);
  else if (parent->is_object())
    path_.emplace_back(key);
  else
    path_.emplace_back(parent->size() - 1);  // the container was the last one placed
  if (!made->is_array()) return;
  if (auto subtype = packer_->packs(std::span<const JsonStep>(path_).subspan(1)))
    lists_.push_back({.list = made, .depth = path_.size(), .subtype = *subtype});
}

void ListPacking::closed() {
  if (!packer_) return;
  const bool list_ends = !lists_.empty() && path_.size() == lists_.back().depth;
  path_.pop_back();
  if (list_ends)
    end_list();
  else if (!lists_.empty() && path_.size() == lists_.back().depth)
    element_done();  // an element of the list, whole now
}

// The innermost packed list is done with: its packed records go to its head.
void ListPacking::end_list() {
  PackedList& packing = lists_.back();
  if (!packing.packed.empty()) packing.list->push_back(Json::binary(std::move(packing.packed), packing.subtype));
  lists_.pop_back();
}

void ListPacking::element_done() {
  PackedList& packing = lists_.back();
  const std::size_t before = packing.packed.size();
  ++packing.elements;
  packing.counted = false;
  if (packer_->pack(packing.subtype, packing.element, packing.packed)) {
    packing.element = Json();
    if (spent_) *spent_ = packing.spent_before + (packing.packed.size() - before);
    return;
  }
  // From this element on the list is built as it is, behind what was packed so far.
  packing.packed.resize(before);
  if (!packing.packed.empty()) packing.list->push_back(Json::binary(std::move(packing.packed), packing.subtype));
  packing.list->push_back(std::move(packing.element));
  lists_.pop_back();
}

}  // namespace drawlark
