// The settings read once at start: each variable's valid values replace its default, and anything
// else (absent, empty, out of range, trailing text) leaves the default.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/config.h"
#include "base/host_settings.h"
#include "base/settings.h"

namespace drawlark {
namespace {

using std::chrono::milliseconds;

// The settings of that kind read from `variables` in place of the environment.
template <class Read = Settings>
Read read(const std::map<std::string, std::string>& variables) {
  // A name missing from the map gives nullptr, as getenv does for an unset variable. A name mapped
  // to "" gives a non-null empty string, so the tests can tell an empty variable from an absent
  // one. The pointers point into `variables`, which outlives the from_variables call.
  return Read::from_variables([&](const char* name) -> const char* {
    auto found = variables.find(name);
    return found == variables.end() ? nullptr : found->second.c_str();
  });
}

// An empty map must give the same durations as the member defaults of Settings{}. This keeps the
// fallback values used on rejected input in step with the initialisers.
TEST(Settings, DefaultsWithoutVariables) {
  const Settings defaults = read({});
  EXPECT_EQ(defaults.account_check_timeout, milliseconds(15000));
  EXPECT_EQ(defaults.settlement_pass_pause, milliseconds(65000));
  EXPECT_EQ(defaults.image_retry_unit, milliseconds(1000));
  EXPECT_EQ(Settings{}.account_check_timeout, defaults.account_check_timeout);
  EXPECT_EQ(Settings{}.settlement_pass_pause, defaults.settlement_pass_pause);
  EXPECT_EQ(Settings{}.image_retry_unit, defaults.image_retry_unit);
}

// The two time-outs take a positive whole number, as strtoll reads one (leading blanks and a sign
// allowed, nothing after the digits).
TEST(Settings, PositiveMillisecondValues) {
  struct Case {
    const char* text;
    std::optional<long long> ms;  // none: the default stays
  };
  // Only whole, positive numbers are taken. " 20" passes because strtoll skips leading blanks,
  // while "20 " fails because text is left after the digits. "0", "-5", "1.5" and "12ms" keep the
  // default.
  const Case cases[] = {
      {"1500", 1500},        {"1", 1},
      {" 20", 20},           {"+30", 30},
      {"0", std::nullopt},   {"-5", std::nullopt},
      {"", std::nullopt},    {"12ms", std::nullopt},
      {"1.5", std::nullopt}, {"20 ", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const Case& c : cases) {
    // Each text goes to one variable per read, so the cross checks below catch a value landing in
    // the other field.
    const Settings account = read({{"DRAWLARK_ACCOUNT_CHECK_TIMEOUT_MS", c.text}});
    const Settings pause = read({{"DRAWLARK_SETTLEMENT_PASS_PAUSE_MS", c.text}});
    // Rejected texts are compared against a fresh Settings{} instead of a literal, so changing a
    // default does not touch this test.
    EXPECT_EQ(account.account_check_timeout, c.ms ? milliseconds(*c.ms) : Settings{}.account_check_timeout)
        << '"' << c.text << '"';
    EXPECT_EQ(pause.settlement_pass_pause, c.ms ? milliseconds(*c.ms) : Settings{}.settlement_pass_pause)
        << '"' << c.text << '"';
    EXPECT_EQ(account.settlement_pass_pause, Settings{}.settlement_pass_pause) << "each variable sets its own value";
    EXPECT_EQ(pause.account_check_timeout, Settings{}.account_check_timeout) << "each variable sets its own value";
  }
}

// The retry unit takes digits only, from 0 to 1000.
TEST(Settings, ImageRetryUnitValues) {
  struct Case {
    const char* text;
    std::optional<long long> ms;
  };
  // These rules are stricter than the time-outs'. Zero and leading zeros pass ("007" gives 7), but
  // any sign or blank is refused, and 1000 is the largest value taken, so "1001" keeps the
  // default.
  const Case cases[] = {
      {"0", 0},
      {"2", 2},
      {"1000", 1000},
      {"007", 7},
      {"1001", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"", std::nullopt},
      {"x", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(read({{"DRAWLARK_IMAGE_RETRY_UNIT_MS", c.text}}).image_retry_unit,
              c.ms ? milliseconds(*c.ms) : Settings{}.image_retry_unit)
        << '"' << c.text << '"';
}

// The video poll unit takes a positive whole number, as the two time-outs do.
TEST(Settings, VideoPollUnitValues) {
  // The default is checked on its own here because the cases below only compare against
  // Settings{}.
  EXPECT_EQ(Settings{}.video_poll_unit, milliseconds(1000));
  struct Case {
    const char* text;
    std::optional<long long> ms;
  };
  const Case cases[] = {
      {"100", 100},           {"1", 1},           {" 20", 20},          {"0", std::nullopt},
      {"-100", std::nullopt}, {"", std::nullopt}, {"1s", std::nullopt}, {"2.5", std::nullopt},
  };
  for (const Case& c : cases) {
    const Settings settings = read({{"DRAWLARK_VIDEO_POLL_UNIT_MS", c.text}});
    EXPECT_EQ(settings.video_poll_unit, c.ms ? milliseconds(*c.ms) : Settings{}.video_poll_unit)
        << '"' << c.text << '"';
    EXPECT_EQ(settings.image_retry_unit, Settings{}.image_retry_unit) << "each variable sets its own value";
  }
  // The variable is removed before the expectation, so a failing check does not leave it set for
  // later tests in the same process.
  ASSERT_EQ(setenv("DRAWLARK_VIDEO_POLL_UNIT_MS", "40", 1), 0);
  const Settings from_environment = Settings::from_environment();
  unsetenv("DRAWLARK_VIDEO_POLL_UNIT_MS");
  EXPECT_EQ(from_environment.video_poll_unit, milliseconds(40));
}

// The addresses and folders read at start, each by its one rule.
TEST(Settings, AddressesAndFoldersFromTheirVariables) {
  // With neither XDG_DATA_HOME nor HOME present, the default data folder is an empty path and the
  // optional entries stay unset.
  const Settings none = read({});
  EXPECT_EQ(none.cloud_api_base, default_cloud_api_base());
  EXPECT_EQ(none.mxapi_base_variable, std::nullopt);
  EXPECT_EQ(none.resource_dir, std::nullopt);
  EXPECT_EQ(none.default_data_dir, std::filesystem::path());
  EXPECT_EQ(none.host_key, std::nullopt);

  // The empty DRAWLARK_MXAPI_BASE here contrasts with the next read, where an empty
  // DRAWLARK_RESOURCE_DIR or DRAWLARK_HOST_KEY counts as unset.
  const Settings set = read({{"NEXT_PUBLIC_CLOUD_API_BASE", "http://127.0.0.1:9/api"},
                             {"DRAWLARK_MXAPI_BASE", ""},
                             {"DRAWLARK_RESOURCE_DIR", "/opt/res"},
                             {"XDG_DATA_HOME", "/x/data"},
                             {"HOME", "/home/u"},
                             {"DRAWLARK_HOST_KEY", "k1"},
                             {"DRAWLARK_TEST_UPDATER_ENDPOINT", "http://127.0.0.1:9/app/latest"}});
  // The expectation goes through resolve_cloud_api_base itself, so only the routing of the
  // variable through it is checked, not its exact output.
  EXPECT_EQ(set.cloud_api_base, resolve_cloud_api_base("http://127.0.0.1:9/api"));
  EXPECT_EQ(set.mxapi_base_variable, std::optional<std::string>("")) << "kept as set; checked where uploads go";
  EXPECT_EQ(set.resource_dir, std::filesystem::path("/opt/res"));
  // XDG_DATA_HOME wins over HOME when both are set, giving /x/data joined with kIdentifier.
  EXPECT_EQ(set.default_data_dir, std::filesystem::path("/x/data") / kIdentifier);
  EXPECT_EQ(set.host_key, std::optional<std::string>("k1"));
  EXPECT_EQ(set.test_updater_endpoint, std::optional<std::string>("http://127.0.0.1:9/app/latest"));
  EXPECT_EQ(set.test_updater_pubkey, std::nullopt);

  // Empty values count as not set; without XDG_DATA_HOME the data folder is under HOME.
  const Settings empty = read({{"DRAWLARK_RESOURCE_DIR", ""},
                               {"XDG_DATA_HOME", ""},
                               {"HOME", "/home/u"},
                               {"DRAWLARK_HOST_KEY", ""},
                               {"NEXT_PUBLIC_CLOUD_API_BASE", "http://example.com"}});
  EXPECT_EQ(empty.resource_dir, std::nullopt);
  EXPECT_EQ(empty.default_data_dir, std::filesystem::path("/home/u/.local/share") / kIdentifier);
  EXPECT_EQ(empty.host_key, std::nullopt);
  // The refused address leaves an empty base, not the value of default_cloud_api_base().
  EXPECT_EQ(empty.cloud_api_base, "") << "refused: plain http only to a loopback host";
}

// The user's folders (for the save folder's default) and the window test's drive.
TEST(Settings, UserFoldersAndTheSmokeDrive) {
  const HostSettings none = read<HostSettings>({});
  EXPECT_EQ(none.home, std::nullopt);
  EXPECT_EQ(none.download_dir, std::nullopt);
  EXPECT_EQ(none.config_home, std::nullopt);
  EXPECT_FALSE(none.smoke);
  EXPECT_TRUE(none.smoke_values.empty());

  // Keys in smoke_values drop the DRAWLARK_SMOKE_ prefix. DRAWLARK_SMOKE_OTHER, though set, is not
  // among them.
  const HostSettings set = read<HostSettings>({{"HOME", "/home/u"},
                                               {"XDG_DOWNLOAD_DIR", "$HOME/dl"},
                                               {"XDG_CONFIG_HOME", "/cfg"},
                                               {"DRAWLARK_SMOKE", "1"},
                                               {"DRAWLARK_SMOKE_TOKEN", ""},
                                               {"DRAWLARK_SMOKE_CLIP_ID", "c1"},
                                               {"DRAWLARK_SMOKE_OTHER", "x"}});
  EXPECT_EQ(set.home, std::optional<std::string>("/home/u"));
  EXPECT_EQ(set.download_dir, std::optional<std::string>("$HOME/dl")) << "expanded where it is used";
  EXPECT_EQ(set.config_home, std::optional<std::string>("/cfg"));
  EXPECT_TRUE(set.smoke);
  // std::less<> must match the comparator of smoke_values, since operator== only compares maps of
  // the same type.
  const std::map<std::string, std::string, std::less<>> values{{"CLIP_ID", "c1"}, {"TOKEN", ""}};
  EXPECT_EQ(set.smoke_values, values) << "the driver's values as set, an empty one too; no other name";

  // Empty folders count as not set; the drive is on only for "1".
  const HostSettings empty =
      read<HostSettings>({{"HOME", ""}, {"XDG_DOWNLOAD_DIR", ""}, {"XDG_CONFIG_HOME", ""}, {"DRAWLARK_SMOKE", "true"}});
  EXPECT_EQ(empty.home, std::nullopt);
  EXPECT_EQ(empty.download_dir, std::nullopt);
  EXPECT_EQ(empty.config_home, std::nullopt);
  EXPECT_FALSE(empty.smoke);
}

// The variables read at each use.
TEST(Settings, LiveVariablesFollowTheEnvironment) {
  // This test changes the real process environment, so any outer TMPDIR is saved now and put back
  // at the end. If there was none, it stays removed.
  const char* outer = std::getenv("TMPDIR");
  const std::optional<std::string> kept = outer ? std::optional<std::string>(outer) : std::nullopt;
  ASSERT_EQ(setenv("TMPDIR", "/var/tmp/x", 1), 0);
  // system_temp_folder reads TMPDIR at each call. The three calls see it set, empty and removed,
  // and the last two both give /tmp.
  const auto set = system_temp_folder();
  ASSERT_EQ(setenv("TMPDIR", "", 1), 0);
  const auto empty = system_temp_folder();
  unsetenv("TMPDIR");
  EXPECT_EQ(set, std::filesystem::path("/var/tmp/x"));
  EXPECT_EQ(empty, std::filesystem::path("/tmp"));
  EXPECT_EQ(system_temp_folder(), std::filesystem::path("/tmp"));
  if (kept) setenv("TMPDIR", kept->c_str(), 1);

  // Unlike resource_dir or host_key, which drop an empty value, ffmpeg_path_variable returns it.
  // Only an absent variable gives nullopt.
  ASSERT_EQ(setenv("FFMPEG_PATH", "", 1), 0);
  const auto empty_path = ffmpeg_path_variable();
  unsetenv("FFMPEG_PATH");
  EXPECT_EQ(empty_path, std::optional<std::string>("")) << "as set: locating FFmpeg skips an empty one";
  EXPECT_EQ(ffmpeg_path_variable(), std::nullopt);
}

// Both variables are set before a single from_environment call and removed before the checks, so a
// failure leaves no variable behind.
TEST(Settings, FromEnvironmentReadsTheProcessEnvironment) {
  ASSERT_EQ(setenv("DRAWLARK_SETTLEMENT_PASS_PAUSE_MS", "50", 1), 0);
  ASSERT_EQ(setenv("DRAWLARK_IMAGE_RETRY_UNIT_MS", "3", 1), 0);
  const Settings settings = Settings::from_environment();
  unsetenv("DRAWLARK_SETTLEMENT_PASS_PAUSE_MS");
  unsetenv("DRAWLARK_IMAGE_RETRY_UNIT_MS");
  EXPECT_EQ(settings.settlement_pass_pause, milliseconds(50));
  EXPECT_EQ(settings.image_retry_unit, milliseconds(3));
}

}  // namespace
}  // namespace drawlark
