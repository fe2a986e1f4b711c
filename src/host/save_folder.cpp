/*
 * Finds the folder where the headless host saves exports, following the desktop's user-dirs
 * convention. default_save_dir tries three sources in order: the download folder named in the
 * settings, then XDG_DOWNLOAD_DIR in user-dirs.dirs under the config home, then ~/Downloads.
 * download_dir_from_user_dirs parses that file line by line, and expand_home turns each value into
 * a path. A relative value is ignored at every step, and the search moves on to the next source.
 */
#include "host/save_folder.h"

#include "base/host_settings.h"

#include <fstream>
#include <sstream>
#include <string>

namespace drawlark {

namespace fs = std::filesystem;

namespace {

// Strips spaces and tabs from both ends, plus a trailing carriage return, so lines of a file with
// CRLF endings parse like plain ones.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Accepts a $HOME or ${HOME} prefix only when a '/' or the end of the text follows it. With home
// /home/u, "$HOME/Downloads" gives /home/u/Downloads, "$HOME" alone gives /home/u, and "$HOME//x"
// gives /home/u/x. "$HOMEX" matches neither prefix, fails the absolute check and gives nullopt. A
// $HOME value with no known home also gives nullopt.
std::optional<fs::path> expand_home(std::string_view value, const fs::path& home) {
  if (value.empty()) return std::nullopt;
  for (std::string_view prefix : {"$HOME", "${HOME}"}) {
    if (!value.starts_with(prefix)) continue;
    std::string_view rest = value.substr(prefix.size());
    if (!rest.empty() && rest.front() != '/') continue;
    if (home.empty()) return std::nullopt;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return rest.empty() ? home : home / fs::path(std::string(rest));
  }
  if (value.front() != '/') return std::nullopt;  // only absolute folders are meant
  return fs::path(std::string(value));
}

}  // namespace

// Each line must be the exact name, optional spaces or tabs, '=', then a value that may be quoted.
// A line such as XDG_DOWNLOAD_DIRX=... reaches the '=' check with "X=..." and is skipped.
std::optional<fs::path> download_dir_from_user_dirs(std::string_view text, const fs::path& home) {
  std::optional<fs::path> found;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = trimmed(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    constexpr std::string_view name = "XDG_DOWNLOAD_DIR";
    if (!line.starts_with(name)) continue;
    std::string_view value = trimmed(line.substr(name.size()));
    if (value.empty() || value.front() != '=') continue;
    value = trimmed(value.substr(1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // A line whose value cannot be expanded leaves any earlier find in place; a later valid line
    // replaces it.
    if (auto folder = expand_home(value, home)) found = std::move(folder);  // the last line wins
  }
  return found;
}

fs::path default_save_dir(const HostSettings& settings) {
  const fs::path home = settings.home ? fs::path(*settings.home) : fs::path();
  if (const auto& folder_text = settings.download_dir) {
    if (auto folder = expand_home(*folder_text, home)) return *folder;
  }
  const auto& config_text = settings.config_home;
  // A relative XDG_CONFIG_HOME is ignored in favour of ~/.config. With no home either, the file is
  // not read at all.
  const fs::path config = config_text && config_text->front() == '/' ? fs::path(*config_text)
                          : home.empty()                             ? fs::path()
                                                                     : home / ".config";
  if (!config.empty()) {
    std::ifstream in(config / "user-dirs.dirs");
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      if (auto folder = download_dir_from_user_dirs(text.str(), home)) return *folder;
    }
  }
  // An empty result leaves options.save_dir unset in run_program, and save dialogs are then
  // cancelled.
  if (home.empty()) return {};
  return home / "Downloads";
}

}  // namespace drawlark
