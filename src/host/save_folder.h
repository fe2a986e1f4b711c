// Where the headless host saves exports when the command line names no folder: the desktop's
// download folder, as the user's own settings name it.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace drawlark {

struct HostSettings;

// The download folder named by a user-dirs.dirs text (XDG_DOWNLOAD_DIR="$HOME/…" or an absolute
// path), or nullopt when the text names none.
std::optional<std::filesystem::path> download_dir_from_user_dirs(std::string_view text,
                                                                 const std::filesystem::path& home);

// XDG_DOWNLOAD_DIR from the environment, else from $XDG_CONFIG_HOME/user-dirs.dirs (default
// ~/.config), else ~/Downloads, as the settings read them at start. Empty when no home folder is
// known.
std::filesystem::path default_save_dir(const HostSettings& settings);

}  // namespace drawlark
