#include "host/page_message.h"

#include <utility>

#include "base/json_errors.h"

namespace drawlark {

PageMessage read_page_message(std::string_view text) {
  // The arguments sit one level inside the message.
  auto read = parse_json_bounded(text, kMaxJsonDepth + 1);
  if (read) return PageMessage{std::move(*read), false};
  if (read.error() == JsonParseFailure::Invalid) return PageMessage{Json(Json::value_t::discarded), false};
  // Every array and object below the top is skipped as it is read, so nothing deep is built.
  const Json::parser_callback_t top_level_only = [](int depth, Json::parse_event_t event, Json&) {
    return depth == 0 || (event != Json::parse_event_t::object_start && event != Json::parse_event_t::array_start);
  };
  return PageMessage{Json::parse(text, top_level_only, /*allow_exceptions=*/false), true};
}

}  // namespace drawlark
