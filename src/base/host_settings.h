// Settings from the environment that the core's Settings value does not carry, read in settings.cpp
// beside it: the variables only the hosts use, read once, and the search path of child processes,
// read at each use.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/settings.h"

namespace drawlark {

struct HostSettings {
  // The user's folders that the save folder's default is found from (host/save_folder.h): HOME,
  // XDG_DOWNLOAD_DIR and XDG_CONFIG_HOME, each when set and not empty.
  std::optional<std::string> home;
  std::optional<std::string> download_dir;
  std::optional<std::string> config_home;
  // The window test's drive, heard only by a build with the smoke driver: DRAWLARK_SMOKE is "1".
  bool smoke = false;
  // The smoke driver's values by their name after "DRAWLARK_SMOKE_" (SNAPSHOT, TOKEN, CLOUD_TOKEN,
  // USER_ID, STORAGE_KEY, CLIP_ID, SEGMENT_KEY), those that are set, as set.
  std::map<std::string, std::string, std::less<>> smoke_values;

  static HostSettings from_variables(const Settings::Lookup& lookup);
  // from_variables over the process environment, read once, on first use.
  static const HostSettings& of_process();
};

// PATH as set (null when not set), read at each use: where a child process's program is looked for
// when the child's own environment does not change it.
std::optional<std::string> search_path_variable();

}  // namespace drawlark
