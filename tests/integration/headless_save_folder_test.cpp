// Where the headless host saves without --save-dir: the user's download folder, made when missing
// and named on standard error beside the serving line.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/host_settings.h"
#include "host/save_folder.h"
#include "support/core_fixture.h"
#include "support/program_process.h"

namespace drawlark {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// download_dir_from_user_dirs is read with a home of /home/u. $HOME and ${HOME} expand, and
// "$HOME/" gives the home itself. Comment lines, spaces around '=', and trailing spaces or CR are
// passed over. The last assignment wins. A relative value, a longer name such as $HOMEX, and a
// variable that only starts with the same name give nothing.
TEST(SaveFolder, ReadsTheDownloadFolderOfUserDirs) {
  struct Case {
    const char* why;
    std::string text;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"a folder under home", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/下载\"\n", "/home/u/下载"},
      {"braces around HOME", "XDG_DOWNLOAD_DIR=\"${HOME}/dl\"", "/home/u/dl"},
      {"an absolute folder", "XDG_DOWNLOAD_DIR=\"/srv/downloads\"", "/srv/downloads"},
      {"home itself", "XDG_DOWNLOAD_DIR=\"$HOME/\"", "/home/u"},
      {"comments and spaces", "# XDG_DOWNLOAD_DIR=\"/no\"\n  XDG_DOWNLOAD_DIR = \"$HOME/d\"  \r\n", "/home/u/d"},
      {"the last line wins", "XDG_DOWNLOAD_DIR=\"/a\"\nXDG_DOWNLOAD_DIR=\"/b\"", "/b"},
      {"a relative folder is not meant", "XDG_DOWNLOAD_DIR=\"dl\"", std::nullopt},
      {"another variable only", "XDG_DOWNLOAD_DIRS=\"/x\"\nXDG_MUSIC_DIR=\"$HOME/m\"", std::nullopt},
      {"a $HOME prefix of a longer name is not home", "XDG_DOWNLOAD_DIR=\"$HOMEX/d\"", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(download_dir_from_user_dirs(c.text, "/home/u"), c.expected);
  }
}

// The default as the settings read at start give it: the download variable, then the user-dirs
// file of the configuration folder, then ~/Downloads.
TEST(SaveFolder, TheDefaultFollowsTheSettings) {
  // Two user-dirs files with different values, one under home/.config and one in a separate
  // configuration folder, so each result shows which file was read.
  testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path config = dir.path() / "config";
  fs::create_directories(home / ".config");
  fs::create_directories(config);
  std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"/from-home-config\"\n";
  std::ofstream(config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/from-config\"\n";
  const fs::path bare_home = dir.path() / "bare";  // no configuration folder
  struct Case {
    const char* why;
    std::optional<fs::path> home;
    std::optional<std::string> download_dir;
    std::optional<std::string> config_home;
    fs::path expected;
  };
  // An empty path means no default is known. A relative variable, or a relative configuration
  // folder, falls through to home/.config. Without a home, "$HOME" resolves to nothing even when
  // the configuration file is present, while an absolute variable is still used.
  const Case cases[] = {
      {"nothing known", std::nullopt, std::nullopt, std::nullopt, fs::path()},
      {"the variable, home expanded", home, "$HOME/dl", config.string(), home / "dl"},
      {"a relative variable is passed over", home, "dl", std::nullopt, "/from-home-config"},
      {"an absolute configuration folder", home, std::nullopt, config.string(), home / "from-config"},
      {"a relative configuration folder is not meant", home, std::nullopt, "config", "/from-home-config"},
      {"no user-dirs file", bare_home, std::nullopt, std::nullopt, bare_home / "Downloads"},
      {"no home: $HOME names nothing", std::nullopt, "$HOME/dl", config.string(), fs::path()},
      {"no home: an absolute variable still counts", std::nullopt, "/srv/dl", std::nullopt, "/srv/dl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The settings are filled in directly, so nothing here reads the test's own environment.
    HostSettings settings;
    if (c.home) settings.home = c.home->string();
    settings.download_dir = c.download_dir;
    settings.config_home = c.config_home;
    EXPECT_EQ(default_save_dir(settings), c.expected);
  }
}

// The program started without --save-dir, in a home of its own.
TEST(SaveFolder, TheHostSavesIntoTheDownloadFolderAndSaysWhere) {
  // The precedence checked here is --save-dir, then XDG_DOWNLOAD_DIR, then the user-dirs file,
  // then ~/Downloads.
  struct Case {
    const char* why;
    std::string user_dirs;           // the text of ~/.config/user-dirs.dirs, if any
    std::optional<std::string> env;  // XDG_DOWNLOAD_DIR, relative to the home
    std::string save_dir;            // --save-dir, relative to the home
    std::string expected;            // relative to the home
  };
  const Case cases[] = {
      {"no settings: ~/Downloads, made", "", std::nullopt, "", "Downloads"},
      {"the user's settings", "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n", std::nullopt, "", "下载"},
      {"the environment before the settings", "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n", "from-env", "", "from-env"},
      {"--save-dir before everything", "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n", "from-env", "given", "given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    testing::TempDir home;
    // The file is written only when the case gives text. Otherwise there is no .config folder at
    // all.
    if (!c.user_dirs.empty()) {
      fs::create_directories(home.path() / ".config");
      std::ofstream(home.path() / ".config/user-dirs.dirs") << c.user_dirs;
    }
    // A folder given by --save-dir is made beforehand. Folders chosen by default are not, so the
    // is_directory check below shows that the host made them.
    if (!c.save_dir.empty()) fs::create_directories(home.path() / c.save_dir);
    testing::ProgramOptions options;
    options.env["HOME"] = home.path().string();
    // XDG_CONFIG_HOME is given no value, so the user-dirs file is taken from the home's .config,
    // not from a folder the test's own environment names.
    options.env["XDG_CONFIG_HOME"] = std::nullopt;
    // The variable is set to an absolute path inside the temporary home.
    options.env["XDG_DOWNLOAD_DIR"] =
        c.env ? std::optional<std::string>((home.path() / *c.env).string()) : std::nullopt;
    if (!c.save_dir.empty()) options.extra_args = {"--save-dir", (home.path() / c.save_dir).string()};
    testing::ProgramProcess program(options);
    const fs::path expected = home.path() / c.expected;
    // The line comes right after the serving line; give the pipe a moment.
    for (int i = 0; i < 100 && program.stderr_text().find("save folder:") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The expected line ends in a newline, so a path that only starts like the expected one does
    // not match.
    EXPECT_THAT(program.stderr_text(), HasSubstr("save folder: " + expected.string() + "\n"));
    EXPECT_TRUE(fs::is_directory(expected));
    // stop() returns the exit status, and 0 means a clean exit.
    EXPECT_EQ(program.stop(), 0);
    EXPECT_EQ(program.stdout_text(), "") << "the serving line stays the only line on standard output";
  }
}

}  // namespace
}  // namespace drawlark
