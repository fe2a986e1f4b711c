// The gate for the framework's own commands ("builtins") that a page of window "main" may call.
// The program's own commands are not gated here: every page of the app origin may call them.
#pragma once

#include <string>
#include <string_view>

namespace drawlark {

// True when a page of the app origin in window "main" may call this builtin (exact, case-sensitive).
bool builtin_allowed(std::string_view name);

// The rejection text of a refused builtin: "Command <name> not allowed by ACL".
std::string not_allowed_text(std::string_view name);

}  // namespace drawlark
