/*
 * Pulls the account id out of a login token's second dot-separated part, decoded as unpadded
 * URL-safe base64 and read as depth-bounded JSON; any step that fails gives none.
 */
#include "base/login_token.h"

#include "base/app_error.h"
#include "base/json_errors.h"
#include "base/text_codec.h"

namespace drawlark {

std::optional<Uuid> token_subject(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto rest = token.substr(first + 1);
  auto second = rest.find('.');
  // With no second dot, everything after the first is the payload: "h.p" gives "p".
  auto payload = second == std::string_view::npos ? rest : rest.substr(0, second);
  auto decoded = decode_base64_unpadded(payload, Base64Alphabet::Url);
  if (!decoded) return std::nullopt;
  const auto read = parse_json_bounded(*decoded);
  if (!read || !read->is_object()) return std::nullopt;
  const Json& doc = *read;
  auto sub = doc.find("sub");
  if (sub == doc.end() || !sub->is_string()) return std::nullopt;
  return Uuid::parse(sub->get_ref<const std::string&>());
}

}  // namespace drawlark
