// Source pictures that a user attaches to an entry: the clothing pictures of a person, the product
// pictures of a product, the references of an image project. Each list holds at most three
// pictures in their stored form, a JPEG data URL made by read_data_url_image; a value the front end
// read back from a list command and sends again is kept byte for byte without decoding.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"

namespace drawlark {

class DbPool;
class DbTx;
class UploadDecoders;

// How many pictures one list may hold.
inline constexpr std::size_t kMaxReferenceImages = 3;

// Turns the list the front end sent into the list to store, in the given order:
//   - more than 3 entries (counted as received): "最多上传 3 张<label>", invalid_image;
//   - an empty list answers an empty list at once;
//   - otherwise the list is walked: an entry equal byte for byte to one of `stored` is kept as it
//     is, any other goes through read_data_url_image(decoders, entry, label) (its first refusal is
//     the answer); a value equal to one already kept is dropped.
// The calling thread waits for the decodes; nothing is written. A walk that throws answers
// "处理<label>失败，请重新选择图片" (invalid_image). Call it before any transaction is open.
Result<std::vector<std::string>> normalize_reference_images(UploadDecoders& decoders,
                                                            std::span<const std::string> new_list,
                                                            std::span<const std::string> stored,
                                                            std::string_view label);

// ---- the source pictures of characters ----------------------------------------------------------

enum class ReferenceSourceKind { Product, Clothing };

// "产品参考图" / "服饰参考图".
std::string_view reference_source_label(ReferenceSourceKind kind);
// "product_source_images" / "clothing_source_images".
std::string_view reference_source_table(ReferenceSourceKind kind);

// The character's list in position order (empty when there is none). Failure: "读取<label>失败: <e>".
Result<std::vector<std::string>> load_source_images(DbPool& pool, std::string_view character_id,
                                                    ReferenceSourceKind kind);
Result<std::vector<std::string>> load_source_images(DbTx& tx, std::string_view character_id, ReferenceSourceKind kind);
// Whether the character has at least one picture of the kind. Failure: "读取<label>失败: <e>".
Result<bool> has_source_images(DbPool& pool, std::string_view character_id, ReferenceSourceKind kind);
Result<bool> has_source_images(DbTx& tx, std::string_view character_id, ReferenceSourceKind kind);
// Replaces the character's whole list inside the caller's transaction (positions 0..n-1 in list
// order); never begins, commits or rolls back. Failure: "保存<label>失败: <e>".
Result<void> replace_source_images(DbTx& tx, std::string_view character_id, std::span<const std::string> list,
                                   ReferenceSourceKind kind);

}  // namespace drawlark
