// The gate for the framework's own commands: the five allowed names pass, everything else is refused
// with the text the page shows.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

#include "host/permissions.h"

namespace drawlark {
namespace {

struct GateCase {
  const char* name;
  bool allowed;
};

void PrintTo(const GateCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

// "plugin:event|listen" → "3_plugin_event_listen": test names take letters, digits and "_" only.
std::string case_name(const ::testing::TestParamInfo<GateCase>& info) {
  std::string name = std::to_string(info.index) + "_";
  for (const char* c = info.param.name; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
}

const GateCase kCases[] = {
    {"plugin:event|listen", true},
    {"plugin:event|unlisten", true},
    {"plugin:updater|check", true},
    {"plugin:updater|download_and_install", true},
    {"plugin:process|restart", true},
    // No change to the window, no new windows or web views.
    {"plugin:window|set_title", false},
    {"plugin:window|set_size", false},
    {"plugin:window|close", false},
    {"plugin:window|hide", false},
    {"plugin:webview|create_webview", false},
    {"plugin:webview|create_webview_window", false},
    // No native dialogs, no opening of URLs or files, no log records through the framework.
    {"plugin:dialog|open", false},
    {"plugin:dialog|save", false},
    {"plugin:dialog|message", false},
    {"plugin:opener|open_url", false},
    {"plugin:opener|reveal_item_in_dir", false},
    {"plugin:log|log", false},
    // The updater's other steps and process exit are not among the five.
    {"plugin:updater|download", false},
    {"plugin:process|exit", false},
    // Exact match only: case, surrounding text and partial names are refused.
    {"plugin:event|Listen", false},
    {"Plugin:event|listen", false},
    {"PLUGIN:UPDATER|CHECK", false},
    {"plugin:event|listen ", false},
    {" plugin:event|listen", false},
    {"plugin:event|listen_all", false},
    {"plugin:event|", false},
    {"plugin:event", false},
    {"event|listen", false},
    {"listen", false},
    {"", false},
    // A program command is no builtin.
    {"ping", false},
};

class BuiltinGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(BuiltinGate, AllowsOnlyTheGrantedNames) {
  EXPECT_EQ(builtin_allowed(GetParam().name), GetParam().allowed) << '"' << GetParam().name << '"';
}

INSTANTIATE_TEST_SUITE_P(Names, BuiltinGate, ::testing::ValuesIn(kCases), case_name);

TEST(BuiltinGate, RefusesANameWithAnEmbeddedNul) {
  using namespace std::string_literals;
  EXPECT_FALSE(builtin_allowed("plugin:event|listen\0x"s));
  EXPECT_FALSE(builtin_allowed("plugin:event|listen\0"s));
}

TEST(BuiltinGate, RefusalTextNamesTheCommand) {
  EXPECT_EQ(not_allowed_text("plugin:window|set_title"), "Command plugin:window|set_title not allowed by ACL");
  EXPECT_EQ(not_allowed_text("plugin:dialog|open"), "Command plugin:dialog|open not allowed by ACL");
  EXPECT_EQ(not_allowed_text(""), "Command  not allowed by ACL");
}

}  // namespace
}  // namespace drawlark
