// A message of the page to the window host, {id, cmd, args} or {id, builtin, args}, read with the
// nesting bound that the headless host puts on a command's body.
#pragma once

#include <string_view>

#include "base/app_error.h"

namespace drawlark {

struct PageMessage {
  Json value;             // the message; discarded when the text is no JSON
  bool too_deep = false;  // the arguments nest past the bound: `value` keeps only its unnested members
};

// Reads the text of one message. Arguments nested past kMaxJsonDepth are never built: such a
// message still gives its id and command name, so that the page's call can be refused.
PageMessage read_page_message(std::string_view text);

}  // namespace drawlark
