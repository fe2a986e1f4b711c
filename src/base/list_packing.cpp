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

void ListPacking::opened(const Json* parent, Json* made, const std::string& key) {
  if (!packer_) return;
  if (parent == nullptr || list_ != nullptr) {
    path_.emplace_back(std::size_t{0});  // the root, or inside an element: never asked about
    return;
  }
  if (parent->is_object())
    path_.emplace_back(key);
  else
    path_.emplace_back(parent->size() - 1);  // the container was the last one placed
  if (!made->is_array()) return;
  if (auto subtype = packer_->packs(std::span<const JsonStep>(path_).subspan(1))) {
    list_ = made;
    list_depth_ = path_.size();
    subtype_ = *subtype;
    packed_.clear();
  }
}

void ListPacking::closed() {
  if (!packer_) return;
  const bool list_ends = list_ != nullptr && path_.size() == list_depth_;
  path_.pop_back();
  if (list_ends) {
    if (!packed_.empty()) list_->push_back(Json::binary(std::move(packed_), subtype_));
    list_ = nullptr;
    packed_ = {};
  } else if (list_ != nullptr && path_.size() == list_depth_) {
    element_done();  // an element of the list, whole now
  }
}

void ListPacking::element_done() {
  const std::size_t before = packed_.size();
  if (packer_->pack(subtype_, element_, packed_)) {
    element_ = Json();
    return;
  }
  // From this element on the list is built as it is, behind what was packed so far.
  packed_.resize(before);
  if (!packed_.empty()) list_->push_back(Json::binary(std::move(packed_), subtype_));
  list_->push_back(std::move(element_));
  element_ = Json();
  list_ = nullptr;
  packed_ = {};
}

}  // namespace drawlark
