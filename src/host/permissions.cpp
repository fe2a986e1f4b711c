#include "host/permissions.h"

#include <algorithm>
#include <array>

namespace drawlark {

namespace {

// Of the read-mostly set window "main" is granted, the builtins a host of ours answers: listening to
// native events, the update check and install, and restarting the process. No dialogs, no opening of
// URLs or files, no change to the window.
constexpr std::array<std::string_view, 5> kAllowed = {
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:process|restart",
    "plugin:updater|check",
    "plugin:updater|download_and_install",
};

}  // namespace

bool builtin_allowed(std::string_view name) {
  return std::find(kAllowed.begin(), kAllowed.end(), name) != kAllowed.end();
}

std::string not_allowed_text(std::string_view name) {
  std::string text = "Command ";
  text += name;
  text += " not allowed by ACL";
  return text;
}

}  // namespace drawlark
